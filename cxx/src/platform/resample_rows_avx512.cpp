#include "platform/resample_rows_avx512.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/resample_blocks.h"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 headers start some results from a self-initialised
// register, which its own warnings then report (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define TL_AVX512_KERNELS 1
#define TL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")))
#else
#define TL_AVX512_KERNELS 0
#endif

namespace tarnlow::avx512 {

#if TL_AVX512_KERNELS
namespace {

constexpr int32_t kHalf = 1 << (kPillowPrecisionBits - 1);

// The first `bytes` bits set (all of them from 64 on).
inline __mmask64 first_bytes(size_t bytes) {
    return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
}

// Pillow's sum >> 22 from the sums over the three digits, the lowest of
// which started at 2^21: wrapping int32 adds give the exact int32 sum.
TL_AVX512 inline __m512i join_digits(__m512i d0, __m512i d1, __m512i d2) {
    const __m512i high = _mm512_add_epi32(_mm512_slli_epi32(d2, 8), d1);
    return _mm512_srai_epi32(_mm512_add_epi32(_mm512_slli_epi32(high, 8), d0), kPillowPrecisionBits);
}

// acc + the dot products of a's unsigned bytes and b's signed bytes, in
// place: through the intrinsic, GCC 12 copies every accumulator once per
// step of the loops below (twice the instructions).
TL_AVX512 inline __m512i dot_add(__m512i acc, __m512i a, __m512i b) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
    return acc;
}

// Taps up to which sum_rows keeps its quads on the stack, and the samples
// per row from which it pays: the transposed strips of one-channel images
// (32 samples) spend more on splitting the weights than they save.
constexpr int kMaxQuads = 128;
constexpr size_t kMinQuadSamples = 64;

}  // namespace

// Blocks of 64 samples (the last one masked), four rows at a time: their
// bytes interleaved into 32-bit quads (rows j .. j + 3) for the dot products.
TL_AVX512 bool sum_rows(const uint8_t* const* rows, const int32_t* weights, int count, size_t n, uint8_t* out) {
    const int quads = (count + 3) / 4;
    if (count < 1 || quads > kMaxQuads || n < kMinQuadSamples) {
        return false;
    }
    struct Quad {
        const uint8_t* rows[4];  // a missing row has weight 0: any row will do
        int32_t digits[3];
    };
    Quad taps[kMaxQuads];
    for (int q = 0; q < quads; ++q) {
        int32_t w[4];
        for (int t = 0; t < 4; ++t) {
            const int j = 4 * q + t;
            w[t] = j < count ? weights[j] : 0;
            taps[q].rows[t] = rows[std::min(j, count - 1)];
        }
        if (!split_quad(w, taps[q].digits)) {
            return false;
        }
    }
    const __m512i zero = _mm512_setzero_si512();
    for (size_t start = 0; start < n; start += 64) {
        const __mmask64 mask = first_bytes(n - start);
        __m512i low[4], middle[4], high[4];
        for (int k = 0; k < 4; ++k) {
            low[k] = _mm512_set1_epi32(kHalf);
            middle[k] = zero;
            high[k] = zero;
        }
        for (const Quad* tap = taps; tap != taps + quads; ++tap) {
            const __m512i a = _mm512_maskz_loadu_epi8(mask, tap->rows[0] + start);
            const __m512i b = _mm512_maskz_loadu_epi8(mask, tap->rows[1] + start);
            const __m512i c = _mm512_maskz_loadu_epi8(mask, tap->rows[2] + start);
            const __m512i d = _mm512_maskz_loadu_epi8(mask, tap->rows[3] + start);
            const __m512i ab_low = _mm512_unpacklo_epi8(a, b), ab_high = _mm512_unpackhi_epi8(a, b);
            const __m512i cd_low = _mm512_unpacklo_epi8(c, d), cd_high = _mm512_unpackhi_epi8(c, d);
            // In each 128-bit lane, samples 0-3, 4-7, 8-11 and 12-15 as quads.
            const __m512i x[4] = {_mm512_unpacklo_epi16(ab_low, cd_low), _mm512_unpackhi_epi16(ab_low, cd_low),
                                  _mm512_unpacklo_epi16(ab_high, cd_high), _mm512_unpackhi_epi16(ab_high, cd_high)};
            const __m512i w0 = _mm512_set1_epi32(tap->digits[0]);
            const __m512i w1 = _mm512_set1_epi32(tap->digits[1]);
            const __m512i w2 = _mm512_set1_epi32(tap->digits[2]);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                low[k] = dot_add(low[k], x[k], w0);
                middle[k] = dot_add(middle[k], x[k], w1);
                high[k] = dot_add(high[k], x[k], w2);
            }
        }
        __m512i sums[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            sums[k] = join_digits(low[k], middle[k], high[k]);
        }
        // Saturating packs clamp as clip8 does; the lane-wise packs undo the
        // lane-wise unpacks: samples in order.
        const __m512i words01 = _mm512_packs_epi32(sums[0], sums[1]);
        const __m512i words23 = _mm512_packs_epi32(sums[2], sums[3]);
        _mm512_mask_storeu_epi8(out + start, mask, _mm512_packus_epi16(words01, words23));
    }
    return true;
}

