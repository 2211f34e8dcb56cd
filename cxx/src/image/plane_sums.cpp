/*
 * Computes integer statistics of 8-bit planes: the sum, sum of squares, lowest and highest byte of
 * one plane; the number of distinct levels across several planes; and the sum and sum of squares
 * of a 4-neighbour Laplacian with OpenCV's reflect-101 borders. Each SIMD loop adds into 32- or
 * 64-bit lanes for a bounded number of steps and then folds the lanes into the 64-bit totals of
 * the output struct, so no lane overflows. An AVX2 routine takes the wide part and passes its
 * remaining bytes or columns to the 16-byte routine, which ends in a scalar loop. The AVX2
 * routines run only for SumsCode::best on a CPU that has AVX2.
 */
#include "image/plane_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <opencv2/core.hpp>

#include "platform/cpu_features.h"

namespace tarnlow {
namespace {

// Calls f(pointer, length) for the plane's bytes: one span when continuous,
// else one per row.
template <typename F>
void for_each_span(const cv::Mat& plane, F&& f) {
    // An empty plane calls nothing, so the caller's totals keep their initial values.
    if (plane.empty()) return;
    if (plane.isContinuous()) {
        // A continuous plane is walked as one span of total() elements instead of row by row.
        f(plane.ptr<uint8_t>(0), plane.total());
        return;
    }
    for (int y = 0; y < plane.rows; ++y) f(plane.ptr<uint8_t>(y), static_cast<size_t>(plane.cols));
}

// _mm_sad_epu8 against zero leaves one sum in each 64-bit half, and this adds the two halves.
uint64_t add_lanes64(__m128i v) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Stores the register to memory so its lanes can be reduced with scalar code.
template <typename T>
std::array<T, 16 / sizeof(T)> lanes(__m128i v) {
    std::array<T, 16 / sizeof(T)> out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), v);
    return out;
}

// A 32-bit lane of the squares takes four squares of 255 per step: 8192
// steps stay below 2^31.
constexpr size_t kMomentSteps = 8192;

// Bytes [x, n) of p.
void add_moments(const uint8_t* p, size_t n, plane_moments& out, size_t x = 0) {
    constexpr size_t kSteps = kMomentSteps;
    const __m128i zero = _mm_setzero_si128();
    // x never exceeds n, so this unsigned difference cannot wrap.
    while (n - x >= 16) {
        // Caps the block so the 32-bit square lanes cannot overflow. For example, 200000 remaining
        // bytes give 12500 steps: a block of 8192 steps, then a block of 4308, then no scalar
        // tail.
        const size_t steps = std::min(kSteps, (n - x) / 16);
        // lo starts at 255 and hi at 0, the neutral values for min and max.
        __m128i sum = zero, squares = zero, lo = _mm_set1_epi8(-1), hi = zero;
        for (size_t s = 0; s < steps; ++s, x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
            const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
            // The bytes are widened to 16 bits so that madd can square them and add pairs of
            // squares; each lane gains four squares per step, 260100 at most.
            squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
        }
        out.sum += add_lanes64(sum);
        // Flushes the block's 32-bit lanes into the 64-bit total before the next block starts.
        for (const uint32_t q : lanes<uint32_t>(squares)) out.squares += q;
        const auto los = lanes<uint8_t>(lo), his = lanes<uint8_t>(hi);
        out.lo = std::min(out.lo, *std::min_element(los.begin(), los.end()));
        out.hi = std::max(out.hi, *std::max_element(his.begin(), his.end()));
    }
    // Handles the last 0 to 15 bytes. When called from the AVX2 routine it also takes one more
    // 16-byte block.
    for (; x < n; ++x) {
        const uint8_t v = p[x];
        out.sum += v;
        out.squares += static_cast<uint32_t>(v) * v;
        out.lo = std::min(out.lo, v);
        out.hi = std::max(out.hi, v);
    }
}

