#include "features/encode.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <faiss/VectorTransform.h>

#include "core/check.h"
#include "core/faiss_threads.h"
#include "core/log.h"
#include "core/progress.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

// Rows projected per faiss call: bounds faiss's int row count and keeps the
// block in cache-friendly pieces; offsets stay 64-bit.
constexpr uint64_t kEncodeBlockRows = 65536;
constexpr uint64_t kShownValues = 10;

// The process-wide PCA transform, null until the first training. A caller
// holds its own reference while projecting, so a later retraining (another
// run with other lengths) never frees a transform that is still in use.
std::mutex pca_mutex;
std::shared_ptr<const faiss::PCAMatrix> global_pca;

// The transform for d_in -> d_out: the stored one when its lengths match,
// else a new one trained on the n rows of x. A training that throws leaves
// the stored transform as it was.
std::shared_ptr<const faiss::PCAMatrix> pca_for(const float* x, uint64_t n, int d_in, int d_out) {
    std::lock_guard<std::mutex> lock(pca_mutex);
    if (global_pca && global_pca->d_in == d_in && global_pca->d_out == d_out) return global_pca;
    auto pca = std::make_shared<faiss::PCAMatrix>(d_in, d_out, 0.0f, false);
    pca->train(static_cast<faiss::Index::idx_t>(n), x);
    global_pca = pca;
    return global_pca;
}

// A block of `values` floats, or null (also when the size overflows).
float* alloc_floats(uint64_t rows, uint64_t length, bool zero) {
    uint64_t values = 0;
    if (__builtin_mul_overflow(rows, length, &values) || values > SIZE_MAX / sizeof(float)) return nullptr;
    void* block = zero ? std::calloc(values, sizeof(float)) : std::malloc(values * sizeof(float));
    return static_cast<float*>(block);
}

// Hands the new block to the caller's matrix pointer and sets the row
// length the rest of the run works with.
void replace_matrix(float** matrix, float* block, uint64_t values, uint64_t new_length) {
    if (verbose) print_float_vector(block, "out_pca_qa", 0, static_cast<int>(std::min(kShownValues, values)));
    std::free(*matrix);
    *matrix = block;
    if (matrix == &quad_array) quad_array_floats = values;
    if (run_mode != RUN_FEATURES_ONLY) FEATURE_LENGTH = new_length;
}

}  // namespace

int pca_encode(float** matrix, uint64_t n) {
    TL_CHECK(run_pca);
    TL_CHECK_TEXT(matrix != nullptr && *matrix != nullptr, "pquad_array");
    // A model may impose a row length shorter than the one the key was
    // checked against; faiss needs at least run_pca rows to train.
    TL_CHECK_CMP_AS(static_cast<uint64_t>(run_pca), <=, FEATURE_LENGTH, "run_pca", "FEATURE_LENGTH");
    TL_CHECK_CMP_AS(n, >=, static_cast<uint64_t>(run_pca), "n", "run_pca");
    log_message(LOG_INFO, "Going to PCA encode vectors to size %d\n", run_pca);

    FaissThreads threads(num_threads);
    const int d_in = static_cast<int>(FEATURE_LENGTH);
    const uint64_t d_out = static_cast<uint64_t>(run_pca);
    const std::shared_ptr<const faiss::PCAMatrix> pca = pca_for(*matrix, n, d_in, run_pca);
    TL_CHECK_TEXT(pca->is_trained, "pca.is_trained");

    float* out = alloc_floats(n, d_out, false);
    TL_CHECK_TEXT(out != nullptr, "out_quad_array");
    for (uint64_t first = 0; first < n; first += kEncodeBlockRows) {
        const uint64_t rows = std::min(kEncodeBlockRows, n - first);
        pca->apply_noalloc(static_cast<faiss::Index::idx_t>(rows), *matrix + first * FEATURE_LENGTH,
                           out + first * d_out);
    }
    replace_matrix(matrix, out, n * d_out, d_out);
    return 0;
}

int compress_features(float** matrix, uint64_t n) {
    TL_CHECK(run_compress);
    TL_CHECK_TEXT(matrix != nullptr && *matrix != nullptr, "pquad_array");
    const uint64_t s = static_cast<uint64_t>(run_compress);
    if (s == 1) return 0;
    const uint64_t length = FEATURE_LENGTH;
    TL_CHECK_CMP_AS(s, <=, length, "run_compress", "FEATURE_LENGTH");
    const uint64_t r = length / s;
    // Exactly n rows of r values (n x length / s floats would end with
    // zeros that belong to no row when s does not divide the length).
    const uint64_t new_size = n * r;
    TL_CHECK(new_size > 0);
    log_message(LOG_INFO, "Going to compress vectors divided by size %d new length is %d num_images %d \n",
                static_cast<int>(s), static_cast<int>(std::min<uint64_t>(new_size, INT32_MAX)),
                static_cast<int>(std::min<uint64_t>(n, INT32_MAX)));
    float* out = alloc_floats(n, r, true);
    TL_CHECK_TEXT(out != nullptr, "out_quad_array");

    const float* in = *matrix;
    for (uint64_t i = 0; i < n; i++) {
        const float* row = in + i * length;
        float* short_row = out + i * r;
        for (uint64_t j = 0; j < r; j++) {
            float sum = 0.0f;
            for (uint64_t t = 0; t < s; t++) sum += row[j * s + t];
            short_row[j] = sum / static_cast<float>(s);
        }
    }
    replace_matrix(matrix, out, new_size, r);
    return 0;
}

}  // namespace tarnlow
