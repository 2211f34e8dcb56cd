#include "image/image_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include "platform/image_codecs.h"
#include <opencv2/imgproc.hpp>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "image/decode_budget.h"
#include "image/gif_reader.h"
#include "image/heif_reader.h"
#include "image/image_header.h"
#include "image/jpeg_decoder.h"
#include "inputs/bucket_download.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int reject(int* error_code, int code) {
    *error_code = code;
    input_error_seen.store(1, std::memory_order_relaxed);
    return -1;
}

int report_unreadable(const std::string& name, int* error_code, int code) {
    report_failure("Image Limits", "Failed to read image %s\n", name.c_str());
    return reject(error_code, code);
}

// A file that cannot be opened keeps its code; the log says why (no such
// file, permission denied, not a regular file).
int report_unopened(const std::string& name, int err, int* error_code) {
    report_failure("Image Limits", "Failed to read image %s: %s\n", name.c_str(), open_failure_text(err).c_str());
    return reject(error_code, ERROR_MISSING_FILE);
}

// Size in bytes of an opened file, or -1 (errno says why).
int64_t opened_file_size(std::FILE* f) {
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The whole file in memory, `length` bytes from `f`.
int read_file_bytes(const std::string& name, std::FILE* f, int64_t length, std::vector<uchar>& bytes,
                    int* error_code) {
    bytes.assign(static_cast<size_t>(length), 0);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
    }
    return 0;
}

// The start of the file, for the header check before the whole file is read:
// room for a JPEG's metadata segments before its frame header.
constexpr size_t kHeaderBytes = size_t{256} << 10;

std::vector<uchar> read_header_bytes(std::FILE* f, int64_t length) {
    std::vector<uchar> header(static_cast<size_t>(std::min<int64_t>(length, kHeaderBytes)));
    const ssize_t n = ::pread(::fileno(f), header.data(), header.size(), 0);  // the read position stays at 0
    header.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return header;
}

// The largest file an image within max_image_pixels can need: four 16-bit
// samples a pixel, uncompressed, and room for metadata.
constexpr uint64_t kFileBytesPerPixel = 8;
constexpr uint64_t kMetadataBytes = uint64_t{16} << 20;

uint64_t max_image_file_bytes() {
    return static_cast<uint64_t>(std::max(max_image_pixels, 0)) * kFileBytesPerPixel + kMetadataBytes;
}

// Bytes written over the start of a reused block before decoding into it.
// A decoder that cannot read a file stops before writing and leaves the block
// as it was; when these bytes survive, the file is decoded once more into a
// new block, which settles it.
constexpr uchar kUnwritten[16] = {0x5a, 0xa5, 0x00, 0xff, 0x13, 0xec, 0x7f, 0x80,
                                  0x24, 0xdb, 0x69, 0x96, 0x01, 0xfe, 0x3c, 0xc3};

// Decodes into the pixels of the thread's previous image when the next one
// has the same size and type: a fresh block of a photo's size is mapped page
// by page by the kernel (a 12-megapixel photo is 36 MB, some 8,800 page
// faults), which can cost more than the decoding itself. The block is reused
// only while this thread holds its last reference, so an image handed out
// earlier is never overwritten. A worker keeps one image's pixels (up to
// kMaxKeptPixelBytes) until it ends.
thread_local cv::Mat pixels;

// A larger block is freed when its image is done: a worker keeps at most this
// much outside the decoding budget.
constexpr size_t kMaxKeptPixelBytes = size_t{64} << 20;

// What OpenCV's JPEG decoder leaves unwritten keeps this value: it stops
// writing rows where a file ends early and still reports success. It is the
// mid-gray that libjpeg gives the missing part of a file it decodes itself.
constexpr double kMissingJpegValue = 128.0;