__attribute__((target("avx2"))) void add_moments_avx2(const uint8_t* p, size_t n, plane_moments& out) {
    const __m256i zero = _mm256_setzero_si256();
    size_t x = 0;
    while (n - x >= 32) {
        const size_t steps = std::min(kMomentSteps, (n - x) / 32);
        __m256i sum = zero, squares = zero, lo = _mm256_set1_epi8(-1), hi = zero;
        for (size_t s = 0; s < steps; ++s, x += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(v, zero));
            const __m256i low = _mm256_unpacklo_epi8(v, zero), high = _mm256_unpackhi_epi8(v, zero);
            squares = _mm256_add_epi32(squares,
                                       _mm256_add_epi32(_mm256_madd_epi16(low, low), _mm256_madd_epi16(high, high)));
            lo = _mm256_min_epu8(lo, v);
            hi = _mm256_max_epu8(hi, v);
        }
        // Folds the two 128-bit halves together and then reuses the 128-bit reductions.
        const __m128i sum2 = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        out.sum += add_lanes64(sum2);
        for (const __m128i half : {_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1)}) {
            for (const uint32_t q : lanes<uint32_t>(half)) out.squares += q;
        }
        const auto los = lanes<uint8_t>(_mm_min_epu8(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)));
        const auto his = lanes<uint8_t>(_mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
        out.lo = std::min(out.lo, *std::min_element(los.begin(), los.end()));
        out.hi = std::max(out.hi, *std::max_element(his.begin(), his.end()));
    }
    add_moments(p, n, out, x);
}

// seen must hold 256 entries, one per byte value. The loop is unrolled by four.
void mark_levels(const uint8_t* p, size_t n, uint8_t* seen) {
    size_t x = 0;
    for (; x + 4 <= n; x += 4) {
        seen[p[x]] = 1;
        seen[p[x + 1]] = 1;
        seen[p[x + 2]] = 1;
        seen[p[x + 3]] = 1;
    }
    for (; x < n; ++x) seen[p[x]] = 1;
}

// OpenCV's BORDER_REFLECT_101 for the indexes -1 and n.
int reflect101(int i, int n) {
    // A one-element axis reflects onto itself. Otherwise, with n = 5, index -1 maps to 1 and index
    // 5 maps to 3.
    if (n == 1) return 0;
    if (i < 0) return 1;
    if (i >= n) return n - 2;
    return i;
}

// Zero-extends 8 bytes into eight 16-bit lanes.
__m128i widened(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// A 32-bit lane takes two squares of at most 1020 per step: 512 steps stay
// below 2^31.
constexpr int kLaplacianSteps = 512;

// Laplacian values of columns [x, w - 1) of one row (x >= 1), 8 per step.
void add_row_interior(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int w, laplacian_sums& out,
                      int x = 1) {
    constexpr int kSteps = kLaplacianSteps;
    const __m128i ones = _mm_set1_epi16(1);
    // A Laplacian value lies in [-1020, 1020], so it fits in 16 bits. Each square lane gets two
    // squares per step, 2080800 at most.
    while (x + 9 <= w) {  // a step reads columns x - 1 .. x + 8
        __m128i sum = _mm_setzero_si128(), squares = _mm_setzero_si128();
        for (int s = 0; s < kSteps && x + 9 <= w; ++s, x += 8) {
            const __m128i around = _mm_add_epi16(_mm_add_epi16(widened(up + x), widened(down + x)),
                                                 _mm_add_epi16(widened(mid + x - 1), widened(mid + x + 1)));
            const __m128i v = _mm_sub_epi16(around, _mm_slli_epi16(widened(mid + x), 2));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(v, ones));
            squares = _mm_add_epi32(squares, _mm_madd_epi16(v, v));
        }
        for (const int32_t s : lanes<int32_t>(sum)) out.sum += s;
        // Square lanes are never negative, so reading them as unsigned keeps all 31 bits.
        for (const int32_t q : lanes<int32_t>(squares)) out.squares += static_cast<uint32_t>(q);
    }
    // Scalar tail up to column w - 2. Columns 0 and w - 1 are left to the caller, which reflects
    // them.
    for (; x < w - 1; ++x) {
        const int v = up[x] + down[x] + mid[x - 1] + mid[x + 1] - 4 * mid[x];
        out.sum += v;
        // v * v is at most 1040400, so it fits in int.
        out.squares += static_cast<uint64_t>(v * v);
    }
}

