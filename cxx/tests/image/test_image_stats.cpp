#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/settings.h"
#include "image/image_stats.h"
#include "image/plane_sums.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class ImageStats : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
    }
    image_stats measure(const cv::Mat& image, int expected_result = 0) {
        image_stats record;
        int code = 0;
        EXPECT_EQ(compute_image_stats(record, image, "img", &code, 10), expected_result);
        EXPECT_EQ(code, expected_result ? ERROR_FAILED_TO_COMPUTE_STATS : 0);
        return record;
    }
    testing::TempDir dir_;
};

TEST_F(ImageStats, BasicMeasures) {
    const image_stats black = measure(cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(0)));
    EXPECT_EQ(black.unique, 1);
    EXPECT_EQ(black.min, 0.0f);
    EXPECT_EQ(black.max, 0.0f);
    EXPECT_EQ(black.contrast, 0.0f);  // zero sum: no division
    EXPECT_EQ(black.blur, 0.0f);
    EXPECT_EQ(black.mean, 0.0f);
    EXPECT_EQ(black.stdv, 0.0f);
    EXPECT_TRUE(black.stats_done);

    cv::Mat two_levels(10, 10, CV_8UC1, cv::Scalar(50));
    two_levels.rowRange(0, 5).setTo(150);
    const image_stats half = measure(two_levels);
    EXPECT_EQ(half.unique, 2);
    EXPECT_EQ(half.min, 50.0f);
    EXPECT_EQ(half.max, 150.0f);
    EXPECT_FLOAT_EQ(half.contrast, 0.5f);
    EXPECT_FLOAT_EQ(half.mean, 100.0f);
    EXPECT_FLOAT_EQ(half.stdv, 50.0f);  // population deviation

    // One bright pixel: the Laplacian holds -400 once and 100 four times in 25 values.
    cv::Mat dot(5, 5, CV_8UC1, cv::Scalar(0));
    dot.at<uchar>(2, 2) = 100;
    EXPECT_FLOAT_EQ(measure(dot).blur, 8000.0f);

    // Three channels average their means; min and max span all channels.
    const image_stats colour = measure(cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 60)));
    EXPECT_FLOAT_EQ(colour.mean, 30.0f);
    EXPECT_EQ(colour.min, 10.0f);
    EXPECT_EQ(colour.max, 60.0f);
    EXPECT_EQ(colour.unique, 3);

    // Four channels: channel 0's mean; alpha is not a level.
    const image_stats alpha = measure(cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 10, 10, 200)));
    EXPECT_EQ(alpha.unique, 1);
    EXPECT_FLOAT_EQ(alpha.mean, 10.0f);
    EXPECT_EQ(alpha.max, 200.0f);
    EXPECT_FLOAT_EQ(alpha.rms_contrast, 0.0f);  // advanced fields only when asked
}

