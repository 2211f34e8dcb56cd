// Stored faiss files read through the checked reader: every kind of index the
// library can store reads back as faiss wrote it, and a file claiming more
// than it holds is refused before faiss allocates for the claim.
#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>
#include <faiss/VectorTransform.h>
#include <faiss/index_factory.h>
#include <faiss/index_io.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/faiss_threads.h"
#include "platform/stored_faiss_file.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;

std::vector<float> random_rows(int n, int d) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> rows(static_cast<size_t>(n) * d);
    for (float& v : rows) v = value(rng);
    return rows;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

template <typename T>
std::string raw(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// An IndexFlatIP header (d 8, 6 rows) followed by `tail`.
std::string flat_header() {
    return "IxFI" + raw(int32_t{8}) + raw(int64_t{6}) + raw(int64_t{1} << 20) + raw(int64_t{1} << 20) + raw(true) +
           raw(int32_t{0});
}

std::string refusal(const std::string& path) {
    try {
        read_stored_index(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "read without a refusal";
}

TEST(StoredFaissFile, EveryStoredKindReadsBackWhole) {
    TempDir dir;
    FaissThreads one(1);  // many threads on small trainings only wait for each other
    const int d = 16, n = 200;
    const std::vector<float> rows = random_rows(n, d);
    for (const char* description : {"Flat", "HNSW32", "IVF4,Flat", "IVF4,PQ4x4", "PQ4x4", "SQ8", "PCA8,Flat"}) {
        SCOPED_TRACE(description);
        std::unique_ptr<faiss::Index> index(faiss::index_factory(d, description, faiss::METRIC_INNER_PRODUCT));
        index->train(n, rows.data());
        index->add(n, rows.data());
        const std::string path = dir.path() + "/nnf.index";
        faiss::write_index(index.get(), path.c_str());
        std::unique_ptr<faiss::Index> back = read_stored_index(path);
        ASSERT_EQ(back->ntotal, n);
        std::vector<float> want(10), got(10);
        std::vector<faiss::Index::idx_t> want_ids(10), got_ids(10);
        index->search(1, rows.data(), 10, want.data(), want_ids.data());
        back->search(1, rows.data(), 10, got.data(), got_ids.data());
        EXPECT_EQ(got_ids, want_ids);
    }
    // A k-means index of two centroids is a file far smaller than the
    // unused header fields' value.
    faiss::IndexFlatL2 centroids(d);
    centroids.add(2, rows.data());
    const std::string small = dir.path() + "/kmeans.index";
    faiss::write_index(&centroids, small.c_str());
    EXPECT_EQ(read_stored_index(small)->ntotal, 2);
    faiss::PCAMatrix pca(d, 4);
    pca.train(n, rows.data());
    const std::string transform = dir.path() + "/atrain_features.transform";
    faiss::write_VectorTransform(&pca, transform.c_str());
    EXPECT_EQ(read_stored_transform(transform)->d_out, 4);
}

TEST(StoredFaissFile, ClaimsBeyondTheFileAreRefusedUnallocated) {
    TempDir dir;
    const std::string path = dir.path() + "/nnf.index";
    // A flat index of 2^30 code units in 45 bytes.
    write_bytes(path, flat_header() + raw(uint64_t{1} << 30));
    EXPECT_EQ(refusal(path), path + " is damaged: it claims a count of 1073741824, more than its 0 bytes left hold");
    // Inverted lists whose sizes add up past the file.
    const int d = 8;
    std::unique_ptr<faiss::Index> ivf(faiss::index_factory(d, "IVF2,Flat", faiss::METRIC_INNER_PRODUCT));
    const std::vector<float> rows = random_rows(100, d);
    ivf->train(100, rows.data());
    ivf->add(100, rows.data());
    faiss::VectorIOWriter writer;
    faiss::write_index(ivf.get(), &writer);
    std::string bytes(writer.data.begin(), writer.data.end());
    const std::string full = "full" + raw(uint64_t{2});
    const size_t at = bytes.rfind(full);
    ASSERT_NE(at, std::string::npos);
    const uint64_t claimed = uint64_t{1} << 19;  // under the unchecked count, far over the file
    std::memcpy(&bytes[at + full.size()], &claimed, sizeof claimed);
    write_bytes(path, bytes);
    EXPECT_NE(refusal(path).find(" is damaged: its inverted lists claim "), std::string::npos) << refusal(path);
    // A short file is refused by its name too.
    write_bytes(path, flat_header().substr(0, 20));
    EXPECT_EQ(refusal(path), path + " is damaged: only 4 bytes are left for a read of 1 x 8 bytes");
    // A transform whose mean claims 3 GB in 30 bytes.
    const std::string transform = dir.path() + "/atrain_features.transform";
    const std::string pca = "PCAm" + raw(0.0f) + raw(false) + raw(uint64_t{750000000});
    write_bytes(transform, pca + std::string(30 - pca.size(), '\0'));
    try {
        read_stored_transform(transform);
        ADD_FAILURE() << "read without a refusal";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  transform + " is damaged: it claims a count of 750000000, more than its 13 bytes left hold");
    }
}

}  // namespace
}  // namespace tarnlow
