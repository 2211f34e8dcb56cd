// A box found by a detector, as the crop box that is cut from the image, and
// the helpers the detectors share for model shapes and box values.
#pragma once

#include <cstdint>
#include <opencv2/core/types.hpp>

#include "core/crop_box.h"

namespace tarnlow {

// A batch dimension a detector accepts: 1, or dynamic (-1, the actual batch).
bool fixed_batch_of_one(int64_t n);

// A model's box value as whole pixels, cut towards zero; values far outside
// any image (or not numbers) end up far outside it, never as an integer
// overflow.
int to_pixel(float v);

// `box` (pixels of the loaded image; it may reach past the image's edges)
// clipped to the image of image_width x image_height pixels, as a normal
// crop box (left, top, width, height). False, with `out` untouched, when
// nothing of the box lies inside the image, or the image is too large for
// the box's 16-bit values.
bool detected_crop_box(const cv::Rect& box, int image_width, int image_height, crop_box& out);

}  // namespace tarnlow