__attribute__((target("avx2"))) __m256i widened16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// As add_row_interior, 16 per step.
__attribute__((target("avx2"))) void add_row_interior_avx2(const uint8_t* up, const uint8_t* mid,
                                                           const uint8_t* down, int w, laplacian_sums& out) {
    const __m256i ones = _mm256_set1_epi16(1);
    int x = 1;
    // widened16 at mid + x + 1 reads 16 bytes up to column x + 16, which must still be a valid
    // column.
    while (x + 17 <= w) {  // a step reads columns x - 1 .. x + 16
        __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
        for (int s = 0; s < kLaplacianSteps && x + 17 <= w; ++s, x += 16) {
            const __m256i around = _mm256_add_epi16(_mm256_add_epi16(widened16(up + x), widened16(down + x)),
                                                    _mm256_add_epi16(widened16(mid + x - 1), widened16(mid + x + 1)));
            const __m256i v = _mm256_sub_epi16(around, _mm256_slli_epi16(widened16(mid + x), 2));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, ones));
            squares = _mm256_add_epi32(squares, _mm256_madd_epi16(v, v));
        }
        for (const __m128i half : {_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)}) {
            for (const int32_t v : lanes<int32_t>(half)) out.sum += v;
        }
        for (const __m128i half : {_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1)}) {
            for (const int32_t q : lanes<int32_t>(half)) out.squares += static_cast<uint32_t>(q);
        }
    }
    // Passes the remaining interior columns to the 128-bit routine, starting at the current x.
    add_row_interior(up, mid, down, w, out, x);
}

// Both paths add the same integer values, so they return the same totals.
bool use_avx2(SumsCode code) { return code == SumsCode::best && cpu_has_avx2(); }

}  // namespace

plane_moments moments_of_plane(const cv::Mat& plane, SumsCode code) {
    plane_moments out;
    const bool wide = use_avx2(code);
    for_each_span(plane, [&](const uint8_t* p, size_t n) {
        if (wide) {
            add_moments_avx2(p, n, out);
        } else {
            add_moments(p, n, out);
        }
    });
    return out;
}

// Counts distinct byte values in the first count planes. It stops early once every value in [lo,
// hi] has been seen; with lo = 0 and hi = 255 that is 256 values. The count is taken every kBlock
// bytes, so a plane that fills the range early is not scanned to its end.
int count_levels(const std::vector<cv::Mat>& planes, size_t count, int lo, int hi) {
    constexpr size_t kBlock = 4096;  // bytes marked between two counts
    std::array<uint8_t, 256> seen{};
    const int range = hi - lo + 1;
    auto marked = [&] { return static_cast<int>(std::count(seen.begin(), seen.end(), uint8_t{1})); };
    bool full = false;
    for (size_t j = 0; j < count && j < planes.size() && !full; ++j) {
        for_each_span(planes[j], [&](const uint8_t* p, size_t n) {
            for (size_t start = 0; start < n && !full; start += kBlock) {
                mark_levels(p + start, std::min(kBlock, n - start), seen.data());
                full = marked() == range;
            }
        });
    }
    return marked();
}

// The top and bottom rows take their missing neighbour from the row inside the plane. With h = 1,
// both up and down are row 0. With h = 0, the loop does nothing.
laplacian_sums laplacian_of_plane(const cv::Mat& plane, SumsCode code) {
    const int w = plane.cols, h = plane.rows;
    laplacian_sums out;
    const bool wide = use_avx2(code);
    for (int y = 0; y < h; ++y) {
        const uint8_t* up = plane.ptr<uint8_t>(reflect101(y - 1, h));
        const uint8_t* mid = plane.ptr<uint8_t>(y);
        const uint8_t* down = plane.ptr<uint8_t>(reflect101(y + 1, h));
        if (wide) {
            add_row_interior_avx2(up, mid, down, w, out);
        } else {
            add_row_interior(up, mid, down, w, out);
        }
        // Border columns use reflected neighbours. For w = 2 the interior routine adds nothing,
        // and both columns are handled here.
        for (const int x : {0, w - 1}) {
            const int v = up[x] + down[x] + mid[reflect101(x - 1, w)] + mid[reflect101(x + 1, w)] - 4 * mid[x];
            out.sum += v;
            out.squares += static_cast<uint64_t>(v * v);
            // With w = 1, column 0 and column w - 1 are the same column, so it is counted once.
            if (w == 1) break;  // one column: its only value
        }
    }
    return out;
}

}  // namespace tarnlow
