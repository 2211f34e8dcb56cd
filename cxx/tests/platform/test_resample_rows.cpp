// The AVX2 and the portable form of the row sums must agree exactly: the
// resize tests against Pillow exercise only the form this CPU runs.
#include "platform/resample_rows.h"

#include <gtest/gtest.h>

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
    for (const int count : {1, 2, 5, 13, 73}) {
        for (const size_t n : {1, 7, 8, 15, 16, 17, 33, 100, 257, 1000}) {
            const auto weight_scale = static_cast<int32_t>(fixed_one / count * 1.5);
            expect_forms_agree<uint8_t, int32_t>(rng, count, n, 0, 255.99, weight_scale);
            expect_forms_agree<float, double>(rng, count, n, -100.0, 400.0, 2.0 / count);
        }
    }
}
