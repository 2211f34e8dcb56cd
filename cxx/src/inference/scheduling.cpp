/*
 * Turns the run's image list into pool jobs and runs each job's images through the model.
 * alloc_inference_state sizes bad_files, quad_array and stats. schedule_batches then prepares
 * augmentations and text recognition, settles BATCH_SIZE, and lets the first scheduled file decide
 * whether the run handles archives. It then cuts the list with cut_into_batches and pushes one job
 * per file_location. Each job sends an archive to run_archive_job, refuses a mix of archives and
 * images, hands a lone image of an augmentation run to run_augmentations, and otherwise calls
 * run_slices. run_slices runs the batch BATCH_SIZE images at a time and marks a throwing slice
 * bad.
 */
#include "inference/scheduling.h"

#include <algorithm>
#include <exception>

#include "core/check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/memory.h"
#include "inference/augmentations.h"
#include "inference/archive_job.h"
#include "inference/inference.h"
#include "inference/text_recognition.h"
#include "inputs/input_kinds.h"

namespace tarnlow {
namespace {

// Only images whose position or row is below this get a debug line per job or slice, so the log
// shows just the first few.
constexpr int64_t kDiagnosticImages = 5;

// The run kinds that take one image per model run and store no feature rows, so
// alloc_inference_state gives them no quad_array or statistics.
bool is_detector_or_text_run() { return is_yolo_model || is_ultraface_model || bounding_box == "ocr"; }

// Statistics records for the first `count` images, default until computed.
void ensure_stats(uint64_t count) {
    // Only grows: a stats vector already longer than count keeps all its records.
    if (stats.size() < count) stats.resize(count);
}

// Detectors, text recognition and augmentations handle one image per
// model run: BATCH_SIZE is 1 for them, so every image of a batch is handled.
void settle_batch_size() {
    // Nothing is logged when the run needs no change or BATCH_SIZE is already 1.
    if (!(is_detector_or_text_run() || has_augmentation()) || BATCH_SIZE == 1) return;
    log_message(LOG_INFO, "%s runs take one image per batch: BATCH_SIZE set to 1 (was %d)\n",
                has_augmentation() ? "Augmentation" : "Detector and text recognition", BATCH_SIZE);
    BATCH_SIZE = 1;
}

// One job per archive or video.
uint64_t images_per_batch(bool archives) { return archives ? 1 : static_cast<uint64_t>(BATCH_SIZE); }

// An archive outside an archive run, or an image in one: its row would
// never be stored (only an archive run's jobs store their own files), so
// it is marked bad and said so.
int refuse_mixed_job(const file_location& loc, bool archive) {
    // The report names the batch's first file.
    const std::string name = safe_convert(loc.filenames[0]);
    // Outside run mode 1 the message points to feature extraction; in run mode 1 the batch's kind
    // conflicts with the kind the run's first file chose.
    if (run_mode != RUN_FEATURES_ONLY) {
        log_message(LOG_ERROR,
                    "Found compressed file (tar, tgz, zip, or video file) %s. For working with tar files need to "
                    "extract features first using run_mode=1\n",
                    name.c_str());
    } else {
        log_message(LOG_ERROR,
                    "Skipped %s: a run takes images, or archives and videos, not both (its first file decides)\n",
                    name.c_str());
    }
    // An archive gets the extraction error code, an image in an archive run the unknown-error
    // code.
    const int code = archive ? ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO : ERROR_UNKNOWN_ERROR;
    // Every file of the batch, from index 0 to its size, is marked at its loc.pos entry in
    // bad_files.
    mark_slice_bad(code, loc.filenames, loc.filenames, loc.pos, bad_files, 0, loc.filenames.size());
    return 1;
}

}  // namespace

int run_slices(const slice_lists& lists, float* matrix, std::vector<bool>& bits, std::vector<image_stats>* records,
               uint8_t is_test, bool in_archive, int id, uint64_t& succeeded) {
    const auto& names = lists.filename;
    const auto& offsets = lists.offset;
    // step must lie in 1..kMaxBatchSize, or the loop below would never advance.
    TL_CHECK_TEXT(BATCH_SIZE >= 1 && BATCH_SIZE <= kMaxBatchSize, "BATCH_SIZE >= 1 && BATCH_SIZE <= 200");
    const uint64_t howmany = names.size();
    TL_CHECK_CMP(howmany, >=, 1);
    const uint64_t step = static_cast<uint64_t>(BATCH_SIZE);
    uint64_t counter = 0;
    succeeded = 0;
    // With 7 images and BATCH_SIZE 3 the slices are [0,3), [3,6) and [6,7): end is clamped to
    // howmany.
    for (uint64_t start = 0; start < howmany; start += step) {
        const uint64_t end = std::min(howmany, start + step);
        TL_CHECK_CMP(bits.size(), >, 0);
        if (offsets[start] < kDiagnosticImages) {
            log_message(LOG_DEBUG, "Going to run inference batch %d %d %d start off %d orig off %d len %d\n",
                        static_cast<int>(start / step), static_cast<int>(start), static_cast<int>(end),
                        static_cast<int>(offsets[start]), static_cast<int>(lists.orig_offset[start]),
                        static_cast<int>(howmany));
        }
        // A slice that throws (the runtime refused the tensors, the blob
        // could not be built) stored none of its rows: its images are marked
        // bad, so none of their zero rows is stored, and the job goes on.
        try {
            if (run_inference_batch(id, names, lists.full_filename, offsets, lists.orig_offset, matrix, bits, is_test,
                                    start, end, nullptr, records, in_archive) == 0) {
                // A non-zero return adds nothing to succeeded, and nothing is marked here.
                succeeded += count_good_images(bits, offsets, start, end);
            }
        } catch (const std::exception& e) {
            log_message(LOG_ERROR, "Failed on inference with %s\n", e.what());
            mark_slice_bad(ERROR_UNKNOWN_ERROR, names, lists.full_filename, offsets, bits, start, end);
        }
        // Counted for the closing check that every image fell into exactly one slice.
        counter += end - start;
    }
    TL_CHECK_CMP(counter, ==, names.size());
    return 0;
}

std::vector<file_location> cut_into_batches(const std::vector<std::wstring>& list, uint64_t start, uint64_t per_batch,
                                            uint64_t train_images) {
    std::vector<file_location> batches;
    // A per_batch of 0 would never fill or close a batch and would loop forever; a start past the
    // list yields no batches.
    if (per_batch == 0 || start >= list.size()) return batches;
    const uint64_t howmany = list.size() - start;
    // ceil(howmany / per_batch) batches; archives standing alone can make more than this.
    batches.reserve(static_cast<size_t>((howmany + per_batch - 1) / per_batch));
    for (uint64_t next = 0; next < howmany;) {
        file_location& loc = batches.emplace_back();
        while (next < howmany && loc.filenames.size() < per_batch) {
            const uint64_t position = start + next;
            // An archive closes the current batch before it and forms one of its own: with
            // per_batch 3 and the list a, b, z.tar, c the batches are {a, b}, {z.tar}, {c}.
            const bool alone = has_compressed_suffix(list[position]);
            if (alone && !loc.filenames.empty()) break;
            loc.filenames.push_back(list[position]);
            // pos counts from start, so in run mode 3 the first test image gets 0 and indexes the
            // first bad bit and row.
            loc.pos.push_back(static_cast<int64_t>(next));
            // Overwritten by each image added, so the batch's last image decides.
            loc.is_test = position >= train_images;
            next++;
            if (alone) break;
        }
    }
    return batches;
}

int alloc_inference_state(uint64_t train_images, uint64_t test_images) {
    uint64_t bits = train_images + test_images;
    // In run mode 3 only the test images are scheduled, so bits, rows and records cover only them.
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR) {
        TL_CHECK_TEXT(test_images > 0, "num_images_test > 0");
        bits = test_images;
    }
    // Appended, not assigned: any bits already in bad_files are kept ahead of the new ones.
    bad_files.insert(bad_files.end(), bits, false);
    if (is_detector_or_text_run()) return 0;
    const uint64_t per_image = rows_per_image();
    // per_image rows for every image; a failed allocation returns 1 before any statistics are
    // made.
    if (init_quad_array(quad_array, per_image * bits) != 0) return 1;
    if (run_stats) {
        // Capacity for every image, while ensure_stats makes only `bits` records (in run mode 3,
        // the test images).
        stats.reserve(train_images + test_images);
        ensure_stats(bits);
    }
    return 0;
}

