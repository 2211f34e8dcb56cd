/*
 * Reads HEIF bytes with libheif in place, as far as the primary image's handle. read_heif_size
 * stops there and reports the declared size. read_heif_image goes on to decode interleaved 8-bit
 * RGB, checks the plane and copies it into a BGR cv::Mat. The unique_ptr deleters free every
 * libheif object on every return path.
 */
#include "image/heif_reader.h"

#include <algorithm>
#include <libheif/heif.h>
#include <memory>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/log.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
using HeifContext = std::unique_ptr<heif_context, ContextFree>;
using HeifHandle = std::unique_ptr<heif_image_handle, HandleRelease>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;

// Each libheif call goes through this, so any error code other than Ok becomes a debug log line
// with the path and libheif's message.
bool failed(const heif_error& err, const std::string& path) {
    if (err.code == heif_error_Ok) return false;
    log_message(LOG_DEBUG, "Error loading HEIF image: %s %s\n", path.c_str(), err.message ? err.message : "");
    return true;
}

// The parsed file and its primary image's handle; no pixel is decoded.
int open_primary(const std::string& path, const std::vector<uint8_t>& bytes, HeifContext& ctx, HeifHandle& handle) {
    ctx.reset(heif_context_alloc());
    if (!ctx) return -1;
    // The context reads `bytes` without copying them, so the vector must stay alive and unchanged
    // while ctx is used.
    if (failed(heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr), path)) {
        return -1;
    }
    heif_image_handle* raw_handle = nullptr;
    if (failed(heif_context_get_primary_image_handle(ctx.get(), &raw_handle), path)) return -1;
    handle.reset(raw_handle);
    return 0;
}

// Decodes to interleaved 8-bit RGB: libheif converts Y/Cb/Cr, monochrome and
// deeper samples itself, so every plane arrives as one byte per sample.
int decode_rgb(const std::string& path, const std::vector<uint8_t>& bytes, HeifImage& out) {
    // Locals are destroyed in reverse order, so the handle is released before its context is
    // freed.
    HeifContext ctx;
    HeifHandle handle;
    if (open_primary(path, bytes, ctx, handle) != 0) return -1;
    heif_image* raw_image = nullptr;
    if (failed(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr),
               path)) {
        return -1;
    }
    out.reset(raw_image);
    return 0;
}

}  // namespace

bool read_heif_size(const std::vector<uint8_t>& bytes, declared_size& out) {
    HeifContext ctx;
    HeifHandle handle;
    // An empty path only means the log line, if any, names no file.
    if (open_primary("", bytes, ctx, handle) != 0) return false;
    out.width = static_cast<uint64_t>(std::max(0, heif_image_handle_get_width(handle.get())));
    out.height = static_cast<uint64_t>(std::max(0, heif_image_handle_get_height(handle.get())));
    // Luma deeper than 8 bits is counted as 2 bytes a sample: a 10-bit image gives 2, an 8-bit one
    // gives 1.
    out.bytes_per_sample = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8 ? 2 : 1;
    return true;
}

int read_heif_image(const std::string& path, const std::vector<uint8_t>& bytes, cv::Mat& image, int* error_code) {
    HeifImage decoded;
    if (decode_rgb(path, bytes, decoded) != 0) return -1;

    // libheif was asked for interleaved RGB; without that channel there is no plane to copy.
    if (!heif_image_has_channel(decoded.get(), heif_channel_interleaved)) {
        *error_code = ERROR_IMAGE_WRONG_CHANNELS;
        return -1;
    }
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0) {
        *error_code = ERROR_ZERO_SIZE_FILE;
        return -1;
    }
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    // 24 bits a pixel is three one-byte samples, the only layout the CV_8UC3 header below matches.
    if (!plane || heif_image_get_bits_per_pixel(decoded.get(), heif_channel_interleaved) != 24) {
        *error_code = ERROR_IMAGE_WRONG_CHANNELS;
        return -1;
    }
    // A header over libheif's rows (stride bytes apart); the copy owns its pixels.
    const cv::Mat rgb(height, width, CV_8UC3, const_cast<uint8_t*>(plane), static_cast<size_t>(stride));
    // Swaps R and B into OpenCV's BGR order while writing into `image`'s own buffer, which stays
    // valid after `decoded` frees libheif's plane on return.
    cv::cvtColor(rgb, image, cv::COLOR_RGB2BGR);
    return 0;
}

}  // namespace tarnlow
