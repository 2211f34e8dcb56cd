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

// The horizontal pass of 8-bit rows of 3 or 4 interleaved channels:
// output pixel x of a row is clamp((2^21 + sum_k in[first[x] + k] *
// weights[x * ksize + k]) >> 22) per channel, k < count[x], as sum_rows
// computes it. With AVX2, blocks of 8 rows are turned into columns of 16-bit
// pairs (pixel 2m, pixel 2m + 1) per row and channel, so that one
// multiply-add of 16-bit pairs takes two taps of 8 samples; each weight is
// split into two 16-bit halves (w = high * 2^11 + low), so the integer sums,
// hence the bytes, are exactly Pillow's. Other CPUs take plain sums.
// Prepared once per resize; run is safe from many threads at once.
class RowResampler8 {
public:
    // The kernel of one axis as the resize computes it (weights in
    // kPillowPrecisionBits fixed point; first and first + count do not
    // decrease, as Pillow's do not); channels 3 or 4.
    RowResampler8(const std::vector<int>& first, const std::vector<int>& count, const std::vector<int32_t>& weights,
                  int ksize, int in_width, int channels);
    // Row y of `rows` rows: in_width pixels at in + y * in_step in,
    // first.size() pixels at out + y * out_step out.
    void run(const uint8_t* in, size_t in_step, int rows, uint8_t* out, size_t out_step) const;

    // Output pixels [x_first, x_end) read the pixel pairs [pair_first, pair_end).
    struct Chunk {
        int x_first, x_end, pair_first, pair_end;
    };

private:
    int channels_;
    int in_width_;
    int ksize_;
    std::vector<int> first_;
    std::vector<int> count_;
    std::vector<int32_t> weights_;    // the fixed-point weights, for the plain sums
    std::vector<int> pair_first_;     // first pixel pair of each output pixel
    std::vector<int> pair_count_;     // pixel pairs it reads
    std::vector<int32_t> halves_;     // per output pixel and pair: low halves, then high halves (2 x int16 each)
    std::vector<size_t> offset_;      // first entry of each output pixel in halves_
    std::vector<Chunk> chunks_;       // runs of output pixels whose pairs fit in the first-level cache
    int max_chunk_pairs_ = 0;
};

}  // namespace tarnlow
