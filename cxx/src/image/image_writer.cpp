#include "image/image_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <opencv2/core.hpp>
#include "platform/image_codecs.h"
#include <sys/stat.h>
#include <unistd.h>

#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "platform/real_folder.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// The hidden name a file is written under before it is renamed over `name`
// in the same folder: same extension (the encoder follows it), unique per
// process and call.
std::string partial_name(const std::string& name) {
    static std::atomic<uint64_t> sequence{0};
    return ".partial_" + std::to_string(::getpid()) + "_" +
           std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)) + get_extension(name);
}

// More characters than max_allowed_filename, or a file name beyond what
// the file system takes (NAME_MAX bytes).
bool name_too_long(const std::wstring& path, const std::string& narrow) {
    const size_t limit = max_allowed_filename > 0 ? static_cast<size_t>(max_allowed_filename) : 0;
    return path.size() > limit || basename(narrow).size() > NAME_MAX;
}

// Opens an existing folder to make files in relative to it; below work_dir
// component by component as real folders of this user, never through a
// link. 0 or an errno.
int open_output_folder(const std::string& folder, FolderFd& fd) {
    const std::string work = safe_convert(work_dir);
    if (work.empty() || !is_under_folder(safe_reconvert(folder), work_dir)) {
        fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.get() < 0 ? errno : 0;
    }
    std::string where;
    return open_real_folders(work, folder.substr(work.size()), fd, where, false);
}

int imwrite_failed(const std::string& path, const char* reason) {
    log_message(LOG_ERROR, "Failed to save image to %s via imwrite error %s\n", path.c_str(), reason);
    return -1;
}

}  // namespace

int save_image(const cv::Mat& image, const std::wstring& path, const std::vector<int>& params) {
    const std::string target = safe_convert(path);
    // Thumbnails and crops wait in the staging folder until the run commits.
    const std::string written = safe_convert(staged_image_path(path));
    // Encoded in memory and written through a close-on-exec file of our own:
    // the encoders' own files would be inherited by a tool another worker
    // starts meanwhile.
    std::vector<uchar> encoded;
    try {
        if (!codecs::imencode(get_extension(basename(target)), image, encoded, params)) {
            return imwrite_failed(target, "the encoder refused the image");
        }
    } catch (const std::exception& e) {
        return imwrite_failed(target, e.what());
    }
    // Made relative to the folder's descriptor, opened without following a
    // link: a link put in place of the folder after it was made cannot send
    // the file elsewhere.
    pause_point("image");
    const auto slash = written.rfind('/');
    const std::string folder_path = slash == std::string::npos ? "." : written.substr(0, slash == 0 ? 1 : slash);
    const std::string name = basename(written);
    FolderFd folder;
    int err = open_output_folder(folder_path, folder);
    if (err != 0) {
        const std::string why = "its folder " + folder_path + " cannot be used: " + real_folder_failure_text(err);
        return imwrite_failed(target, why.c_str());
    }
    const std::string partial = partial_name(name);
    if ((err = write_new_file(folder.get(), partial, encoded.data(), encoded.size())) == 0 &&
        ::renameat(folder.get(), partial.c_str(), folder.get(), name.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(folder.get(), partial.c_str(), 0);
        return imwrite_failed(target, system_error_text(err).c_str());
    }
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        log_message(LOG_ERROR, "Failed to test for existing image after imwrite %s %s\n", target.c_str(),
                    system_error_text(errno).c_str());
        return -1;
    }
    return 0;
}

int write_image(const cv::Mat& image, const std::wstring& path, std::string& written_name, const std::string& folder,
                const std::vector<int>& params) {
    const std::string narrow = safe_convert(path);
    if (image.empty()) {
        log_message(LOG_WARNING, "Found empty image %s\n", narrow.c_str());
        return -1;
    }
    log_message(LOG_DEBUG, "Trying to write image to %s\n", narrow.c_str());
    if (name_too_long(path, narrow)) {
        log_message(LOG_DEBUG,
                    "Detected filenames longer than 256 chars, this may lead to file system failures, file name "
                    "was %s\n",
                    narrow.c_str());
        written_name = temp_filename(narrow, folder);
        return save_image(image, safe_reconvert(written_name), params);
    }
    written_name = narrow;
    return save_image(image, path, params);
}

}  // namespace tarnlow
