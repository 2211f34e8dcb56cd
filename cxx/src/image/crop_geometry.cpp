/*
 * Cuts crops out of an image for two kinds of box. check_bounding_box widens an axis-aligned box
 * by a share of its size on every side, clips it to the image and returns a copy.
 * crop_box_geometry rotates the whole image about a four-corner box's centre and cuts an upright
 * rectangle of the box's size there. Both do their edge arithmetic in 64 bits on bounded values
 * before narrowing to OpenCV's int rectangles.
 */
#include "image/crop_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/log.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

// int(size * share), in 64 bits and bounded, so that no share can overflow
// the edges below (anything past the image is clipped anyway).
int64_t widening(int size, float share) {
    const double value = static_cast<double>(size) * static_cast<double>(share);
    // The negated test also turns a NaN share into 0, and a negative share never shrinks the box.
    // Example: size 100 with share 0.15 gives 15.
    if (!(value > 0.0)) return 0;
    return static_cast<int64_t>(std::min(value, 1e12));
}

// round() of a coordinate, truncated to an integer and kept within int range.
int64_t rounded(double value) { return static_cast<int64_t>(std::round(std::clamp(value, -1e12, 1e12))); }

}  // namespace

cv::Mat check_bounding_box(const cv::Mat& image, int x, int y, int w, int h, float horiz, float vert,
                           crop_box* cut) {
    // Example: in a 640x480 image, box x=10, y=20, w=100, h=50 with horiz 0.2 and vert 0.1 gives
    // dx=20 and dy=5. That makes x0=0 (clipped from -10), x1=130, y0=15, y1=75, so the rect is
    // 0,15,130,60.
    const int64_t dx = widening(w, horiz);
    const int64_t dy = widening(h, vert);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + w + dx, image.cols);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + h + dy, image.rows);
    const int64_t x0 = std::max<int64_t>(x - dx, 0);
    const int64_t y0 = std::max<int64_t>(y - dy, 0);
    // Only a box lying outside the image empties the rectangle. For example, x=700 with no
    // widening in a 640-wide image gives x0=700 and x1=640.
    if (y1 - y0 < 1 || x1 - x0 < 1) {
        log_message(LOG_ERROR,
                    "Found bad bounding box, negative size x0: %d y0: %d x1: %d y1: %d rect.x:  %d rect.y: %d "
                    "rect.width: %d rect.height: %d - y1-y0: %d x1-x0: %d \n",
                    static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1), x, y, w,
                    h, static_cast<int>(y1 - y0), static_cast<int>(x1 - x0));
        return cv::Mat();
    }
    const cv::Rect rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                        static_cast<int>(y1 - y0));
    if (cut) {
        const int values[4] = {rect.x, rect.y, rect.width, rect.height};
        // All four values are non-negative here, so only the upper int16 bound needs clamping.
        for (int k = 0; k < 4; ++k) cut->data[k] = static_cast<int16_t>(std::min(values[k], int{INT16_MAX}));
    }
    // clone() gives the crop its own pixels, independent of `image`.
    return image(rect).clone();
}

int crop_box_geometry(int /*index*/, crop_box box, const cv::Mat& image, std::wstring /*path*/, cv::Mat& out) {
    const cv::Point2f p1(box.data[0], box.data[1]);
    const cv::Point2f p2(box.data[2], box.data[3]);
    const cv::Point2f p3(box.data[4], box.data[5]);
    const cv::Point2f p4(box.data[6], box.data[7]);
    const double edge = cv::norm(p2 - p1);
    const double side = cv::norm(p4 - p1);
    const int margin = augmentation_additive_margin;
    // The edge p1->p2 is the box's width and p1->p4 its height. With a margin set, the
    // minimum-size check is skipped.
    if (margin == 0 && (edge < min_input_image_width || side < min_input_image_height)) {
        log_message(LOG_DEBUG, "Found crop too small %d %d\n", static_cast<int>(edge), static_cast<int>(side));
        return 1;
    }
    // Example: corners (100,100),(200,100),(200,150),(100,150) with margin 0, horiz 0.1 and vert
    // 0.2 give width 110, height 60, angle 0 and centre (150,125). The cut then spans x 95..205
    // and y 95..155.
    const double width = margin > 0 ? margin + edge : (1.0 + augmentation_horiz) * edge;
    const double height = margin > 0 ? margin + side : (1.0 + augmentation_vert) * side;
    const double angle = std::atan2(p2.y - p1.y, p2.x - p1.x);
    const cv::Point2f centre = (p1 + p2 + p3 + p4) * 0.25f;

    cv::Mat rotated;
    const cv::Mat rotation = cv::getRotationMatrix2D(centre, angle * 180.0 / CV_PI, 1.0);
    // The rotated image keeps the input's size, so parts rotated past its edges are lost and
    // uncovered areas are black.
    cv::warpAffine(image, rotated, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));

    const int64_t x0 = std::max<int64_t>(rounded(centre.x - width / 2), 0);
    const int64_t y0 = std::max<int64_t>(rounded(centre.y - height / 2), 0);
    const int64_t x1 = std::min<int64_t>(rounded(centre.x + width / 2), rotated.cols);
    const int64_t y1 = std::min<int64_t>(rounded(centre.y + height / 2), rotated.rows);
    // Equality is accepted, so a zero-width or zero-height rectangle yields an empty crop with
    // result 0.
    if (x1 >= x0 && y1 >= y0) {
        out = rotated(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                               static_cast<int>(y1 - y0)))
                  .clone();
        return 0;
    }
    log_message(LOG_DEBUG, "Zero or negative size crop or overflow %d %d %d %d - %d %d \n", static_cast<int>(x0),
                static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1), rotated.cols, rotated.rows);
    return 1;
}

}  // namespace tarnlow
