// From the image list to inference jobs on the pool: the run's bad bits,
// feature matrix and statistics are sized, the list is cut into batches of
// BATCH_SIZE images (one file_location each), and each batch becomes one job
// that runs its images through the model in slices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/threading.h"
#include "core/image_stats_record.h"

namespace tarnlow {

// Most images in one model run (BATCH_SIZE).
constexpr int32_t kMaxBatchSize = 200;

// One batch of the image list.
struct file_location {
    std::vector<std::wstring> filenames;  // copies of the batch's list entries
    std::vector<int64_t> pos;             // position among the scheduled images (run mode 3: among the test images)
    uint8_t is_test = 0;                  // the batch's last image lies in the test part
};

// The lists of one job's images: where each is read, its name in reports,
// its row (and bit and statistics entry), and its position in the run's list.
struct slice_lists {
    std::vector<std::wstring> filename;
    std::vector<std::wstring> full_filename;
    std::vector<int64_t> offset;
    std::vector<int64_t> orig_offset;
};

// Runs the images in slices of BATCH_SIZE into `matrix`, `bits` and
// `records` (an archive job's own, or the run's). `succeeded` counts the
// images of slices that ran whose bit is still clear. A slice whose model
// run throws is logged and its images are marked bad. 0, or 1 after a
// failed check.
int run_slices(const slice_lists& lists, float* matrix, std::vector<bool>& bits, std::vector<image_stats>* records,
               uint8_t is_test, bool in_archive, int id, uint64_t& succeeded);

// Appends one clear bit per image to bad_files (run mode 3: per test image),
// allocates quad_array (max_augmentations rows per image) and, with
// run_stats, one default statistics record per image. Called with the run's
// train and test counts. 0, or 1 after a failed check or allocation.
int alloc_inference_state(uint64_t train_images, uint64_t test_images);

// The batches of list[start..]: `per_batch` images each (the last one the
// rest), pos counted from `start`, is_test when the batch's last image lies
// at or past `train_images`. An archive or video is a batch of its own: in a
// run of images it is marked bad alone (ERROR_FAILED_TO_EXTRACT_COMPRESSED_
// OR_VIDEO), never read as an image of the batch.
std::vector<file_location> cut_into_batches(const std::vector<std::wstring>& list, uint64_t start, uint64_t per_batch,
                                            uint64_t train_images);

// Cuts image_file_paths (run mode 3: its test part) into batches and pushes
// one job per batch to the running pool; the records go into `jobs`, which
// the pool's stop frees. Everything a job reads is in place before the first
// push: detector, text-recognition and augmentation runs get BATCH_SIZE 1
// (logged), augmentation runs their window lists. 0, or 1 after a failed
// check or a refused run setting (run_error_flag set; no job is queued).
int schedule_batches(JobRecords& jobs);

// The job of one batch on worker `id`: runs its images in slices of
// BATCH_SIZE, or, in run mode 1, the archive job of its one archive or
// video. 0, or 1 when the run had already failed, a check failed, the batch
// is an archive or video outside run mode 1, or the archive failed.
int run_file_location_job(const file_location* loc, int id);

}  // namespace tarnlow
