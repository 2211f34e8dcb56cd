// PCA and group-average compression of the feature matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <faiss/VectorTransform.h>

#include "core/faiss_threads.h"
#include "core/settings.h"
#include "features/data_debug.h"
#include "features/encode.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr uint64_t kDim = 576;

// rows x kDim values in a malloc'd block, as the matrix is: 80 latent
// factors of clearly different strength along fixed random directions, plus
// a little noise, so that the leading principal components are well apart
// (a component is then fixed up to its sign).
float* random_matrix(uint64_t rows, unsigned seed) {
    constexpr int kFactors = 80;
    std::mt19937 directions_gen(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    static std::vector<float> directions;
    if (directions.empty()) {
        directions.resize(kFactors * kDim);
        for (auto& v : directions) v = normal(directions_gen) / 24.0f;
    }
    std::mt19937 gen(seed);
    auto* m = static_cast<float*>(std::malloc(rows * kDim * sizeof(float)));
    for (uint64_t r = 0; r < rows; r++) {
        float* row = m + r * kDim;
        for (uint64_t j = 0; j < kDim; j++) row[j] = 0.01f * normal(gen);
        float scale = 200.0f;
        for (int f = 0; f < kFactors; f++, scale *= 0.93f) {
            const float a = scale * normal(gen);
            for (uint64_t j = 0; j < kDim; j++) row[j] += a * directions[f * kDim + j];
        }
    }
    return m;
}

std::vector<float> copy_of(const float* m, uint64_t values) { return std::vector<float>(m, m + values); }

// What a transform trained on `train` makes of `x`.
std::vector<float> reference_pca(const std::vector<float>& train, const std::vector<float>& x, int d_out) {
    faiss::PCAMatrix pca(static_cast<int>(kDim), d_out, 0.0f, false);
    pca.train(static_cast<faiss::Index::idx_t>(train.size() / kDim), train.data());
    std::vector<float> out(x.size() / kDim * static_cast<size_t>(d_out));
    pca.apply_noalloc(static_cast<faiss::Index::idx_t>(x.size() / kDim), x.data(), out.data());
    return out;
}

// The largest difference between actual and expected rows of `length`
// values, relative to the largest expected value, after each column of
// expected took the sign that fits (a principal component has no sign).
double relative_error(const float* actual, const std::vector<float>& expected, uint64_t length) {
    const uint64_t rows = expected.size() / length;
    double worst = 0, largest = 0;
    for (uint64_t c = 0; c < length; c++) {
        double dot = 0;
        for (uint64_t r = 0; r < rows; r++) dot += static_cast<double>(actual[r * length + c]) * expected[r * length + c];
        const double sign = dot < 0 ? -1.0 : 1.0;
        for (uint64_t r = 0; r < rows; r++) {
            const double want = sign * expected[r * length + c];
            worst = std::max(worst, std::abs(actual[r * length + c] - want));
            largest = std::max(largest, std::abs(want));
        }
    }
    return largest > 0 ? worst / largest : worst;
}

constexpr double kTolerance = 1e-3;

class Encode : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir.wpath();
        FEATURE_LENGTH = kDim;
        run_mode = RUN_ALL;
        num_threads = 2;
    }
    void TearDown() override {
        std::free(matrix);
        set_defaults();
    }
    void new_matrix(uint64_t rows, unsigned seed) {
        std::free(matrix);
        matrix = random_matrix(rows, seed);
    }
    int pca(int length, uint64_t rows) {
        run_pca = length;
        FEATURE_LENGTH = kDim;
        return pca_encode(&matrix, rows);
    }

    TempDir dir;
    FaissThreads omp{2};  // the references in the test too
    float* matrix = nullptr;
};

TEST_F(Encode, CompressionAveragesGroupsAndDropsTheRest) {
    struct Case {
        int s;
        uint64_t length;
    };
    for (const Case c : {Case{2, 288}, Case{5, 115}}) {
        SCOPED_TRACE(c.s);
        FEATURE_LENGTH = kDim;
        new_matrix(3, 1);
        const std::vector<float> before = copy_of(matrix, 3 * kDim);
        run_compress = c.s;
        ASSERT_EQ(compress_features(&matrix, 3), 0);
        EXPECT_EQ(FEATURE_LENGTH, c.length);
        for (uint64_t i = 0; i < 3; i++) {
            for (uint64_t j = 0; j < c.length; j++) {
                float sum = 0.0f;
                for (int t = 0; t < c.s; t++) sum += before[i * kDim + j * c.s + t];
                ASSERT_FLOAT_EQ(matrix[i * c.length + j], sum / static_cast<float>(c.s)) << i << "," << j;
            }
        }
    }
}

