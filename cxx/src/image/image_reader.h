// Reading one image file and deciding whether it may go on to the model.
//
// Called by many workers at once; takes no lock. Every rejection leaves an
// index into error_code_names in *error_code (untouched on success) and
// marks input_error_seen; a rejected image is a bad image, never a failed run.
#pragma once

#include <cstdint>
#include <string>

namespace cv {
class Mat;
}

namespace tarnlow {

// Loads `path` into `image`. 0 when the image is at least
// min_input_image_height x min_input_image_width with 1, 3 or 4 channels,
// 8-bit unsigned (8-bit signed and 32-bit float sources are passed on as
// they are); -1 on a rejection. `name` receives the path of the local file
// read (a bucket object's local copy). *file_size is written only when the
// size check runs (run_stats set). `offset` below 5 logs diagnostics. An
// image declaring more than max_image_pixels, or needing more than the whole
// decoding budget, is refused with ERROR_IMAGE_TOO_LARGE before it is decoded
// (after it, for formats whose header image_header.h does not read);
// otherwise the call waits for its share of the budget.
int read_image(const std::wstring& path, cv::Mat& image, std::wstring& name, uint64_t offset, int64_t* file_size,
               int* error_code);

// Ends the calling worker's image: its share of the decoding budget
// (max_decode_memory_mb) is given back and a large kept pixel block freed.
// read_image takes the share; call this once the image and every copy of
// its pixels are gone.
void release_decoded_image();

// The size checks (only when run_stats is set, or with `forced`): a missing
// or empty file, or one below min_file_size bytes. 0 = passed or not checked,
// -1 = rejected. *size receives the length in bytes (-1 for a missing file).
int check_image_file(const std::wstring& name, int64_t* size, int* error_code, bool forced);

// Brings deep or signed images to 8 bits in place (16-bit: min-max stretch,
// float: 0..1 to 0..255, clamped, as a viewer shows it; 32-bit signed:
// absolute value saturated), adding colour channels where a gray image gets
// them (not for 32-bit float, which keeps its channels as 8-bit images do).
// Only 1, 3 and 4 channels are touched.
void convert_image_depth(cv::Mat& image);

}  // namespace tarnlow
