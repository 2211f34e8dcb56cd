// Generated images for the image tests.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnlow::testing {

// A smooth colour image (gradients in each channel): lossy codecs keep it
// close to its source.
inline cv::Mat smooth_bgr(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / cols), static_cast<uchar>(y * 255 / rows),
                                              static_cast<uchar>(128 + (x - y) * 64 / (rows + cols)));
        }
    }
    return m;
}

// A busy colour image: every pixel differs from its neighbours.
inline cv::Mat noisy_bgr(int rows, int cols, int channels = 3, uint64_t seed = 7) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// heif-enc (libheif-examples) from a PNG; extra arguments before the input.
inline bool heif_encode(const std::string& png, const std::string& heic, const std::string& bits = "") {
    std::vector<std::string> argv = {"heif-enc", "-q", "90"};
    if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
    argv.insert(argv.end(), {png, "-o", heic});
    return run_process(argv).ok();
}

// A progressive JPEG with its first scan repeated `copies` more times:
// libjpeg decodes every copy (warning of a bogus progression), each over
// the whole image, so the file's scans, not its size, set the time it takes.
inline std::vector<uchar> progressive_scan_bomb(const cv::Mat& image, int copies) {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    size_t first = 2;
    while (first + 1 < jpeg.size() && !(jpeg[first] == 0xFF && jpeg[first + 1] == 0xDA)) first++;
    size_t end = first + 2 + (size_t{jpeg[first + 2]} << 8 | jpeg[first + 3]);
    // The scan's data ends at the next marker that is neither a stuffed byte nor a restart.
    while (end + 1 < jpeg.size() &&
           !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
        end++;
    }
    std::vector<uchar> out(jpeg.begin(), jpeg.begin() + static_cast<long>(end));
    const std::vector<uchar> scan(jpeg.begin() + static_cast<long>(first), jpeg.begin() + static_cast<long>(end));
    for (int i = 0; i < copies; i++) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), jpeg.begin() + static_cast<long>(end), jpeg.end());
    return out;
}

// Largest absolute difference over all pixels and channels.
inline double max_abs_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }
// Mean absolute difference per value.
inline double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

}  // namespace tarnlow::testing
