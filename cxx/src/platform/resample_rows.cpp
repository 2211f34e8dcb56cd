#include "platform/resample_rows.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TL_AVX2_KERNELS 1
#else
#define TL_AVX2_KERNELS 0
#endif

namespace tarnlow {
namespace {

constexpr int32_t kHalf = 1 << (kPillowPrecisionBits - 1);

uint8_t clip8(int32_t acc) {
    if (acc <= 0) {
        return 0;
    }
    if (acc >= (1 << kPillowPrecisionBits << 8)) {
        return 255;
    }
    return static_cast<uint8_t>(acc >> kPillowPrecisionBits);
}

float to_float(double acc) { return static_cast<float>(acc); }

// Samples [first, n) in runs of kChunk: the sums stay in L1 and the inner
// loop runs over contiguous samples, which the compiler vectorises.
template <typename Pixel, typename Weight, typename Acc, typename Store>
void sum_rows_from(const Pixel* const* rows, const Weight* weights, int count, size_t first, size_t n,
                   Pixel* out, Acc start_value, Store store) {
    constexpr size_t kChunk = 256;
    Acc acc[kChunk];
    for (size_t start = first; start < n; start += kChunk) {
        const size_t len = std::min(kChunk, n - start);
        std::fill(acc, acc + len, start_value);
        for (int j = 0; j < count; ++j) {
            const Pixel* in = rows[j] + start;
            const Weight w = weights[j];
            for (size_t i = 0; i < len; ++i) {
                acc[i] += in[i] * w;
            }
        }
        for (size_t i = 0; i < len; ++i) {
            out[start + i] = store(acc[i]);
        }
    }
}

#if TL_AVX2_KERNELS
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Blocks of 16 samples with their sums in two registers; returns the number
// of samples done (a multiple of 16).
__attribute__((target("avx2"))) size_t sum_rows_avx2(const uint8_t* const* rows, const int32_t* weights,
                                                     int count, size_t n, uint8_t* out) {
    size_t start = 0;
    for (; start + 16 <= n; start += 16) {
        __m256i low = _mm256_set1_epi32(kHalf);
        __m256i high = low;
        for (int j = 0; j < count; ++j) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + start));
            const __m256i w = _mm256_set1_epi32(weights[j]);
            low = _mm256_add_epi32(low, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(bytes), w));
            high = _mm256_add_epi32(high, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), w));
        }
        // >> 22, then saturate to int16 and to 0..255: the same as clip8.
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(low, kPillowPrecisionBits),
                                                 _mm256_srai_epi32(high, kPillowPrecisionBits));
        const __m256i ordered = _mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i result =
            _mm_packus_epi16(_mm256_castsi256_si128(ordered), _mm256_extracti128_si256(ordered, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + start), result);
    }
    return start;
}

// Blocks of 8 samples; separate multiply and add (no FMA) as Pillow rounds.
__attribute__((target("avx2"))) size_t sum_rows_avx2(const float* const* rows, const double* weights, int count,
                                                     size_t n, float* out) {
    size_t start = 0;
    for (; start + 8 <= n; start += 8) {
        __m256d low = _mm256_setzero_pd();
        __m256d high = low;
        for (int j = 0; j < count; ++j) {
            const float* in = rows[j] + start;
            const __m256d w = _mm256_set1_pd(weights[j]);
            low = _mm256_add_pd(low, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in)), w));
            high = _mm256_add_pd(high, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + 4)), w));
        }
        _mm_storeu_ps(out + start, _mm256_cvtpd_ps(low));
        _mm_storeu_ps(out + start + 4, _mm256_cvtpd_ps(high));
    }
    return start;
}
#else
bool cpu_has_avx2() { return false; }
template <typename Pixel, typename Weight>
size_t sum_rows_avx2(const Pixel* const*, const Weight*, int, size_t, Pixel*) {
    return 0;
}
#endif

}  // namespace

void sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out) {
    const size_t done = cpu_has_avx2() ? sum_rows_avx2(rows, weights, count, n, out) : 0;
    sum_rows_from(rows, weights, count, done, n, out, kHalf, clip8);
}

void sum_rows(const float* const* rows, const double* weights, int count, size_t n, float* out) {
    const size_t done = cpu_has_avx2() ? sum_rows_avx2(rows, weights, count, n, out) : 0;
    sum_rows_from(rows, weights, count, done, n, out, 0.0, to_float);
}

void sum_rows_portable(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out) {
    sum_rows_from(rows, weights, count, 0, n, out, kHalf, clip8);
}

void sum_rows_portable(const float* const* rows, const double* weights, int count, size_t n, float* out) {
    sum_rows_from(rows, weights, count, 0, n, out, 0.0, to_float);
}

}  // namespace tarnlow
