// The size an image file declares in its header, read before decoding so
// that an image too large to decode is refused before it takes the memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnlow {

struct declared_size {
    uint64_t width = 0;
    uint64_t height = 0;
    int bytes_per_sample = 1;  // 2 for 16-bit samples
};

// The header's width and height for PNG, JPEG, BMP, WebP, TIFF, PNM (P1-P6)
// and GIF (the canvas of its first frame); false for any other format or a
// header cut short. Only the
// header is read, never the pixel data.
bool read_declared_size(const uint8_t* data, size_t size, declared_size& out);

}  // namespace tarnlow