int schedule_batches(JobRecords& jobs) {
    TL_CHECK_TEXT(!image_file_paths.empty(), "_image_file_paths.size()");
    uint64_t start = 0;
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR) {
        TL_CHECK_TEXT(num_images_test > 0, "num_images_test > 0");
        TL_CHECK_CMP(num_images_test+num_images, ==, image_file_paths.size());
        // The train part is skipped; batch positions then count from the first test image.
        start = num_images;
    }
    // A refusal sets run_error_flag and returns before BATCH_SIZE is changed or any job is queued.
    if (prepare_augmentations(image_file_paths, start) != 0 ||
        (bounding_box == "ocr" && prepare_text_recognition() != 0)) {
        run_error_flag.store(1, std::memory_order_relaxed);
        return 1;
    }
    // Must precede the BATCH_SIZE check and the cutting below, since both read BATCH_SIZE.
    settle_batch_size();
    if (run_stats && (run_mode == RUN_ALL || run_mode == RUN_FEATURES_ONLY || run_mode == RUN_NNF_SEARCH_IMAGE_DIR)) {
        // Here the records cover the whole list, also in run mode 3.
        ensure_stats(image_file_paths.size());
    }
    TL_CHECK_TEXT(BATCH_SIZE >= 1 && BATCH_SIZE <= kMaxBatchSize, "BATCH_SIZE >= 1 && BATCH_SIZE <= 200");
    const uint64_t howmany = image_file_paths.size() - start;
    TL_CHECK_CMP(howmany, >=, 1);

    // The first scheduled file fixes the run's kind; files of the other kind are refused later by
    // their own job.
    const bool archives = is_compressed(image_file_paths[start]);
    if (archives && run_mode == RUN_FEATURES_ONLY) {
        // Archive jobs store their own files and report every image; set
        // here, before any job runs, since workers read both.
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = 1;
        compressed_mode.store(1);
    }
    // num_images is the train count, so a batch whose last image lies past it is a test batch.
    for (file_location& batch : cut_into_batches(image_file_paths, start, images_per_batch(archives), num_images)) {
        // jobs keeps the record, so the pointer the job captures stays valid while the pool runs
        // it.
        file_location* loc = jobs.emplace<file_location>(std::move(batch));
        pool_push_job([loc](int id) { run_file_location_job(loc, id); });
    }
    return 0;
}