namespace {

// The byte permutation of 4 C pixels into 4 quads, one per 128-bit lane:
// word c of lane k is channel c of pixels 4k .. 4k + 3 (word 3 unused with
// C == 3).
template <int C>
constexpr std::array<uint8_t, 64> quad_permutation() {
    std::array<uint8_t, 64> index{};
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < C; ++c) {
            for (int t = 0; t < 4; ++t) {
                index[16 * k + 4 * c + t] = static_cast<uint8_t>(4 * C * k + C * t + c);
            }
        }
    }
    return index;
}

// How far ahead of the quads being built their rows are fetched: sixteen
// rows read at once are more streams than the hardware prefetcher follows,
// and a large photo comes from memory. Past a row's end the fetch reaches
// the next row, which a later block reads.
constexpr size_t kPrefetchBytes = 512;

// Quad q of block row r and channel c is the 32-bit word 16 C q + C r + c:
// channel c of pixels 4q .. 4q + 3 of that row (zero past the row's end).
// Builds the quads [quad_first, quad_end) of the 16 rows into `quads`, which
// has room for 4 quads and one word more (the groups of 4 and the stores
// below overrun).
template <int C>
TL_AVX512 void build_quads(const uint8_t* const* rows, size_t row_bytes, int quad_first, int quad_end,
                           int32_t* quads) {
    static constexpr std::array<uint8_t, 64> kPermutation = quad_permutation<C>();
    const __m512i permutation = _mm512_loadu_si512(kPermutation.data());
    constexpr size_t kGroupBytes = 16 * C;
    int32_t* out = quads;
    for (int q = quad_first; q < quad_end; q += 4, out += 4 * kBlockRows * C) {
        const size_t begin = static_cast<size_t>(q) * 4 * C;
        const __mmask64 mask = first_bytes(begin < row_bytes ? std::min(kGroupBytes, row_bytes - begin) : 0);
        __m512i both[kBlockRows];  // quad q + k in lane k
        for (int r = 0; r < kBlockRows; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(rows[r] + begin + kPrefetchBytes), _MM_HINT_T0);
            both[r] = _mm512_permutexvar_epi8(permutation, _mm512_maskz_loadu_epi8(mask, rows[r] + begin));
        }
        // Quad by quad, row by row: with C == 3 each store writes one word too
        // many, which the next store (the next row, or the next quad's row 0)
        // overwrites.
        int32_t* to = out;
        for (int r = 0; r < kBlockRows; ++r, to += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_castsi512_si128(both[r]));
        }
        for (int r = 0; r < kBlockRows; ++r, to += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_extracti32x4_epi32(both[r], 1));
        }
        for (int r = 0; r < kBlockRows; ++r, to += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_extracti32x4_epi32(both[r], 2));
        }
        for (int r = 0; r < kBlockRows; ++r, to += C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_extracti32x4_epi32(both[r], 3));
        }
    }
}

// Sums of one output pixel over its quads, clamped to bytes, into `record`:
// byte C r + c is row r, channel c. The first `bytes` bytes are written
// (16 C for a whole block).
template <int C>
TL_AVX512 inline __attribute__((always_inline)) void sum_quads(const int32_t* quads, int quad_count,
                                                               const int32_t* digits, uint8_t* record, int bytes) {
    static_assert(C == 3 || C == 4, "3 or 4 channels");
    const __m512i zero = _mm512_setzero_si512();
    __m512i low[C], middle[C], high[C];
    for (int k = 0; k < C; ++k) {
        low[k] = _mm512_set1_epi32(kHalf);
        middle[k] = zero;
        high[k] = zero;
    }
    const __m512i* data = reinterpret_cast<const __m512i*>(quads);
    for (const int32_t* const end = digits + 3 * quad_count; digits != end; digits += 3, data += C) {
        const __m512i w0 = _mm512_set1_epi32(digits[0]);
        const __m512i w1 = _mm512_set1_epi32(digits[1]);
        const __m512i w2 = _mm512_set1_epi32(digits[2]);
#pragma GCC unroll 4
        for (int k = 0; k < C; ++k) {
            const __m512i x = _mm512_load_si512(data + k);
            low[k] = dot_add(low[k], x, w0);
            middle[k] = dot_add(middle[k], x, w1);
            high[k] = dot_add(high[k], x, w2);
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < C; ++k) {
        const __m512i sum = _mm512_max_epi32(join_digits(low[k], middle[k], high[k]), zero);
        const __m128i out = _mm512_cvtusepi32_epi8(sum);
        uint8_t* to = record + 16 * k;
        if (bytes >= 16 * C) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), out);
        } else {
            const int left = std::clamp(bytes - 16 * k, 0, 16);
            _mm_mask_storeu_epi8(to, static_cast<__mmask16>((1u << left) - 1), out);
        }
    }
}

