#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/yolo_input.h"

namespace tarnlow {
namespace {

struct LetterboxCase {
    int width, height;        // source
    int scaled_w, scaled_h;   // picture inside the 640 x 640 result
    int top, bottom, left, right;
};

// The picture's place inside the letterbox: the rows and columns that are
// not the fill colour.
cv::Rect picture_of(const cv::Mat& boxed) {
    cv::Mat mask;
    cv::inRange(boxed, cv::Scalar(114, 114, 114), cv::Scalar(114, 114, 114), mask);
    cv::Mat picture = mask == 0;
    return cv::boundingRect(picture);
}

TEST(YoloInput, LetterboxScalesAndPadsByTheRule) {
    const LetterboxCase cases[] = {
        {1280, 720, 640, 360, 140, 140, 0, 0},  // halved
        {640, 480, 640, 480, 80, 80, 0, 0},     // not resized
        {320, 200, 640, 400, 120, 120, 0, 0},   // doubled
        {640, 479, 640, 479, 80, 81, 0, 0},     // odd padding: the extra row at the bottom
        {479, 640, 479, 640, 0, 0, 80, 81},     // and the extra column on the right
        {5000, 2, 640, 1, 319, 320, 0, 0},      // a thin strip keeps one row
    };
    for (const LetterboxCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar(10, 20, 30));
        ASSERT_EQ(yolo_letterbox(image, 640, 640, cv::Scalar(114, 114, 114)), 0);
        ASSERT_EQ(image.size(), cv::Size(640, 640));
        const cv::Rect picture = picture_of(image);
        EXPECT_EQ(picture, cv::Rect(c.left, c.top, c.scaled_w, c.scaled_h));
        EXPECT_EQ(640 - picture.y - picture.height, c.bottom);
        EXPECT_EQ(640 - picture.x - picture.width, c.right);
    }
}

TEST(YoloInput, PreprocessGivesRgbFloatsOfOneUnit) {
    const struct {
        cv::Mat image;
        cv::Vec3f pixel;  // expected R, G, B of the picture
    } cases[] = {
        {cv::Mat(480, 640, CV_8UC3, cv::Scalar(51, 102, 204)), {204 / 255.0f, 102 / 255.0f, 51 / 255.0f}},
        {cv::Mat(480, 640, CV_8UC1, cv::Scalar(51)), {51 / 255.0f, 51 / 255.0f, 51 / 255.0f}},
        {cv::Mat(480, 640, CV_8UC4, cv::Scalar(51, 102, 204, 7)), {204 / 255.0f, 102 / 255.0f, 51 / 255.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.channels());
        cv::Mat out;
        image_stats record;
        ASSERT_EQ(preprocess_yolo_image(c.image, out, record, "a.jpg"), 0);
        ASSERT_EQ(out.type(), CV_32FC3);
        ASSERT_EQ(out.size(), cv::Size(640, 640));
        const cv::Vec3f inside = out.at<cv::Vec3f>(320, 320);
        const cv::Vec3f border = out.at<cv::Vec3f>(0, 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(inside[k], c.pixel[k]);
            EXPECT_FLOAT_EQ(border[k], 114 / 255.0f);
        }
    }
}

// The colour conversion after the letterbox gives the pixels it gave
// before it: both act on each channel alone.
TEST(YoloInput, LetterboxThenColourEqualsColourThenLetterbox) {
    cv::RNG rng(3);
    for (const int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        cv::Mat image(701, 1003, CV_8UC(channels));
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        const int code = channels == 1 ? cv::COLOR_GRAY2RGB : channels == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB;
        cv::Mat expected;
        cv::cvtColor(image, expected, code);
        yolo_letterbox(expected, 640, 640, cv::Scalar(114, 114, 114));
        expected.convertTo(expected, CV_32FC3, 1.0 / 255.0, 0.0);
        cv::Mat out;
        image_stats record;
        ASSERT_EQ(preprocess_yolo_image(image, out, record, "a.jpg"), 0);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
    }
}

TEST(YoloInput, EmptyImageIsRefused) {
    cv::Mat out;
    image_stats record;
    EXPECT_EQ(preprocess_yolo_image(cv::Mat(), out, record, "empty.jpg"), 1);
}

}  // namespace
}  // namespace tarnlow