// A JPEG that decode_jpeg leaves to OpenCV is decoded into a block of the
// size and type it will have, filled with kMissingJpegValue first.
bool decode_jpeg_with_opencv(const std::vector<uchar>& bytes) {
    int rows = 0, cols = 0, type = 0;
    if (!jpeg_layout(bytes.data(), bytes.size(), rows, cols, type)) return false;
    pixels.create(rows, cols, type);
    pixels.setTo(cv::Scalar::all(kMissingJpegValue));
    codecs::imdecode(bytes, cv::IMREAD_UNCHANGED, &pixels);
    return true;
}

cv::Mat decode_bytes(const std::vector<uchar>& bytes, bool& damaged) {
    if (pixels.u && CV_XADD(&pixels.u->refcount, 0) > 1) pixels.release();  // an atomic read
    if (decode_jpeg(bytes.data(), bytes.size(), pixels, damaged)) return pixels;
    if (decode_jpeg_with_opencv(bytes)) return pixels;
    if (pixels.empty()) {
        pixels = codecs::imdecode(bytes, cv::IMREAD_UNCHANGED);
        return pixels;
    }
    const size_t marked = std::min(sizeof kUnwritten, pixels.total() * pixels.elemSize());
    std::memcpy(pixels.data, kUnwritten, marked);
    codecs::imdecode(bytes, cv::IMREAD_UNCHANGED, &pixels);
    const bool unwritten = !pixels.empty() && pixels.total() * pixels.elemSize() >= marked &&
                           std::memcmp(pixels.data, kUnwritten, marked) == 0;
    if (unwritten) pixels = codecs::imdecode(bytes, cv::IMREAD_UNCHANGED);
    return pixels;
}

int refuse_too_large(int* error_code) {
    image_error_count.fetch_add(1, std::memory_order_relaxed);
    return reject(error_code, ERROR_IMAGE_TOO_LARGE);
}

// Debian's OpenCV has no GIF decoder; giflib decodes the first frame.
int decode_gif_file(const std::string& name, const std::vector<uchar>& bytes, cv::Mat& image, int* error_code) {
    const uint64_t limit = static_cast<uint64_t>(std::max(max_image_pixels, 0));
    switch (decode_gif(bytes.data(), bytes.size(), limit, image)) {
        case gif_result::decoded:
            return 0;
        case gif_result::too_large:
            log_message(LOG_WARNING, "Image %s has a canvas of more than max_image_pixels=%d pixels\n", name.c_str(),
                        max_image_pixels);
            return refuse_too_large(error_code);
        default:
            return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
    }
}

int decode_file(const std::string& name, const std::vector<uchar>& bytes, cv::Mat& image, int* error_code) {
    image.release();  // may hold the previous image, which blocks the reuse
    if (is_gif(bytes.data(), bytes.size())) return decode_gif_file(name, bytes, image, error_code);
    if (count_jpeg_scans(bytes.data(), bytes.size(), max_jpeg_scans) > max_jpeg_scans) {
        log_message(LOG_WARNING, "Image %s is a JPEG of more than max_jpeg_scans=%d scans\n", name.c_str(),
                    max_jpeg_scans);
        return refuse_too_large(error_code);
    }
    bool damaged = false;
    image = decode_bytes(bytes, damaged);
    if (image.empty()) return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
    if (damaged) {
        log_message(LOG_WARNING, "Warning: image %s is damaged or truncated; its missing part is decoded as gray\n",
                    name.c_str());
    }
    convert_image_depth(image);
    return 0;
}

int decode_heif(const std::string& name, const std::vector<uchar>& bytes, cv::Mat& image, int* error_code) {
    if (read_heif_image(name, bytes, image, error_code) != 0) {
        if (*error_code == SUCCESS) *error_code = ERROR_LOADING_HEIC_IMAGE;
        return -1;
    }
    if (image.empty()) {
        if (*error_code == SUCCESS) *error_code = ERROR_ZERO_SIZE_FILE;
        return -1;
    }
    return 0;
}

int refuse_pixels(const std::string& name, uint64_t width, uint64_t height, int* error_code) {
    log_message(LOG_WARNING, "Image %s declares %llu x %llu pixels, more than max_image_pixels=%d\n", name.c_str(),
                static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), max_image_pixels);
    return refuse_too_large(error_code);
}

