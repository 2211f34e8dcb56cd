// The inner loop of a separable resampling pass: one output row as the
// weighted sum of `count` source rows, added in the order given (Pillow's
// order, so float results match it to the bit). Kept apart from the resize
// logic because it has a portable and an AVX2 form, picked per CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnlow {

// Fraction bits of Pillow's fixed-point weights for 8-bit images.
constexpr int kPillowPrecisionBits = 22;

// out[i] = clamp((2^21 + sum_j rows[j][i] * weights[j]) >> 22, 0, 255), i < n:
// Pillow's 8-bit arithmetic with weights in kPillowPrecisionBits fixed point.
void sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out);

// out[i] = float(sum_j double(rows[j][i]) * weights[j]), i < n: Pillow's mode "F".
void sum_rows(const float* const* rows, const double* weights, int count, size_t n, float* out);

// The same results without hand-written vector code: what CPUs without AVX2
// run. Exposed so that tests can compare the two forms on any machine.
void sum_rows_portable(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out);
void sum_rows_portable(const float* const* rows, const double* weights, int count, size_t n, float* out);

// Whether this CPU runs the AVX2 forms (sum_rows picks them by itself).
bool cpu_has_avx2();

// The horizontal pass of 8-bit rows of 3 or 4 interleaved channels straight
// from the pixels (with AVX2; plain sums on other CPUs): output pixel x of a row is
// clamp((2^21 + sum_k in[first[x] + k] * weights[x * ksize + k]) >> 22) per
// channel, k < count[x], as sum_rows computes it. Each weight is split into
// two 16-bit halves (w = high * 2^11 + low), so that four taps of a pixel
// take two multiply-adds of 16-bit pairs; the integer sums, hence the bytes,
// are exactly Pillow's. Prepared once per resize, run per row; safe to run
// from many threads at once.
class RowResampler8 {
public:
    // The kernel of one axis as the resize computes it (weights in
    // kPillowPrecisionBits fixed point); channels 3 or 4.
    RowResampler8(const std::vector<int>& first, const std::vector<int>& count, const std::vector<int32_t>& weights,
                  int ksize, int in_width, int channels);
    // One row: in_width pixels in, first.size() pixels out.
    void run(const uint8_t* in, uint8_t* out) const;

private:
    int channels_;
    int ksize_;
    std::vector<int> first_;
    std::vector<int> count_;
    std::vector<int32_t> weights_;  // the fixed-point weights, for pixels near the row's end
    std::vector<int> groups_;       // groups of 4 taps per output pixel
    std::vector<size_t> offset_;    // first group of each output pixel in halves_
    std::vector<int16_t> halves_;   // per group: 16 low halves, then 16 high halves
};

}  // namespace tarnlow