TEST_F(Encode, CompressionByOneChangesNothing) {
    new_matrix(2, 2);
    const float* block = matrix;
    const std::vector<float> before = copy_of(matrix, 2 * kDim);
    run_compress = 1;
    ASSERT_EQ(compress_features(&matrix, 2), 0);
    EXPECT_EQ(matrix, block);
    EXPECT_EQ(FEATURE_LENGTH, kDim);
    EXPECT_EQ(copy_of(matrix, 2 * kDim), before);
}

TEST_F(Encode, PcaReusesItsTransformForTheSameLengthsAndRetrainsForOthers) {
    new_matrix(300, 4);
    ASSERT_EQ(pca(63, 300), 0);  // whatever an earlier test left, 64 trains next
    new_matrix(300, 4);
    const std::vector<float> a = copy_of(matrix, 300 * kDim);
    ASSERT_EQ(pca(64, 300), 0);
    EXPECT_EQ(FEATURE_LENGTH, 64u);
    EXPECT_LT(relative_error(matrix, reference_pca(a, a, 64), 64), kTolerance);

    // A second run of the process, other rows, the same lengths: reused.
    new_matrix(200, 5);
    const std::vector<float> b = copy_of(matrix, 200 * kDim);
    ASSERT_EQ(pca(64, 200), 0);
    EXPECT_LT(relative_error(matrix, reference_pca(a, b, 64), 64), kTolerance);

    // Another output length: trained again, on this call's rows.
    new_matrix(200, 5);
    ASSERT_EQ(pca(32, 200), 0);
    EXPECT_EQ(FEATURE_LENGTH, 32u);
    EXPECT_LT(relative_error(matrix, reference_pca(b, b, 32), 32), kTolerance);
}

// The rows of failed images (zero rows) take no part in the training: the
// transform is the one of the good rows alone, and every row is projected.
TEST_F(Encode, PcaLearnsFromTheRowsOfGoodImagesOnly) {
    max_augmentations = 2;  // two rows per image
    new_matrix(120, 11);
    std::vector<bool> bad(60, false);
    for (uint64_t image : {3u, 17u, 40u}) {
        bad[image] = true;
        std::fill(matrix + image * 2 * kDim, matrix + (image * 2 + 2) * kDim, 0.0f);
    }
    bad.resize(70, false);  // test images after the train images
    std::vector<float> good;
    for (uint64_t r = 0; r < 120; r++) {
        if (!bad[r / 2]) good.insert(good.end(), matrix + r * kDim, matrix + (r + 1) * kDim);
    }
    const std::vector<float> all = copy_of(matrix, 120 * kDim);
    run_pca = 24;
    ASSERT_EQ(pca_encode(&matrix, 120, 120, bad), 0);
    EXPECT_LT(relative_error(matrix, reference_pca(good, all, 24), 24), kTolerance);
}

// The transform stored beside the features reads back the same, and the
// map of the group means shortens as compress_features does.
TEST_F(Encode, StoredTransformsReadBackAndShortenAsTheRun) {
    new_matrix(100, 12);
    ASSERT_EQ(pca(20, 100), 0);
    const std::unique_ptr<faiss::VectorTransform> pca_map = run_shortening(kDim);
    ASSERT_TRUE(pca_map);
    ASSERT_EQ(write_row_transform(*pca_map, dir.wpath()), 0);
    std::unique_ptr<faiss::VectorTransform> read;
    ASSERT_EQ(read_row_transform(dir.wpath(), read), 0);
    EXPECT_TRUE(same_transform(read.get(), pca_map.get()));
    EXPECT_EQ(transform_text(read.get()), "pca=20 (20 values of 576)");
    EXPECT_TRUE(transform_matches_options(*read));

    run_pca = 0;
    run_compress = 5;
    new_matrix(3, 13);
    float* copy = static_cast<float*>(std::malloc(3 * kDim * sizeof(float)));
    std::copy(matrix, matrix + 3 * kDim, copy);
    FEATURE_LENGTH = kDim;
    ASSERT_EQ(compress_features(&matrix, 3), 0);
    const std::unique_ptr<faiss::VectorTransform> means = run_shortening(kDim);
    ASSERT_TRUE(means);
    EXPECT_EQ(transform_text(means.get()), "run_compress=5 (115 values of 576)");
    EXPECT_FALSE(same_transform(means.get(), read.get()));
    FEATURE_LENGTH = kDim;
    ASSERT_EQ(project_rows(*means, &copy, 3), 0);
    for (uint64_t v = 0; v < 3 * 115; v++) ASSERT_NEAR(copy[v], matrix[v], 1e-5f) << v;
    std::free(copy);

    // No file: full-length rows; a file that is no transform: refused.
    TempDir empty;
    ASSERT_EQ(read_row_transform(empty.wpath(), read), 0);
    EXPECT_EQ(read, nullptr);
    testing::write_file(empty / "atrain_features.transform", "not a transform");
    EXPECT_EQ(read_row_transform(empty.wpath(), read), 1);
}

