#include "image/image_stats.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "image/plane_sums.h"

namespace tarnlow {
namespace {

constexpr int kHistogramBins = 256;

// The pixels of all channels as one plane (no copy).
cv::Mat all_channels(const cv::Mat& image) { return image.reshape(1); }

// Adds the plane to a 256-bin histogram over [0, 256).
void accumulate_histogram(const cv::Mat& plane, cv::Mat& hist, bool accumulate) {
    const int channels[] = {0};
    const int bins[] = {kHistogramBins};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::calcHist(&plane, 1, channels, cv::Mat(), hist, 1, bins, ranges, true, accumulate);
}

float edge_density_of(const cv::Mat& image) {
    cv::Mat gray;
    if (image.channels() >= 3) {
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    } else {
        gray = image;
    }
    if (gray.depth() != CV_8U) return 0.0f;
    cv::Mat edges;
    cv::Canny(gray, edges, 50, 150, 3, false);
    return static_cast<float>(cv::countNonZero(edges)) / static_cast<float>(gray.total());
}

// A quotient over a zero mean (a black channel) is 0, as the contrast of an
// image without levels is: never NaN or infinity in stats.csv.
double ratio_or_zero(double value, double mean) { return mean == 0.0 ? 0.0 : value / mean; }

// The colour and edge measures of run_advanced_stats.
void compute_advanced_stats(image_stats& record, const cv::Mat& image) {
    cv::Scalar m, s;
    cv::meanStdDev(image, m, s);
    const int n = std::min(image.channels(), 3);

    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += ratio_or_zero(s[j], m[j]) * ratio_or_zero(s[j], m[j]);
    record.rms_contrast = static_cast<float>(std::sqrt(sum / n));

    const hsv_means hsv = compute_hsv_means(image);
    const float hsv_values[3] = {hsv.hue, hsv.saturation, hsv.value};

    cv::Mat as_float;
    image.convertTo(as_float, CV_32F);
    const cv::Scalar fm = cv::mean(as_float);
    const bool three = image.channels() == 3;
    const float f[3] = {static_cast<float>(fm[0]), static_cast<float>(three ? fm[1] : fm[0]),
                        static_cast<float>(three ? fm[2] : fm[0])};

    float* rel[3] = {&record.mean_rel_intensity_r, &record.mean_rel_intensity_b, &record.mean_rel_intensity_g};
    float* hsv_fields[3] = {&record.mean_hue, &record.mean_saturation, &record.mean_val};
    float* means[3] = {&record.mean_r, &record.mean_g, &record.mean_b};
    const float m0 = static_cast<float>(m[0]);
    for (int j = 0; j < n; ++j) {
        cv::Mat plane;
        cv::extractChannel(image, plane, j);
        *rel[j] = static_cast<float>(ratio_or_zero(static_cast<float>(cv::mean(plane)[0]), m0));
        *hsv_fields[j] = hsv_values[j];
        *means[j] = f[j];
    }
    record.edge_density = edge_density_of(image);
}

// Population variance of the Laplacian (aperture 1, reflect-101 border) of
// channel 0. The Laplacian treats each channel alone, so only channel 0 is
// filtered, unless the image is a region of a larger one: the filter then
// reads the pixels around the region, which a copied-out channel lacks. An
// 8-bit channel gives integers within +-1020, which 16 bits hold exactly and
// whose sums below are exact; other depths are filtered into floats. Sums
// instead of meanStdDev: on a 224 x 224 image they take a tenth of its time.
double laplacian_variance(const cv::Mat& image) {
    std::vector<cv::Mat> planes{image};
    if (image.channels() > 1 && !image.isSubmatrix()) cv::split(image, planes);  // faster than extractChannel
    const cv::Mat& plane = planes[0];
    cv::Mat filtered;
    cv::Laplacian(plane, filtered, plane.depth() == CV_8U ? CV_16S : CV_32F, 1, 1, 0);
    cv::Mat laplacian = filtered;
    if (filtered.channels() > 1) cv::extractChannel(filtered, laplacian, 0);
    const double n = static_cast<double>(laplacian.total());
    const double mean = cv::sum(laplacian)[0] / n;
    return std::max(0.0, laplacian.dot(laplacian) / n - mean * mean);
}

// Per-channel mean and population deviation, as meanStdDev gives them. An
// 8-bit channel's sum and sum of squares are exact integers, computed plane
// by plane with sum and dot in a fraction of meanStdDev's time.
void channel_moments(const cv::Mat& image, cv::Scalar& mean, cv::Scalar& stdv) {
    if (image.depth() != CV_8U || image.channels() > 4) {
        cv::meanStdDev(image, mean, stdv);
        return;
    }
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    const double n = static_cast<double>(image.total());
    mean = stdv = cv::Scalar::all(0);
    for (int j = 0; j < image.channels(); ++j) {
        const cv::Mat& plane = planes[static_cast<size_t>(j)];
        mean[j] = cv::sum(plane)[0] / n;
        stdv[j] = std::sqrt(std::max(0.0, plane.dot(plane) / n - mean[j] * mean[j]));
    }
}

// 8-bit images of 1, 3 or 4 channels (every photo the library reads): one
// split, then plain vector loops over the planes (image/plane_sums.h) in
// place of calcHist per channel, minMaxLoc, Laplacian and the second and
// third split; the same values in 0.8 M instructions instead of 1.4 M on a
// 224 x 224 colour image whose levels have gaps, fewer on most photographs
// (their levels fill the range early).
bool has_byte_planes(const cv::Mat& image) {
    const int cn = image.channels();
    return image.depth() == CV_8U && (cn == 1 || cn == 3 || cn == 4);
}

double population_variance(double sum, double squares, double n) {
    const double mean = sum / n;
    return std::max(0.0, squares / n - mean * mean);
}

void compute_byte_image_stats(image_stats& record, const cv::Mat& image) {
    std::vector<cv::Mat> planes{image};
    if (image.channels() > 1) cv::split(image, planes);
    std::vector<plane_moments> moments;
    for (const cv::Mat& plane : planes) moments.push_back(moments_of_plane(plane));
    const size_t levels = std::min<size_t>(planes.size(), 3);  // alpha is not a level
    int lo = 255, hi = 0;
    for (size_t j = 0; j < levels; ++j) {
        lo = std::min<int>(lo, moments[j].lo);
        hi = std::max<int>(hi, moments[j].hi);
    }
    record.unique = count_levels(planes, levels, lo, hi);
    for (const plane_moments& m : moments) {  // min and max span every channel
        lo = std::min<int>(lo, m.lo);
        hi = std::max<int>(hi, m.hi);
    }
    record.min = static_cast<float>(lo);
    record.max = static_cast<float>(hi);
    const float sum = record.max + record.min;
    record.contrast = sum == 0.0f ? 0.0f : (record.max - record.min) / sum;
    if (run_advanced_stats) compute_advanced_stats(record, image);
    record.stats_done = 1;

    const double n = static_cast<double>(image.total());
    if (image.isSubmatrix()) {
        record.blur = static_cast<float>(laplacian_variance(image));
    } else {
        const laplacian_sums l = laplacian_of_plane(planes[0]);
        record.blur = static_cast<float>(
            population_variance(static_cast<double>(l.sum), static_cast<double>(l.squares), n));
    }
    double means = 0.0, deviations = 0.0;
    const size_t counted = planes.size() == 3 ? 3 : 1;  // three channels average, else channel 0
    for (size_t j = 0; j < counted; ++j) {
        means += static_cast<double>(moments[j].sum) / n;
        deviations += std::sqrt(population_variance(static_cast<double>(moments[j].sum),
                                                    static_cast<double>(moments[j].squares), n));
    }
    record.mean = static_cast<float>(counted == 3 ? means / 3.0 : means);
    record.stdv = static_cast<float>(counted == 3 ? deviations / 3.0 : deviations);
}

}  // namespace

void init_image_stats(image_stats& record) { record = image_stats{}; }

int count_unique_levels(const cv::Mat& image, const std::string& name) {
    const int cn = image.channels();
    cv::Mat hist;
    if (cn == 1) {
        accumulate_histogram(image, hist, false);
    } else if (cn == 3 || cn == 4) {
        std::vector<cv::Mat> planes;
        cv::split(image, planes);
        for (int j = 0; j < 3; ++j) accumulate_histogram(planes[j], hist, j > 0);
    } else {
        log_message(LOG_WARNING, "Found image with depth %d %s\n", cn, name.c_str());
        return 0;
    }
    return cv::countNonZero(hist);
}

hsv_means compute_hsv_means(const cv::Mat& image) {
    hsv_means out;
    if (image.channels() < 3) return out;
    cv::Mat hsv;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
    const cv::Scalar m = cv::mean(hsv);
    out.hue = static_cast<float>(m[0]);
    out.saturation = static_cast<float>(m[1]);
    out.value = static_cast<float>(m[2]);
    return out;
}

int compute_histogram_stats(image_stats& record, const cv::Mat& image, const std::string& name) {
    try {
        record.unique = count_unique_levels(image, name);
        if (record.unique == 0) return 1;

        double lo = 0.0, hi = 0.0;
        cv::minMaxLoc(all_channels(image), &lo, &hi);
        record.min = static_cast<float>(lo);
        record.max = static_cast<float>(hi);
        const float sum = record.max + record.min;
        record.contrast = sum == 0.0f ? 0.0f : (record.max - record.min) / sum;

        if (run_advanced_stats) compute_advanced_stats(record, image);
    } catch (const std::exception& e) {
        log_message(LOG_WARNING, "Error computing stats: %s for image %s\n stack %s\n", e.what(), name.c_str(), "");
        input_error_seen.store(1, std::memory_order_relaxed);
        return 1;
    }
    record.stats_done = 1;
    return 0;
}

int compute_image_stats(image_stats& record, const cv::Mat& image, const std::string& name, int* error_code,
                        uint64_t offset) {
    if (has_byte_planes(image) && !image.empty()) {
        try {
            compute_byte_image_stats(record, image);
        } catch (const std::exception& e) {
            log_message(LOG_WARNING, "Failed to compute stats for image %s with %s\n", name.c_str(), e.what());
            *error_code = ERROR_FAILED_TO_COMPUTE_STATS;
            return 1;
        }
        if (offset < 5) log_message(LOG_DEBUG, "Computed stats %f %f %f\n", record.blur, record.mean, record.stdv);
        return 0;
    }
    if (compute_histogram_stats(record, image, name) != 0) {
        *error_code = ERROR_FAILED_TO_COMPUTE_STATS;
        return 1;
    }
    try {
        record.blur = static_cast<float>(laplacian_variance(image));

        cv::Scalar m, s;
        channel_moments(image, m, s);
        if (image.channels() == 3) {
            record.mean = static_cast<float>((m[0] + m[1] + m[2]) / 3.0);
            record.stdv = static_cast<float>((s[0] + s[1] + s[2]) / 3.0);
        } else {
            record.mean = static_cast<float>(m[0]);
            record.stdv = static_cast<float>(s[0]);
        }
        if (offset < 5) log_message(LOG_DEBUG, "Computed stats %f %f %f\n", record.blur, record.mean, record.stdv);
    } catch (const std::exception& e) {
        log_message(LOG_WARNING, "Failed to compute stats for image %s with %s\n", name.c_str(), e.what());
        *error_code = ERROR_FAILED_TO_COMPUTE_STATS;
        return 1;
    }
    return 0;
}

}  // namespace tarnlow
