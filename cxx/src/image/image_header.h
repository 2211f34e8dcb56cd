// The size an image file declares in its header, read before decoding so
// that an image too large to decode is refused before it takes the memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnlow {

struct declared_size {
    uint64_t width = 0;
    uint64_t height = 0;
    // Bytes of each sample the decoder holds: 2 for 16-bit samples, 4 for
    // float ones and for JPEG 2000 (OpenJPEG decodes into 32-bit integers),
    // 2 for a progressive JPEG (libjpeg keeps every coefficient).
    int bytes_per_sample = 1;
    int samples = 4;  // samples a pixel: 4, or the file's own count above that
};

// The header's width and height for PNG, JPEG, BMP, WebP, TIFF (BigTIFF
// too), PNM (P1-P7, PFM), Sun raster, JPEG 2000 (the codestream's size, in a
// jp2 file or bare) and GIF (the canvas of its first frame); false for any
// other format or a header cut short. Only the header is read, never the
// pixel data.
bool read_declared_size(const uint8_t* data, size_t size, declared_size& out);

}  // namespace tarnlow
