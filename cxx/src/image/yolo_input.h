// The YOLO detector's input: the image as RGB, letterboxed into 640 x 640
// pixels with gray (114) padding and scaled to floats 0..1. The detector
// (inference/yolo_detector.h) maps its boxes back through the same rule.
//
// Called by many workers at once; keeps no state.
#pragma once

#include <string>

#include <opencv2/core/types.hpp>

#include "image/image_stats.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// Side of the square the YOLO input is letterboxed into (pixels).
constexpr int YOLO_INPUT_SIZE = 640;

// Scales `image` by r = min(width / W, height / H) (up or down) with
// bilinear interpolation to round(W r) x round(H r), each at least 1, and
// pads it with `fill` to exactly width x height: the padding is split in
// halves, an odd extra pixel going to the bottom or right. Returns 0.
int yolo_letterbox(cv::Mat& image, int width, int height, const cv::Scalar& fill);

// `image` (8-bit gray, BGR or BGRA) as the YOLO input: `out` becomes a
// 640 x 640 three-channel float image, RGB, values 0..1. `record` is not
// used. 1 when the image has no pixels (printed on standard output with
// `path`), else 0.
int preprocess_yolo_image(const cv::Mat& image, cv::Mat& out, image_stats& record, const std::string& path);

}  // namespace tarnlow
