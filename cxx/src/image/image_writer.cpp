#include "image/image_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <opencv2/core.hpp>
#include "platform/image_codecs.h"
#include <unistd.h>

#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// The hidden name a file is encoded into before it is renamed over `target`:
// same folder (so the rename stays on one file system), same extension (the
// encoder follows it), unique per process and call.
std::string partial_name(const std::string& target) {
    static std::atomic<uint64_t> sequence{0};
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return folder + ".partial_" + std::to_string(::getpid()) + "_" +
           std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)) + get_extension(basename(target));
}

// More characters than max_allowed_filename, or a file name beyond what
// the file system takes (NAME_MAX bytes).
bool name_too_long(const std::wstring& path, const std::string& narrow) {
    const size_t limit = max_allowed_filename > 0 ? static_cast<size_t>(max_allowed_filename) : 0;
    return path.size() > limit || basename(narrow).size() > NAME_MAX;
}

int imwrite_failed(const std::string& path, const char* reason) {
    log_message(LOG_ERROR, "Failed to save image to %s via imwrite error %s\n", path.c_str(), reason);
    return -1;
}

}  // namespace

int save_image(const cv::Mat& image, const std::wstring& path, const std::vector<int>& params) {
    const std::string target = safe_convert(path);
    const std::string partial = partial_name(target);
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
    File f(open_binary(partial, "w"));
    if (!f) return imwrite_failed(target, system_error_text(errno).c_str());
    const bool complete = std::fwrite(encoded.data(), 1, encoded.size(), f.get()) == encoded.size();
    const int write_err = errno;
    if (!f.close() || !complete) {
        const int err = complete ? errno : write_err;
        std::remove(partial.c_str());
        return imwrite_failed(target, system_error_text(err).c_str());
    }
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        const int err = errno;
        std::remove(partial.c_str());
        return imwrite_failed(target, system_error_text(err).c_str());
    }
    if (!is_regular_file(target)) {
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
