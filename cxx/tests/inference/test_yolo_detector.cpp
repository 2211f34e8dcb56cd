#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/settings.h"
#include "inference/yolo_detector.h"
#include "test_util.h"

namespace tarnlow::testing {
namespace {

// A model output of `columns` values per row (5 + classes).
class YoloOutput {
public:
    explicit YoloOutput(int64_t columns = 85) : columns_(columns) {}

    // One candidate: centre, size (model input pixels), objectness, class and its score.
    void add(float cx, float cy, float w, float h, float objectness, int class_id, float score) {
        std::vector<float> row(static_cast<size_t>(columns_), 0.0f);
        row[0] = cx, row[1] = cy, row[2] = w, row[3] = h, row[4] = objectness;
        row[5 + static_cast<size_t>(class_id)] = score;
        values_.insert(values_.end(), row.begin(), row.end());
    }

    void set_score(int64_t row, int class_id, float score) { values_[static_cast<size_t>(row * columns_ + 5 + class_id)] = score; }

    std::vector<yolo_detection> decode(cv::Size image) const {
        std::vector<yolo_detection> detections;
        const std::vector<int64_t> shape = {1, static_cast<int64_t>(values_.size()) / columns_, columns_};
        YOLODetector::decode_yolo_output(detections, cv::Size(640, 640), image, values_.data(), shape,
                                         YOLODetector::CONFIDENCE_THRESHOLD, YOLODetector::OVERLAP_THRESHOLD);
        return detections;
    }

private:
    int64_t columns_;
    std::vector<float> values_;
};

void expect_box(const yolo_detection& d, int x, int y, int w, int h) {
    EXPECT_EQ(d.x, x);
    EXPECT_EQ(d.y, y);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
}

// An objectness that is not a number, anywhere, or a candidate's box,
// class score or confidence that is not: no confidence or box at all.
TEST(YoloDetector, OutputValuesThatAreNotFiniteAreFound) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float values[7];  // cx, cy, w, h, objectness, two class scores
        bool found;
    } cases[] = {
        {"finite", {320, 320, 100, 100, 0.9f, 0.1f, 0.95f}, false},
        {"infinite objectness", {320, 320, 100, 100, inf, 0.1f, 0.95f}, true},
        {"NaN objectness, no candidate", {320, 320, 100, 100, nan, 0.1f, 0.95f}, true},
        {"candidate class score", {320, 320, 100, 100, 0.9f, inf, 0.95f}, true},
        {"candidate box", {nan, 320, 100, 100, 0.9f, 0.1f, 0.95f}, true},
        {"confidence beyond float", {320, 320, 100, 100, 1e30f, 0.1f, 1e30f}, true},
        {"no candidate", {inf, nan, 100, 100, 0.3f, inf, 0.95f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> output(c.values, c.values + 7);
        output.insert(output.end(), {100, 100, 10, 10, 0.5f, 0.5f, 0.5f});  // a finite candidate
        const auto bad = first_non_finite_yolo_value(output.data(), 2, 7, YOLODetector::CONFIDENCE_THRESHOLD);
        EXPECT_EQ(bad.has_value(), c.found);
        if (bad) {
            EXPECT_FALSE(std::isfinite(*bad));
        }
    }
}

TEST(YoloDetector, ClassNamesAreTheEightyCocoNames) {
    ASSERT_EQ(coco_class_names.size(), 80u);
    EXPECT_EQ(coco_class_names[0], "person");
    EXPECT_EQ(coco_class_names[3], "motorbike");
    EXPECT_EQ(coco_class_names[62], "tvmonitor");
    EXPECT_EQ(coco_class_names[79], "toothbrush");
    const size_t text = std::accumulate(coco_class_names.begin(), coco_class_names.end(), size_t{79},
                                        [](size_t n, const std::string& s) { return n + s.size(); });
    EXPECT_EQ(text, 624u);  // names and the newlines between them
    EXPECT_EQ(yolo_class_name(16), "dog");
    EXPECT_EQ(yolo_class_name(80), "class_80");
    EXPECT_EQ(split_lines("a\nb c\n"), (std::vector<std::string>{"a", "b c"}));
}

TEST(YoloDetector, DecodeMapsTheLetterboxBackToTheImage) {
    YoloOutput out;
    out.add(320, 320, 100, 200, 0.9f, 0, 0.95f);
    const struct {
        cv::Size image;
        int x, y, w, h;
    } cases[] = {
        {{640, 480}, 270, 140, 100, 200},   // gain 1, 80 rows above
        {{1280, 720}, 540, 160, 200, 400},  // gain 0.5, 140 rows above
        {{320, 200}, 135, 50, 50, 100},     // gain 2, 120 rows above
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::vector<yolo_detection> d = out.decode(c.image);
        ASSERT_EQ(d.size(), 1u);
        expect_box(d[0], c.x, c.y, c.w, c.h);
        EXPECT_FLOAT_EQ(d[0].confidence, 0.95f * 0.9f);
        EXPECT_EQ(d[0].class_id, 0);
    }
}

TEST(YoloDetector, ThresholdsAndSuppression) {
    YoloOutput out;
    out.add(100, 100, 50, 50, 0.3f, 1, 0.9f);    // objectness not above 0.3
    out.add(300, 100, 50, 50, 0.31f, 1, 0.9f);   // 0.279 after the class score
    out.add(320, 320, 100, 200, 0.8f, 2, 0.9f);  // 0.72, overlaps the next by 0.89
    out.add(325, 322, 100, 200, 0.9f, 2, 0.9f);  // 0.81
    out.add(500, 500, 40, 40, 0.6f, 7, 0.8f);    // 0.48, apart
    out.add(200, 500, 70, 40, 0.6f, 3, 0.9f);    // 0.54: overlaps the next by exactly 0.4
    out.add(230, 500, 70, 40, 0.6f, 4, 0.85f);   // 0.51
    const std::vector<yolo_detection> d = out.decode({640, 640});
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].class_id, 2);
    EXPECT_FLOAT_EQ(d[0].confidence, 0.81f);
    expect_box(d[0], 275, 222, 100, 200);
    EXPECT_EQ(d[1].class_id, 3);
    EXPECT_EQ(d[2].class_id, 4);
    EXPECT_EQ(d[3].class_id, 7);
}

