#include "platform/resample_rows.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu_features.h"
#include "platform/resample_blocks.h"
#include "platform/resample_rows_avx512.h"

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

// Two 16-bit halves in one 32-bit lane, a in the low half.
int32_t pack16(int32_t a, int32_t b) {
    return static_cast<int32_t>((static_cast<uint32_t>(a) & 0xffffu) | (static_cast<uint32_t>(b) << 16));
}

// Weights split for multiply-adds of 16-bit pairs: w = high * 2^11 + low,
// low in [0, 2^11) and |high| < 2^15 as |w| < 2^26. The vector kernels sum
// pixel * low and pixel * high apart and join them exactly in int32.
constexpr int kLowBits = 11;

// The halves of the weights of two taps, both taps in one 32-bit lane each.
struct SplitPair {
    int32_t low;
    int32_t high;
};
SplitPair split_pair(int32_t a, int32_t b) {
    constexpr int32_t mask = (1 << kLowBits) - 1;
    return {pack16(a & mask, b & mask), pack16(a >> kLowBits, b >> kLowBits)};
}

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
// (high * 2^11 + low) >> 22 per lane from the sums over the weight halves:
// exact in int32 as Pillow's own sum, which low already holds the rounding
// half of.
__attribute__((target("avx2"))) inline __m256i split_sum(__m256i low, __m256i high) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, kLowBits), low), kPillowPrecisionBits);
}

// Taps up to which sum_row_pairs_avx2 keeps its weight halves on the stack,
// and the samples per row from which it pays.
constexpr int kMaxPairTaps = 512;
constexpr size_t kMinPairSamples = 64;

// Blocks of 32 samples, two rows at a time: their bytes interleaved into
// 16-bit pairs (row j, row j + 1), so that one multiply-add of 16-bit pairs
// takes both taps, with split weights (the sums are Pillow's exactly).
// Returns the number of samples done (a multiple of 32).
__attribute__((target("avx2"))) size_t sum_row_pairs_avx2(const uint8_t* const* rows, const int32_t* weights,
                                                          int count, size_t n, uint8_t* out) {
    // Short rows (the transposed strips of one-channel images) spend more
    // on the table below than they save.
    if (count > kMaxPairTaps || n < kMinPairSamples) {
        return 0;
    }
    struct Pair {
        const uint8_t* first;
        const uint8_t* second;  // a missing second row has weight 0: any row will do
        SplitPair weights;
    };
    Pair taps[(kMaxPairTaps + 1) / 2];
    const int pairs = (count + 1) / 2;
    for (int j = 0; j < pairs; ++j) {
        const int32_t a = weights[2 * j];
        const int32_t b = 2 * j + 1 < count ? weights[2 * j + 1] : 0;
        taps[j] = {rows[2 * j], rows[std::min(2 * j + 1, count - 1)], split_pair(a, b)};
    }
    const __m256i zero = _mm256_setzero_si256();
    size_t start = 0;
    for (; start + 32 <= n; start += 32) {
        __m256i low0 = _mm256_set1_epi32(kHalf), low1 = low0, low2 = low0, low3 = low0;
        __m256i high0 = zero, high1 = zero, high2 = zero, high3 = zero;
        for (const Pair* tap = taps; tap != taps + pairs; ++tap) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tap->first + start));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tap->second + start));
            const __m256i w_low = _mm256_set1_epi32(tap->weights.low);
            const __m256i w_high = _mm256_set1_epi32(tap->weights.high);
            const __m256i ab_low = _mm256_unpacklo_epi8(a, b);
            const __m256i ab_high = _mm256_unpackhi_epi8(a, b);
            // Samples 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and
            // 28-31 as 16-bit pairs (row j, row j + 1).
            const __m256i x0 = _mm256_unpacklo_epi8(ab_low, zero);
            low0 = _mm256_add_epi32(_mm256_madd_epi16(x0, w_low), low0);
            high0 = _mm256_add_epi32(_mm256_madd_epi16(x0, w_high), high0);
            const __m256i x1 = _mm256_unpackhi_epi8(ab_low, zero);
            low1 = _mm256_add_epi32(_mm256_madd_epi16(x1, w_low), low1);
            high1 = _mm256_add_epi32(_mm256_madd_epi16(x1, w_high), high1);
            const __m256i x2 = _mm256_unpacklo_epi8(ab_high, zero);
            low2 = _mm256_add_epi32(_mm256_madd_epi16(x2, w_low), low2);
            high2 = _mm256_add_epi32(_mm256_madd_epi16(x2, w_high), high2);
            const __m256i x3 = _mm256_unpackhi_epi8(ab_high, zero);
            low3 = _mm256_add_epi32(_mm256_madd_epi16(x3, w_low), low3);
            high3 = _mm256_add_epi32(_mm256_madd_epi16(x3, w_high), high3);
        }
        // Through memory: left in registers, GCC copies and spills the sums
        // once per pair in the loop above.
        alignas(32) __m256i sums[8] = {low0, low1, low2, low3, high0, high1, high2, high3};
        asm volatile("" : : "r"(sums) : "memory");
        // Saturating packs clamp as clip8 does; the lane-wise packs undo the
        // lane-wise unpacks: samples in order.
        const __m256i words01 = _mm256_packs_epi32(split_sum(sums[0], sums[4]), split_sum(sums[1], sums[5]));
        const __m256i words23 = _mm256_packs_epi32(split_sum(sums[2], sums[6]), split_sum(sums[3], sums[7]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + start), _mm256_packus_epi16(words01, words23));
    }
    return start;
}

