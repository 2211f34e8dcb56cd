#include "image/yolo_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/progress.h"

namespace tarnlow {
namespace {

const cv::Scalar kLetterboxFill(114, 114, 114);
constexpr double kToUnit = 1.0 / 255.0;

// Gray and BGRA sources are read as well as BGR.
void to_rgb(const cv::Mat& image, cv::Mat& rgb) {
    switch (image.channels()) {
        case 1:
            cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB);
            break;
        case 4:
            cv::cvtColor(image, rgb, cv::COLOR_BGRA2RGB);
            break;
        default:
            cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
            break;
    }
}

}  // namespace

int yolo_letterbox(cv::Mat& image, int width, int height, const cv::Scalar& fill) {
    const float r = std::min(static_cast<float>(width) / static_cast<float>(image.cols),
                             static_cast<float>(height) / static_cast<float>(image.rows));
    // A very long, thin image still keeps one pixel across.
    const int new_width = std::clamp(static_cast<int>(std::round(static_cast<float>(image.cols) * r)), 1, width);
    const int new_height = std::clamp(static_cast<int>(std::round(static_cast<float>(image.rows) * r)), 1, height);
    if (new_width != image.cols || new_height != image.rows) {
        cv::Mat resized;
        cv::resize(image, resized, cv::Size(new_width, new_height), 0, 0, cv::INTER_LINEAR);
        image = resized;
        print_mat_info(image, "resized by yolo");
    }
    const float dw = static_cast<float>(width - new_width) / 2.0f;
    const float dh = static_cast<float>(height - new_height) / 2.0f;
    const int top = static_cast<int>(std::round(dh - 0.1f));
    const int bottom = static_cast<int>(std::round(dh + 0.1f));
    const int left = static_cast<int>(std::round(dw - 0.1f));
    const int right = static_cast<int>(std::round(dw + 0.1f));
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, top, bottom, left, right, cv::BORDER_CONSTANT, fill);
    image = padded;
    print_mat_info(image, "copy make border yolo");
    return 0;
}

int preprocess_yolo_image(const cv::Mat& image, cv::Mat& out, image_stats& /*record*/, const std::string& path) {
    print_mat_info(image, "orig image");
    if (image.cols == 0 || image.rows == 0) {
        std::printf("Failed to preprocess image %s got zero dim after cvt color\n", path.c_str());
        return 1;
    }
    // Scaled first, so that the colour conversion touches 640 x 640 pixels,
    // not the whole photo: both act on each channel alone, and the grey
    // padding is the same in every channel.
    cv::Mat boxed = image;  // the letterbox writes new pixels, never the caller's
    yolo_letterbox(boxed, YOLO_INPUT_SIZE, YOLO_INPUT_SIZE, kLetterboxFill);
    cv::Mat rgb;
    to_rgb(boxed, rgb);
    print_mat_info(rgb, "cvtColor image");
    rgb.convertTo(out, CV_32FC3, kToUnit, 0.0);
    return 0;
}

}  // namespace tarnlow
