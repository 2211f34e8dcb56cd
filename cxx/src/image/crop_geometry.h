// The two box cutters of the crop writer: axis-aligned boxes, widened by a
// share of their size, and four-corner boxes, cut upright out of the image
// rotated about the box's centre.
#pragma once

#include <string>

#include "core/crop_box.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// The box (x, y, w, h) widened by int(w * horiz) columns and int(h * vert)
// rows on each side and clipped to the image: a copy of that rectangle, or
// an empty image (logged at level 3) when nothing of it lies in the image.
// `cut` (may be null) receives the rectangle cut, as x, y, width, height in
// its first four values, when there is one.
cv::Mat check_bounding_box(const cv::Mat& image, int x, int y, int w, int h, float horiz, float vert,
                           crop_box* cut = nullptr);

// The upright crop of a four-corner box (corners in data[0..7]): the image
// is rotated about the corners' mean so that the edge p1->p2 is horizontal,
// and a rectangle of the box's size (plus augmentation_additive_margin, or
// widened by augmentation_horiz/vert without one) around the centre is cut.
// 0 with the crop in `out` (it may be empty), 1 when the box is too small
// (below min_input_image_width/height, margin 0) or lies outside.
int crop_box_geometry(int index, crop_box box, const cv::Mat& image, std::wstring path, cv::Mat& out);

}  // namespace tarnlow