// Blocks of 16 samples from `start` with their sums in two registers;
// returns the number of samples done (start plus a multiple of 16).
__attribute__((target("avx2"))) size_t sum_rows_avx2(const uint8_t* const* rows, const int32_t* weights,
                                                     int count, size_t start, size_t n, uint8_t* out) {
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
template <typename Pixel, typename Weight>
size_t sum_rows_avx2(const Pixel* const*, const Weight*, int, size_t, Pixel*) {
    return 0;
}
size_t sum_row_pairs_avx2(const uint8_t* const*, const int32_t*, int, size_t, uint8_t*) { return 0; }
size_t sum_rows_avx2(const uint8_t* const*, const int32_t*, int, size_t start, size_t, uint8_t*) { return start; }
#endif

}  // namespace

RowCode best_row_code() {
    if (cpu_has_avx512_vnni()) {
        return RowCode::avx512;
    }
    return cpu_has_avx2() ? RowCode::avx2 : RowCode::portable;
}

RowCode usable_row_code(RowCode wanted) { return std::min(wanted, best_row_code()); }

void sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out, RowCode code) {
    code = usable_row_code(code);
    if (code == RowCode::avx512 && avx512::sum_rows(rows, weights, count, n, out)) {
        return;
    }
    size_t done = 0;
    if (code >= RowCode::avx2) {
        done = sum_rows_avx2(rows, weights, count, sum_row_pairs_avx2(rows, weights, count, n, out), n, out);
    }
    sum_rows_from(rows, weights, count, done, n, out, kHalf, clip8);
}