// Waits for `bytes` of the decoding budget; an image needing more than the
// whole budget is refused.
int hold_budget(const std::string& name, uint64_t bytes, int* error_code) {
    if (hold_decode_memory(bytes, [] { pixels.release(); })) return 0;
    log_message(LOG_WARNING, "Image %s needs %llu MiB to decode, more than max_decode_memory_mb=%d\n", name.c_str(),
                static_cast<unsigned long long>((bytes + (1u << 20) - 1) >> 20), max_decode_memory_mb);
    return refuse_too_large(error_code);
}

// The budget share of one image: its file's bytes while they are in memory,
// and the pixels its header declares (0 until a header is read).
struct decode_share {
    uint64_t file_bytes = 0;
    uint64_t pixel_bytes = 0;
    bool measured = false;
};

// Measures the image from its header bytes: one that declares more pixels
// than allowed is refused; otherwise the call waits for the budget of its
// file and its pixels. An image whose header is not read here holds its
// file's bytes only (its pixels are counted once decoded).
int admit_declared(const std::string& name, const std::vector<uchar>& bytes, bool heif, int* error_code,
                   decode_share& share) {
    declared_size size;
    share.measured = heif ? read_heif_size(bytes, size) : read_declared_size(bytes.data(), bytes.size(), size);
    if (!share.measured) return hold_budget(name, share.file_bytes, error_code);
    const uint64_t limit = static_cast<uint64_t>(max_image_pixels);
    // Each side first: two sides of 2^32 would wrap their product to 0.
    if (size.width > limit || size.height > limit || size.width * size.height > limit) {
        return refuse_pixels(name, size.width, size.height, error_code);
    }
    share.pixel_bytes = decode_bytes_needed(size.width * size.height, size.bytes_per_sample, size.samples);
    return hold_budget(name, share.file_bytes + share.pixel_bytes, error_code);
}

// Every decoder is bounded by the budget before it starts: a file whose
// size no header reader finds (another format such as OpenEXR, Radiance HDR
// or DICOM, or a header damaged past reading) is not decoded. (A HEIF file
// that libheif cannot open fails its decoding at the same step; an empty
// file goes on to the decoder, which refuses it.)
int refuse_unmeasured(const std::string& name, int* error_code) {
    log_message(LOG_WARNING, "Image %s has no header whose size can be read before decoding; it is not decoded\n",
                name.c_str());
    return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
}

// A file larger than any image within max_image_pixels can need is refused
// before it is read (it would be read whole into memory); so is one that
// OpenCV cannot take (buffers of at most INT_MAX bytes).
int check_file_bytes(const std::string& name, int64_t length, int* error_code) {
    if (length < 0) return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
    if (static_cast<uint64_t>(length) > max_image_file_bytes()) {
        log_message(LOG_WARNING, "Image %s is %lld bytes, more than an image of max_image_pixels=%d can need (%llu)\n",
                    name.c_str(), static_cast<long long>(length), max_image_pixels,
                    static_cast<unsigned long long>(max_image_file_bytes()));
        return refuse_too_large(error_code);
    }
    if (length > INT_MAX) return report_unreadable(name, error_code, ERROR_CORRUPT_IMAGE);
    return 0;
}

// An image the header check could not measure counts once decoded.
int admit_decoded(const std::string& name, const cv::Mat& image, int* error_code) {
    const uint64_t count = image.total();
    count_decode_memory(decode_bytes_needed(count, static_cast<int>(image.elemSize1())));
    if (count > static_cast<uint64_t>(max_image_pixels)) {
        return refuse_pixels(name, static_cast<uint64_t>(image.cols), static_cast<uint64_t>(image.rows), error_code);
    }
    return 0;
}

void add_color(cv::Mat& image, int code) {
    cv::Mat converted;
    cv::cvtColor(image, converted, code);
    image = converted;
}

