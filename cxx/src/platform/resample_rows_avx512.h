// The AVX-512 forms of the 8-bit row sums, for CPUs with VNNI byte dot
// products (vpdpbusd: four unsigned bytes times four signed bytes, summed
// into 32 bits without saturation). Pillow's 22-bit weights are split into
// three signed bytes, w = d2 * 2^16 + d1 * 2^8 + d0, so that one dot product
// per digit takes four taps of sixteen samples and the three sums join
// exactly into Pillow's int32 sum. Run only where cpu_has_avx512_vnni().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/resample_rows.h"

namespace tarnlow::avx512 {

// Rows per block of the horizontal pass: one 32-bit lane per row of a
// channel fills a 512-bit register.
constexpr int kBlockRows = 16;

// The digits of four taps' weights: byte t of word i is digit i of tap t,
// w = d2 * 2^16 + d1 * 2^8 + d0 with every digit in [-128, 127]. They are
// the bytes of w + 0x808080, each less 128, which the weights between
// -0x808080 and 0x7f7f7f have (|w| up to about 2^23, beyond any normalised
// kernel's); false for others.
inline bool split_quad(const int32_t weights[4], int32_t words[3]) {
    uint32_t packed[3] = {0, 0, 0};
    for (int t = 0; t < 4; ++t) {
        const uint32_t biased = static_cast<uint32_t>(weights[t]) + 0x808080u;
        if (biased >> 24 != 0) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            packed[i] |= (((biased >> (8 * i)) & 0xffu) ^ 0x80u) << (8 * t);
        }
    }
    for (int i = 0; i < 3; ++i) {
        words[i] = static_cast<int32_t>(packed[i]);
    }
    return true;
}

// sum_rows for 8-bit samples; false, with nothing written, for weights
// split_quad refuses, too many taps or too few samples.
bool sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out);

// The horizontal pass over groups of 4 taps with split_quad's words.
void resample_rows(const RowResampler8::Groups& groups, int channels, const uint8_t* in, size_t in_step, int rows,
                   int in_width, uint8_t* out, size_t out_step);
// The same pass writing its output transposed: output pixel x of row y
// at out + x * out_step + y * channels.
void resample_columns(const RowResampler8::Groups& groups, int channels, const uint8_t* in, size_t in_step,
                      int rows, int in_width, uint8_t* out, size_t out_step);

}  // namespace tarnlow::avx512
