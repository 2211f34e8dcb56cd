// The per-image statistics record behind stats.csv; -1 marks a value not yet
// computed. Kept apart from the code that fills it, since the run settings
// hold one record per image.
#pragma once

#include <cstdint>

namespace tarnlow {

struct image_stats {
    float blur = -1;                    // variance of the Laplacian of channel 0
    float mean = -1;                    // mean pixel value
    int32_t width = 0;                  // columns after the box step
    int32_t height = 0;                 // rows after the box step
    int32_t unique = 0;                 // non-empty bins of a 256-bin histogram
    float min = -1;                     // smallest value, all channels
    float max = -1;                     // largest value, all channels
    float stdv = -1;                    // standard deviation
    float rms_contrast = 0;             // advanced statistics from here ...
    float mean_rel_intensity_r = 0;
    float mean_rel_intensity_b = 0;
    float mean_rel_intensity_g = 0;
    float mean_r = 0;
    float mean_g = 0;
    float mean_b = 0;
    float contrast = 0;                 // (max - min) / (max + min)
    float mean_hue = 0;
    float mean_saturation = 0;
    float mean_val = 0;
    int64_t file_size = 0;              // bytes, when the size check ran
    float edge_density = 0;             // share of Canny edge pixels
    uint8_t stats_done = 0;             // the pixel statistics are computed
};

}  // namespace tarnlow