void convert_signed16(cv::Mat& image) {
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(image.reshape(1), &lo, &hi);
    log_message(LOG_DEBUG, "Converted signed 16 bit image\n");
    // A flat image has no range to stretch: it becomes black, as a flat
    // 16-bit unsigned image does.
    const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
    cv::Mat unsigned16;
    image.convertTo(unsigned16, CV_16U, scale, -lo * scale);
    unsigned16.convertTo(image, CV_8U, 1.0, 0.0);
}

int steps_after_decode(const std::string& name, cv::Mat& image, uint64_t offset,
                       Clock::time_point start, int* error_code) {
    if (offset < 5) {
        const long long ms = elapsed_ms(start);
        log_message(LOG_DEBUG, "Image load and resize took %lld from %s\n", ms, name.c_str());
        log_message(LOG_DEBUG, "Read image took %lld\n", ms);
    }
    if (image.empty()) {
        log_message(LOG_WARNING, "Failed to read image %s\n", name.c_str());
        return reject(error_code, ERROR_CORRUPT_IMAGE);
    }
    if (image.rows < min_input_image_height || image.cols < min_input_image_width) {
        log_message(LOG_WARNING, "Image %s is too small, image size is %d x %d, min_input_image_width=%d\n",
                    name.c_str(), image.rows, image.cols, min_input_image_width);
        image_error_count.fetch_add(1, std::memory_order_relaxed);
        return reject(error_code, ERROR_IMAGE_TOO_SMALL);
    }
    const int cn = image.channels();
    if (cn != 1 && cn != 3 && cn != 4) {
        log_message(LOG_WARNING, "Image %s has wrong number of channels\n", name.c_str());
        return reject(error_code, ERROR_IMAGE_WRONG_CHANNELS);
    }
    if (offset < 5) {
        print_mat_info(image, "original  " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
    }
    return 0;
}

// The size checks of check_image_file on a length already known (-1: the
// file could not be opened, `err` says why).
int check_file_length(const std::wstring& name, int64_t length, int err, int64_t* size, int* error_code,
                      bool forced) {
    *size = length;
    if (length == 0) {
        if (forced) return -1;
        log_message(LOG_ERROR, "Failed to read file %s - zero size encountered\n", safe_convert(name).c_str());
        return reject(error_code, ERROR_ZERO_SIZE_FILE);
    }
    if (length < 0) {
        if (err == ENOENT) {
            log_message(LOG_ERROR, "Missing file %s - file does not exist\n", safe_convert(name).c_str());
        } else {
            log_message(LOG_ERROR, "Failed to read file %s - %s\n", safe_convert(name).c_str(),
                        open_failure_text(err).c_str());
        }
        return reject(error_code, ERROR_MISSING_FILE);
    }
    if (min_file_size > 0 && length < min_file_size) {
        log_message(LOG_WARNING, "Warning: Found image %s which is too small %lld instead of at least %d\n",
                    safe_convert(name).c_str(), static_cast<long long>(length), min_file_size);
        return reject(error_code, ERROR_IMAGE_SIZE_LOWER_THEN_MIN_THRESHOLD);
    }
    return 0;
}

int read_image_steps(const std::wstring& path, cv::Mat& image, std::wstring& name, uint64_t offset,
                     int64_t* file_size, int* error_code, Clock::time_point start) {
    if ((minio.is_minio || minio.is_s3) && !is_under_folder(name, tmp_dir)) {
        const int rc = copy_from_cloud(path, name);
        if (rc != 0) {
            *error_code = ERROR_BAD_CLOUD_DOWNLOAD;
            return rc;
        }
    }
    const std::string narrow = safe_convert(name);
    // One opening serves the size checks and the read (each costs system calls).
    // Below tmp_dir a tool made the file: a link it left there is not followed.
    File f(is_under_folder(name, tmp_dir) ? open_tool_output(narrow) : open_binary(narrow, "r"));
    const int open_error = f ? 0 : errno;
    const int64_t length = f ? opened_file_size(f.get()) : -1;
    const int length_error = f ? errno : open_error;
    *file_size = length;  // the bad-file row's size (-1: not opened), whatever fails later
    if (run_stats && check_file_length(name, length, length_error, file_size, error_code, false) != 0) return -1;
    if (!f) return report_unopened(narrow, open_error, error_code);
    if (check_file_bytes(narrow, length, error_code) != 0) return -1;
    // The file's bytes count in the budget from before they are read until
    // they are decoded. The header is read first, so that the file and its
    // pixels are waited for at once; libheif reads a whole file.
    const bool heif = ends_with_nocase_w(name, L".heif") || ends_with_nocase_w(name, L".heic");
    decode_share share;
    share.file_bytes = static_cast<uint64_t>(length);
    if (heif ? hold_budget(narrow, share.file_bytes, error_code) != 0
             : admit_declared(narrow, read_header_bytes(f.get(), length), false, error_code, share) != 0) {
        return -1;
    }
    std::vector<uchar> bytes;
    if (read_file_bytes(narrow, f.get(), length, bytes, error_code) != 0) return -1;
    f.close();
    if (!share.measured && admit_declared(narrow, bytes, heif, error_code, share) != 0) return -1;
    if (!share.measured && !heif && !bytes.empty()) return refuse_unmeasured(narrow, error_code);
    if (heif) {
        if (decode_heif(narrow, bytes, image, error_code) != 0) return -1;
    } else if (decode_file(narrow, bytes, image, error_code) != 0) {
        return -1;
    }
    std::vector<uchar>().swap(bytes);  // the pixels alone count from here
    if (share.measured) {
        count_decode_memory(share.pixel_bytes);
    } else if (admit_decoded(narrow, image, error_code) != 0) {
        return -1;
    }
    return steps_after_decode(narrow, image, offset, start, error_code);
}

}  // namespace