int run_file_location_job(const file_location* loc, int id) {
    // Once any part of the run has failed, every later job returns at once.
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    TL_CHECK_TEXT(loc && loc->pos.size() > 0 && loc->pos[0] >= 0,
                  "file_loc && file_loc->pos.size() > 0 && file_loc->pos[0] >= 0");
    TL_CHECK_TEXT(!loc->filenames.empty(), "file_loc->filenames.size()");
    TL_CHECK_CMP(loc->filenames.size(), ==, loc->pos.size());
    // The worker's index selects its output buffer, which exists for every
    // worker before the first job is queued.
    TL_CHECK_CMP(static_cast<size_t>(id), <, buffer.count());
    if (loc->pos[0] < kDiagnosticImages) {
        log_message(LOG_DEBUG, "Run inference %s %lu batch size %lu\n", safe_convert(loc->filenames[0]).c_str(),
                    static_cast<unsigned long>(loc->pos[0]), static_cast<unsigned long>(loc->filenames.size()));
    }
    // Together the two flags choose the path. An archive in an archive run goes to
    // run_archive_job, and either one alone is a mismatch.
    const bool archive = loc->filenames.size() == 1 && has_compressed_suffix(loc->filenames[0]);
    const bool archive_run = run_mode == RUN_FEATURES_ONLY && compressed_mode.load();
    if (archive && archive_run) return run_archive_job(*loc, id);
    if (archive || archive_run) return refuse_mixed_job(*loc, archive);
    // A lone image in an augmentation run goes to run_augmentations; settle_batch_size made every
    // batch hold one image.
    if (loc->filenames.size() == 1 && has_augmentation()) {
        return run_augmentations(id, *loc, quad_array, bad_files, &stats);
    }
    if (loc->filenames.size() > 1) TL_CHECK_TEXT(!compressed_mode.load(), "compressed_mode == false");
    // Resume is refused for image runs without bounding_box, after the archive paths have been
    // handled.
    if (resume_mode && bounding_box.empty()) {
        log_message(LOG_FATAL, "Resume mode is only supported for compressed files or when bounding_box is given.\n");
        return 1;
    }
    // The same names serve as read path and report name, and pos serves as both row offset and
    // list position.
    const slice_lists lists{loc->filenames, loc->filenames, loc->pos, loc->pos};
    uint64_t succeeded = 0;
    // The success count goes unused for image jobs.
    return run_slices(lists, quad_array, bad_files, &stats, loc->is_test, false, id, succeeded);
}

}  // namespace tarnlow
