// Sums over 8-bit pixel planes behind the per-image statistics: plain loops
// in 32-byte (AVX2) or 16-byte vector steps, exact integer results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace tarnlow {

// Which loops sum the planes: the widest the CPU has (AVX2 when present),
// or the 16-byte ones every x86-64 CPU runs (tests compare the two).
enum class SumsCode { best, portable };

// Lowest and highest value, sum and sum of squares of one plane.
struct plane_moments {
    uint8_t lo = 255, hi = 0;
    uint64_t sum = 0, squares = 0;
};

// One 8-bit single-channel plane (any layout; empty gives the defaults).
plane_moments moments_of_plane(const cv::Mat& plane, SumsCode code = SumsCode::best);

// How many of the 256 levels occur in the first `count` planes, given that
// every value lies in [lo, hi] (the planes' joint range): stops once all of
// them are seen, which a photograph reaches after a small part of its pixels.
int count_levels(const std::vector<cv::Mat>& planes, size_t count, int lo, int hi);

// Sum and sum of squares of the plane's Laplacian with aperture 1
// (4-neighbour kernel) and reflect-101 border, as cv::Laplacian computes it
// for the plane alone (a region of a larger image would read its
// surroundings instead).
struct laplacian_sums {
    int64_t sum = 0;
    uint64_t squares = 0;
};
laplacian_sums laplacian_of_plane(const cv::Mat& plane, SumsCode code = SumsCode::best);

}  // namespace tarnlow
