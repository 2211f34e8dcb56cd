// Preprocessing: one image into the input matrix of the open model.
//
// Called by many workers at once on different images; takes no lock and reads
// only settings and model facts that do not change while the pool runs.
// Results: 0 on success; otherwise non-zero with *error_code set to an index
// into error_code_names. OpenCV exceptions of the box step and the
// conversions are left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image_stats.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// Model input forms (32-bit float):
//   one-channel model: gray 0..255;
//   face detector: BGR, (v - 127) / 128;
//   dinov2 and NCHW models other than the 576-value one: RGB, min-max
//   scaled to 0..1 over the whole image, then (v - mean) / stdv per channel;
//   NHWC with 3 channels, or NCHW 3-channel with FEATURE_LENGTH 576: RGB 0..255;
//   "ocr" runs: the image as read, unresized and unconverted.
// The image comes from `given` when not null, else from `buffer` (exactly
// NETWORK_IMAGE_HEIGHT x NETWORK_IMAGE_WIDTH 8-bit pixels of 1 channel for a
// one-channel model, else BGR; `buffer_size` bytes, borrowed for the call),
// else from the file `path`. `record` receives the image's statistics when
// run_stats is set; *file_size (may be null) carries the file's size into it.
int preprocess_image(const std::wstring& path, cv::Mat& out, const uint8_t* buffer, size_t buffer_size,
                     image_stats& record, uint64_t offset, int* error_code, const cv::Mat* given,
                     int64_t* file_size);

// The run's box step. 0 = go on with `image`; non-zero fails the image.
int apply_bounding_box(uint64_t offset, cv::Mat& image, const std::wstring& path);

// To width x height: clip14 models scale the shorter side with Pillow's
// BICUBIC and cut the centre square; every other model takes Pillow's
// NEAREST straight to the size. 0, or non-zero when dst is not the size
// asked for. Writes the thumbnail of `src` when save_thumbnails and
// `thumbnail` are set (an augmented copy is no image of its own).
int image_resize(const cv::Mat& src, cv::Mat& dst, const std::wstring& path, int width, int height,
                 uint64_t offset, bool thumbnail);

// Keeps the aspect ratio: resized to fit (at least one pixel on each side)
// and padded with black to exactly width x height. 0 or -1.
int letterbox_resize(const cv::Mat& src, cv::Mat& dst, const std::wstring& path, int width, int height);

// 8-bit image (gray, BGR or BGRA) to three float channels, RGB order unless
// keep_bgr; keep_bgr also scales to (v - 127) / 128. Checks the model's
// size. 0 or 1.
int convert_and_normalize(const cv::Mat& src, cv::Mat& dst, uint64_t offset, bool keep_bgr, const std::string& name);

// Gray float image 0..255 of the model's size. 0 or 1.
int convert_to_gray_checked(const cv::Mat& src, cv::Mat& dst, const std::string& name);

// In place on a three-channel float image: channel k := (v - mean_k) / stdv_k.
// 0, or 1 for any other image.
int normalize_image(cv::Mat& image, uint64_t offset, float mean0, float mean1, float mean2, float stdv0, float stdv1,
                    float stdv2);

// Min-max stretch to 0..1 over all pixels and channels, RGB order, then the
// model's mean and stdv. 0 or 1.
int image_to_blob_normalize(const cv::Mat& src, cv::Mat& dst, uint64_t offset, const std::string& name);

}  // namespace tarnlow
