// HEIF/HEIC images through libheif.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_header.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// The primary image's width and height (and 2 bytes per sample for deeper
// than 8 bits), read without decoding; false when libheif cannot parse it.
bool read_heif_size(const std::vector<uint8_t>& bytes, declared_size& out);

// Decodes the primary image of a HEIF file's bytes (`path` names it in the
// log) into an 8-bit BGR image; deeper samples (10, 12 bits) are brought to
// 8 bits by libheif and alpha is dropped. 0 on success. -1 on failure:
// *error_code is ERROR_ZERO_SIZE_FILE for an image without width or height,
// ERROR_IMAGE_WRONG_CHANNELS when no RGB plane came out, and is left as it
// was for a decoder error (logged at level 0).
int read_heif_image(const std::string& path, const std::vector<uint8_t>& bytes, cv::Mat& image, int* error_code);

}  // namespace tarnlow
