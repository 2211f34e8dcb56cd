// A box found by a detector, as the crop box that is cut from the image.
#pragma once

#include <opencv2/core/types.hpp>

#include "core/crop_box.h"

namespace tarnlow {

// `box` (pixels of the loaded image; it may reach past the image's edges)
// clipped to the image of image_width x image_height pixels, as a normal
// crop box (left, top, width, height). False, with `out` untouched, when
// nothing of the box lies inside the image, or the image is too large for
// the box's 16-bit values.
bool detected_crop_box(const cv::Rect& box, int image_width, int image_height, crop_box& out);

}  // namespace tarnlow
