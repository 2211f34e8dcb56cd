#include "inference/detected_box.h"

#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>

namespace tarnlow {

bool detected_crop_box(const cv::Rect& box, int image_width, int image_height, crop_box& out) {
    const cv::Rect inside = box & cv::Rect(0, 0, image_width, image_height);
    if (inside.width <= 0 || inside.height <= 0) return false;
    constexpr int kLargest = std::numeric_limits<int16_t>::max();
    if (inside.x + inside.width > kLargest || inside.y + inside.height > kLargest) return false;
    out = crop_box();
    out.data[COLS_X] = static_cast<int16_t>(inside.x);
    out.data[ROWS_Y] = static_cast<int16_t>(inside.y);
    out.data[WIDTH] = static_cast<int16_t>(inside.width);
    out.data[HEIGHT] = static_cast<int16_t>(inside.height);
    return true;
}

}  // namespace tarnlow
