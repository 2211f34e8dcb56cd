// What the vector forms of the horizontal pass share: they sum a block of
// rows at a time into one record per output pixel (row r, channel c at byte
// C r + c) and then copy the records into the rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnlow {

// The first Rows rows of the block starting at row y; past the image's last
// row, that row again (its sums are computed and never copied).
template <int Rows>
void block_rows(const uint8_t* in, size_t in_step, int y, int rows, const uint8_t* (&block)[Rows]) {
    const int last = std::min(Rows, rows - y) - 1;
    for (int r = 0; r < Rows; ++r) {
        block[r] = in + static_cast<size_t>(y + std::min(r, last)) * in_step;
    }
}

// Copies `rows` rows of records, record_bytes apart, into the rows at out:
// 4-byte moves; with C == 3 the byte past each pixel is the next pixel's,
// written after it, and the last pixel moves alone.
template <int C>
void copy_records(const uint8_t* records, size_t record_bytes, int out_width, int rows, uint8_t* out,
                  size_t out_step) {
    for (int r = 0; r < rows; ++r) {
        uint8_t* row = out + static_cast<size_t>(r) * out_step;
        const uint8_t* from = records + C * r;
        const int wide = out_width - (C == 3);
#pragma GCC unroll 4
        for (int x = 0; x < wide; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, from + static_cast<size_t>(x) * record_bytes, 4);
            std::memcpy(row + static_cast<size_t>(x) * C, &pixel, 4);
        }
        for (int x = wide; x < out_width; ++x) {
            std::memcpy(row + static_cast<size_t>(x) * C, from + static_cast<size_t>(x) * record_bytes, C);
        }
    }
}

}  // namespace tarnlow
