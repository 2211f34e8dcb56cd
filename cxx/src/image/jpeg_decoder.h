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

// The rows, columns and OpenCV type (IMREAD_UNCHANGED) of a JPEG from its
// header; false when it is no JPEG whose header libjpeg reads.
bool jpeg_layout(const uint8_t* bytes, size_t size, int& rows, int& cols, int& type);

}  // namespace tarnlow
