#include "core/output_lists.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include "core/check.h"
#include "core/commands.h"
#include "core/escaping.h"
#include "core/input_rows.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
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
const char* const FILENAME_CROPS_BAD_LIST = "crops.bad.csv";
const char* const FILENAME_STATS_BAD_LIST = "stats.bad.csv";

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

// The name a row is kept by: a frame row's input (its first field), or the
// file of an index row ("index,filename,...": its second field).
std::string row_name(const std::string& record, size_t field) {
    size_t start = 0;
    for (size_t i = 0; i < field; i++) {
        const size_t end = csv_field_end(record, start);
        if (end == std::string::npos) return std::string();
        start = end + 1;
    }
    const size_t end = csv_field_end(record, start);
    return csv_unquote(std::string_view(record).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Appends to `out` the rows of the earlier list at `stored` whose input
// `finished` says is done; false when there is no earlier list with this
// header (nothing written) or a write failed. `kept` counts the rows.
bool copy_finished_rows(const std::wstring& stored, const std::string& header, const finished_input_test& finished,
                        std::FILE* out, uint64_t& kept) {
    File old(open_binary(safe_convert(stored), "r"));
    if (!old) return false;
    CsvReader reader(old.get());
    std::string record;
    if (!reader.next(record) || record != header) return false;
    const size_t field = header.compare(0, 6, "index,") == 0 ? 1 : 0;
    std::unordered_map<std::string, bool> done;
    bool ok = true;
    while (ok && reader.next(record)) {
        const std::string input = row_name(record, field);
        auto it = done.find(input);
        if (it == done.end()) it = done.emplace(input, finished(input)).first;
        if (!it->second) continue;
        ok = write_text_line(out, record);
        ++kept;
    }
    return ok;
}

// A resumed run keeps the rows of the inputs it will skip: the new list at
// `path` starts with the header and those rows of the earlier list at
// `stored`, then is kept open for appending. False (and nothing written)
// when there is no earlier list with this header.
bool reopen_with_finished_rows(const std::wstring& stored, const std::wstring& path, const std::string& header,
                               const finished_input_test& finished, std::FILE*& list) {
    const std::string narrow = safe_convert(path);
    const std::string part = narrow + ".part";
    File out(open_binary(part, "w"));
    uint64_t kept = 0;
    const bool ok =
        out && write_text_line(out.get(), header) && copy_finished_rows(stored, header, finished, out.get(), kept);
    if (!ok || !out.close() || std::rename(part.c_str(), narrow.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    list = open_binary(narrow, "a");
    if (list) {
        log_message(LOG_DEBUG, "Kept %llu rows of finished inputs in %s\n", static_cast<unsigned long long>(kept),
                    narrow.c_str());
    }
    return list != nullptr;
}

// Appends to `out` the rows of the list named `list` that the archives'
// stores saved (`saved`). False when a write failed.
bool copy_saved_rows(const std::vector<std::wstring>& saved, const std::string& list, const std::string& header,
                     std::FILE* out, uint64_t& kept) {
    std::vector<std::string> rows;
    for (const std::wstring& path : saved) read_saved_rows(path, list, header, rows);
    for (const std::string& row : rows) {
        if (!write_text_line(out, row)) return false;
    }
    kept += rows.size();
    return true;
}

// Opens a list: in a resumed run over archives or videos keeping the rows of
// finished inputs, else anew with its header. 0 or 1 as init_files_pointer.
int open_list(std::FILE*& list, const char* name, const std::string& header, bool is_test,
              const finished_input_test& finished, const std::vector<std::wstring>& saved) {
    if (finished && resume_mode && !list) {
        std::wstring path;
        work_dir_file_path(is_test, "", name, path);
        if (!reopen_with_finished_rows(stored_output_path(is_test, "", name), path, header, finished, list) &&
            init_files_pointer("", list, name, header, is_test) != 0) {
            return 1;
        }
        uint64_t kept = 0;
        return copy_saved_rows(saved, basename(safe_convert(path)), header, list, kept) ? 0 : 1;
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
    // A list is staged: what stands in its place (a folder) is found now,
    // before any work, rather than when the run commits.
    const std::string final_path = safe_convert(stored_output_path(is_test, prefix, name));
    struct stat st;
    const bool blocked = ::lstat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string narrow = safe_convert(path);
    std::FILE* f = blocked ? nullptr : open_binary(narrow, "w");
    if (!f) {
        const int err = blocked ? EISDIR : errno;
        const std::string shown = blocked ? final_path : narrow;
        report_failure("Filesystem Error", "Failed to open file %s for writing: %s\n", shown.c_str(),
                       system_error_text(err).c_str());
        log_message(LOG_FATAL, "Failed to open bad image files %s please check permissions and disk space\n",
                    shown.c_str());
        return 1;
    }
    write_text_line(f, header);
    std::fflush(f);
    list = f;
    return 0;
}

// Runs that store no rows (detectors, text recognition) keep their failures
// apart: the folder's feature run keeps its own list whole.
// A statistics-only run keeps them apart too: the list's numbers are those
// of the stored rows.
const char* bad_list_name() {
    if (!run_stores_features()) return FILENAME_CROPS_BAD_LIST;
    return run_stats_only ? FILENAME_STATS_BAD_LIST : FILENANE_BAD_IMAGE_LIST;
}

std::string bad_list_path() {
    return safe_convert(stored_output_path(run_mode == RUN_NNF_SEARCH_IMAGE_DIR, "", bad_list_name()));
}

void log_uncommitted_bad_rows() {
    constexpr uint64_t kMaxLoggedRows = 1000;
    std::wstring path;
    work_dir_file_path(run_mode == RUN_NNF_SEARCH_IMAGE_DIR, "", bad_list_name(), path);
    File f(open_binary(safe_convert(path), "r"));
    if (!f) return;
    LineReader reader(f.get());
    std::string line;
    uint64_t rows = 0;
    while (reader.next(line)) {
        if (rows++ == 0) continue;  // the header
        if (rows == 2) {
            log_message(LOG_INFO, "The images that failed in this run (%s, not kept since the run failed):\n",
                        FILENAME_BAD_OFFSET);
        }
        if (rows <= kMaxLoggedRows + 1) append_log_line(escape_non_utf8(line) + "\n");
    }
    if (rows > kMaxLoggedRows + 1) {
        log_message(LOG_INFO, "... and %llu more failed images\n",
                    static_cast<unsigned long long>(rows - kMaxLoggedRows - 1));
    }
}

int OutputLists::open_bad_list() {
    switch (run_mode) {
    case RUN_ALL:
    case RUN_FEATURES_ONLY:
    case RUN_KMEANS:
        return init_files_pointer("", fbad, bad_list_name(), FILENAME_BAD_OFFSET);
    case RUN_NNF_SEARCH_IMAGE_DIR:
        // Runs in the stored run's folder, whose list stays as it is.
        return init_files_pointer("", fbad, FILENANE_BAD_IMAGE_LIST, FILENAME_BAD_OFFSET, true);
    default:
        // Runs on stored features read no image: the stored list stays as it is.
        return 0;
    }
}

std::vector<run_list> open_run_lists() {
    const bool test_side = run_mode == RUN_NNF_SEARCH_IMAGE_DIR;
    std::vector<run_list> lists;
    auto add = [&](std::FILE* file, const char* name, std::mutex& mutex) {
        if (!file) return;
        // The run's own lists have no prefix, also while archive jobs run.
        const std::wstring path = path_join(output_dir(), basename_w(stored_output_path(test_side, "", name)));
        lists.push_back({file, safe_convert(path), &mutex});
    };
    add(fbad, bad_list_name(), log_mutex);
    add(fcrops, FILENAME_CROPS_IMAGE_LIST, crop_list_mutex);
    add(fframes, FILENAME_FRAMES_LIST, crop_list_mutex);
    add(fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, crop_list_mutex);
    add(fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST, crop_list_mutex);
    return lists;
}

int OutputLists::open_crop_and_thumbnail_lists(bool archive_input, const finished_input_test& finished,
                                               const std::vector<std::wstring>& saved) {
    if (stored_features_mode() && !report_feature_offsets) return 0;  // no image is read: no row to write
    // Mode 3 writes the rows of its test images beside the stored run's.
    const bool test_side = run_mode == RUN_NNF_SEARCH_IMAGE_DIR;
    if (save_crops) {
        const std::string header = crops_list_header(archive_input);
        TL_CHECK_TEXT(open_list(fcrops, FILENAME_CROPS_IMAGE_LIST, header, test_side, finished, saved) == 0,
                      "init_files_pointer(\"\", fcrops, FILENAME_CROPS_IMAGE_LIST, header.c_str()) == 0");
        if (archive_input && header != CROPS_HEADER_FRAMES) {
            TL_CHECK_TEXT(
                open_list(fframes, FILENAME_FRAMES_LIST, CROPS_HEADER_FRAMES, test_side, finished, saved) == 0,
                "init_files_pointer(\"\", fframes, FILENAME_FRAMES_LIST, CROPS_HEADER_FRAMES) == 0");
        }
    }
    if (!save_thumbnails || stored_features_mode()) return 0;
    TL_CHECK_TEXT(open_list(fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, THUMBNAILS_LIST_HEADER, test_side,
                            finished, saved) == 0,
                  "init_files_pointer(\"\", fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, header.c_str()) == 0");
    if (save_crops) {
        TL_CHECK_TEXT(open_list(fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST, CROP_THUMBNAILS_LIST_HEADER,
                                test_side, finished, saved) == 0,
                      "init_files_pointer(\"\", fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST, "
                      "header.c_str()) == 0");
    }
    return 0;
}

int OutputLists::keep_finished_bad_rows(const finished_input_test& finished,
                                        const std::vector<std::wstring>& saved) {
    if (!fbad || !finished || !resume_mode) return 0;
    const bool test_side = run_mode == RUN_NNF_SEARCH_IMAGE_DIR;
    uint64_t kept = 0;
    std::lock_guard<std::mutex> lock(log_mutex);
    const std::wstring stored = stored_output_path(test_side, "", bad_list_name());
    if (!copy_finished_rows(stored, FILENAME_BAD_OFFSET, finished, fbad, kept) && kept > 0) return 1;
    if (!copy_saved_rows(saved, safe_convert(basename_w(stored)), FILENAME_BAD_OFFSET, fbad, kept)) return 1;
    std::fflush(fbad);
    return 0;
}

void OutputLists::close_thumbnail_lists() {
    close_list(fthumbnails);
    close_list(fcrop_thumbnails);
}

void OutputLists::close_all() {
    stop_input_rows();
    close_thumbnail_lists();
    close_list(fframes);
    close_list(fcrops);
    close_list(fbad);
}

}  // namespace tarnlow
