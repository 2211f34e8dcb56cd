// Every vector form of the row sums must agree exactly with the portable
// one; a form this CPU lacks runs the best one below it.
#include "platform/resample_rows.h"
#include "platform/resample_rows_avx512.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
    std::vector<Pixel> portable(n);
    tarnlow::sum_rows(rows.data(), weights.data(), count, n, portable.data(), tarnlow::RowCode::portable);
    for (const tarnlow::RowCode code : {tarnlow::RowCode::avx2, tarnlow::RowCode::avx512}) {
        std::vector<Pixel> vector(n);
        tarnlow::sum_rows(rows.data(), weights.data(), count, n, vector.data(), code);
        EXPECT_EQ(vector, portable) << "count " << count << " n " << n << " form " << static_cast<int>(code);
    }
}

}  // namespace

TEST(ResampleRows, VectorAndPortableFormsAgree) {
    if (tarnlow::best_row_code() != tarnlow::RowCode::avx512) {
        std::printf("This CPU lacks AVX-512 VNNI: that form is not checked here.\n");
    }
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

// Weights too large for three signed-byte digits (no normalised kernel has
// them) leave the AVX-512 form to the one below it, with the same sums.
TEST(ResampleRows, WeightsBeyondThreeDigitsTakeAnotherForm) {
    int32_t words[3];
    const int32_t largest[4] = {8355711, -8421504, 0, 1};
    EXPECT_TRUE(tarnlow::avx512::split_quad(largest, words));
    for (const int32_t weight : {8355712, -8421505, 1 << 24}) {
        const int32_t quad[4] = {0, weight, 0, 0};
        EXPECT_FALSE(tarnlow::avx512::split_quad(quad, words)) << weight;
    }
    // 255 * 8400000 stays inside int32, as Pillow's sum must.
    const std::vector<uint8_t> row = {0, 1, 2, 3, 128, 200, 254, 255};
    const std::vector<int32_t> weights = {8400000};
    const uint8_t* rows[] = {row.data()};
    std::vector<uint8_t> portable(row.size()), vector(row.size());
    tarnlow::sum_rows(rows, weights.data(), 1, row.size(), portable.data(), tarnlow::RowCode::portable);
    tarnlow::sum_rows(rows, weights.data(), 1, row.size(), vector.data(), tarnlow::RowCode::avx512);
    EXPECT_EQ(vector, portable);
    const tarnlow::RowResampler8 resampler({0, 1}, {1, 1}, {8400000, 8400000}, 1, 2, 3, tarnlow::RowCode::avx512);
    EXPECT_NE(resampler.code(), tarnlow::RowCode::avx512);
}

// The digits of every weight a quad can hold add up to the weight again.
TEST(ResampleRows, QuadDigitsRebuildTheirWeights) {
    const int32_t weights[] = {0,   1,    -1,    127,     128,      -128,     -129,     255,     256,
                               -256, 32767, -32768, 65535, 1 << 21, -(1 << 21), 1 << 22, -(1 << 22), 8355711,
                               -8421504};
    for (const int32_t weight : weights) {
        const int32_t quad[4] = {weight, -weight / 3, 7, weight / 2};
        int32_t words[3];
        ASSERT_TRUE(tarnlow::avx512::split_quad(quad, words)) << weight;
        for (int t = 0; t < 4; ++t) {
            int64_t rebuilt = 0;
            for (int i = 2; i >= 0; --i) {
                rebuilt = rebuilt * 256 + static_cast<int8_t>(static_cast<uint32_t>(words[i]) >> (8 * t));
            }
            EXPECT_EQ(rebuilt, quad[t]) << weight << " tap " << t;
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
// and tap counts, rows not a multiple of the 8- and 16-row blocks, kernels wider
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
            // One block of 16 rows and part of another.
            const int rows = 21;
            const size_t in_bytes = static_cast<size_t>(shape.in_width) * channels;
            const size_t out_bytes = static_cast<size_t>(shape.out_width) * channels;
            std::uniform_int_distribution<int> sample(0, 255);
            std::vector<uint8_t> in(in_bytes * rows);
            for (auto& value : in) {
                value = static_cast<uint8_t>(sample(rng));
            }
            for (const tarnlow::RowCode code :
                 {tarnlow::RowCode::portable, tarnlow::RowCode::avx2, tarnlow::RowCode::avx512}) {
                std::vector<uint8_t> out(out_bytes * rows);
                const tarnlow::RowResampler8 resampler(first, count, weights, shape.ksize, shape.in_width, channels,
                                                       code);
                resampler.run(in.data(), in_bytes, rows, out.data(), out_bytes);
                // The transposed output: column x of the rows above is row x.
                const size_t column_bytes = static_cast<size_t>(rows) * channels;
                std::vector<uint8_t> columns(column_bytes * shape.out_width);
                resampler.run_transposed(in.data(), in_bytes, rows, columns.data(), column_bytes);
                for (int y = 0; y < rows; ++y) {
                    const std::vector<uint8_t> row(in.begin() + y * in_bytes, in.begin() + (y + 1) * in_bytes);
                    const std::vector<uint8_t> got(out.begin() + y * out_bytes, out.begin() + (y + 1) * out_bytes);
                    const std::vector<uint8_t> want =
                        resample_plainly(row, channels, first, count, weights, shape.ksize);
                    ASSERT_EQ(got, want) << shape.in_width << " -> " << shape.out_width << " taps " << shape.ksize
                                         << " channels " << channels << " row " << y << " form "
                                         << static_cast<int>(code);
                    for (int x = 0; x < shape.out_width; ++x) {
                        for (int c = 0; c < channels; ++c) {
                            ASSERT_EQ(columns[x * column_bytes + y * channels + c], want[x * channels + c])
                                << "transposed, form " << static_cast<int>(code) << " x " << x << " y " << y;
                        }
                    }
                }
            }
        }
    }
}