TEST_F(ImageStats, AdvancedMeasures) {
    run_advanced_stats = 1;

    // BGR (50, 100, 200): HSV hue 20 degrees (10 in OpenCV's half degrees),
    // saturation 150/200 of 255, value 200.
    const image_stats colour = measure(cv::Mat(16, 16, CV_8UC3, cv::Scalar(50, 100, 200)));
    EXPECT_FLOAT_EQ(colour.mean_rel_intensity_r, 1.0f);
    EXPECT_FLOAT_EQ(colour.mean_rel_intensity_b, 2.0f);
    EXPECT_FLOAT_EQ(colour.mean_rel_intensity_g, 4.0f);
    EXPECT_FLOAT_EQ(colour.mean_r, 50.0f);  // field names kept; channel 0 is blue
    EXPECT_FLOAT_EQ(colour.mean_g, 100.0f);
    EXPECT_FLOAT_EQ(colour.mean_b, 200.0f);
    EXPECT_NEAR(colour.mean_hue, 10.0f, 0.5f);
    EXPECT_NEAR(colour.mean_saturation, 191.0f, 0.5f);
    EXPECT_NEAR(colour.mean_val, 200.0f, 0.5f);
    EXPECT_FLOAT_EQ(colour.rms_contrast, 0.0f);
    EXPECT_EQ(colour.edge_density, 0.0f);

    // Gray: one channel of each measure; an edge down the middle.
    cv::Mat gray(20, 20, CV_8UC1, cv::Scalar(40));
    gray.colRange(10, 20).setTo(200);
    const image_stats g = measure(gray);
    EXPECT_FLOAT_EQ(g.rms_contrast, 80.0f / 120.0f);  // stdv / mean
    EXPECT_FLOAT_EQ(g.mean_rel_intensity_r, 1.0f);
    EXPECT_EQ(g.mean_hue, 0.0f);
    EXPECT_EQ(g.mean_saturation, 0.0f);
    EXPECT_EQ(g.mean_val, 0.0f);
    EXPECT_FLOAT_EQ(g.mean_r, 120.0f);
    EXPECT_EQ(g.mean_g, 0.0f);
    EXPECT_EQ(g.mean_b, 0.0f);
    EXPECT_GT(g.edge_density, 0.0f);
    EXPECT_LT(g.edge_density, 0.25f);

    // Four channels: all three means hold channel 0's.
    const image_stats four = measure(cv::Mat(8, 8, CV_8UC4, cv::Scalar(30, 60, 90, 255)));
    EXPECT_FLOAT_EQ(four.mean_r, 30.0f);
    EXPECT_FLOAT_EQ(four.mean_g, 30.0f);
    EXPECT_FLOAT_EQ(four.mean_b, 30.0f);

    // A 16-bit image has no 8-bit edges to count.
    cv::Mat deep(20, 20, CV_16UC1, cv::Scalar(40));
    deep.colRange(10, 20).setTo(200);
    EXPECT_EQ(measure(deep).edge_density, 0.0f);
}

// A channel whose mean is 0 leaves nothing to divide by: the coefficient of
// variation and the intensities relative to channel 0 are 0 then, as the
// contrast of an image without levels is, never NaN or infinity (which
// stats.csv would show as "-nan" and "inf").
TEST_F(ImageStats, AdvancedRatiosOverAZeroMeanAreZero) {
    run_advanced_stats = 1;
    struct zero_mean_case {
        const char* what;
        cv::Mat image;
        float rms_contrast, rel_r, rel_b, rel_g;
    };
    cv::Mat dark_half(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
    dark_half.rowRange(0, 5).setTo(cv::Scalar(0, 40, 80));
    const zero_mean_case cases[] = {
        {"black colour image", cv::Mat(12, 12, CV_8UC3, cv::Scalar::all(0)), 0.0f, 0.0f, 0.0f, 0.0f},
        {"black gray image", cv::Mat(12, 12, CV_8UC1, cv::Scalar(0)), 0.0f, 0.0f, 0.0f, 0.0f},
        {"black four-channel image", cv::Mat(12, 12, CV_8UC4, cv::Scalar(0, 0, 0, 255)), 0.0f, 0.0f, 0.0f, 0.0f},
        // Channel 0 black, the others not: their coefficients of variation
        // (1 each) count, their ratios to channel 0 are 0.
        {"black channel 0", dark_half, std::sqrt(2.0f / 3.0f), 0.0f, 0.0f, 0.0f},
    };
    for (const zero_mean_case& c : cases) {
        SCOPED_TRACE(c.what);
        const image_stats s = measure(c.image);
        EXPECT_FLOAT_EQ(s.rms_contrast, c.rms_contrast);
        EXPECT_EQ(s.mean_rel_intensity_r, c.rel_r);
        EXPECT_EQ(s.mean_rel_intensity_b, c.rel_b);
        EXPECT_EQ(s.mean_rel_intensity_g, c.rel_g);
        for (float v : {s.mean_hue, s.mean_saturation, s.mean_val, s.edge_density, s.mean_r, s.mean_g, s.mean_b}) {
            EXPECT_TRUE(std::isfinite(v));
        }
    }
}

// Blur is the squared population deviation of channel 0 of the whole
// image's float Laplacian (aperture 1, reflect-101 border); mean and stdv
// are the per-channel population measures (averaged over three channels,
// channel 0's otherwise). Whatever the depth and channel count, for a whole
// image and for a region of a larger one (whose filter reads the pixels
// around it).
TEST_F(ImageStats, BlurMeanAndSpreadFollowTheirDefinitions) {
    cv::RNG rng(11);
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC3, CV_32FC1, CV_32FC3}) {
        SCOPED_TRACE(cv::typeToString(type));
        cv::Mat whole(37, 53, type);
        rng.fill(whole, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 1000);
        for (const cv::Mat& image : {whole, whole(cv::Rect(2, 1, 41, 33))}) {
            SCOPED_TRACE(image.isSubmatrix() ? "region" : "whole");
            cv::Mat laplacian;
            cv::Laplacian(image, laplacian, CV_32F, 1, 1, 0);
            cv::Scalar m, s;
            cv::meanStdDev(laplacian, m, s);
            const float blur = static_cast<float>(s[0] * s[0]);
            cv::meanStdDev(image, m, s);
            const bool three = image.channels() == 3;
            const float mean = static_cast<float>(three ? (m[0] + m[1] + m[2]) / 3 : m[0]);
            const float stdv = static_cast<float>(three ? (s[0] + s[1] + s[2]) / 3 : s[0]);
            const image_stats record = measure(image);
            EXPECT_NEAR(record.blur, blur, blur * 1e-5f);
            EXPECT_NEAR(record.mean, mean, mean * 1e-5f);
            EXPECT_NEAR(record.stdv, stdv, stdv * 1e-5f);
        }
    }
}

