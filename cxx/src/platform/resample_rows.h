// The inner loop of a separable resampling pass: one output row as the
// weighted sum of `count` source rows, added in the order given (Pillow's
// order, so float results match it to the bit). Kept apart from the resize
// logic because it has a portable and an AVX2 form, picked per CPU.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tarnlow
