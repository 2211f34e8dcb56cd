#include "core/output_lists.h"

#include <cerrno>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {

const char* const THUMBNAILS_LIST_HEADER = "index,filename,thumbnail_filename";
const char* const CROP_THUMBNAILS_LIST_HEADER = "index,filename,crop_filename,thumbnail_crop_filename";

const char* const CROPS_HEADER_OFFSETS = "filename,offset";
const char* const CROPS_HEADER_DETECTIONS = "index,filename,crop_filename,col_x,row_y,width,height,label,confidence";
const char* const CROPS_HEADER_TEXT_LINES = "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4,confidence,label";
const char* const CROPS_HEADER_FRAMES = "filename,framename,filesize,timestamp";
const char* const CROPS_HEADER_BOXES = "index,filename,crop_filename,col_x,row_y,width,height";

namespace {

void close_list(std::FILE*& list) {
    if (!list) return;
    std::fflush(list);
    std::fclose(list);
    list = nullptr;
}

}  // namespace

std::string crops_list_header() {
    if (report_feature_offsets && !run_video_extraction_only) return CROPS_HEADER_OFFSETS;
    if (is_yolo_model || is_ultraface_model) return CROPS_HEADER_DETECTIONS;
    if (bounding_box == "ocr") return CROPS_HEADER_TEXT_LINES;
    if (run_video_extraction_only) return CROPS_HEADER_FRAMES;
    return CROPS_HEADER_BOXES;
}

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

int OutputLists::open_crop_and_thumbnail_lists() {
    if (save_crops) {
        const std::string header = crops_list_header();
        TL_CHECK_TEXT(init_files_pointer("", fcrops, FILENAME_CROPS_IMAGE_LIST, header) == 0,
                      "init_files_pointer(\"\", fcrops, FILENAME_CROPS_IMAGE_LIST, header.c_str()) == 0");
    }
    if (!save_thumbnails) return 0;
    TL_CHECK_TEXT(init_files_pointer("", fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, THUMBNAILS_LIST_HEADER) == 0,
                  "init_files_pointer(\"\", fthumbnails, FILENAME_THUMBNAILS_IMAGE_LIST, header.c_str()) == 0");
    if (save_crops) {
        TL_CHECK_TEXT(init_files_pointer("", fcrop_thumbnails, FILENAME_CROP_THUMBNAILS_IMAGE_LIST,
                                         CROP_THUMBNAILS_LIST_HEADER) == 0,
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
    close_list(fcrops);
    close_list(fbad);
}

}  // namespace tarnlow
