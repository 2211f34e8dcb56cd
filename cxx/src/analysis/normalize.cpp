// L2 normalisation of the feature matrix, serial and in slices on the pool.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <faiss/VectorTransform.h>

#include "analysis/nnf.h"
#include "core/check.h"
#include "core/faiss_threads.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/threading.h"
#include "features/memory.h"

namespace tarnlow {
namespace {

// Only the first value is tested: the inference step has range-checked every
// row already; this catches a matrix that was never normalisable at all.
int check_first_value(const float* float_array) {
    // The check is skipped when bad_files is empty or the first image is marked bad, since its row
    // may then hold no valid values; otherwise only element 0 of the matrix is range-checked.
    if (bad_files.empty() || bad_files[0]) return 0;
    TL_CHECK_CMP(float_array[0], >=, MIN_FEATURE_ALLOWED_VAL);
    TL_CHECK_CMP(float_array[0], <, MAX_FEATURE_ALLOWED_VAL);
    return 0;
}

// Rows of slice i: the remainder for the last slice when there is one.
uint64_t slice_rows(uint64_t i, uint64_t slices, uint64_t batch_size, uint64_t remainder) {
    // For 2500 rows in slices of 1000 there are 3 slices with remainder 500, so slice 2 gets 500
    // rows. For 2000 rows the remainder is 0, so the last slice keeps the full 1000.
    return i + 1 == slices && remainder != 0 ? remainder : batch_size;
}

// Only the first three slices and the last one are logged, so a run of thousands of slices does
// not flood the debug log.
bool logged_slice(uint64_t i, uint64_t slices) { return i < 3 || i + 1 == slices; }

void print_first_values(const float* matrix, const char* label) {
    print_float_vector(matrix, label, 10, static_cast<int>(std::min<uint64_t>(4, FEATURE_LENGTH)));
}

// Normalises `rows` rows at `data` through `scratch` (rows x d floats).
void normalize_slice(float* data, uint64_t rows, float* scratch) {
    const int dim = static_cast<int>(FEATURE_LENGTH);
    // A norm of 2.0 gives the L2 norm. apply_noalloc writes its result into scratch rather than in
    // place, so the memcpy back into the matrix is what actually changes the rows; scratch must
    // hold rows x FEATURE_LENGTH floats.
    faiss::NormalizationTransform norm(dim, 2.0f);
    norm.apply_noalloc(static_cast<faiss::Index::idx_t>(rows), data, scratch);
    std::memcpy(data, scratch, rows * FEATURE_LENGTH * sizeof(float));
}

}  // namespace

int normalize_features(uint64_t batch_size, float** matrix, uint64_t rows) {
    const uint64_t _num_images = rows;
    TL_CHECK(batch_size > 0);
    TL_CHECK(_num_images > 0);
    float* float_array = matrix ? *matrix : nullptr;
    TL_CHECK(float_array);
    if (check_first_value(float_array) != 0) return 1;

    // One scratch slice (at most batch_size x d floats), never a second full matrix.
    float* scratch = nullptr;
    // The scratch holds min(batch_size, rows) rows, so 300 rows with slices of 1000 allocate 300
    // rows, not 1000. The unique_ptr hands it to std::free on every later return, including failed
    // checks.
    const int allocated = init_quad_array(scratch, std::min(batch_size, rows));
    const std::unique_ptr<float, void (*)(void*)> out_features(scratch, std::free);
    TL_CHECK_TEXT(allocated == 0 && out_features, "out_features");
    // Ceiling division: 2500 rows in slices of 1000 give 3 slices. Because rows is at least 1,
    // there is always at least one slice.
    const uint64_t num_batches = (rows + batch_size - 1) / batch_size;
    TL_CHECK(num_batches > 0);
    const uint64_t remainder = rows % batch_size;
    log_message(LOG_DEBUG, "Going to run %d batches with reminder %llu\n", static_cast<int>(num_batches),
                static_cast<unsigned long long>(remainder));
    for (uint64_t i = 0; i < num_batches; i++) {
        const uint64_t howmany = slice_rows(i, num_batches, batch_size, remainder);
        // The offset counts floats, not rows. Slice i starts at row i x batch_size.
        const uint64_t offset = i * FEATURE_LENGTH * batch_size;
        if (logged_slice(i, num_batches)) {
            log_message(LOG_DEBUG, "Going to run single thread normalization of %llu from offet %llu\n",
                        static_cast<unsigned long long>(howmany), static_cast<unsigned long long>(offset));
        }
        normalize_slice(float_array + offset, howmany, out_features.get());
    }
    if (verbose) {
        log_message(LOG_DEBUG, "Finished single thread normalization\n");
        print_first_values(float_array, "after normalization");
    }
    return 0;
}

int normalize_features_parallel(uint64_t batch_size, float** matrix, uint64_t rows) {
    const uint64_t _num_images = rows;
    TL_CHECK(batch_size > 0);
    TL_CHECK(_num_images > 0);
    float* float_array = matrix ? *matrix : nullptr;
    TL_CHECK(float_array);
    // Unlike the serial path, this path skips the first-value range check when run_pca is set.
    if (run_pca == 0 && check_first_value(float_array) != 0) return 1;
    // batch_size is narrowed to int32 for the worker buffers and for batch_norm_data.batch_size,
    // so it must fit.
    TL_CHECK(batch_size <= static_cast<uint64_t>(INT32_MAX));

    const uint64_t num_batches = (rows + batch_size - 1) / batch_size;
    const uint64_t remainder = rows % batch_size;
    log_message(LOG_DEBUG, "Going to run %d batches with reminder %llu\n", static_cast<int>(num_batches),
                static_cast<unsigned long long>(remainder));
    if (verbose) {
        log_message(LOG_DEBUG, "Starting normalization\n");
        print_first_values(float_array, "before normalization");
    }
    // The counter outlives the pool because it is declared first, and the jobs hold it by
    // reference. A failed slice does not stop the others, so a result of 1 can come with the other
    // slices already normalised.
    std::atomic<uint64_t> failed_slices{0};
    ThreadPoolScope pool;  // after failed_slices: stopped (joined) before it goes
    if (pool.start(0, false) != 0) return 1;
    // One slice of batch_size rows per worker buffer.
    if (alloc_thread_buffers(static_cast<int32_t>(batch_size)) != 0) return 1;
    // About a hundred progress steps, whatever the slice count.
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = static_cast<int32_t>((num_batches + 99) / 100);

    for (uint64_t i = 0; i < num_batches; i++) {
        batch_norm_data data;
        data.offset = i * batch_size * FEATURE_LENGTH;
        data.howmany = slice_rows(i, num_batches, batch_size, remainder);
        data.total = num_batches;
        data.batch_size = static_cast<int32_t>(batch_size);
        data.quad_array = float_array;
        if (logged_slice(i, num_batches)) {
            log_message(LOG_DEBUG, "Going to run parallel normalization of %llu from offet %llu\n",
                        static_cast<unsigned long long>(data.howmany), static_cast<unsigned long long>(data.offset));
        }
        // Each job gets its own copy of the slice description, so the loop can reuse data for the
        // next slice.
        pool_push_job([data, &failed_slices](int id) {
            if (normalize_batch_worker(data, id) != 0) failed_slices.fetch_add(1, std::memory_order_relaxed);
        });
    }
    // Waiting for the queue to drain and then joining the workers guarantees that no job still
    // writes the matrix or failed_slices when they are read below.
    wait_for_empty_queue();
    pool.stop();  // every slice has finished once the workers are joined
    if (verbose) {
        log_message(LOG_DEBUG, "Finished parallel normalization\n");
        print_first_values(float_array, "after normalization");
    }
    return failed_slices.load(std::memory_order_relaxed) == 0 ? 0 : 1;
}

int normalize_batch_worker(batch_norm_data data, int id) {
    const uint64_t howmany = data.howmany;
    TL_CHECK(howmany > 0);
    TL_CHECK_CMP(howmany, <=, static_cast<uint64_t>(data.batch_size));
    TL_CHECK_CMP(id, >=, 0);
    TL_CHECK_CMP(id, <, num_threads);
    float* scratch = buffer[static_cast<size_t>(id)];
    TL_CHECK_TEXT(scratch, "buffer[id]");
    TL_CHECK_TEXT(buffer.floats_each() >= howmany * FEATURE_LENGTH, "buffer[id]");
    TL_CHECK(data.quad_array);
    // Limiting OpenMP to one thread keeps faiss's transform from starting its own thread team
    // inside every pool worker.
    const SingleOpenMPThread one_thread;  // the pool is the parallelism
    normalize_slice(data.quad_array + data.offset, howmany, scratch);
    // The slice index is recovered from the float offset, so offset 3 x batch_size x
    // FEATURE_LENGTH gives slice 3.
    const uint64_t slice = data.offset / (static_cast<uint64_t>(data.batch_size) * FEATURE_LENGTH);
    // A step of 0 would divide by zero, so it falls back to 1, which reports progress on every
    // slice.
    const uint64_t step = UPDATE_PROGRESS_BAR_EVERY_IMAGE > 0 ? static_cast<uint64_t>(UPDATE_PROGRESS_BAR_EVERY_IMAGE) : 1;
    if (slice % step == 0) report_progress(static_cast<int>(data.total));
    return 0;
}

}  // namespace tarnlow
