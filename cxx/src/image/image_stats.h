// Per-image statistics behind stats.csv; -1 marks a value not yet computed.
#pragma once

#include <cstdint>
#include <string>

#include "core/image_stats_record.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// Puts every field back to its default (-1 for the five pixel measures).
void init_image_stats(image_stats& record);

// Fills the record from the image: histogram measures, then blur, mean and
// spread. 0, or 1 with *error_code = ERROR_FAILED_TO_COMPUTE_STATS. `name`
// (UTF-8) is for messages; offsets below 5 log the values at level 0.
int compute_image_stats(image_stats& record, const cv::Mat& image, const std::string& name, int* error_code,
                        uint64_t offset);

// unique, min, max, contrast, the advanced fields when run_advanced_stats is
// set, and stats_done. 0, or 1 (unsupported channel count or OpenCV error).
int compute_histogram_stats(image_stats& record, const cv::Mat& image, const std::string& name);

// Non-empty bins of one 256-bin histogram over channels 0..2 (alpha is not
// counted); 0 for a channel count other than 1, 3 or 4.
int count_unique_levels(const cv::Mat& image, const std::string& name);

struct hsv_means {
    float hue = 0, saturation = 0, value = 0;
};
// Means of the HSV planes; all 0 for an image with fewer than 3 channels.
hsv_means compute_hsv_means(const cv::Mat& image);

}  // namespace tarnlow
