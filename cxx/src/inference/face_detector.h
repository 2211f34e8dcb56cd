// The face detector: a model with one image input and two outputs over the
// same P candidate boxes (priors), "scores" (P x 2: background and face
// probability) and "boxes" (P x 4: x1, y1, x2, y2 as fractions of the
// image's width and height). The faces above 0.7 that survive suppression
// at an overlap of 0.5 are squared and written as crops with their rows in
// "crops.csv".
//
// Many workers detect at once, each on its own buffer; nothing here keeps
// state between images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/crop_box.h"

namespace tarnlow {

// Face probability a candidate must exceed, overlap above which the less
// likely of two faces is dropped, and no limit on the number of faces.
constexpr float FACE_THRESHOLD = 0.7f;
constexpr float FACE_OVERLAP_LIMIT = 0.5f;
constexpr int FACE_TOP_K = -1;

// The shapes of the input, "scores" and "boxes" as the model declares them,
// checked when it is opened: [N, ...], [N, P, 2] and [N, P, 4] with the same
// fixed P > 0, N 1 or dynamic (-1, the actual batch), and P x 6 floats
// within `buffer_floats` (one image's share of a worker's buffer). Reports
// the refusal under "ORT"; 0 or 1.
int check_face_model_shapes(const std::vector<int64_t>& input, const std::vector<int64_t>& scores,
                            const std::vector<int64_t>& boxes, uint64_t buffer_floats);

// The first value of one image's outputs ("scores" at `outputs`, "boxes"
// after P x 2 values) that is not a finite number among the face
// probabilities and the boxes of the candidates above `probability_threshold`;
// none when there is none. Such a value is no confidence or box at all.
std::optional<float> first_non_finite_face_value(const float* outputs, int64_t priors, double probability_threshold);

// Copies rows x cols floats, row by row, into a new float32 matrix.
cv::Mat float_array_to_mat(const float* values, int rows, int cols);

// Per row of the corners (n x 2 each, float32): max(x2 - x1, 0) x
// max(y2 - y1, 0). An n x 1 float32 matrix.
cv::Mat box_areas(const cv::Mat& left_top, const cv::Mat& right_bottom);

// Overlap ratio of each row of `boxes` (n x 4 float32) with `picked` (same
// size, every row the picked box): intersection / (union + eps). n x 1.
cv::Mat box_iou(const cv::Mat& boxes, const cv::Mat& picked, float eps);

// Greedy suppression over the candidates (probabilities `scores`, boxes n x
// 4 as fractions): the most likely box is kept, every remaining box that
// overlaps it by more than `iou_threshold` is dropped, and so on; top_k > 0
// stops after that many. `candidate_size` is not read. The kept boxes are
// appended in pixels (x1, y1, x2, y2, scaled by width and height, cut
// towards zero) in picking order with their probabilities. 0, or 1 after a
// failed check.
int face_nms(const std::vector<float>& scores, const cv::Mat& boxes, float iou_threshold, int top_k,
             int candidate_size, std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs, int width,
             int height);

// The candidates whose face probability (column 1 of `scores`, P x 2)
// exceeds `probability_threshold`, through face_nms. The first two arguments are not
// read. 0 (also when there is no candidate), or 1.
int filter_face_candidates(int unused_width, int unused_height, const cv::Mat& scores, const cv::Mat& boxes,
                           double probability_threshold, float iou_threshold, int top_k,
                           std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs, int width,
                           int height);

// A picked box (x1, y1, x2, y2) widened about its centre to a square of its
// longer side: left = x1 - dx, top = y1 - dy, width = w + 2 dx, height =
// h + 2 dy with dx = (m - w) / 2, dy = (m - h) / 2 in whole pixels.
cv::Rect square_face_box(const cv::Vec4i& box);

// Detects the faces of one image from its model outputs: "scores" at
// `outputs`, "boxes" at outputs + priors x 2. The faces are found in the
// loaded image of width x height pixels, which is read again from `path`
// (`offset`) to cut them; with save_crops each face inside the image is
// written as a crop with its row (label "face"). `picked_boxes` and
// `picked_probs` receive the faces found. `prepared` is not read. 0, also
// when no face was found; 1 when the image cannot be used.
int face_detect_and_crop(const float* outputs, int64_t priors, const cv::Mat& prepared,
                         std::vector<cv::Vec4i>& picked_boxes, std::vector<float>& picked_probs,
                         const std::wstring& path, uint64_t offset, int32_t width, int32_t height);

}  // namespace tarnlow
