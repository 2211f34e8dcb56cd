// Augmentations: each image gives max_augmentations feature rows, one per
// shifted copy (roll) or window (patch); copy i of the image at position p
// fills matrix row max_augmentations x p + i.
//
// The window lists augmentation_offsets_x (row offsets) and
// augmentation_offsets_y (column offsets) are filled once per run on the
// host, before the first job, and only read afterwards (by the writer of
// features.dat.csv). The copy makers and run_augmentations run on many
// workers at once and write no shared state but the matrix rows and bits of
// their own image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image_stats.h"

namespace tarnlow {

struct file_location;

// Any augmentation flag is set (augmentation_type 0, 1 or 2).
bool has_augmentation();

// Row shift and column shift of each roll copy of a rows x cols image (row
// shift outer), at most max_augmentations.
std::vector<cv::Point> roll_offsets(int rows, int cols);

// The patch windows of a rows x cols image, row of windows outer, at most
// max_augmentations. A window at the right or bottom edge is smaller than
// the network input; one that would be empty is left out.
std::vector<cv::Rect> patch_windows(int rows, int cols);

// Copies of a NETWORK_IMAGE_HEIGHT x NETWORK_IMAGE_WIDTH image (any type)
// in which pixel (r, c) lands at ((r + row shift) mod rows, (c + column
// shift) mod cols). No copies for an empty image or one of another size.
std::vector<cv::Mat> roll_augmentation(const cv::Mat& image);

// The windows of `image`, sharing its pixels.
std::vector<cv::Mat> patch_augmentation(const cv::Mat& image);

// The augmentation settings as the parameter strings left them: steps below
// 1 (or not finite) with roll or patch, and augmentation_type 2, are refused
// with a clear message. 0, or 1 when refused.
int check_augmentation_settings();

// Before the first job of a run that reads images: refuses what cannot give
// max_augmentations rows per image (rows per image without an augmentation,
// augmentations with bounding boxes or detectors, roll steps that make fewer
// copies than max_augmentations) and fills the window lists: roll from the
// network size, patch from the first image of list[start..] that reads and
// gives max_augmentations windows. 0 (also when augmentations are off), or 1
// after a reported refusal.
int prepare_augmentations(const std::vector<std::wstring>& list, uint64_t start);

// The job of one image with augmentations: reads it, makes its copies and
// runs each as a one-image slice into rows max_augmentations x pos + i. Any
// failure marks the image bad (so none of its rows is stored). 0 when every
// copy ran, 1 otherwise. Errors of the model run are caught here.
int run_augmentations(int32_t id, const file_location& loc, float* pquad_array, std::vector<bool>& pbad_files,
                      std::vector<image_stats>* pimage_stats_vec);

}  // namespace tarnlow
