// L2 normalisation of the feature matrix, serial and in slices on the pool.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <faiss/VectorTransform.h>

#include "analysis/nnf.h"
#include "run/check.h"
#include "run/settings.h"

namespace tarnlow {
namespace {

// Only the first value is tested: the inference step has range-checked every
// row already; this catches a matrix that was never normalisable at all.
int check_first_value(const float* float_array) {
    if (bad_files.empty() || bad_files[0]) return 0;
    TL_CHECK_CMP(float_array[0], >=, MIN_FEATURE_ALLOWED_VAL);
    TL_CHECK_CMP(float_array[0], <, MAX_FEATURE_ALLOWED_VAL);
    return 0;
}

// Rows of slice i: the remainder for the last slice when there is one.
uint64_t slice_rows(uint64_t i, uint64_t slices, uint64_t batch_size, uint64_t remainder) {
    return i + 1 == slices && remainder != 0 ? remainder : batch_size;
}

bool logged_slice(uint64_t i, uint64_t slices) { return i < 3 || i + 1 == slices; }

// Normalises `rows` rows at `data` through `scratch` (rows x d floats).
void normalize_slice(float* data, uint64_t rows, float* scratch) {
    const int dim = static_cast<int>(FEATURE_LENGTH);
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
    const uint64_t scratch_rows = std::min(batch_size, rows);
    std::unique_ptr<float[]> out_features(new (std::nothrow) float[scratch_rows * FEATURE_LENGTH]);
    TL_CHECK(out_features);
    const uint64_t num_batches = (rows + batch_size - 1) / batch_size;
    TL_CHECK(num_batches > 0);
    const uint64_t remainder = rows % batch_size;
    log_message(LOG_DEBUG, "Going to run %d batches with reminder %llu\n", static_cast<int>(num_batches),
                static_cast<unsigned long long>(remainder));
    for (uint64_t i = 0; i < num_batches; i++) {
        const uint64_t howmany = slice_rows(i, num_batches, batch_size, remainder);
        const uint64_t offset = i * FEATURE_LENGTH * batch_size;
        if (logged_slice(i, num_batches)) {
            log_message(LOG_DEBUG, "Going to run single thread normalization of %llu from offet %llu\n",
                        static_cast<unsigned long long>(howmany), static_cast<unsigned long long>(offset));
        }
        normalize_slice(float_array + offset, howmany, out_features.get());
    }
    if (verbose) log_message(LOG_DEBUG, "Finished single thread normalization\n");
    return 0;
}

}  // namespace tarnlow
