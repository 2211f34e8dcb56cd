#include "core/output_lists.h"

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/csv.h"
#include "platform/text_file.h"

namespace tarnlow {

const char* const THUMBNAILS_LIST_HEADER = "index,filename,thumbnail_filename";
const char* const CROP_THUMBNAILS_LIST_HEADER = "index,filename,crop_filename,thumbnail_crop_filename";

const char* const CROPS_HEADER_OFFSETS = "filename,offset";
const char* const CROPS_HEADER_DETECTIONS = "index,filename,crop_filename,col_x,row_y,width,height,label,confidence";
const char* const CROPS_HEADER_TEXT_LINES = "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4,confidence,label";
const char* const CROPS_HEADER_FRAMES = "filename,framename,filesize,timestamp";
const char* const CROPS_HEADER_BOXES = "index,filename,crop_filename,col_x,row_y,width,height";
const char* const CROPS_HEADER_ROTATED_BOXES = "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4";

const char* const FILENAME_FRAMES_LIST = "frames.csv";

namespace {

// The frame rows' own list, open only when "crops.csv" holds other rows.
std::FILE* fframes = nullptr;

void close_list(std::FILE*& list) {
    if (!list) return;
    std::fflush(list);
    std::fclose(list);
    list = nullptr;
}

bool stored_features_mode() { return run_mode == RUN_NN || run_mode == RUN_NNF_SEARCH_STORED_FEATURES; }

// The input a row of a frame list names: its first field.
std::string first_field(const std::string& record) {
    const size_t end = csv_field_end(record);
    return csv_unquote(std::string_view(record).substr(0, end == std::string::npos ? record.size() : end));
}

// A resumed run keeps the rows of the inputs it will skip: the list at
// `path` is rewritten with its header and those rows only, under a
// temporary name renamed over it, then opened for appending. False (and
// nothing changed) when there is no earlier list with this header.
bool reopen_with_finished_rows(const std::wstring& path, const std::string& header, const finished_input_test& finished,
                               std::FILE*& list) {
    const std::string narrow = safe_convert(path);
    File old(open_binary(narrow, "r"));
    if (!old) return false;
    CsvReader reader(old.get());
    std::string record;
    if (!reader.next(record) || record != header) return false;
    const std::string part = narrow + ".part";
    File out(open_binary(part, "w"));
    bool ok = out && write_text_line(out.get(), header);
    std::unordered_map<std::string, bool> done;
    uint64_t kept = 0;
    while (ok && reader.next(record)) {
        const std::string input = first_field(record);
        auto it = done.find(input);
        if (it == done.end()) it = done.emplace(input, finished(input)).first;
        if (!it->second) continue;
        ok = write_text_line(out.get(), record);
        ++kept;
    }
    old.close();
    if (!ok || !out.close() || std::rename(part.c_str(), narrow.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    list = open_binary(narrow, "a");
    if (list) log_message(LOG_DEBUG, "Kept %llu rows of finished inputs in %s\n", static_cast<unsigned long long>(kept), narrow.c_str());
    return list != nullptr;
}

// Opens a list: in a resumed run over archives or videos keeping the rows of
// finished inputs, else anew with its header. 0 or 1 as init_files_pointer.
int open_list(std::FILE*& list, const char* name, const std::string& header, bool is_test,
              const finished_input_test& finished) {
    if (finished && resume_mode && !list) {
        std::wstring path;
        work_dir_file_path(is_test, "", name, path);
        if (reopen_with_finished_rows(path, header, finished, list)) return 0;
    }
    return init_files_pointer("", list, name, header, is_test);
}

}  // namespace

std::string crops_list_header(bool archive_input) {
    if (stored_features_mode()) return CROPS_HEADER_OFFSETS;
    if (is_yolo_model || is_ultraface_model) return CROPS_HEADER_DETECTIONS;
    if (bounding_box == "ocr") return CROPS_HEADER_TEXT_LINES;
    if (run_video_extraction_only || archive_input) return CROPS_HEADER_FRAMES;
    return enable_bbox_crop == BBOX_ROTATED ? CROPS_HEADER_ROTATED_BOXES : CROPS_HEADER_BOXES;
}

std::FILE* frame_list() { return fframes ? fframes : fcrops; }

int init_files_pointer(const std::string& prefix, std::FILE*& list, const std::string& name,
                       const std::string& header, bool is_test) {
    std::wstring path;
    work_dir_file_path(is_test, prefix, name, path);
    if (list) return 0;
    const std::string narrow = safe_convert(path);
    std::FILE* f = open_binary(narrow, "w");
    if (!f) {
        const int err = errno;
        report_failure("Filesystem Error", "Failed to open file %s for writing: %s\n", narrow.c_str(),
                       system_error_text(err).c_str());
        log_message(LOG_FATAL, "Failed to open bad image files %s please check permissions and disk space\n",
                    narrow.c_str());
        return 1;
    }
    write_text_line(f, header);
    std::fflush(f);
    list = f;
    return 0;
}

std::string bad_list_path() {
    std::wstring path;
    work_dir_file_path(run_mode == RUN_NNF_SEARCH_IMAGE_DIR, "", FILENANE_BAD_IMAGE_LIST, path);
    return safe_convert(path);
}

int OutputLists::open_bad_list() {
    switch (run_mode) {
    case RUN_ALL:
    case RUN_FEATURES_ONLY:
    case RUN_KMEANS:
        return init_files_pointer("", fbad, FILENANE_BAD_IMAGE_LIST, FILENAME_BAD_OFFSET);
    case RUN_NNF_SEARCH_IMAGE_DIR:
        // Runs in the stored run's folder, whose list stays as it is.
        return init_files_pointer("", fbad, FILENANE_BAD_IMAGE_LIST, FILENAME_BAD_OFFSET, true);
    default:
        // Runs on stored features read no image: the stored list stays as it is.
        return 0;
    }
}

int OutputLists::open_crop_and_thumbnail_lists(bool archive_input, const finished_input_test& finished) {
    if (stored_features_mode() && !report_feature_offsets) return 0;  // no image is read: no row to write
    // Mode 3 writes the rows of its test images beside the stored run's.
    const bool test_side = run_mode == RUN_NNF_SEARCH_IMAGE_DIR;
    if (save_crops) {
        const std::string header = crops_list_header(archive_input);
        TL_CHECK_TEXT(open_list(fcrops, FILENAME_CROPS_IMAGE_LIST, header, test_side, finished) == 0,
                      "init_files_pointer(\"\", fcrops, FILENAME_CROPS_IMAGE_LIST, header.c_str()) == 0");
        if (archive_input && header != CROPS_HEADER_FRAMES) {
            TL_CHECK_TEXT(open_list(fframes, FILENAME_FRAMES_LIST, CROPS_HEADER_FRAMES, test_side, finished) == 0,
                          "init_files_pointer(\"\", fframes, FILENAME_FRAMES_LIST, CROPS_HEADER_FRAMES) == 0");
        }
    }
    if (!save_thumbnails || stored_features_mode()) return 0;
    TL_CHECK_TEXT(init_files_pointer("", fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, THUMBNAILS_LIST_HEADER,
                                     test_side) == 0,
                  "init_files_pointer(\"\", fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, header.c_str()) == 0");
    if (save_crops) {
        TL_CHECK_TEXT(init_files_pointer("", fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST,
                                         CROP_THUMBNAILS_LIST_HEADER, test_side) == 0,
                      "init_files_pointer(\"\", fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST, "
                      "header.c_str()) == 0");
    }
    return 0;
}

void OutputLists::close_thumbnail_lists() {
    close_list(fthumbnails);
    close_list(fcrop_thumbnails);
}

void OutputLists::close_all() {
    close_thumbnail_lists();
    close_list(fframes);
    close_list(fcrops);
    close_list(fbad);
}

}  // namespace tarnlow