void sum_rows(const float* const* rows, const double* weights, int count, size_t n, float* out, RowCode code) {
    const size_t done = usable_row_code(code) >= RowCode::avx2 ? sum_rows_avx2(rows, weights, count, n, out) : 0;
    sum_rows_from(rows, weights, count, done, n, out, 0.0, to_float);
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

// Rows per block of the AVX2 horizontal pass: 8 rows of C channels fill C
// registers of eight 32-bit lanes (C is 3 or 4).
constexpr int kBlockRows = 8;
// Pixel pairs (8 * C * 4 bytes each) built at a time: they stay in the
// first-level data cache while the output pixels that read them are summed.
constexpr int kChunkBytes = 16 * 1024;
// Bytes per output pixel's record in the AVX2 pass: 8 rows of up to 4 channels.
constexpr size_t kPairRecordBytes = 32;

#if TL_AVX2_KERNELS
// Pair m of block row r and channel c is the 32-bit lane 8 * C * m + C * r + c:
// (pixel 2m, pixel 2m + 1) of that row and channel as 16-bit numbers.
// Builds the pairs [pair_first, pair_end) of the 8 rows into `pairs`.
template <int C>
__attribute__((target("avx2"))) void build_pairs(const uint8_t* const* rows, int in_width, int pair_first,
                                                 int pair_end, int32_t* pairs) {
    // Two pairs of a row from one 16-byte load (12 bytes used with C == 3),
    // which must stay inside the row; the rest one by one.
    const size_t row_bytes = static_cast<size_t>(in_width) * C;
    int vector_end = pair_first;
    if (row_bytes >= 16) {
        vector_end = std::max(pair_first, std::min(pair_end, static_cast<int>((row_bytes - 16) / (2 * C)) + 2));
    }
    const __m256i shuffle =
        C == 3 ? _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                  6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1)
               : _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                  8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    int32_t* out = pairs;
    int m = pair_first;
    for (; m + 1 < vector_end; m += 2) {
        __m256i both[kBlockRows];  // pair m in the low lane, m + 1 in the high lane
        for (int r = 0; r < kBlockRows; ++r) {
            const uint8_t* in = rows[r] + static_cast<size_t>(m) * 2 * C;
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            both[r] = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), shuffle);
        }
        // C == 3: each store writes one lane too many, which the next store
        // (the next row, or the next pair's row 0) overwrites.
        for (int r = 0; r < kBlockRows; ++r, out += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(both[r]));
        }
        for (int r = 0; r < kBlockRows; ++r, out += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(both[r], 1));
        }
    }
    for (; m < pair_end; ++m) {
        const bool has_second = 2 * m + 1 < in_width;
        for (int r = 0; r < kBlockRows; ++r) {
            const uint8_t* in = rows[r] + static_cast<size_t>(m) * 2 * C;
            for (int c = 0; c < C; ++c, ++out) {
                *out = pack16(in[c], has_second ? in[C + c] : 0);
            }
        }
    }
}

// A load GCC keeps in a register: folded into both multiply-adds that use
// it, it would be read twice, and loads bound the loop below.
__attribute__((target("avx2"))) inline __m256i load_once(const __m256i* from) {
    __m256i value = _mm256_loadu_si256(from);
    asm("" : "+x"(value));
    return value;
}

// Sums of output pixel x over its pairs, clamped to bytes; byte C * r + c of
// `record` is row r, channel c (32 bytes written).
template <int C>
__attribute__((target("avx2"), noinline)) void sum_pairs(const int32_t* pairs, int pair_count,
                                                         const int32_t* halves, uint8_t* record) {
    static_assert(C == 3 || C == 4, "3 or 4 channels");
    __m256i low0 = _mm256_set1_epi32(kHalf), low1 = low0, low2 = low0, low3 = low0;
    __m256i high0 = _mm256_setzero_si256(), high1 = high0, high2 = high0, high3 = high0;
    const __m256i* data = reinterpret_cast<const __m256i*>(pairs);
    // Two pairs per round: GCC copies the sums between rounds.
#pragma GCC unroll 2
    for (const int32_t* const end = halves + 2 * pair_count; halves != end; halves += 2, data += C) {
        const __m256i w_low = _mm256_set1_epi32(halves[0]);
        const __m256i w_high = _mm256_set1_epi32(halves[1]);
        const __m256i d0 = load_once(data);
        const __m256i d1 = load_once(data + 1);
        const __m256i d2 = load_once(data + 2);
        low0 = _mm256_add_epi32(_mm256_madd_epi16(d0, w_low), low0);
        high0 = _mm256_add_epi32(_mm256_madd_epi16(d0, w_high), high0);
        low1 = _mm256_add_epi32(_mm256_madd_epi16(d1, w_low), low1);
        high1 = _mm256_add_epi32(_mm256_madd_epi16(d1, w_high), high1);
        low2 = _mm256_add_epi32(_mm256_madd_epi16(d2, w_low), low2);
        high2 = _mm256_add_epi32(_mm256_madd_epi16(d2, w_high), high2);
        if constexpr (C > 3) {
            const __m256i d3 = load_once(data + 3);
            low3 = _mm256_add_epi32(_mm256_madd_epi16(d3, w_low), low3);
            high3 = _mm256_add_epi32(_mm256_madd_epi16(d3, w_high), high3);
        }
    }
    // Through memory: left in registers, GCC copies every sum once per pair
    // in the loop above.
    alignas(32) __m256i sums[8] = {low0, low1, low2, low3, high0, high1, high2, high3};
    asm volatile("" : : "r"(sums) : "memory");
    // Saturating packs clamp to 0..255 as clip8 does; with C == 3 the
    // fourth register repeats the first.
    const __m256i v0 = split_sum(sums[0], sums[4]);
    const __m256i v1 = split_sum(sums[1], sums[5]);
    const __m256i v2 = split_sum(sums[2], sums[6]);
    const __m256i v3 = C > 3 ? split_sum(sums[3], sums[7]) : v0;
    const __m256i words = _mm256_packus_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3));
    // Lane-wise packs leave 4-byte groups in the order 0, 4, 1, 5, 2, 6, 3, 7.
    const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(record), ordered);
}