TEST(YoloDetector, BestClassIsTheFirstOfTheHighestScores) {
    YoloOutput out(90);  // 85 classes: ids past the 80 names
    out.add(320, 320, 10, 10, 0.9f, 83, 0.9f);
    std::vector<yolo_detection> d = out.decode({640, 640});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].class_id, 83);
    EXPECT_EQ(yolo_class_name(d[0].class_id), "class_83");

    YoloOutput tie;
    tie.add(320, 320, 10, 10, 0.9f, 9, 0.7f);
    tie.set_score(0, 5, 0.7f);
    tie.set_score(0, 12, 0.6f);
    d = tie.decode({640, 640});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].class_id, 5);
}

TEST(YoloDetector, BoxesAreClippedToTheImageBeforeCutting) {
    const struct {
        yolo_detection d;
        bool inside;
        int x, y, w, h;
    } cases[] = {
        {{-20, 300, 60, 40, 0.7f, 2}, true, 0, 300, 40, 40},
        {{600, 450, 100, 100, 0.7f, 2}, true, 600, 450, 40, 30},
        {{700, 10, 50, 50, 0.7f, 2}, false, 0, 0, 0, 0},  // right of the image
        {{10, 10, 0, 50, 0.7f, 2}, false, 0, 0, 0, 0},    // no width
        {{10, 10, 50, -5, 0.7f, 2}, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        crop_box box;
        ASSERT_EQ(YOLODetector::make_crop_box(c.d, 640, 480, box), c.inside) << c.d.x << "," << c.d.y;
        if (!c.inside) continue;
        EXPECT_EQ(box.data[COLS_X], c.x);
        EXPECT_EQ(box.data[ROWS_Y], c.y);
        EXPECT_EQ(box.data[WIDTH], c.w);
        EXPECT_EQ(box.data[HEIGHT], c.h);
        EXPECT_TRUE(box.label.empty());
    }
    crop_box box;
    EXPECT_FALSE(YOLODetector::make_crop_box({40000, 10, 50, 50, 0.7f, 2}, 50000, 480, box));  // past 16 bits
}

TEST(YoloDetector, BlobHoldsTheChannelPlanesOneAfterTheOther) {
    cv::Mat image(2, 3, CV_32FC3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) image.at<cv::Vec3f>(y, x) = {float(y * 3 + x), float(10 + y * 3 + x), float(20 + y * 3 + x)};
    }
    std::vector<float> blob(18, -1.0f);
    ASSERT_EQ(YOLODetector::resized2blob(image, blob.data()), 0);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(blob[c * 6 + i], 10.0f * c + i);
    }
}

TEST(YoloDetector, ModelShapesMustFitTheLayoutAndTheBuffer) {
    const uint64_t buffer = 2142000;
    const std::vector<int64_t> input = {1, 3, 640, 640};
    const struct {
        std::vector<int64_t> input, output;
        int result;
    } cases[] = {
        {input, {1, 25200, 85}, 0},
        {{-1, 3, 640, 640}, {-1, 25200, 85}, 0},
        {input, {1, 6300, 85}, 0},
        {input, {1, 25200, 6}, 0},
        {input, {1, 25200, 5}, 1},   // no class
        {input, {1, 25200, 86}, 1},  // 2,167,200 floats
        {input, {1, -1, 85}, 1},
        {input, {2, 25200, 85}, 1},
        {input, {25200, 85}, 1},
        {{1, 3, 320, 320}, {1, 6300, 85}, 1},
        {{1, 640, 640, 3}, {1, 25200, 85}, 1},
        {{4, 3, 640, 640}, {4, 25200, 85}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        set_defaults();
        work_dir = dir.wpath();
        EXPECT_EQ(check_yolo_model_shapes(c.input, c.output, buffer), c.result) << c.input[1] << " " << c.output[1];
    }
}

}  // namespace
}  // namespace tarnlow::testing
