// Stored faiss files read through the checked reader: every kind of index the
// library can store reads back as faiss wrote it, and a file claiming more
// than it holds is refused before faiss allocates for the claim.
#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>
#include <faiss/VectorTransform.h>
#include <faiss/impl/FaissException.h>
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

// The header every stored index starts with.
std::string index_header(const char* kind, int32_t d, int64_t ntotal, int32_t metric = 0) {
    return std::string(kind, 4) + raw(d) + raw(ntotal) + raw(int64_t{1} << 20) + raw(int64_t{1} << 20) + raw(true) +
           raw(metric);
}

// A stored vector of `values`.
template <typename T>
std::string stored(const std::vector<T>& values) {
    return raw(uint64_t{values.size()}) +
           std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

std::string stored_floats(uint64_t n) { return stored(std::vector<float>(n, 0.5f)); }

// The bytes faiss writes for `description` over 300 rows of 16 values.
std::string written_index(const char* description) {
    const int d = 16, n = 300;
    const std::vector<float> rows = random_rows(n, d);
    std::unique_ptr<faiss::Index> index(faiss::index_factory(d, description, faiss::METRIC_L2));
    index->train(n, rows.data());
    index->add(n, rows.data());
    faiss::VectorIOWriter writer;
    faiss::write_index(index.get(), &writer);
    return std::string(writer.data.begin(), writer.data.end());
}

// Where the vectors of a written HNSW32 index start: assign_probas, the
// links per level, levels, offsets, links.
std::vector<size_t> hnsw_vectors(const std::string& bytes) {
    std::vector<size_t> at;
    size_t pos = index_header("IHNf", 0, 0).size();
    for (size_t item : {8, 4, 4, 8, 4}) {
        at.push_back(pos);
        uint64_t n = 0;
        std::memcpy(&n, &bytes[pos], sizeof n);
        pos += 8 + n * item;
    }
    return at;
}

std::string refusal(const std::string& path) {
    try {
        read_stored_index(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "read without a refusal";
}

std::string transform_refusal(const std::string& path) {
    try {
        read_stored_transform(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "read without a refusal";
}

// The descriptions the library accepts, one of each form, small enough to
// train on a few hundred rows.
const char* const kDescriptions[] = {
    "Flat", "HNSW32", "HNSW16,SQ8", "NSG16,Flat", "NSG16_SQ4", "IVF4,Flat", "IVF4,FlatDedup",
    "IVF4,SQ8", "IVF4,SQ6", "IVF4,PQ4x4", "IVF4,PQ4x4fs", "IVF4_HNSW16,Flat", "IMI2x2,Flat", "IMI2x2,PQ4x4",
    "PQ4x4", "PQ4x4np", "PQ4x4fs", "LSH", "LSHrt", "SQ8", "SQ4", "SQfp16", "PCA8,Flat", "PCAW8,Flat",
    "PCAR8,HNSW16", "OPQ4_8,IVF4,PQ4x4", "RR16,Flat", "ITQ8,Flat", "Pad24,Flat", "L2norm,Flat", "Flat,RFlat",
    "IVF4,PQ4x4,RFlat", "IVF4,PQ4x4,Refine(SQ8)", "IDMap,Flat", "IDMap2,HNSW16"};
// Kinds of 8-bit product codes, slow to train: once, in L2.
const char* const kL2Descriptions[] = {"HNSW16_PQ4", "IVF4,PQ4+4"};

TEST(StoredFaissFile, EveryStoredKindReadsBackWhole) {
    TempDir dir;
    FaissThreads one(1);  // many threads on small trainings only wait for each other
    const int d = 16, n = 300;
    const std::vector<float> rows = random_rows(n, d);
    std::vector<faiss::Index::idx_t> ids(n);
    for (int i = 0; i < n; i++) ids[static_cast<size_t>(i)] = i;  // for the id maps
    for (const faiss::MetricType metric : {faiss::METRIC_INNER_PRODUCT, faiss::METRIC_L2}) {
        std::vector<const char*> descriptions(std::begin(kDescriptions), std::end(kDescriptions));
        if (metric == faiss::METRIC_L2) {
            descriptions.insert(descriptions.end(), std::begin(kL2Descriptions), std::end(kL2Descriptions));
        }
        for (const char* description : descriptions) {
            SCOPED_TRACE(std::string(description) + (metric == faiss::METRIC_L2 ? " L2" : " IP"));
            std::unique_ptr<faiss::Index> index;
            try {
                index.reset(faiss::index_factory(d, description, metric));
            } catch (const faiss::FaissException&) {
                if (metric == faiss::METRIC_L2) throw;
                continue;  // faiss builds it for L2 only
            }
            index->train(n, rows.data());
            if (std::strncmp(description, "IDMap", 5) == 0) {
                index->add_with_ids(n, rows.data(), ids.data());
            } else {
                index->add(n, rows.data());
            }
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
    EXPECT_EQ(transform_refusal(transform),
              transform + " is damaged: it claims a count of 750000000, more than its 13 bytes left hold");
}

// Fields that faiss multiplies or follows without a bound: each file is
// refused, naming it, before faiss reads a byte of it.
TEST(StoredFaissFile, ClaimedProductsAndLinksOutsideAreRefused) {
    TempDir dir;
    FaissThreads one(1);
    const std::string path = dir.path() + "/nnf.index";
    const std::string hnsw = written_index("HNSW32");
    const std::vector<size_t> at = hnsw_vectors(hnsw);
    std::string far_link = hnsw, loose_row = hnsw;
    const int32_t far = 1000000;
    std::memcpy(&far_link[at[4] + 8], &far, sizeof far);
    uint64_t second;
    std::memcpy(&second, &loose_row[at[3] + 16], sizeof second);
    second += 1;
    std::memcpy(&loose_row[at[3] + 16], &second, sizeof second);
    // NSG's settings (GK, build type, NNDescent's four), then its graph's.
    auto nsg = [](int32_t n, int32_t r) {
        return index_header("INSf", 8, n) + raw(int32_t{64}) + raw('\0') + std::string(16, '\0') + raw(n) + raw(r) +
               raw(int32_t{0}) + raw(int32_t{0}) + raw(int32_t{16}) + raw(int32_t{0}) + raw(true);
    };
    auto pq = [](uint64_t d, uint64_t m, uint64_t nbits) { return raw(d) + raw(m) + raw(nbits); };
    // An IVF-PQ index over one value, L2, of 2^14 lists and 2^15 centroids:
    // faiss precomputes a table of 2 GB for it.
    const uint64_t lists = uint64_t{1} << 14;
    const std::string ivfpq = index_header("IwPQ", 1, 0, 1) + raw(lists) + raw(uint64_t{1}) +
                              index_header("IxF2", 1, static_cast<int64_t>(lists), 1) + stored_floats(lists) +
                              raw('\0') + raw(uint64_t{0}) + raw(true) + raw(uint64_t{2}) + pq(1, 1, 15) +
                              stored_floats(uint64_t{1} << 15) + "ilar" + raw(lists) + raw(uint64_t{2}) + "sprs" +
                              raw(uint64_t{0});
    std::string nested;
    for (int i = 0; i < 1000; i++) nested += index_header("IxMp", 8, 0);
    const std::string pca = "Pcam" + raw(0.0f) + raw(0.0f) + raw(false) + raw(int32_t{0}) + stored_floats(0) +
                            stored_floats(0) + stored_floats(0) + raw(false) + stored_floats(0) + stored_floats(0) +
                            raw(int32_t{576}) + raw(int32_t{64}) + raw(true);
    const struct {
        const char* what;
        std::string bytes;
        std::string refused;
    } cases[] = {
        {"an NSG graph of 6 x 2^28 links", nsg(6, 1 << 28), "its NSG graph claims 268435456 links a row"},
        {"an NSG row of R + 1 links", nsg(3, 2) + raw(int32_t{1}) + raw(int32_t{2}) + raw(int32_t{0}),
         "its NSG graph links row 0 to 0 as its link 3"},
        {"a product quantizer of 0 parts (d % 0)", index_header("IxPq", 8, 6) + pq(8, 0, 8),
         "its product quantizer claims 0 parts of vectors of 8 values"},
        {"product-quantizer centroids of 8 x 2^16", index_header("IxPq", 8, 0) + pq(8, 1, 16),
         "its product quantizer claims 524288 centroid values, more than its 0 bytes left hold"},
        {"an IVF-PQ precomputed table of 2 GB", ivfpq,
         "its precomputed distance table would take 2147483648 bytes of memory"},
        {"an HNSW link to row 1000000", far_link, "its HNSW graph links row 0 to 1000000"},
        {"an HNSW row whose offset moved", loose_row, "its HNSW graph has a row whose links do not follow"},
        {"indexes nested 1000 deep", nested, "its indexes nest more than 8 deep"},
        {"a kind the library never writes", index_header("IxRQ", 8, 0), "it holds an index of kind \"IxRQ\""},
        {"a scalar quantizer without its ranges",
         index_header("IxSQ", 8, 0) + raw(int32_t{0}) + raw(int32_t{0}) + raw(0.0f) + raw(uint64_t{8}) +
             raw(uint64_t{8}) + stored_floats(0) + stored_floats(0),
         "its scalar quantizer holds 0 trained values, 16 are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(path, c.bytes);
        const std::string why = refusal(path);
        EXPECT_EQ(why.rfind(path + " is damaged: ", 0), 0u) << why;
        EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    }
    // A transform of 576 to 64 values without its matrix.
    const std::string transform = dir.path() + "/atrain_features.transform";
    write_bytes(transform, pca);
    EXPECT_EQ(transform_refusal(transform),
              transform + " is damaged: its transform \"Pcam\" holds 0 matrix values, 36864 are needed");
}

}  // namespace
}  // namespace tarnlow
