#include "image/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>

#include <jpeglib.h>

namespace tarnlow {
namespace {

// OpenCV refuses to decode more pixels than this (its default limit).
constexpr uint64_t kOpenCvMaxPixels = uint64_t{1} << 30;

struct error_jump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr info) {
    std::longjmp(reinterpret_cast<error_jump*>(info->err)->jump, 1);
}

// Warnings are counted by libjpeg, never printed: the host owns stderr.
void stay_quiet(j_common_ptr) {}

bool starts_as_jpeg(const uint8_t* bytes, size_t size) {
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool has_huffman_tables(const jpeg_decompress_struct& info) {
    return info.ac_huff_tbl_ptrs[0] || info.ac_huff_tbl_ptrs[1] || info.dc_huff_tbl_ptrs[0] ||
           info.dc_huff_tbl_ptrs[1];
}

// Owns the decompressor; destroying it frees every libjpeg allocation.
struct decompressor {
    jpeg_decompress_struct info{};
    error_jump error{};
    decompressor() {
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jump_back;
        error.manager.output_message = stay_quiet;
    }
    ~decompressor() { jpeg_destroy_decompress(&info); }
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;
};

// OpenCV's type for a JPEG of this many components (IMREAD_UNCHANGED):
// gray stays one channel, everything else becomes BGR.
int opencv_type(int components) { return components == 1 ? CV_8UC1 : CV_8UC3; }

// The header alone. Kept free of C++ objects with destructors between the
// setjmp and any longjmp back to it.
bool read_layout(decompressor& d, const uint8_t* bytes, size_t size, int& rows, int& cols, int& type) {
    jpeg_decompress_struct& info = d.info;
    if (setjmp(d.error.jump)) return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (uint64_t{info.image_width} * info.image_height > kOpenCvMaxPixels) return false;
    rows = static_cast<int>(info.image_height);
    cols = static_cast<int>(info.image_width);
    type = opencv_type(info.num_components);
    return true;
}

// The decoding proper; same rule for the setjmp. The source is in memory,
// so libjpeg never suspends: past the end of the data it reports a warning
// and decodes what is missing as zero coefficients (mid-gray, or less
// detail in a progressive JPEG), so every row is written and the same file
// always gives the same pixels.
bool decode_rows(decompressor& d, const uint8_t* bytes, size_t size, cv::Mat& pixels, bool& damaged) {
    jpeg_decompress_struct& info = d.info;
    if (setjmp(d.error.jump)) return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (info.num_components != 1 && info.num_components != 3) return false;
    if (!info.arith_code && !has_huffman_tables(info)) return false;  // motion-JPEG frames
    if (uint64_t{info.image_width} * info.image_height > kOpenCvMaxPixels) return false;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    if (info.output_components != info.num_components) return false;
    pixels.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width),
                  opencv_type(info.num_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.ptr(static_cast<int>(info.output_scanline));
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&info);
    damaged = info.err->num_warnings != 0;
    return true;
}

}  // namespace

bool decode_jpeg(const uint8_t* bytes, size_t size, cv::Mat& pixels, bool& damaged) {
    damaged = false;
    if (!starts_as_jpeg(bytes, size)) return false;
    if (pixels.u && CV_XADD(&pixels.u->refcount, 0) > 1) pixels.release();  // never write into a shared image
    decompressor d;
    return decode_rows(d, bytes, size, pixels, damaged);
}

int count_jpeg_scans(const uint8_t* bytes, size_t size, int stop_after) {
    if (!starts_as_jpeg(bytes, size)) return 0;
    int scans = 0;
    size_t at = 2;
    while (at < size && scans <= stop_after) {
        const void* next = std::memchr(bytes + at, 0xFF, size - at);
        if (!next) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(next) - bytes) + 1;
        while (at < size && bytes[at] == 0xFF) at++;  // fill bytes
        if (at >= size) break;
        const uint8_t marker = bytes[at++];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no segment
        if (marker == 0xD9) break;  // end of image
        if (marker == 0xDA) scans++;
        if (size - at < 2) break;
        at += (size_t{bytes[at]} << 8 | bytes[at + 1]);  // the segment; a scan's data follows it
    }
    return scans;
}

bool jpeg_layout(const uint8_t* bytes, size_t size, int& rows, int& cols, int& type) {
    if (!starts_as_jpeg(bytes, size)) return false;
    decompressor d;
    return read_layout(d, bytes, size, rows, cols, type);
}

}  // namespace tarnlow
