/*
 * Tests the face detector's helpers. Candidate probabilities and fractional boxes are laid out the
 * way the model emits them: a scores matrix (P x 2) and a boxes matrix (P x 4). The tests pass
 * these either as matrices to filter_face_candidates, or flattened into one float buffer (all
 * scores, then all boxes) for face_detect_and_crop and first_non_finite_face_value. Other tests
 * exercise non-maximum suppression, box areas and IoU, squaring and shape checks directly. Tests
 * that change global settings call set_defaults afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/settings.h"
#include "inference/face_detector.h"
#include "test_util.h"

namespace tarnlow::testing {
namespace {

// Its probability becomes scores column 1, and 1 - probability fills column 0.
struct Candidate {
    float probability;
    float box[4];  // x1, y1, x2, y2 as fractions
};

// scores (P x 2) and boxes (P x 4) of the candidates, as the model lays them out.
void layout(const std::vector<Candidate>& candidates, cv::Mat& scores, cv::Mat& boxes) {
    // An empty candidate list gives matrices with zero rows.
    scores = cv::Mat::zeros(static_cast<int>(candidates.size()), 2, CV_32F);
    boxes = cv::Mat::zeros(static_cast<int>(candidates.size()), 4, CV_32F);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int r = static_cast<int>(i);
        scores.at<float>(r, 0) = 1 - candidates[i].probability;
        scores.at<float>(r, 1) = candidates[i].probability;
        for (int k = 0; k < 4; ++k) boxes.at<float>(r, k) = candidates[i].box[k];
    }
}

struct Picked {
    std::vector<cv::Vec4i> boxes;
    std::vector<float> probs;
};

// Uses the library's default threshold, overlap limit and top-k. The boxes are scaled to width x
// height, so with the default 100 a fraction of 0.5 becomes 50.
Picked pick(const std::vector<Candidate>& candidates, int width = 100, int height = 100) {
    cv::Mat scores, boxes;
    layout(candidates, scores, boxes);
    Picked p;
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a
    // result.
    EXPECT_EQ(filter_face_candidates(640, 480, scores, boxes, FACE_THRESHOLD, FACE_OVERLAP_LIMIT, FACE_TOP_K, p.boxes,
                                     p.probs, width, height),
              0);
    return p;
}

// A face probability that is not a number, anywhere, or a candidate's box
// value that is not: no confidence or box at all.
TEST(FaceDetector, OutputValuesThatAreNotFiniteAreFound) {
    // A value is found only if it is a probability, or a box value of a candidate above
    // FACE_THRESHOLD. A box at exactly 0.7 is not above it, so its bad box is ignored; huge finite
    // coordinates count as finite.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<Candidate> candidates;
        bool found;
    } cases[] = {
        {"finite", {{0.9f, {0.1f, 0.1f, 0.2f, 0.2f}}, {0.1f, {1e30f, -1e30f, 0, 0}}}, false},
        {"infinite probability", {{0.1f, {0, 0, 0, 0}}, {inf, {0.1f, 0.1f, 0.2f, 0.2f}}}, true},
        {"NaN probability, no candidate", {{nan, {0.1f, 0.1f, 0.2f, 0.2f}}}, true},
        {"candidate box", {{0.9f, {0.1f, nan, 0.2f, 0.2f}}}, true},
        {"candidate box at infinity", {{0.75f, {0.1f, 0.1f, inf, 0.2f}}}, true},
        {"box of no candidate", {{0.7f, {inf, nan, 0, 0}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat scores, boxes;
        layout(c.candidates, scores, boxes);
        // Row-major order: for P candidates, 2P score floats come before 4P box floats.
        std::vector<float> outputs(scores.begin<float>(), scores.end<float>());
        outputs.insert(outputs.end(), boxes.begin<float>(), boxes.end<float>());
        const auto bad = first_non_finite_face_value(outputs.data(), scores.rows, FACE_THRESHOLD);
        EXPECT_EQ(bad.has_value(), c.found);
        // The reported value is the offending value itself.
        if (bad) {
            EXPECT_FALSE(std::isfinite(*bad));
        }
    }
}

// Every prior a candidate, none overlapping another (boxes without area):
// as many suppression rounds as candidates, each keeping all the others. A
// verbose run shows the same bounded text whatever their number.
TEST(FaceDetector, VerboseTextIsBoundedPerImage) {
    verbose = 1;
    global_log_error_level = 0;
    const auto printed_lines = [](int n) {
        cv::Mat scores, boxes;
        // Zero-area boxes at one point do not overlap, so suppression keeps all n.
        layout(std::vector<Candidate>(static_cast<size_t>(n), {0.9f, {0.5f, 0.5f, 0.5f, 0.5f}}), scores, boxes);
        std::vector<float> outputs(scores.begin<float>(), scores.end<float>());
        outputs.insert(outputs.end(), boxes.begin<float>(), boxes.end<float>());
        Picked p;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(face_detect_and_crop(outputs.data(), n, cv::Mat(), p.boxes, p.probs, L"face.png", 0, 100, 100), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.boxes.size(), static_cast<size_t>(n));
        return std::count(out.begin(), out.end(), '\n');
    };
    // 50 against 400 candidates: equal line counts show that the output does not grow with the
    // number of candidates.
    const auto few = printed_lines(50), many = printed_lines(400);
    // Restores verbose and the log level for the tests that follow.
    set_defaults();
    EXPECT_EQ(few, many);
    EXPECT_LT(many, 200);
}

TEST(FaceDetector, OnlyProbabilitiesAboveTheThresholdAreCandidates) {
    // A probability equal to the threshold is not a candidate; 0.70001 is.
    EXPECT_TRUE(pick({{0.7f, {0.1f, 0.1f, 0.2f, 0.2f}}, {0.5f, {0.5f, 0.5f, 0.6f, 0.6f}}}).boxes.empty());
    const Picked p = pick({{0.7f, {0.1f, 0.1f, 0.2f, 0.2f}}, {0.70001f, {0.5f, 0.5f, 0.6f, 0.6f}}});
    ASSERT_EQ(p.boxes.size(), 1u);
    // 0.5 and 0.6 scaled by the default 100 give 50 and 60.
    EXPECT_EQ(p.boxes[0], cv::Vec4i(50, 50, 60, 60));
    EXPECT_FLOAT_EQ(p.probs[0], 0.70001f);
}

// Two boxes 0.4 wide and 0.5 high, the second shifted by s along x:
// overlap ratio (0.4 - s) / (0.4 + s).
TEST(FaceDetector, SuppressionKeepsTheLikelierOfBoxesOverlappingAboveHalf) {
    // Example: a shift of 0.13 gives intersection 0.27 and union 0.53, a ratio of 0.509, which is
    // above 0.5, so one box is kept.
    const struct {
        float shift;
        size_t kept;
    } cases[] = {
        {0.1f, 1},   // 0.6
        {0.13f, 1},  // 0.509
        {0.14f, 2},  // 0.481
        {0.2f, 2},   // 0.333
        {0.5f, 2},   // apart
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        const Picked p = pick({{0.8f, {0.1f, 0.2f, 0.5f, 0.7f}}, {0.9f, {0.1f + c.shift, 0.2f, 0.5f + c.shift, 0.7f}}});
        ASSERT_EQ(p.boxes.size(), c.kept);
        // Kept boxes come in falling order of probability.
        EXPECT_FLOAT_EQ(p.probs[0], 0.9f);  // picked first: the likelier one
        // The 0.9 box is the shifted one, and its x1 is truncated after scaling.
        EXPECT_EQ(p.boxes[0][0], static_cast<int>((0.1f + c.shift) * 100));
        if (c.kept == 2) {
            EXPECT_FLOAT_EQ(p.probs[1], 0.8f);
        }
    }
}

// A ratio of exactly 0.5 does not suppress; only a ratio above it does.
TEST(FaceDetector, OverlapOfExactlyHalfKeepsBoth) {
    // The second box is the left half of the first: ratio 0.25 / 0.5.
    const Picked p = pick({{0.9f, {0.0f, 0.0f, 0.5f, 1.0f}}, {0.8f, {0.0f, 0.0f, 0.25f, 1.0f}}});
    EXPECT_EQ(p.boxes.size(), 2u);
}

TEST(FaceDetector, PickedBoxesAreScaledToThePictureAndCutTowardsZero) {
    // 0.3751 x 640 = 240.06 gives 240, and 0.6249 x 480 = 299.95 gives 299: truncation, not
    // rounding.
    const Picked p = pick({{0.9f, {0.25f, 0.5f, 0.3751f, 0.6249f}}}, 640, 480);
    ASSERT_EQ(p.boxes.size(), 1u);
    EXPECT_EQ(p.boxes[0], cv::Vec4i(160, 240, static_cast<int>(0.3751f * 640), static_cast<int>(0.6249f * 480)));
}

TEST(FaceDetector, BoxAreasAndOverlapRatios) {
    // The third row has x1 = 3 > x2 = 1.
    const cv::Mat boxes = (cv::Mat_<float>(3, 4) << 0, 0, 2, 2, 1, 1, 3, 3, 3, 3, 1, 1);
    const cv::Mat areas = box_areas(boxes.colRange(0, 2), boxes.colRange(2, 4));
    EXPECT_FLOAT_EQ(areas.at<float>(0), 4);
    EXPECT_FLOAT_EQ(areas.at<float>(2), 0);  // corners swapped: no area
    // Row 1 against row 0: intersection 1, union 4 + 4 - 1 = 7. The zero-area row gives 0.
    const cv::Mat iou = box_iou(boxes, cv::repeat(boxes.row(0), 3, 1), 1e-5f);
    EXPECT_NEAR(iou.at<float>(0), 1.0f, 1e-5);
    EXPECT_NEAR(iou.at<float>(1), 1.0f / 7.0f, 1e-5);
    EXPECT_NEAR(iou.at<float>(2), 0.0f, 1e-5);
}

TEST(FaceDetector, TopKStopsAfterThatManyFaces) {
    cv::Mat scores, boxes;
    layout({{0.9f, {0.0f, 0.0f, 0.1f, 0.1f}}, {0.8f, {0.5f, 0.5f, 0.6f, 0.6f}}, {0.75f, {0.8f, 0.8f, 0.9f, 0.9f}}},
           scores, boxes);
    std::vector<float> probs;
    std::vector<cv::Vec4i> picked;
    // The three boxes are disjoint, so only the top-k of 2 drops the 0.75 face.
    ASSERT_EQ(face_nms({0.9f, 0.8f, 0.75f}, boxes, 0.5f, 2, 200, picked, probs, 10, 10), 0);
    EXPECT_EQ(probs, (std::vector<float>{0.9f, 0.8f}));
}

// Example: 40 x 50 gives dx = (50 - 40) / 2 = 5, so x 95 and width 50. For 41 x 50, integer
// division gives dx = 4, so the width is 49. The left-edge case shows the square is not clipped
// here.
TEST(FaceDetector, SquaringWidensTheShorterSide) {
    const struct {
        cv::Vec4i box;
        cv::Rect square;
    } cases[] = {
        {{100, 200, 140, 250}, {95, 200, 50, 50}},   // 40 x 50
        {{100, 200, 141, 250}, {96, 200, 49, 50}},   // 41 x 50: dx = 4
        {{10, 20, 70, 40}, {10, 0, 60, 60}},         // 60 x 20
        {{0, 240, 40, 360}, {-40, 240, 120, 120}},   // crosses the left edge
    };
    for (const auto& c : cases) EXPECT_EQ(square_face_box(c.box), c.square) << c.box;
}

// 4410 x 24 = 105,840 floats, which is 17,640 priors x 6. For 17,641 priors, 105,846 floats do not
// fit.
TEST(FaceDetector, ModelShapesMustFitTheLayoutAndTheBuffer) {
    // Accepted shapes have rank 3, a batch of 1 or -1, score width 2, box width 4, equal and fixed
    // prior counts, and priors x 6 no larger than the buffer.
    const uint64_t buffer = 4410 * 24;  // 17,640 priors of 6 floats
    const std::vector<int64_t> input = {1, 3, 480, 640};
    const struct {
        std::vector<int64_t> input, scores, boxes;
        int result;
    } cases[] = {
        {input, {1, 17640, 2}, {1, 17640, 4}, 0},
        {{-1, 3, 480, 640}, {-1, 17640, 2}, {-1, 17640, 4}, 0},  // dynamic batch
        {{1, 3, 240, 320}, {1, 4420, 2}, {1, 4420, 4}, 0},       // fewer priors
        {input, {1, 17640, 2}, {1, 4420, 4}, 1},                 // priors differ
        {input, {1, 17640, 3}, {1, 17640, 4}, 1},
        {input, {1, 17640, 2}, {1, 17640, 5}, 1},
        {input, {1, 17641, 2}, {1, 17641, 4}, 1},                // past the buffer
        {input, {1, -1, 2}, {1, -1, 4}, 1},                      // dynamic priors
        {input, {17640, 2}, {17640, 4}, 1},
        {{2, 3, 480, 640}, {2, 17640, 2}, {2, 17640, 4}, 1},     // two images
        {input, {2, 17640, 2}, {2, 17640, 4}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Each case starts from default settings, with work_dir set to the temporary directory.
        set_defaults();
        work_dir = dir.wpath();
        EXPECT_EQ(check_face_model_shapes(c.input, c.scores, c.boxes, buffer), c.result)
            << c.scores[0] << " " << c.scores[1];
    }
}

}  // namespace
}  // namespace tarnlow::testing