// Blocks of 8 rows: pairs built chunk by chunk, each output pixel summed
// into a record, the records copied into the rows.
template <int C>
__attribute__((target("avx2"))) void resample_rows_avx2(const RowResampler8::Groups& groups, const uint8_t* in,
                                                        size_t in_step, int rows, int in_width, uint8_t* out,
                                                        size_t out_step) {
    const int out_width = static_cast<int>(groups.first.size());
    // One spare lane for the C == 3 stores that overrun.
    std::vector<int32_t> pairs(static_cast<size_t>(groups.max_chunk_groups) * kBlockRows * C + 8);
    std::vector<uint8_t> records(static_cast<size_t>(out_width) * kPairRecordBytes);
    for (int y = 0; y < rows; y += kBlockRows) {
        const int rows_here = std::min(kBlockRows, rows - y);
        const uint8_t* block[kBlockRows];
        block_rows(in, in_step, y, rows, block);
        for (const auto& chunk : groups.chunks) {
            build_pairs<C>(block, in_width, chunk.group_first, chunk.group_end, pairs.data());
            for (int x = chunk.x_first; x < chunk.x_end; ++x) {
                const size_t lane = static_cast<size_t>(groups.first[x] - chunk.group_first) * kBlockRows * C;
                sum_pairs<C>(pairs.data() + lane, groups.count[x], groups.split.data() + groups.offset[x],
                             &records[static_cast<size_t>(x) * kPairRecordBytes]);
            }
        }
        copy_records<C>(records.data(), kPairRecordBytes, out_width, rows_here,
                        out + static_cast<size_t>(y) * out_step, out_step);
    }
}
#endif

// The halves of a pair of taps' weights as two words.
bool split_pair_words(const int32_t* weights, int32_t* words) {
    const SplitPair split = split_pair(weights[0], weights[1]);
    words[0] = split.low;
    words[1] = split.high;
    return true;
}