// Bytes per output pixel's record: 16 rows of up to 4 channels.
constexpr size_t kRecordBytes = 64;

// The output pixels of one chunk, each into its record at out + x * step.
template <int C>
TL_AVX512 __attribute__((noinline)) void sum_chunk(const RowResampler8::Groups& groups,
                                                   const RowResampler8::Chunk& chunk, const int32_t* quads,
                                                   uint8_t* out, size_t step, int bytes) {
    const size_t quad_words = static_cast<size_t>(kBlockRows) * C;
    for (int x = chunk.x_first; x < chunk.x_end; ++x) {
        const size_t word = static_cast<size_t>(groups.first[x] - chunk.group_first) * quad_words;
        sum_quads<C>(quads + word, groups.count[x], groups.split.data() + groups.offset[x],
                     out + static_cast<size_t>(x) * step, bytes);
    }
}

// Blocks of 16 rows: quads built chunk by chunk and each output pixel
// summed into a record. Columns: the record of output pixel x and the
// block from row y is its column's slice, written straight to
// out + x * out_step + y * C. Otherwise the records are copied into rows.
template <int C, bool Columns>
TL_AVX512 void resample_blocks(const RowResampler8::Groups& groups, const uint8_t* in, size_t in_step, int rows,
                               int in_width, uint8_t* out, size_t out_step) {
    const int out_width = static_cast<int>(groups.first.size());
    const size_t quad_words = static_cast<size_t>(kBlockRows) * C;
    // Room for the overrunning groups and stores, and for aligning the start
    // to the 64-byte quads.
    std::vector<int32_t> buffer((static_cast<size_t>(groups.max_chunk_groups) + 4) * quad_words + 1 + 16);
    int32_t* quads = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer.data()) + 63) & ~uintptr_t{63});
    std::vector<uint8_t> records(Columns ? 0 : static_cast<size_t>(out_width) * kRecordBytes);
    const size_t row_bytes = static_cast<size_t>(in_width) * C;
    for (int y = 0; y < rows; y += kBlockRows) {
        const int rows_here = std::min(kBlockRows, rows - y);
        const uint8_t* block[kBlockRows];
        block_rows(in, in_step, y, rows, block);
        for (const auto& chunk : groups.chunks) {
            build_quads<C>(block, row_bytes, chunk.group_first, chunk.group_end, quads);
            if (Columns) {
                sum_chunk<C>(groups, chunk, quads, out + static_cast<size_t>(y) * C, out_step, rows_here * C);
            } else {
                sum_chunk<C>(groups, chunk, quads, records.data(), kRecordBytes, 16 * C);
            }
        }
        if (!Columns) {
            copy_records<C>(records.data(), kRecordBytes, out_width, rows_here,
                            out + static_cast<size_t>(y) * out_step, out_step);
        }
    }
}

}  // namespace

void resample_rows(const RowResampler8::Groups& groups, int channels, const uint8_t* in, size_t in_step, int rows,
                   int in_width, uint8_t* out, size_t out_step) {
    const auto resample = channels == 3 ? resample_blocks<3, false> : resample_blocks<4, false>;
    resample(groups, in, in_step, rows, in_width, out, out_step);
}

void resample_columns(const RowResampler8::Groups& groups, int channels, const uint8_t* in, size_t in_step,
                      int rows, int in_width, uint8_t* out, size_t out_step) {
    const auto resample = channels == 3 ? resample_blocks<3, true> : resample_blocks<4, true>;
    resample(groups, in, in_step, rows, in_width, out, out_step);
}
#else
bool sum_rows(const uint8_t* const*, const int32_t*, int, size_t, uint8_t*) { return false; }
void resample_rows(const RowResampler8::Groups&, int, const uint8_t*, size_t, int, int, uint8_t*, size_t) {}
void resample_columns(const RowResampler8::Groups&, int, const uint8_t*, size_t, int, int, uint8_t*, size_t) {}
#endif

}  // namespace tarnlow::avx512