void release_decoded_image() {
    if (pixels.total() * pixels.elemSize() > kMaxKeptPixelBytes) pixels.release();
    release_decode_memory();
}

void convert_image_depth(cv::Mat& image) {
    const int cn = image.channels();
    if (cn != 1 && cn != 3 && cn != 4) return;
    switch (image.depth()) {
        case CV_16U:
            cv::normalize(image, image, 0, 255, cv::NORM_MINMAX, CV_8U);
            if (cn == 1) add_color(image, cv::COLOR_GRAY2BGR);
            break;
        case CV_16S:
            convert_signed16(image);
            if (cn == 1) add_color(image, cv::COLOR_GRAY2BGR);
            break;
        case CV_32F:
            // Float samples run from 0 (black) to 1 (white), as every viewer
            // shows them; left as they were, the model, the statistics, the
            // thumbnails and the crops all saw a black image.
            image.convertTo(image, CV_8U, 255.0);
            break;
        case CV_32S:
        case CV_64F: {
            cv::Mat magnitude;
            if (image.depth() == CV_64F) {
                image.convertTo(magnitude, CV_8U, 255.0);
            } else {
                cv::convertScaleAbs(image, magnitude, 1.0, 0.0);
            }
            magnitude.convertTo(image, CV_8U);
            if (cn == 1) add_color(image, cv::COLOR_GRAY2BGR);
            if (cn == 4) add_color(image, cv::COLOR_BGRA2BGR);
            break;
        }
        default:
            break;
    }
}

int check_image_file(const std::wstring& name, int64_t* size, int* error_code, bool forced) {
    if (run_stats == 0 && !forced) return 0;
    const int64_t length = get_file_size(name);
    return check_file_length(name, length, errno, size, error_code, forced);
}

int read_image(const std::wstring& path, cv::Mat& image, std::wstring& name, uint64_t offset, int64_t* file_size,
               int* error_code) {
    const Clock::time_point start = Clock::now();
    name = path;
    try {
        return read_image_steps(path, image, name, offset, file_size, error_code, start);
    } catch (const std::exception& e) {
        log_message(LOG_WARNING, "Failed to read image %s %s %s\n", safe_convert(path).c_str(),
                    safe_convert(name).c_str(), e.what());
        return reject(error_code, ERROR_UNKNOWN_ERROR);
    }
}

}  // namespace tarnlow
