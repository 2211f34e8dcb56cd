// Pillow 9.4's Image.resize for one cv::Mat, pixel for pixel: the models were
// trained on images that Pillow resized, so their input must be resized the
// same way. 8-bit results equal Pillow's byte for byte; float results equal
// Pillow's mode "F" band by band.
#pragma once

#include <opencv2/core.hpp>

namespace tarnlow {

class PillowResize {
public:
    // Pillow's filter numbers. Only NEAREST and BICUBIC are implemented.
    enum InterpolationMethods {
        INTERPOLATION_NEAREST = 0,
        INTERPOLATION_LANCZOS = 1,
        INTERPOLATION_BILINEAR = 2,
        INTERPOLATION_BICUBIC = 3,
        INTERPOLATION_BOX = 4,
        INTERPOLATION_HAMMING = 5,
    };

    // Which inner loops run: the best vector forms the CPU has (AVX-512 with
    // VNNI, else AVX2), the AVX2 forms at most, or the portable ones only
    // (the tests compare each with Pillow).
    enum class Code { best, avx2, portable };

    // Returns a new matrix of out_size with src's type (CV_8U or CV_32F, 1, 3
    // or 4 channels, each resized on its own; no alpha premultiplication).
    // src may be a region of a larger matrix. Throws std::invalid_argument for
    // an empty or unsupported src, a width or height below 1 and a filter other
    // than NEAREST or BICUBIC; allocation failures throw as OpenCV does.
    // Keeps no state between calls: safe to call from many threads at once.
    static cv::Mat resize(const cv::Mat& src, const cv::Size& out_size, int filter, Code code = Code::best);
    static cv::Mat resize(const cv::Mat& src, int width, int height, int filter) {
        return resize(src, cv::Size(width, height), filter);
    }
};

}  // namespace tarnlow
