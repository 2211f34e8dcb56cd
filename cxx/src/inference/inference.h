// One slice of a job's images through the model: prepare every image, run
// the session once on the stacked input, copy each output row into its
// matrix row. Images that fail get their bad bit and a row in the bad-file
// list (features.bad.csv) through mark_image_bad.
//
// Runs on many workers at once, each on its own slice: a worker writes only
// its own output buffer, the matrix rows and statistics entries of its
// slice's images, and the bits through mark_image_bad (under log_mutex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "image/image_stats.h"

namespace tarnlow {

// Slice [start_offset, end_offset) of the lists (both 0: the whole lists).
// filename: where each image is read; full_filename: its name in reports;
// offset: its matrix row and statistics entry (its bit, divided by
// max_augmentations when augmented outside archives); orig_offset: its
// position in the run's list. `matrices`, when given, are prepared images
// that replace the reading. `in_archive`: the slice belongs to an archive
// job, whose lists may be longer than BATCH_SIZE. In an "ocr" run no model
// runs: each image, as read, goes to text recognition (an image that fails
// there is marked bad), and no matrix is needed.
//
// 0 when the slice ran and its rows were stored; 1 when the run had already
// failed, a check failed, the one image of a one-image batch failed, or an
// output value was out of range. The runtime's errors are thrown.
int run_inference_batch(int32_t id, const std::vector<std::wstring>& filename,
                        const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                        const std::vector<int64_t>& orig_offset, float* pquad_array, std::vector<bool>& pbad_files,
                        uint8_t is_test, uint64_t start_offset, uint64_t end_offset, std::vector<cv::Mat>* matrices,
                        std::vector<image_stats>* pimage_stats_vec, bool in_archive);

// Advances the progress bar for the image at `offset` (`orig_offset`: its
// list position in archive jobs) every UPDATE_PROGRESS_BAR_EVERY_IMAGE images.
void advance_progress(int64_t offset, int64_t orig_offset, bool in_archive);

// Sets bit `offset` and writes the row "offset,filename,error_name,file_size"
// to fbad, together under log_mutex. 0, or 1 after a failed check (bit out
// of range, or no open list outside the search service, which keeps none;
// the bit stays set in the latter case).
int mark_image_bad(int32_t error_code, const std::string& filename, const std::string& full_filename, int64_t offset,
                   std::vector<bool>& pbad_files, int64_t file_size);

// mark_image_bad for the images [start, end) of the lists whose bit is still
// clear (an image already marked keeps its one row). For a slice whose model
// run failed: none of its rows was stored. 0, or 1 after a failed check.
int mark_slice_bad(int32_t error_code, const std::vector<std::wstring>& filename,
                   const std::vector<std::wstring>& full_filename, const std::vector<int64_t>& offset,
                   std::vector<bool>& pbad_files, uint64_t start, uint64_t end);

// The number of images [start, end) of `offset` whose bit is clear, read
// under log_mutex: other workers set bits that share their machine words.
uint64_t count_good_images(const std::vector<bool>& pbad_files, const std::vector<int64_t>& offset, uint64_t start,
                           uint64_t end);

}  // namespace tarnlow