// 8-bit images take the library's own plane loops: every measure equals the
// OpenCV definition exactly, for narrow, tiny and wide images (past the
// loops' 16-byte steps and their 32-bit chunks), for few levels and all of
// them, whole and as a region.
TEST_F(ImageStats, ByteImagesMatchTheOpenCvDefinitionsExactly) {
    cv::RNG rng(5);
    const cv::Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {17, 3}, {224, 224}, {4500, 3}};
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
        for (const cv::Size size : sizes) {
            for (const int levels : {3, 256}) {
                SCOPED_TRACE(cv::typeToString(type) + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " levels " + std::to_string(levels));
                cv::Mat whole(size.height + 2, size.width + 3, type);
                rng.fill(whole, cv::RNG::UNIFORM, 100, 100 + levels);
                for (const cv::Mat& image : {whole, whole(cv::Rect(1, 1, size.width, size.height))}) {
                    std::vector<cv::Mat> planes;
                    cv::split(image, planes);
                    cv::Mat hist;
                    const int channel[] = {0}, bins[] = {256};
                    const float range[] = {0.0f, 256.0f};
                    const float* ranges[] = {range};
                    for (size_t j = 0; j < std::min<size_t>(planes.size(), 3); ++j) {
                        cv::calcHist(&planes[j], 1, channel, cv::Mat(), hist, 1, bins, ranges, true, j > 0);
                    }
                    double lo = 0, hi = 0;
                    cv::minMaxLoc(image.reshape(1), &lo, &hi);
                    cv::Mat laplacian;
                    cv::Laplacian(image, laplacian, CV_16S, 1, 1, 0);  // exact integers, exact sums
                    cv::extractChannel(laplacian, laplacian, 0);
                    const double n = static_cast<double>(image.total());
                    const double l_mean = cv::sum(laplacian)[0] / n;
                    const double blur = std::max(0.0, laplacian.dot(laplacian) / n - l_mean * l_mean);
                    double mean = 0, stdv = 0;
                    const size_t counted = planes.size() == 3 ? 3 : 1;
                    for (size_t j = 0; j < counted; ++j) {
                        const double m = cv::sum(planes[j])[0] / n;
                        mean += m;
                        stdv += std::sqrt(std::max(0.0, planes[j].dot(planes[j]) / n - m * m));
                    }
                    const image_stats record = measure(image);
                    EXPECT_EQ(record.unique, cv::countNonZero(hist));
                    EXPECT_EQ(record.min, static_cast<float>(lo));
                    EXPECT_EQ(record.max, static_cast<float>(hi));
                    EXPECT_EQ(record.blur, static_cast<float>(blur));
                    EXPECT_EQ(record.mean, static_cast<float>(counted == 3 ? mean / 3 : mean));
                    EXPECT_EQ(record.stdv, static_cast<float>(counted == 3 ? stdv / 3 : stdv));
                }
            }
        }
    }
}

