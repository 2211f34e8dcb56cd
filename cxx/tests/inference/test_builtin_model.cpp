// The built-in model on generated photo-like scenes: near-duplicates of a
// scene must score a cosine similarity of at least 0.9 with it (a grayscale
// copy 0.85, the default threshold), distinct scenes mostly below. The image reaches the model as the library feeds it:
// decoded by OpenCV, resized to 224 x 224 (cubic), RGB, float 0..255, NHWC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/settings.h"
#include "inference/model_fixtures.h"
#include "inference/ort.h"

namespace tarnlow::testing {
namespace {

constexpr int kSide = 224;
constexpr size_t kLength = 576;

cv::Scalar random_colour(cv::RNG& rng) {
    return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
}

// A smooth coloured background with large and small shapes, softened and
// grainy like a photograph, stored as a JPEG of quality 92.
std::vector<uchar> photo_like_scene(cv::RNG& rng) {
    const cv::Size sizes[] = {{640, 480}, {480, 640}, {800, 600}, {512, 512}};
    const cv::Size size = sizes[rng.uniform(0, 4)];
    cv::Mat grid(3, 4, CV_8UC3);
    rng.fill(grid, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(grid, image, size, 0, 0, cv::INTER_CUBIC);
    const int w = size.width, h = size.height;
    for (int i = rng.uniform(6, 16); i > 0; --i) {
        const cv::Point corner(rng.uniform(-w / 4, w), rng.uniform(-h / 4, h));
        const cv::Size extent(rng.uniform(w / 10, w / 2), rng.uniform(h / 10, h / 2));
        switch (rng.uniform(0, 3)) {
        case 0:
            cv::ellipse(image, corner + cv::Point(extent / 2), extent / 2, 0, 0, 360, random_colour(rng), cv::FILLED);
            break;
        case 1:
            cv::rectangle(image, cv::Rect(corner, extent), random_colour(rng), cv::FILLED);
            break;
        default: {
            std::vector<cv::Point> corners;
            for (int k = rng.uniform(3, 6); k > 0; --k) {
                corners.emplace_back(corner.x + rng.uniform(0, w / 3), corner.y + rng.uniform(0, h / 3));
            }
            cv::fillPoly(image, std::vector<std::vector<cv::Point>>{corners}, random_colour(rng));
        }
        }
    }
    for (int i = rng.uniform(20, 60); i > 0; --i) {
        cv::circle(image, cv::Point(rng.uniform(0, w), rng.uniform(0, h)), rng.uniform(3, 20), random_colour(rng),
                   cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    cv::Mat grain(image.size(), CV_32FC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 5);
    cv::Mat noisy;
    image.convertTo(noisy, CV_32FC3);
    noisy += grain;
    noisy.convertTo(image, CV_8UC3);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
    return jpeg;
}

std::vector<uchar> encoded(const cv::Mat& image, const char* extension, int jpeg_quality = 95) {
    std::vector<uchar> bytes;
    cv::imencode(extension, image, bytes, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    return bytes;
}

// Half size, JPEG quality 40, brightness +15 %, 5 % of each border cropped,
// mirrored, grayscale.
std::vector<std::vector<uchar>> near_duplicates(const std::vector<uchar>& photo) {
    const cv::Mat image = cv::imdecode(photo, cv::IMREAD_COLOR);
    cv::Mat half, brighter, mirrored, gray;
    cv::resize(image, half, image.size() / 2, 0, 0, cv::INTER_AREA);
    image.convertTo(brighter, CV_8UC3, 1.15);
    const int dx = image.cols / 20, dy = image.rows / 20;
    const cv::Mat cropped = image(cv::Rect(dx, dy, image.cols - 2 * dx, image.rows - 2 * dy));
    cv::flip(image, mirrored, 1);
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    return {encoded(half, ".png"),    encoded(image, ".jpg", 40), encoded(brighter, ".png"),
            encoded(cropped, ".png"), encoded(mirrored, ".jpg", 90), encoded(gray, ".jpg", 90)};
}

std::vector<float> model_input(const cv::Mat& bgr) {
    cv::Mat resized, rgb, values;
    cv::resize(bgr, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(values, CV_32FC3);
    return std::vector<float>(values.ptr<float>(), values.ptr<float>() + kSide * kSide * 3);
}

// Features of a 224 x 224 BGR picture.
std::vector<float> features_of(const cv::Mat& bgr) {
    return run_model(model_input(bgr), {1, kSide, kSide, 3}, kLength);
}

std::vector<float> features(const std::vector<uchar>& file) {
    return run_model(model_input(cv::imdecode(file, cv::IMREAD_COLOR)), {1, kSide, kSide, 3}, kLength);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    const double ab = std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
    const double aa = std::inner_product(a.begin(), a.end(), a.begin(), 0.0);
    const double bb = std::inner_product(b.begin(), b.end(), b.begin(), 0.0);
    return ab / std::sqrt(aa * bb);
}

class BuiltinModel : public ::testing::Test {
protected:
    void SetUp() override {
        start_run(dir_);
        ASSERT_EQ(open_model(builtin_model()), 0) << log_text(dir_);
    }
    TempDir dir_;
};

TEST_F(BuiltinModel, NearDuplicatesScoreAtLeast09AndDistinctScenesMostlyBelow) {
    constexpr int kScenes = 12;
    const char* const variant_names[] = {"half size", "JPEG q40",  "brightness +15%",
                                         "5% border crop", "mirrored", "grayscale"};
    cv::RNG rng(20240611);
    std::vector<std::vector<float>> scenes;
    double lowest_near = 1, highest_distinct = -1;
    for (int s = 0; s < kScenes; ++s) {
        const std::vector<uchar> photo = photo_like_scene(rng);
        scenes.push_back(features(photo));
        const std::vector<std::vector<uchar>> variants = near_duplicates(photo);
        for (size_t v = 0; v < variants.size(); ++v) {
            const double similarity = cosine(scenes.back(), features(variants[v]));
            // A grayscale copy loses the colour part: held to the library's default threshold.
            EXPECT_GE(similarity, v == 5 ? 0.85 : 0.9) << "scene " << s << ", " << variant_names[v];
            lowest_near = std::min(lowest_near, similarity);
        }
    }
    int pairs = 0, similar = 0;
    for (int a = 0; a < kScenes; ++a) {
        for (int b = a + 1; b < kScenes; ++b) {
            ++pairs;
            const double similarity = cosine(scenes[a], scenes[b]);
            if (similarity >= 0.9) ++similar;
            highest_distinct = std::max(highest_distinct, similarity);
        }
    }
    std::printf("near-duplicates: lowest cosine %.3f; distinct scenes: highest cosine %.3f\n", lowest_near,
                highest_distinct);
    EXPECT_LE(similar * 20, pairs) << similar << " of " << pairs << " distinct pairs score 0.9 or more";
}

// A uniform gray image gives the documented constant vector: the 466 grid values
// are 0, the constant after them 1 after scaling to unit length, the rest 0.
TEST_F(BuiltinModel, UniformImageGivesTheConstantUnitVector) {
    for (const float level : {0.0f, 77.0f, 255.0f}) {
        SCOPED_TRACE(level);
        const std::vector<float> out =
            run_model(std::vector<float>(kSide * kSide * 3, level), {1, kSide, kSide, 3}, kLength);
        // 2e-4: the float sums of the grids' means leave a little rounding.
        const size_t constant = 466;
        for (size_t i = 0; i < kLength; ++i) ASSERT_NEAR(out[i], i == constant ? 1.0f : 0.0f, 2e-4f) << i;
    }
}

// A horizontally mirrored input gives the same vector, and no value is ever
// negative (so no two images have a negative cosine), on scenes and on noise.
TEST_F(BuiltinModel, MirroredInputGivesTheSameNonNegativeVector) {
    cv::RNG rng(11);
    std::vector<cv::Mat> inputs;
    for (int s = 0; s < 4; ++s) inputs.push_back(cv::imdecode(photo_like_scene(rng), cv::IMREAD_COLOR));
    cv::Mat noise(kSide, kSide, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    inputs.push_back(noise);
    for (size_t s = 0; s < inputs.size(); ++s) {
        SCOPED_TRACE(s);
        cv::Mat resized, mirrored;
        cv::resize(inputs[s], resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_CUBIC);
        cv::flip(resized, mirrored, 1);
        const std::vector<float> plain = features_of(resized);
        const std::vector<float> flipped = features_of(mirrored);
        for (size_t i = 0; i < kLength; ++i) {
            ASSERT_GE(plain[i], 0.0f) << i;
            ASSERT_NEAR(plain[i], flipped[i], 1e-5f) << i;
        }
    }
}

TEST_F(BuiltinModel, RuntimeFormatMatchesTheOnnxGraph) {
    cv::RNG rng(7);
    const std::vector<float> input = model_input(cv::imdecode(photo_like_scene(rng), cv::IMREAD_COLOR));
    const std::vector<float> converted = run_model(input, {1, kSide, kSide, 3}, kLength);
    ASSERT_EQ(open_model(test_model("UndisclosedTarnlowModel.onnx")), 0);
    const std::vector<float> original = run_model(input, {1, kSide, kSide, 3}, kLength);
    for (size_t i = 0; i < kLength; ++i) EXPECT_NEAR(converted[i], original[i], 1e-5f) << i;
    EXPECT_NEAR(std::inner_product(original.begin(), original.end(), original.begin(), 0.0), 1.0, 1e-5);
}

}  // namespace
}  // namespace tarnlow::testing