TEST_F(Encode, FeaturesOnlyRunsKeepTheModelLength) {
    run_mode = RUN_FEATURES_ONLY;
    new_matrix(100, 6);
    ASSERT_EQ(pca(64, 100), 0);
    EXPECT_EQ(FEATURE_LENGTH, kDim);
    EXPECT_EQ(stored_row_length(), 64u);
    run_pca = 0;

    new_matrix(10, 6);
    run_compress = 5;
    ASSERT_EQ(compress_features(&matrix, 10), 0);
    EXPECT_EQ(FEATURE_LENGTH, kDim);
    EXPECT_EQ(stored_row_length(), 115u);
}

TEST_F(Encode, RefusalsLeaveTheMatrixAsItWas) {
    new_matrix(50, 7);
    const float* block = matrix;
    struct Case {
        const char* what;
        int pca;
        int compress;
        uint64_t length;
        const char* message;
    };
    const Case cases[] = {
        {"fewer rows than components", 51, 0, kDim,
         "Error: pca=51 is out of range 1..50 for this run: PCA to 51 values is trained on at least as many feature "
         "rows of images that did not fail; this run has 50"},
        {"a shorter model", 40, 0, 32, "Failed assertion run_pca <= FEATURE_LENGTH"},
        {"compression above the length", 0, 40, 32, "Failed assertion run_compress <= FEATURE_LENGTH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_pca = c.pca;
        run_compress = c.compress;
        FEATURE_LENGTH = c.length;
        run_error_flag = 0;
        EXPECT_EQ(c.pca ? pca_encode(&matrix, 50) : compress_features(&matrix, 50), 1);
        EXPECT_EQ(matrix, block);
        EXPECT_EQ(FEATURE_LENGTH, c.length);
        EXPECT_EQ(run_error_flag.load(), 1);
        EXPECT_NE(read_file(dir.path() + "/error.msg").find(c.message), std::string::npos);
    }
}

TEST_F(Encode, WorkersShareOneTrainedTransform) {
    new_matrix(100, 9);
    ASSERT_EQ(pca(15, 100), 0);  // whatever an earlier test left, 16 trains next
    // Run mode 1: each archive job encodes its own matrix on its worker.
    run_mode = RUN_FEATURES_ONLY;
    run_pca = 16;
    FEATURE_LENGTH = kDim;
    const size_t jobs = 4;
    std::vector<float*> blocks(jobs);
    std::vector<std::vector<float>> inputs(jobs);
    for (size_t t = 0; t < jobs; t++) {
        blocks[t] = random_matrix(100, static_cast<unsigned>(10 + t));
        inputs[t] = copy_of(blocks[t], 100 * kDim);
    }
    std::vector<int> results(jobs, -1);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < jobs; t++) {
        workers.emplace_back([&, t] { results[t] = pca_encode(&blocks[t], 100); });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(FEATURE_LENGTH, kDim);

    // One worker trained; every block went through that worker's transform.
    size_t trainer = jobs;
    for (size_t t = 0; t < jobs && trainer == jobs; t++) {
        if (relative_error(blocks[0], reference_pca(inputs[t], inputs[0], 16), 16) < kTolerance) trainer = t;
    }
    ASSERT_LT(trainer, jobs);
    for (size_t t = 0; t < jobs; t++) {
        EXPECT_EQ(results[t], 0);
        EXPECT_LT(relative_error(blocks[t], reference_pca(inputs[trainer], inputs[t], 16), 16), kTolerance);
        std::free(blocks[t]);
    }
}

}  // namespace
}  // namespace tarnlow