// The wide (AVX2) and the 16-byte plane loops give the same exact sums as a
// plain loop: widths either side of their steps, rows and regions, extreme
// values (all 255, a 0/255 checkerboard whose Laplacian is +-1020) over
// more bytes than one 32-bit chunk of sums holds.
TEST(PlaneSums, WideAndNarrowLoopsGiveTheExactSums) {
    cv::RNG rng(9);
    struct Case {
        cv::Size size;
        const char* fill;
    };
    const Case cases[] = {{{1, 1}, "random"},    {{15, 2}, "random"},   {{16, 3}, "random"},
                          {{17, 3}, "random"},   {{31, 2}, "random"},   {{32, 2}, "random"},
                          {{33, 4}, "random"},   {{48, 5}, "random"},   {{4500, 3}, "random"},
                          {{600, 600}, "white"}, {{600, 600}, "checkerboard"}, {{2100, 1100}, "white"}};
    for (const Case& c : cases) {
        cv::Mat whole(c.size.height + 2, c.size.width + 3, CV_8UC1);
        if (std::string(c.fill) == "random") {
            rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
        } else if (std::string(c.fill) == "white") {
            whole.setTo(255);
        } else {
            for (int y = 0; y < whole.rows; ++y) {
                for (int x = 0; x < whole.cols; ++x) whole.at<uchar>(y, x) = (x + y) % 2 ? 255 : 0;
            }
        }
        for (const cv::Mat& plane : {whole, whole(cv::Rect(1, 1, c.size.width, c.size.height))}) {
            SCOPED_TRACE(std::string(c.fill) + " " + std::to_string(plane.cols) + "x" + std::to_string(plane.rows));
            plane_moments expected;
            laplacian_sums expected_laplacian;
            cv::Mat padded;
            cv::copyMakeBorder(plane, padded, 1, 1, 1, 1, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
            for (int y = 0; y < plane.rows; ++y) {
                for (int x = 0; x < plane.cols; ++x) {
                    const uint8_t v = plane.at<uchar>(y, x);
                    expected.lo = std::min(expected.lo, v);
                    expected.hi = std::max(expected.hi, v);
                    expected.sum += v;
                    expected.squares += static_cast<uint64_t>(v) * v;
                    const int l = padded.at<uchar>(y, x + 1) + padded.at<uchar>(y + 2, x + 1) +
                                  padded.at<uchar>(y + 1, x) + padded.at<uchar>(y + 1, x + 2) - 4 * v;
                    expected_laplacian.sum += l;
                    expected_laplacian.squares += static_cast<uint64_t>(l * l);
                }
            }
            for (const SumsCode code : {SumsCode::best, SumsCode::portable}) {
                const plane_moments m = moments_of_plane(plane, code);
                EXPECT_EQ(m.lo, expected.lo);
                EXPECT_EQ(m.hi, expected.hi);
                EXPECT_EQ(m.sum, expected.sum);
                EXPECT_EQ(m.squares, expected.squares);
                const laplacian_sums l = laplacian_of_plane(plane, code);
                EXPECT_EQ(l.sum, expected_laplacian.sum);
                EXPECT_EQ(l.squares, expected_laplacian.squares);
            }
        }
    }
}

TEST_F(ImageStats, UnsupportedImagesFailWithCodeSix) {
    CaptureStdout();
    const image_stats two = measure(cv::Mat(8, 8, CV_8UC2, cv::Scalar::all(3)), 1);
    EXPECT_NE(GetCapturedStdout().find("Found image with depth 2 img"), std::string::npos);
    EXPECT_FALSE(two.stats_done);

    CaptureStdout();
    measure(cv::Mat(8, 8, CV_8SC1, cv::Scalar(-3)), 1);  // no histogram of signed bytes
    EXPECT_NE(GetCapturedStdout().find("Error computing stats: "), std::string::npos);
    EXPECT_EQ(input_error_seen.load(), 1);
    EXPECT_EQ(run_error_flag.load(), 0);
}

TEST(ImageStatsRecord, DefaultsMarkUncomputedValues) {
    image_stats record;
    record.blur = 3;
    record.width = 7;
    record.edge_density = 1;
    record.stats_done = 1;
    init_image_stats(record);
    for (float v : {record.blur, record.mean, record.min, record.max, record.stdv}) EXPECT_EQ(v, -1.0f);
    EXPECT_EQ(record.width, 0);
    EXPECT_EQ(record.file_size, 0);
    EXPECT_EQ(record.edge_density, 0.0f);
    EXPECT_FALSE(record.stats_done);
}

}  // namespace
}  // namespace tarnlow
