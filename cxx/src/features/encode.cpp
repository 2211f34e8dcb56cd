#include "features/encode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <faiss/VectorTransform.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include "core/check.h"
#include "core/commands.h"
#include "core/faiss_threads.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "platform/stored_faiss_file.h"
#include "platform/text_file.h"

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

// The rows a PCA is trained on: those of images whose bit is clear among the
// first `rows` (a failed image's rows are zero, or whatever the model made of
// nothing), at most `limit` of them, evenly spread (faiss subsamples a larger
// set itself). Empty when every row is good and within the limit: the
// matrix is then read in place.
std::vector<float> training_rows(const float* x, uint64_t rows, const std::vector<bool>& bad, uint64_t limit,
                                 uint64_t& count) {
    const uint64_t per_image = rows_per_image();
    std::vector<uint64_t> good;
    for (uint64_t r = 0; r < rows; r++) {
        const uint64_t image = r / per_image;
        if (image >= bad.size() || !bad[image]) good.push_back(r);
    }
    count = good.size();
    if (count == rows && rows <= limit) return {};
    const uint64_t take = std::min(count, limit);
    std::vector<float> sample(take * FEATURE_LENGTH);
    for (uint64_t i = 0; i < take; i++) {
        const uint64_t r = good[i * count / take];
        std::memcpy(sample.data() + i * FEATURE_LENGTH, x + r * FEATURE_LENGTH, FEATURE_LENGTH * sizeof(float));
    }
    count = take;
    return sample;
}

// The transform for d_in -> d_out: the stored one when its lengths match,
// else a new one trained on the good rows among the first `rows` of x. A
// training that throws leaves the stored transform as it was; too few good
// rows give null (reported).
std::shared_ptr<const faiss::PCAMatrix> pca_for(const float* x, uint64_t rows, const std::vector<bool>& bad,
                                                int d_in, int d_out) {
    std::lock_guard<std::mutex> lock(pca_mutex);
    if (global_pca && global_pca->d_in == d_in && global_pca->d_out == d_out) return global_pca;
    auto pca = std::make_shared<faiss::PCAMatrix>(d_in, d_out, 0.0f, false);
    uint64_t count = 0;
    const std::vector<float> sample =
        training_rows(x, rows, bad, pca->max_points_per_d * static_cast<uint64_t>(d_in), count);
    if (count < static_cast<uint64_t>(d_out)) {
        report_failure("Invalid Argument",
                       "Error: pca=%d is out of range 1..%llu for this run: PCA to %d values is trained on at least "
                       "as many feature rows of images that did not fail; this run has %llu, nothing was stored\n",
                       d_out, static_cast<unsigned long long>(count), d_out, static_cast<unsigned long long>(count));
        run_error_flag.store(1, std::memory_order_relaxed);  // also from an archive job on a worker
        return nullptr;
    }
    pca->train(static_cast<faiss::Index::idx_t>(count), sample.empty() ? x : sample.data());
    global_pca = pca;
    return global_pca;
}

// A group-mean shortening as a linear map: output j is the mean of inputs
// j x s .. j x s + s - 1.
std::unique_ptr<faiss::LinearTransform> compression_map(int d_in, int s) {
    const int d_out = d_in / s;
    auto map = std::make_unique<faiss::LinearTransform>(d_in, d_out, false);
    map->A.assign(static_cast<size_t>(d_in) * static_cast<size_t>(d_out), 0.0f);
    for (int j = 0; j < d_out; j++) {
        for (int t = 0; t < s; t++) map->A[static_cast<size_t>(j) * d_in + j * s + t] = 1.0f / static_cast<float>(s);
    }
    map->is_trained = true;
    return map;
}

// The group size of a compression map (1 / its first coefficient), 0 for
// any other transform.
int compression_group(const faiss::VectorTransform& t) {
    const auto* map = dynamic_cast<const faiss::LinearTransform*>(&t);
    if (!map || dynamic_cast<const faiss::PCAMatrix*>(&t) || map->A.empty() || !(map->A[0] > 0)) return 0;
    return static_cast<int>(std::lround(1.0 / static_cast<double>(map->A[0])));
}

