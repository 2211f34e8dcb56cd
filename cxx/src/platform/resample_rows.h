// The inner loops of a separable resampling pass, kept apart from the resize
// logic because they come in hand-written vector forms picked per CPU. Every
// form adds in Pillow's integer arithmetic or Pillow's order, so all give the
// same bytes and floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnlow {

// Fraction bits of Pillow's fixed-point weights for 8-bit images.
constexpr int kPillowPrecisionBits = 22;

// The forms of the loops, from plain C++ up. A form the CPU lacks is never
// run: asking for it runs the best one below it.
enum class RowCode { portable, avx2, avx512 };

// The best form this CPU runs (checked once).
RowCode best_row_code();

// The form that runs when `wanted` is asked for: it, or the best one below
// it that this CPU runs.
RowCode usable_row_code(RowCode wanted);

// out[i] = clamp((2^21 + sum_j rows[j][i] * weights[j]) >> 22, 0, 255), i < n:
// Pillow's 8-bit arithmetic with weights in kPillowPrecisionBits fixed point.
void sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out, RowCode code);

// out[i] = float(sum_j double(rows[j][i]) * weights[j]), i < n: Pillow's mode
// "F" (AVX2 at most: the AVX-512 form is for 8-bit samples).
void sum_rows(const float* const* rows, const double* weights, int count, size_t n, float* out, RowCode code);

// The horizontal pass of 8-bit rows of 3 or 4 interleaved channels:
// output pixel x of a row is clamp((2^21 + sum_k in[first[x] + k] *
// weights[x * ksize + k]) >> 22) per channel, k < count[x], as sum_rows
// computes it. The vector forms take blocks of rows and rebuild them as
// columns of aligned groups of taps (pixel pairs or quads) per row and
// channel, so that one multiply-add takes a group of taps for a whole column
// of samples, with the weights split exactly into 16-bit halves (AVX2) or
// signed-byte digits (AVX-512 VNNI): the integer sums, hence the bytes, are
// Pillow's. Without them, plain sums.
// Prepared once per resize; run is safe from many threads at once.
class RowResampler8 {
public:
    // The kernel of one axis as the resize computes it (weights in
    // kPillowPrecisionBits fixed point; first and first + count do not
    // decrease, as Pillow's do not); channels 3 or 4.
    RowResampler8(const std::vector<int>& first, const std::vector<int>& count, const std::vector<int32_t>& weights,
                  int ksize, int in_width, int channels, RowCode code);
    // Row y of `rows` rows: in_width pixels at in + y * in_step in,
    // first.size() pixels at out + y * out_step out.
    void run(const uint8_t* in, size_t in_step, int rows, uint8_t* out, size_t out_step) const;
    // The same sums written transposed: output pixel x of row y at
    // out + x * out_step + y * channels, so out has first.size() rows of
    // `rows` pixels. The AVX-512 form writes them as it sums (a second pass
    // over such columns gives rows again); the others sum rows first.
    void run_transposed(const uint8_t* in, size_t in_step, int rows, uint8_t* out, size_t out_step) const;
    // The form run picks (the one asked for may need weights it cannot take).
    RowCode code() const { return code_; }

    // Output pixels [x_first, x_end) read the groups [group_first, group_end).
    struct Chunk {
        int x_first, x_end, group_first, group_end;
    };
    // The kernel as the vector forms read it: taps in groups aligned to
    // multiples of the group size in the row (an output pixel whose first
    // tap is not aligned starts with zero weights).
    struct Groups {
        std::vector<int> first;      // first group of each output pixel
        std::vector<int> count;      // groups it reads
        std::vector<int32_t> split;  // per output pixel and group: its split weights
        std::vector<size_t> offset;  // first entry of each output pixel in split
        std::vector<Chunk> chunks;   // runs of output pixels whose groups fit in the first-level cache
        int max_chunk_groups = 0;
    };

private:
    RowCode code_;
    int channels_;
    int in_width_;
    int out_width_;
    int ksize_;
    // The kernel as given, for the plain sums only.
    std::vector<int> first_;
    std::vector<int> count_;
    std::vector<int32_t> weights_;
    Groups groups_;
};

}  // namespace tarnlow
