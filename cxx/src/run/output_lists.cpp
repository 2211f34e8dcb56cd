/*
 * Opens the run's bad-file list with its header line and closes the list globals.
 * init_files_pointer sets a handle only after its header is written and flushed; open_bad_list
 * chooses by run mode whether to open it. Each close flushes, closes and nulls a handle, so
 * closing twice does nothing.
 */
#include "run/output_lists.h"

#include <cerrno>

#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// A null handle is skipped, so close_all can run again from the destructor without closing a file
// twice.
void close_list(std::FILE*& list) {
    if (!list) return;
    std::fflush(list);
    std::fclose(list);
    list = nullptr;
}

}  // namespace

int init_files_pointer(const std::string& prefix, std::FILE*& list, const std::string& name,
                       const std::string& header, bool is_test) {
    std::wstring path;
    work_dir_file_path(is_test, prefix, name, path);
    // An already open list is kept as it is, neither reopened nor truncated.
    if (list) return 0;
    const std::string narrow = safe_convert(path);
    std::FILE* f = open_binary(narrow, "w");
    if (!f) {
        // errno is saved before the reporting calls, which could change it.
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
