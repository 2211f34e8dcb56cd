#include "platform/resample_rows.h"

#include <algorithm>
#include <cstring>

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
bool avx2_supported() { return __builtin_cpu_supports("avx2"); }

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
bool avx2_supported() { return false; }
template <typename Pixel, typename Weight>
size_t sum_rows_avx2(const Pixel* const*, const Weight*, int, size_t, Pixel*) {
    return 0;
}
#endif

}  // namespace

bool cpu_has_avx2() { return avx2_supported(); }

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

namespace tarnlow {
namespace {

// One output pixel the plain way: Pillow's sum per channel.
void resample_pixel(const uint8_t* in, int channels, int first, int count, const int32_t* weights, uint8_t* out) {
    for (int c = 0; c < channels; ++c) {
        int32_t acc = kHalf;
        for (int k = 0; k < count; ++k) {
            acc += in[(first + k) * channels + c] * weights[k];
        }
        out[c] = clip8(acc);
    }
}

#if TL_AVX2_KERNELS
// The shuffles that turn 16 loaded bytes into 16-bit pairs (tap k, tap k + 1)
// per channel: the low lane takes taps 0 and 1 of the group, the high lane
// taps 2 and 3; a -1 writes a zero byte.
template <int channels>
__attribute__((target("avx2"))) __m256i pair_shuffle() {
    if (channels == 3) {
        return _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,   //
                                6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    }
    return _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                            8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
}

// A row; output pixels without groups (too near the row's end for 16-byte
// loads) take the plain sum.
template <int channels>
__attribute__((target("avx2"))) void resample_row_avx2(const uint8_t* in, size_t out_width, const int* first,
                                                       const int* count, const int* groups, const size_t* offset,
                                                       const int16_t* halves, const int32_t* weights, int ksize,
                                                       uint8_t* out) {
    const __m256i shuffle = pair_shuffle<channels>();
    const __m128i half = _mm_set1_epi32(kHalf);
    for (size_t x = 0; x < out_width; ++x, out += channels) {
        if (groups[x] == 0) {
            resample_pixel(in, channels, first[x], count[x], weights + x * ksize, out);
            continue;
        }
        const uint8_t* pixel = in + static_cast<size_t>(first[x]) * channels;
        const int16_t* w = halves + offset[x];
        __m256i low = _mm256_setzero_si256();
        __m256i high = low;
        for (int g = 0; g < groups[x]; ++g, pixel += 4 * channels, w += 32) {
            const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel)));
            const __m256i pairs = _mm256_shuffle_epi8(bytes, shuffle);
            low = _mm256_add_epi32(low, _mm256_madd_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
            high = _mm256_add_epi32(high,
                                    _mm256_madd_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))));
        }
        // sum = high * 2^11 + low, exact in int32 as Pillow's own sum.
        const __m256i sums = _mm256_add_epi32(_mm256_slli_epi32(high, 11), low);
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, half), kPillowPrecisionBits);
        // Saturating packs clamp to 0..255 as clip8 does.
        const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128()));
        std::memcpy(out, &packed, channels);
    }
}
#endif

}  // namespace

RowResampler8::RowResampler8(const std::vector<int>& first, const std::vector<int>& count,
                             const std::vector<int32_t>& weights, int ksize, int in_width, int channels)
    : channels_(channels),
      ksize_(ksize),
      first_(first),
      count_(count),
      weights_(weights),
      groups_(first.size(), 0),
      offset_(first.size(), 0) {
    const size_t row_bytes = static_cast<size_t>(in_width) * channels;
    for (size_t x = 0; x < first.size(); ++x) {
        const int groups = (count[x] + 3) / 4;
        // The last group's 16-byte load must stay inside the row.
        const size_t last_load_end = (static_cast<size_t>(first[x]) + 4 * (groups - 1)) * channels + 16;
        if (groups == 0 || last_load_end > row_bytes) continue;
        groups_[x] = groups;
        offset_[x] = halves_.size();
        for (int g = 0; g < groups; ++g) {
            int16_t low[16], high[16];
            for (int i = 0; i < 16; ++i) {
                const int k = 4 * g + (i < 8 ? 0 : 2) + (i % 2);  // lanes: taps (0, 1) x 4, then (2, 3) x 4
                const int32_t w = k < count[x] ? weights[x * ksize + k] : 0;
                low[i] = static_cast<int16_t>(w & 0x7ff);
                high[i] = static_cast<int16_t>(w >> 11);  // |w| < 2^26 keeps this within int16
            }
            halves_.insert(halves_.end(), low, low + 16);
            halves_.insert(halves_.end(), high, high + 16);
        }
    }
}

void RowResampler8::run(const uint8_t* in, uint8_t* out) const {
#if TL_AVX2_KERNELS
    if (avx2_supported()) {
        const auto row = channels_ == 3 ? resample_row_avx2<3> : resample_row_avx2<4>;
        row(in, first_.size(), first_.data(), count_.data(), groups_.data(), offset_.data(), halves_.data(),
            weights_.data(), ksize_, out);
        return;
    }
#endif
    for (size_t x = 0; x < first_.size(); ++x) {
        resample_pixel(in, channels_, first_[x], count_[x], weights_.data() + x * ksize_, out + x * channels_);
    }
}

}  // namespace tarnlow
