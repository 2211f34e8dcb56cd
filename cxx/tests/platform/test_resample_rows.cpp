// The AVX2 and the portable form of the row sums must agree exactly: the
// resize tests against Pillow exercise only the form this CPU runs.
#include "platform/resample_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

template <typename Pixel, typename Weight>
void expect_forms_agree(std::mt19937& rng, int count, size_t n, double low, double high, Weight weight_scale) {
    std::uniform_real_distribution<double> sample(low, high);
    std::uniform_real_distribution<double> weight(-0.3, 1.0);
    std::vector<std::vector<Pixel>> data(count, std::vector<Pixel>(n));
    std::vector<const Pixel*> rows;
    std::vector<Weight> weights;
    for (auto& row : data) {
        for (auto& value : row) {
            value = static_cast<Pixel>(sample(rng));
        }
        rows.push_back(row.data());
        weights.push_back(static_cast<Weight>(weight(rng) * weight_scale));
    }
    std::vector<Pixel> dispatched(n);
    std::vector<Pixel> portable(n);
    tarnlow::sum_rows(rows.data(), weights.data(), count, n, dispatched.data());
    tarnlow::sum_rows_portable(rows.data(), weights.data(), count, n, portable.data());
    EXPECT_EQ(dispatched, portable) << "count " << count << " n " << n;
}

}  // namespace

TEST(ResampleRows, VectorAndPortableFormsAgree) {
    std::mt19937 rng(11);
    // Sums above 255 and below 0 reach both ends of the 8-bit clamp, without
    // leaving int32 (at most 255 * 1.3 * 1.5 * 2^22).
    const double fixed_one = 1 << tarnlow::kPillowPrecisionBits;
    // Odd and even tap counts (rows are summed in pairs), one past the
    // paired sums' limit, and row lengths around the 16- and 32-sample blocks.
    for (const int count : {1, 2, 3, 5, 13, 73, 513}) {
        for (const size_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 1000}) {
            const auto weight_scale = static_cast<int32_t>(fixed_one / count * 1.5);
            expect_forms_agree<uint8_t, int32_t>(rng, count, n, 0, 255.99, weight_scale);
            expect_forms_agree<float, double>(rng, count, n, -100.0, 400.0, 2.0 / count);
        }
    }
}

namespace {

// Pillow's sum per channel, written out plainly.
std::vector<uint8_t> resample_plainly(const std::vector<uint8_t>& row, int channels, const std::vector<int>& first,
                                      const std::vector<int>& count, const std::vector<int32_t>& weights, int ksize) {
    std::vector<uint8_t> out(first.size() * channels);
    for (size_t x = 0; x < first.size(); ++x) {
        for (int c = 0; c < channels; ++c) {
            int64_t acc = 1 << (tarnlow::kPillowPrecisionBits - 1);
            for (int k = 0; k < count[x]; ++k) {
                acc += row[(first[x] + k) * channels + c] * static_cast<int64_t>(weights[x * ksize + k]);
            }
            out[x * channels + c] = static_cast<uint8_t>(std::clamp<int64_t>(acc >> tarnlow::kPillowPrecisionBits, 0, 255));
        }
    }
    return out;
}

}  // namespace

// The row resampler against plain sums on kernels shaped like Pillow's
// (windows that slide right, clipped at both ends): odd and even first taps
// and tap counts, rows not a multiple of the 8-row blocks, kernels wider
// than its cache chunks.
TEST(ResampleRows, RowResamplerMatchesPlainSums) {
    std::mt19937 rng(7);
    const double fixed_one = 1 << tarnlow::kPillowPrecisionBits;
    struct Shape {
        int in_width, out_width, ksize;
    };
    for (const Shape shape : {Shape{1, 3, 2}, Shape{2, 1, 3}, Shape{5, 9, 4}, Shape{9, 4, 7}, Shape{64, 21, 9},
                              Shape{640, 224, 13}, Shape{1001, 37, 61}, Shape{3001, 1, 3001}, Shape{4032, 7, 1300}}) {
        for (const int channels : {3, 4}) {
            std::vector<int> first(shape.out_width), count(shape.out_width);
            std::vector<int32_t> weights(static_cast<size_t>(shape.out_width) * shape.ksize, 0);
            std::uniform_real_distribution<double> weight(-0.3, 1.0);
            for (int x = 0; x < shape.out_width; ++x) {
                const double center = (x + 0.5) * shape.in_width / shape.out_width;
                first[x] = std::max(0, static_cast<int>(center - shape.ksize / 2.0 + 0.5));
                const int end = std::min(shape.in_width, static_cast<int>(center + shape.ksize / 2.0 + 0.5));
                count[x] = std::max(1, std::min(shape.ksize, end - first[x]));
                first[x] = std::min(first[x], shape.in_width - count[x]);
                for (int k = 0; k < count[x]; ++k) {
                    weights[x * shape.ksize + k] = static_cast<int32_t>(weight(rng) * fixed_one * 1.5 / count[x]);
                }
            }
            const int rows = 11;
            const size_t in_bytes = static_cast<size_t>(shape.in_width) * channels;
            const size_t out_bytes = static_cast<size_t>(shape.out_width) * channels;
            std::uniform_int_distribution<int> sample(0, 255);
            std::vector<uint8_t> in(in_bytes * rows);
            for (auto& value : in) {
                value = static_cast<uint8_t>(sample(rng));
            }
            std::vector<uint8_t> out(out_bytes * rows);
            const tarnlow::RowResampler8 resampler(first, count, weights, shape.ksize, shape.in_width, channels);
            resampler.run(in.data(), in_bytes, rows, out.data(), out_bytes);
            for (int y = 0; y < rows; ++y) {
                const std::vector<uint8_t> row(in.begin() + y * in_bytes, in.begin() + (y + 1) * in_bytes);
                const std::vector<uint8_t> got(out.begin() + y * out_bytes, out.begin() + (y + 1) * out_bytes);
                ASSERT_EQ(got, resample_plainly(row, channels, first, count, weights, shape.ksize))
                    << shape.in_width << " -> " << shape.out_width << " taps " << shape.ksize << " channels "
                    << channels << " row " << y;
            }
        }
    }
}