std::wstring transform_path(const std::wstring& folder) {
    return path_join(folder, safe_reconvert(FILENAME_FEATURES_TRANSFORM));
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

int pca_encode(float** matrix, uint64_t n) { return pca_encode(matrix, n, n, {}); }

int pca_encode(float** matrix, uint64_t n, uint64_t train_rows, const std::vector<bool>& bad) {
    TL_CHECK(run_pca);
    TL_CHECK_TEXT(matrix != nullptr && *matrix != nullptr, "pquad_array");
    // A model may impose a row length shorter than the one the key was
    // checked against; faiss needs at least run_pca rows to train.
    TL_CHECK_CMP_AS(static_cast<uint64_t>(run_pca), <=, FEATURE_LENGTH, "run_pca", "FEATURE_LENGTH");
    log_message(LOG_INFO, "Going to PCA encode vectors to size %d\n", run_pca);

    FaissThreads threads(threads_for_idle_processors(num_threads));
    if (!threads.ready()) return 1;
    const int d_in = static_cast<int>(FEATURE_LENGTH);
    const std::shared_ptr<const faiss::PCAMatrix> pca =
        pca_for(*matrix, std::min(train_rows, n), bad, d_in, run_pca);
    if (!pca) return 1;
    TL_CHECK_TEXT(pca->is_trained, "pca.is_trained");
    return project_rows(*pca, matrix, n);
}

int project_rows(const faiss::VectorTransform& t, float** matrix, uint64_t n) {
    TL_CHECK_TEXT(matrix != nullptr && *matrix != nullptr, "pquad_array");
    TL_CHECK_CMP_AS(static_cast<uint64_t>(t.d_in), ==, FEATURE_LENGTH, "d_in", "FEATURE_LENGTH");
    const uint64_t d_out = static_cast<uint64_t>(t.d_out);
    FaissThreads threads(threads_for_idle_processors(num_threads));
    if (!threads.ready()) return 1;
    float* out = alloc_floats(n, d_out, false);
    TL_CHECK_TEXT(out != nullptr, "out_quad_array");
    for (uint64_t first = 0; first < n; first += kEncodeBlockRows) {
        const uint64_t rows = std::min(kEncodeBlockRows, n - first);
        t.apply_noalloc(static_cast<faiss::Index::idx_t>(rows), *matrix + first * FEATURE_LENGTH, out + first * d_out);
    }
    replace_matrix(matrix, out, n * d_out, d_out);
    return 0;
}

int shorten_matrix(float** matrix, uint64_t n, uint64_t train_rows, const std::vector<bool>& bad) {
    if (run_pca != 0) return pca_encode(matrix, n, train_rows, bad);
    if (run_compress != 0) return compress_features(matrix, n);
    return 0;
}

std::unique_ptr<faiss::VectorTransform> run_shortening(uint64_t d_in) {
    if (run_pca != 0) {
        std::lock_guard<std::mutex> lock(pca_mutex);
        if (!global_pca || static_cast<uint64_t>(global_pca->d_in) != d_in || global_pca->d_out != run_pca) {
            return nullptr;
        }
        return std::make_unique<faiss::PCAMatrix>(*global_pca);
    }
    if (run_compress > 1 && static_cast<uint64_t>(run_compress) <= d_in) {
        return compression_map(static_cast<int>(d_in), run_compress);
    }
    return nullptr;
}

void use_stored_pca(const faiss::VectorTransform& t) {
    const auto* pca = dynamic_cast<const faiss::PCAMatrix*>(&t);
    if (!pca) return;
    std::lock_guard<std::mutex> lock(pca_mutex);
    global_pca = std::make_shared<const faiss::PCAMatrix>(*pca);
}

int read_row_transform(const std::wstring& folder, std::unique_ptr<faiss::VectorTransform>& out) {
    out.reset();
    const std::string path = safe_convert(transform_path(folder));
    if (!is_regular_file(path)) return 0;
    try {
        out = read_stored_transform(path);
    } catch (const std::exception& e) {
        report_failure("Filesystem Error", "Error: failed to read the feature transform %s: %s\n", path.c_str(),
                       e.what());
        return 1;
    }
    const auto* map = dynamic_cast<const faiss::LinearTransform*>(out.get());
    if (!map || !map->is_trained || map->d_in <= 0 || map->d_out <= 0 || map->d_out > map->d_in) {
        out.reset();
        report_failure("Filesystem Error", "Error: %s is no feature transform of this library\n", path.c_str());
        return 1;
    }
    return 0;
}

int write_row_transform(const faiss::VectorTransform& t, const std::wstring& folder) {
    const std::string path = safe_convert(transform_path(folder));
    const std::string tmp = path + ".tmp";
    try {
        File f(open_binary(tmp, "w"));
        if (!f) throw std::runtime_error(system_error_text(errno));
        {
            faiss::FileIOWriter writer(f.get());
            faiss::write_VectorTransform(&t, &writer);
        }
        if (!f.close()) throw std::runtime_error(system_error_text(errno));
        if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error(system_error_text(errno));
    } catch (const std::exception& e) {
        std::remove(tmp.c_str());
        report_failure("Filesystem Error", "Failed to write the feature transform %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

std::string transform_text(const faiss::VectorTransform* transform) {
    if (!transform) return "full-length rows";
    const faiss::VectorTransform& t = *transform;
    const int s = compression_group(t);
    char text[96];
    if (s > 0) {
        std::snprintf(text, sizeof text, "run_compress=%d (%d values of %d)", s, t.d_out, t.d_in);
    } else {
        std::snprintf(text, sizeof text, "pca=%d (%d values of %d)", t.d_out, t.d_out, t.d_in);
    }
    return text;
}

bool transform_matches_options(const faiss::VectorTransform& t) {
    if (run_pca != 0) return dynamic_cast<const faiss::PCAMatrix*>(&t) && t.d_out == run_pca;
    return run_compress > 1 && compression_group(t) == run_compress;
}

int read_common_transform(const std::vector<std::wstring>& folders, std::unique_ptr<faiss::VectorTransform>& out) {
    out.reset();
    for (size_t i = 0; i < folders.size(); i++) {
        std::unique_ptr<faiss::VectorTransform> t;
        if (read_row_transform(folders[i], t) != 0) return 1;
        if (i == 0) {
            out = std::move(t);
        } else if (!same_transform(out.get(), t.get())) {
            std::string first = transform_text(out.get()), other = transform_text(t.get());
            // Two PCAs of one length learnt from other rows read alike.
            if (first == other) other = "another " + other + " learnt from other rows";
            log_message(LOG_ERROR,
                        "Error: the stored features of %s and %s are shortened differently (%s, %s); search them in "
                        "separate runs\n",
                        safe_convert(folders[0]).c_str(), safe_convert(folders[i]).c_str(), first.c_str(), other.c_str());
            return 1;
        }
    }
    return 0;
}

bool same_transform(const faiss::VectorTransform* a, const faiss::VectorTransform* b) {
    if (!a || !b) return a == b;
    const auto* la = dynamic_cast<const faiss::LinearTransform*>(a);
    const auto* lb = dynamic_cast<const faiss::LinearTransform*>(b);
    if (!la || !lb || la->d_in != lb->d_in || la->d_out != lb->d_out) return false;
    const auto* pa = dynamic_cast<const faiss::PCAMatrix*>(a);
    const auto* pb = dynamic_cast<const faiss::PCAMatrix*>(b);
    if ((pa == nullptr) != (pb == nullptr)) return false;
    return la->A == lb->A && la->b == lb->b && (!pa || pa->mean == pb->mean);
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
