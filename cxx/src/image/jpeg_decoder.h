#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>

namespace tarnlow {

// Decodes a JPEG of one or three components straight into 8-bit gray or BGR
// pixels with libjpeg-turbo, the same pixels cv::imdecode(IMREAD_UNCHANGED)
// gives, without OpenCV's copy of every row from RGB into BGR (a fifth of
// the decoding time of a photo). `pixels` is reused when it already has the
// image's size and type and nothing else refers to it.
// A damaged or truncated file decodes as libjpeg decodes it, every row
// written (what is missing as mid-gray), with `damaged` set: the same file
// always gives the same pixels.
// False, with `pixels` unspecified, for anything it does not take: not a
// JPEG, CMYK or other component counts, missing Huffman tables, more pixels
// than OpenCV decodes, and any libjpeg error. The caller then decodes with
// OpenCV, which keeps OpenCV's results for those files.
bool decode_jpeg(const uint8_t* bytes, size_t size, cv::Mat& pixels, bool& damaged);

// The number of scans of a JPEG, counted up to `stop_after` + 1: the
// start-of-scan markers up to its end-of-image marker, found as libjpeg
// finds them (marker segments skipped by their length, entropy-coded data up
// to the next marker that is no restart). 0 for anything but a JPEG.
// A progressive decoder goes over the image's coefficients once a scan, so
// the scans, more than the file's size, set how long a JPEG takes: counted
// before either decoder (OpenCV's has no progress monitor to stop it).
int count_jpeg_scans(const uint8_t* bytes, size_t size, int stop_after);

// The rows, columns and OpenCV type (IMREAD_UNCHANGED) of a JPEG from its
// header; false when it is no JPEG whose header libjpeg reads.
bool jpeg_layout(const uint8_t* bytes, size_t size, int& rows, int& cols, int& type);

}  // namespace tarnlow