// The kernel in aligned groups of Size taps, each split into Words words by
// `split` (false when its weights do not fit), chunked so that the groups of
// a chunk take at most kChunkBytes at group_bytes each.
template <int Size, int Words, typename Split>
bool make_groups(const std::vector<int>& first, const std::vector<int>& count, const std::vector<int32_t>& weights,
                 int ksize, Split split, int group_bytes, RowResampler8::Groups& groups) {
    const int out_width = static_cast<int>(first.size());
    groups.first.resize(first.size());
    groups.count.resize(first.size());
    groups.offset.resize(first.size());
    size_t words = 0;
    for (int x = 0; x < out_width; ++x) {
        // A first tap off the alignment starts its group with zero weights
        // for the pixels before it.
        groups.first[x] = first[x] / Size;
        groups.count[x] = (first[x] % Size + count[x] + Size - 1) / Size;
        groups.offset[x] = words;
        words += static_cast<size_t>(groups.count[x]) * Words;
    }
    groups.split.resize(words);
    int32_t* to = groups.split.data();
    for (int x = 0; x < out_width; ++x) {
        const int lead = first[x] % Size;
        const int32_t* row = weights.data() + static_cast<size_t>(x) * ksize;
        for (int j = 0; j < groups.count[x]; ++j, to += Words) {
            int32_t taps[Size];
            for (int i = 0; i < Size; ++i) {
                const int k = Size * j + i - lead;
                taps[i] = k >= 0 && k < count[x] ? row[k] : 0;
            }
            if (!split(taps, to)) {
                return false;
            }
        }
    }
    const int budget = std::max(1, kChunkBytes / group_bytes);
    for (int x = 0; x < out_width;) {
        RowResampler8::Chunk chunk{x, x + 1, groups.first[x], groups.first[x] + groups.count[x]};
        while (chunk.x_end < out_width &&
               groups.first[chunk.x_end] + groups.count[chunk.x_end] - chunk.group_first <= budget) {
            chunk.group_end = std::max(chunk.group_end, groups.first[chunk.x_end] + groups.count[chunk.x_end]);
            ++chunk.x_end;
        }
        groups.max_chunk_groups = std::max(groups.max_chunk_groups, chunk.group_end - chunk.group_first);
        groups.chunks.push_back(chunk);
        x = chunk.x_end;
    }
    return true;
}

}  // namespace

RowResampler8::RowResampler8(const std::vector<int>& first, const std::vector<int>& count,
                             const std::vector<int32_t>& weights, int ksize, int in_width, int channels, RowCode code)
    : code_(usable_row_code(code)),
      channels_(channels),
      in_width_(in_width),
      out_width_(static_cast<int>(first.size())),
      ksize_(ksize) {
    if (code_ == RowCode::avx512 && !make_groups<4, 3>(first, count, weights, ksize, avx512::split_quad,
                                                       avx512::kBlockRows * channels * 4, groups_)) {
        groups_ = Groups();
        code_ = RowCode::avx2;
    }
    if (code_ == RowCode::avx2) {
        make_groups<2, 2>(first, count, weights, ksize, split_pair_words, kBlockRows * channels * 4, groups_);
    }
    if (code_ == RowCode::portable) {
        first_ = first;
        count_ = count;
        weights_ = weights;
    }
}

void RowResampler8::run_transposed(const uint8_t* in, size_t in_step, int rows, uint8_t* out,
                                   size_t out_step) const {
    if (code_ == RowCode::avx512) {
        avx512::resample_columns(groups_, channels_, in, in_step, rows, in_width_, out, out_step);
        return;
    }
    const int out_width = out_width_;
    const size_t pixel = static_cast<size_t>(channels_);
    std::vector<uint8_t> row(static_cast<size_t>(out_width) * pixel);
    for (int y = 0; y < rows; ++y) {
        run(in + static_cast<size_t>(y) * in_step, in_step, 1, row.data(), row.size());
        for (int x = 0; x < out_width; ++x) {
            std::memcpy(out + static_cast<size_t>(x) * out_step + y * pixel, &row[x * pixel], pixel);
        }
    }
}

void RowResampler8::run(const uint8_t* in, size_t in_step, int rows, uint8_t* out, size_t out_step) const {
    const int out_width = out_width_;
    if (code_ == RowCode::avx512) {
        avx512::resample_rows(groups_, channels_, in, in_step, rows, in_width_, out, out_step);
        return;
    }
#if TL_AVX2_KERNELS
    if (code_ == RowCode::avx2) {
        const auto resample = channels_ == 3 ? resample_rows_avx2<3> : resample_rows_avx2<4>;
        resample(groups_, in, in_step, rows, in_width_, out, out_step);
        return;
    }
#endif
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = in + static_cast<size_t>(y) * in_step;
        uint8_t* to = out + static_cast<size_t>(y) * out_step;
        for (int x = 0; x < out_width; ++x) {
            resample_pixel(row, channels_, first_[x], count_[x], weights_.data() + static_cast<size_t>(x) * ksize_,
                           to + static_cast<size_t>(x) * channels_);
        }
    }
}

}  // namespace tarnlow
