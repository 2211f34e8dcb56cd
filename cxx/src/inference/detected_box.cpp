/*
 * Helpers the detectors share: a batch-dimension test, float-to-pixel conversion without overflow,
 * and clipping of a pixel box to the image as a 16-bit crop box.
 */
#include "inference/detected_box.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>

namespace tarnlow {
namespace {

constexpr float kPixelLimit = 1e8f;

}  // namespace

bool fixed_batch_of_one(int64_t n) { return n == 1 || n == -1; }

// NaN gives 0. Other values are clamped to plus or minus 1e8 before the cast, so infinity becomes
// 100000000 rather than an overflowing conversion.
int to_pixel(float v) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -kPixelLimit, kPixelLimit)); }

bool detected_crop_box(const cv::Rect& box, int image_width, int image_height, crop_box& out) {
    const cv::Rect inside = box & cv::Rect(0, 0, image_width, image_height);
    if (inside.width <= 0 || inside.height <= 0) return false;
    constexpr int kLargest = std::numeric_limits<int16_t>::max();
    // The right and bottom edges must fit int16 (32767), which keeps all four fields in range.
    // Example: box (-10, 5, 50, 50) in a 30 x 40 image clips to (0, 5, 30, 35).
    if (inside.x + inside.width > kLargest || inside.y + inside.height > kLargest) return false;
    out = crop_box();
    out.data[COLS_X] = static_cast<int16_t>(inside.x);
    out.data[ROWS_Y] = static_cast<int16_t>(inside.y);
    out.data[WIDTH] = static_cast<int16_t>(inside.width);
    out.data[HEIGHT] = static_cast<int16_t>(inside.height);
    return true;
}

}  // namespace tarnlow
