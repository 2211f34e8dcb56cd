#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/index_factory.h>
#include <faiss/index_io.h>

#include "analysis/nnf.h"
#include "analysis_fixture.h"
#include "core/parser.h"
#include "core/threading.h"

namespace {

using tarnlow_test::AnalysisTest;
using rows_t = std::vector<std::vector<float>>;

std::vector<float> unit(size_t d, size_t axis, float scale = 1.0f) {
    std::vector<float> v(d, 0.0f);
    v[axis] = scale;
    return v;
}

rows_t random_rows(size_t n, size_t d, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    rows_t rows(n, std::vector<float>(d));
    for (auto& r : rows) {
        for (auto& v : r) v = normal(gen);
    }
    return rows;
}

class Nnf : public AnalysisTest {
protected:
    void SetUp() override {
        AnalysisTest::SetUp();
        tarnlow::run_mode = tarnlow::RUN_NN;
        tarnlow::num_threads = 2;
    }
    int64_t stored_rows() {
        std::unique_ptr<faiss::Index> index;
        if (tarnlow::load_index(index, std::wstring()) != 0) return -1;
        return index->ntotal;
    }
    int build() { return tarnlow::build_nn_model(tarnlow::nearest_neighbors_k, {}); }
    // Ends a child process of a death test, removing its own work folder
    // (the fixture's destructor does not run there).
    [[noreturn]] void exit_child(bool ok) {
        std::filesystem::remove_all(folder_.path());
        std::exit(ok ? 0 : 2);
    }
};

TEST_F(Nnf, DuplicatePairIsTheOnlySimilarity) {
    // A, A' (the same direction, twice as long) and an orthogonal B.
    set_matrix({unit(8, 0), unit(8, 0, 2.0f), unit(8, 1)});
    ASSERT_EQ(build(), 0);
    // Each image of the pair finds the other once (one row per direction).
    EXPECT_EQ(tarnlow_test::read_file(path("similarity.csv")),
              "from,to,distance\r\nimg0.jpg,img1.jpg,1.000000\r\nimg1.jpg,img0.jpg,1.000000\r\n");
    EXPECT_EQ(stored_rows(), 3);
    EXPECT_TRUE(tarnlow_test::file_exists(path("outliers.csv")));
    EXPECT_TRUE(tarnlow_test::file_exists(path("component_info.csv")));
    EXPECT_EQ(tarnlow::quad_array, nullptr);  // freed before the components
}

// Under the cosine distance a transform inside the index description
// (PCA) is followed by an L2norm: exact copies are at 1.0 and joined in
// components, as with a Flat index.
TEST_F(Nnf, TransformsUnderTheCosineDistanceCompareRowsOfLengthOne) {
    rows_t rows = random_rows(40, 32, 7);
    for (size_t i = 0; i < 20; i++) rows[20 + i] = rows[i];  // 20 exact copies
    for (const char* description : {"PCA8,Flat", "PCA8,HNSW32"}) {
        SCOPED_TRACE(description);
        set_matrix(rows);
        tarnlow::nn_index_description = description;
        tarnlow::threshold = 0.999f;
        ASSERT_EQ(build(), 0) << log_text();
        const std::vector<std::string> similar = lines("similarity.csv");
        EXPECT_EQ(similar.size(), 41u);  // every copy both ways, nothing else
        for (size_t i = 1; i < similar.size(); i++) EXPECT_NE(similar[i].find(",1.000000"), std::string::npos);
        std::vector<std::string> components = lines("connected_components.csv");
        ASSERT_EQ(components.size(), 41u);
        for (size_t i = 1; i < components.size(); i++) EXPECT_NE(components[i].find(",4,1.000000"), std::string::npos);
        EXPECT_NE(log_text().find(std::string("Index description ") + description + " is built as "),
                  std::string::npos);
    }
}

// A stored index that compares by inner product rows its transform left of
// other lengths gives no cosines: it is refused when it is read.
TEST_F(Nnf, StoredIndexesWhoseTransformLeavesOtherLengthsAreRefusedUnderTheCosine) {
    const rows_t rows = random_rows(64, 16, 3);
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    const struct {
        const char* description;
        faiss::MetricType metric;
        bool read;
    } cases[] = {
        {"PCA8,Flat", faiss::METRIC_INNER_PRODUCT, false},
        {"PCA8,HNSW32", faiss::METRIC_INNER_PRODUCT, false},
        {"RR8,Flat", faiss::METRIC_INNER_PRODUCT, false},
        {"IDMap,PCA8,Flat", faiss::METRIC_INNER_PRODUCT, false},
        {"PCA8,L2norm,Flat", faiss::METRIC_INNER_PRODUCT, true},
        {"RR16,Flat", faiss::METRIC_INNER_PRODUCT, true},  // a rotation keeps lengths
        {"PCA8,Flat", faiss::METRIC_L2, true},
        {"Flat", faiss::METRIC_INNER_PRODUCT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.description) + (c.metric == faiss::METRIC_L2 ? " L2" : " IP"));
        std::unique_ptr<faiss::Index> written(faiss::index_factory(16, c.description, c.metric));
        written->train(64, flat.data());
        if (auto* id_map = dynamic_cast<faiss::IndexIDMap*>(written.get())) {
            std::vector<faiss::Index::idx_t> ids(64);
            for (size_t i = 0; i < ids.size(); i++) ids[i] = static_cast<faiss::Index::idx_t>(i);
            id_map->add_with_ids(64, flat.data(), ids.data());
        } else {
            written->add(64, flat.data());
        }
        faiss::write_index(written.get(), path("nnf.index").c_str());
        std::unique_ptr<faiss::Index> index;
        EXPECT_EQ(tarnlow::load_index(index, std::wstring()), c.read ? 0 : 1);
        EXPECT_EQ(index != nullptr, c.read);
        if (!c.read) {
            EXPECT_NE(log_text().find("so its values are no cosines"), std::string::npos);
        }
    }
}

TEST_F(Nnf, UnknownDistanceIsRefused) {
    set_matrix({unit(4, 0), unit(4, 1)});
    tarnlow::distance_funcname = "manhattan";
    EXPECT_EQ(build(), -1);
    EXPECT_NE(log_text().find("Unknown distance function manhattan"), std::string::npos);
    EXPECT_FALSE(tarnlow_test::file_exists(path("nnf.index")));
}

TEST_F(Nnf, MetricsThatWouldAbortFaissAreRefused) {
    // Earlier tests of this process may have left OpenMP threads: re-execute
    // rather than fork from a threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children make their folders under this one: none may stay behind.
    const std::string children = path("children");
    std::filesystem::create_directory(children);
    const std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", children.c_str(), 1);
    const std::pair<const char*, const char*> cases[] = {
        {"IVF4,Flat", "l1"}, {"IVF4,PQ2", "linf"}, {"HNSW32,SQ8", "canberra"},
        {"PQ2", "braycurtis"}, {"IVF4,SQ8", "jensen_shannon"},
    };
    for (const auto& [description, distance] : cases) {
        SCOPED_TRACE(std::string(description) + " with " + distance);
        // A refusal that fails would abort the process: run it in a child.
        EXPECT_EXIT(
            {
                set_matrix(random_rows(64, 8, 1));
                tarnlow::nn_index_description = description;
                tarnlow::distance_funcname = distance;
                const int result = build();
                const bool said = log_text().find("does not support the distance function") != std::string::npos;
                exit_child(result == -1 && said);
            },
            testing::ExitedWithCode(0), "");
    }
    if (tmpdir.empty()) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    EXPECT_TRUE(std::filesystem::is_empty(children));
}

TEST_F(Nnf, OtherMetricsWorkWithFlatIndexes) {
    set_matrix({unit(4, 0), unit(4, 1), unit(4, 2)});
    tarnlow::distance_funcname = "l1";
    tarnlow::threshold = -1.0f;  // every pair above it
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(lines("similarity.csv").size(), 1u + 6u);
}

TEST_F(Nnf, TrainingFactorAddsItsShare) {
    set_matrix(random_rows(1000, 16, 2));
    tarnlow::nnf_training_factor = 0.5f;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(stored_rows(), 500);
}

// Rows beyond the share are searched but not in the index, so the index
// never returns them: their nearest neighbour (here a near-duplicate at
// cosine 0.958), first in their results, is still a pair.
TEST_F(Nnf, QueryMissingFromTheIndexKeepsItsNearestNeighbour) {
    std::vector<float> near_a = unit(8, 0);
    near_a[1] = 0.3f;
    set_matrix({unit(8, 0), unit(8, 1), near_a, unit(8, 2)});
    tarnlow::nnf_training_factor = 0.5f;
    tarnlow::store_int = 1;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(stored_rows(), 2);
    EXPECT_EQ(tarnlow_test::read_file(path("similarity.csv")), "from,to,distance\r\n2,0,0.957826\r\n");
}

TEST_F(Nnf, BadImagesStayOutOfTheIndex) {
    // Row 1 is a bad image (zero row). The index holds the other three, in
    // order, so index row j is the j-th stored feature row.
    set_matrix({unit(8, 0), std::vector<float>(8, 0.0f), unit(8, 0, 2.0f), unit(8, 1)});
    tarnlow::bad_files = {false, true, false, false};
    tarnlow::store_int = 1;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(stored_rows(), 3);
    EXPECT_EQ(tarnlow_test::read_file(path("similarity.csv")), "from,to,distance\r\n0,2,1.000000\r\n2,0,1.000000\r\n");
    // Searching the stored index by a copy of B names B's stored row, 2.
    std::unique_ptr<faiss::Index> index;
    ASSERT_EQ(tarnlow::load_index(index, std::wstring()), 0);
    const std::vector<float> b = unit(8, 1);
    float distance = 0;
    faiss::Index::idx_t label = -1;
    index->search(1, b.data(), 1, &distance, &label);
    EXPECT_EQ(label, 2);
}

TEST_F(Nnf, StoredIndexAnswersStoredTestFeatures) {
    set_matrix({unit(8, 0), unit(8, 1), unit(8, 2)});
    ASSERT_EQ(build(), 0);

    // Run mode 4: the matrix holds the test rows only, the names list the
    // stored train names, then the test names.
    tarnlow::run_mode = tarnlow::RUN_NNF_SEARCH_STORED_FEATURES;
    tarnlow::test_dir = L"/tests";
    set_matrix({unit(8, 2, 5.0f)});
    set_names(4);
    tarnlow::image_file_paths[3] = L"test0.jpg";
    tarnlow::num_images = 0;
    tarnlow::num_images_test = 1;
    tarnlow::bad_files.assign(4, false);
    tarnlow::run_cc = 0;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(tarnlow::num_images, 3u);
    EXPECT_EQ(lines("similarity.csv"), (std::vector<std::string>{"from,to,distance", "test0.jpg,img2.jpg,1.000000"}));
}

// Counts that ask more rows of the matrix than it holds (images counted as
// rows, then multiplied by the copies again) are a clear error, never a
// read past its end.
TEST_F(Nnf, RowCountsBeyondTheMatrixAreRefused) {
    set_matrix({unit(8, 0), unit(8, 1), unit(8, 2), unit(8, 3)});
    tarnlow::max_augmentations = 8;
    EXPECT_EQ(build(), 1);
    EXPECT_NE(log_text().find("32 feature rows of 8 values are asked of a feature matrix of 32 values"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(tarnlow_test::file_exists(path("nnf.index")));
}

TEST_F(Nnf, SingleImageHasNoNeighbours) {
    set_matrix({unit(4, 0)});
    EXPECT_EQ(build(), 1);
    EXPECT_NE(log_text().find("Failed assertion k >= 2"), std::string::npos);
}

// Run mode 0 without test images: the hierarchical pass follows each
// threshold (it keeps the matrix) and the merge tree the components. With
// test images neither runs.
TEST_F(Nnf, HierarchicalPassAndMergeTree) {
    // Two near-duplicate pairs whose directions are about 0.8 apart, and a
    // loner. At 0.8 the pairs join (one representative: no files).
    const rows_t rows = {{1, 0, 0}, {0.99f, 0.01f, 0}, {0.8f, 0.6f, 0}, {0.79f, 0.61f, 0}, {0, 0, 1}};
    const std::string files[] = {"similarity_hierarchical_0.900000.csv", "outliers_hierarchical_0.900000.csv",
                                 "component_info_hierarchical_0.900000.csv",
                                 "connected_components_hierarchical_0.900000.csv", "atrain_tree.csv",
                                 "atrain_cluster_tree.csv"};
    tarnlow::run_mode = tarnlow::RUN_ALL;
    tarnlow::run_hierarchical = 1;
    tarnlow::run_tree = 1;
    tarnlow::ccthreshold = {0.9f, 0.8f};
    tarnlow::hierarchical_threshold = 0.7f;
    tarnlow::threshold = 0.5f;
    rows_t with_test = rows;
    with_test.push_back({1, 0, 0});
    set_matrix(with_test);
    tarnlow::test_dir = L"/tests";
    tarnlow::num_images = 5;
    tarnlow::num_images_test = 1;
    ASSERT_EQ(build(), 0);
    for (const std::string& f : files) EXPECT_FALSE(tarnlow_test::file_exists(path(f))) << f;

    tarnlow::test_dir.clear();
    tarnlow::run_tree = 0;  // the tree keeps every edge in every threshold's graph
    set_matrix(rows);
    ASSERT_EQ(build(), 0);
    EXPECT_NE(tarnlow::quad_array, nullptr);
    for (size_t f = 0; f < 4; f++) EXPECT_TRUE(tarnlow_test::file_exists(path(files[f]))) << files[f];
    EXPECT_FALSE(tarnlow_test::file_exists(path("similarity_hierarchical_0.800000.csv")));
    const std::vector<std::string> pairs = lines(files[0]);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].substr(0, 22), "img3.jpg,img1.jpg,1,0,");

    tarnlow::run_tree = 1;
    set_matrix(rows);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(lines(files[4]).size(), 1u + 5u);  // 5 rows: the merges attach rows, no new parent
    EXPECT_TRUE(tarnlow_test::file_exists(path(files[5])));
}

TEST_F(Nnf, AllImagesBadGivesNoResults) {
    set_matrix({unit(4, 0), unit(4, 1)});
    tarnlow::bad_files = {true, true};
    EXPECT_EQ(build(), 1);
    EXPECT_NE(log_text().find("Error: No results found. Running with a single image?"), std::string::npos);
}

TEST_F(Nnf, UnwritableIndexKeepsThePreviousFile) {
    tarnlow::testing::write_file(path("nnf.index"), "previous");
    std::filesystem::create_directory(path("nnf.index.tmp"));  // the new file cannot be created
    set_matrix({unit(4, 0), unit(4, 1)});
    EXPECT_EQ(build(), 1);  // a filesystem failure, not a refused configuration
    EXPECT_NE(log_text().find("Failed to write index file"), std::string::npos);
    EXPECT_EQ(tarnlow_test::read_file(path("nnf.index")), "previous");
}

TEST_F(Nnf, FullDiskWhileWritingTheIndexIsAFilesystemError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tarnlow::testing::write_file(path("nnf.index"), "previous");
            set_matrix(random_rows(1000, 16, 7));
            // Writes past 16 KiB fail as on a full disk (EFBIG instead of the
            // signal); the index needs 64 KiB, the log stays below the limit.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 16384;
            setrlimit(RLIMIT_FSIZE, &limit);
            const int result = build();
            const std::string log = log_text();
            exit_child(result == 1 && log.find("Failed to write index file") != std::string::npos &&
                       tarnlow_test::read_file(path("nnf.index")) == "previous" &&
                       !tarnlow_test::file_exists(path("nnf.index.tmp")));
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Nnf, DescriptionsThatWouldCrashOrHangFaissAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* description;
        size_t rows;
    };
    // Each of these killed the process (SIGSEGV, SIGFPE) inside faiss.
    const Case cases[] = {
        {"HNSW0", 100},   {"IVF2_HNSW0,Flat", 100}, {"NSG0", 100},     {"NSG8", 100},
        {"NSG32,Flat", 100}, {"PQ0", 100},           {"PQ4x0", 100},    {"OPQ0,PQ4", 100},
        {"IVF2,PQ0", 100}, {"HNSW32_PQ0", 100},     {"NSG8", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.description) + " over " + std::to_string(c.rows) + " rows");
        // A refusal that fails would kill the process: run it in a child.
        EXPECT_EXIT(
            {
                set_matrix(random_rows(c.rows, 8, 1));
                tarnlow::nn_index_description = c.description;
                const int result = build();
                exit_child(result == 1 && log_text().find("cannot be used") != std::string::npos &&
                           !tarnlow_test::file_exists(path("nnf.index")));
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(Nnf, TrainedIndexesWithoutAUsableRowFindNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* description : {"SQ8", "SQ4", "IVF2,Flat", "HNSW32", "Flat"}) {
        SCOPED_TRACE(description);
        EXPECT_EXIT(
            {
                set_matrix(random_rows(4, 8, 2));
                tarnlow::bad_files.assign(4, true);
                tarnlow::nn_index_description = description;
                const int result = build();
                exit_child(result == 1 &&
                           log_text().find("Error: No results found. Running with a single image?") !=
                               std::string::npos);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(Nnf, DescriptionsWithEnoughRowsAreBuilt) {
    tarnlow::run_cc = 0;
    for (const auto& [description, rows] : {std::pair<const char*, size_t>{"NSG32,Flat", 223},
                                           {"HNSW2", 50}, {"IVF4,PQ2x4", 64}}) {
        SCOPED_TRACE(description);
        tarnlow::nn_index_description = description;
        set_matrix(random_rows(rows, 8, 3));
        EXPECT_EQ(build(), 0);
        EXPECT_EQ(stored_rows(), static_cast<int64_t>(rows));
    }
}

TEST_F(Nnf, Hnsw32BreadthFollowsTheRowCountUnlessTheUserSetsIt) {
    struct breadth_case {
        size_t rows;
        std::vector<tarnlow::nn_param_entry> user;
        int ef_search, ef_construction;
    };
    const std::vector<breadth_case> cases = {
        {10000, {}, tarnlow::hnsw32_ef_search(10000), tarnlow::hnsw32_ef_construction(10000)},
        {10001, {}, tarnlow::hnsw32_ef_search(10001), tarnlow::hnsw32_ef_construction(10001)},
        {10001, {{"efSearch", 20.0f, "", true, ""}, {"efConstruction", 24.0f, "", true, ""}}, 20, 24},
    };
    for (const breadth_case& c : cases) {
        SCOPED_TRACE(c.rows);
        tarnlow::nn_index_description = "HNSW32";
        tarnlow::run_cc = 0;
        tarnlow::nearest_neighbors_k = 1;
        tarnlow::nnf_param_entries = c.user;
        set_matrix(random_rows(c.rows, 4, 6));
        ASSERT_EQ(build(), 0);
        std::unique_ptr<faiss::Index> index;
        ASSERT_EQ(tarnlow::load_index(index, std::wstring()), 0);
        auto* hnsw = dynamic_cast<faiss::IndexHNSW*>(index.get());
        ASSERT_NE(hnsw, nullptr);
        EXPECT_EQ(hnsw->hnsw.efSearch, c.ef_search);
        EXPECT_EQ(hnsw->hnsw.efConstruction, c.ef_construction);
    }
}

// The automatic breadth never falls below the row-count table, and beyond
// 10,000 rows (where the table's 28 found two thirds of the true neighbours
// at a million rows, and 67 over faiss's default graph 0.88 at 100,000) it
// is what bench_hnsw measured: efSearch 48 over a graph built with breadth
// 100 found 0.997 of them at 250,000 rows.
TEST(HnswBreadth, NeverBelowTheTableAndWideEnoughForLargeCollections) {
    const std::vector<std::pair<uint64_t, int>> table = {
        {1, 375}, {10000, 375}, {10001, 67}, {100000, 67}, {100001, 28}, {1000000, 28}, {1000001, 16}, {50000000, 16}};
    for (const auto& [rows, at_least] : table) {
        SCOPED_TRACE(rows);
        EXPECT_GE(tarnlow::hnsw32_ef_search(rows), at_least);
        EXPECT_GE(tarnlow::hnsw32_ef_construction(rows), 40);  // faiss's own default
    }
    for (const uint64_t rows : {10001u, 100000u, 250000u, 1000000u, 10000000u}) {
        SCOPED_TRACE(rows);
        EXPECT_GE(tarnlow::hnsw32_ef_search(rows), 48);
        EXPECT_GE(tarnlow::hnsw32_ef_construction(rows), 100);
    }
    // At a million rows efSearch 64 found 98.98 % of the planted copies.
    for (const uint64_t rows : {1000000u, 10000000u}) EXPECT_GE(tarnlow::hnsw32_ef_search(rows), 96);
}

// A self-search index that keeps every row itself (Flat, HNSW) takes the
// matrix over: the matrix goes back to the system block by block as the rows
// are added and the queries are read from the index, so the two copies of
// the rows never coexist whole. The pairs are found all the same, also in
// blocks whose matrix rows are gone, and with the components off.
TEST_F(Nnf, IndexKeepingTheRowsTakesTheMatrixOver) {
    tarnlow::run_cc = 0;
    for (const char* description : {"Flat", "HNSW32"}) {
        SCOPED_TRACE(description);
        tarnlow::nn_index_description = description;
        rows_t rows = random_rows(12000, 8, 9);
        for (size_t r = 0; r + 1 < rows.size(); r += 1000) rows[r + 1] = rows[r];
        set_matrix(rows);
        ASSERT_EQ(build(), 0);
        EXPECT_EQ(tarnlow::quad_array, nullptr);
        const std::string similarity = tarnlow_test::read_file(path("similarity.csv"));
        for (size_t r = 0; r + 1 < rows.size(); r += 1000) {
            const std::string a = "img" + std::to_string(r) + ".jpg", b = "img" + std::to_string(r + 1) + ".jpg";
            EXPECT_TRUE(similarity.find(a + "," + b + ",1.0") != std::string::npos ||
                        similarity.find(b + "," + a + ",1.0") != std::string::npos)
                << r;
        }
    }
}

TEST_F(Nnf, UnknownIndexParameterThrows) {
    set_matrix({unit(4, 0), unit(4, 1)});
    tarnlow::nnf_param_entries = {{"noSuchParameter", 3.0f, "", true, ""}};
    EXPECT_ANY_THROW(build());
}

TEST_F(Nnf, SerialAndParallelNormalisationWriteTheSameFiles) {
    rows_t rows = random_rows(2500, 16, 4);
    for (size_t r = 0; r + 1 < rows.size(); r += 10) rows[r + 1] = rows[r];  // duplicate pairs
    const char* files[] = {"similarity.csv", "outliers.csv", "component_info.csv", "connected_components.csv",
                           "nnf.index"};
    set_matrix(rows);
    ASSERT_EQ(build(), 0);
    tarnlow::testing::TempDir parallel_dir;
    tarnlow::work_dir = tarnlow::safe_reconvert(parallel_dir.path());
    tarnlow::nnf_normalize_parallel = 1;
    set_matrix(rows);
    ASSERT_EQ(build(), 0);
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string serial = tarnlow_test::read_file(path(name));
        EXPECT_FALSE(serial.empty());
        EXPECT_EQ(serial, tarnlow_test::read_file(parallel_dir / name));
    }
    EXPECT_TRUE(tarnlow::worker_threads.empty());  // the pool was stopped
}

TEST_F(Nnf, ParallelNormalisationMatchesSerial) {
    const rows_t rows = random_rows(2500, 8, 5);
    set_matrix(rows);
    ASSERT_EQ(tarnlow::normalize_features(1000, &tarnlow::quad_array, 2500), 0);
    const std::vector<float> serial(tarnlow::quad_array, tarnlow::quad_array + 2500 * 8);
    set_matrix(rows);
    ASSERT_EQ(tarnlow::normalize_features_parallel(1000, &tarnlow::quad_array, 2500), 0);
    EXPECT_EQ(serial, std::vector<float>(tarnlow::quad_array, tarnlow::quad_array + 2500 * 8));
    EXPECT_FALSE(tarnlow::buffer.allocated());
}

class Normalize : public AnalysisTest {};

TEST_F(Normalize, RowsBecomeUnitLengthInSlices) {
    tarnlow::global_log_error_level = 0;
    testing::internal::CaptureStdout();
    set_matrix(random_rows(2500, 8, 3));
    ASSERT_EQ(tarnlow::normalize_features(1000, &tarnlow::quad_array, 2500), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Going to run 3 batches with reminder 500"), std::string::npos);
    EXPECT_NE(out.find("normalization of 500 from offet 16000"), std::string::npos);
    for (size_t r = 0; r < 2500; r++) {
        double norm = 0;
        for (size_t c = 0; c < 8; c++) norm += std::pow(tarnlow::quad_array[r * 8 + c], 2);
        ASSERT_NEAR(norm, 1.0, 1e-5) << "row " << r;
    }
}

TEST_F(Normalize, FirstValueOutOfRangeChangesNothing) {
    set_matrix({{200000.0f, 1.0f}, {3.0f, 4.0f}});
    EXPECT_EQ(tarnlow::normalize_features(1000, &tarnlow::quad_array, 2), 1);
    EXPECT_EQ(tarnlow::quad_array[3], 4.0f);
    EXPECT_NE(log_text().find("Failed assertion float_array[0] < MAX_FEATURE_ALLOWED_VAL"), std::string::npos);

    tarnlow::bad_files[0] = true;  // a bad first image is not tested
    EXPECT_EQ(tarnlow::normalize_features(1000, &tarnlow::quad_array, 2), 0);
    EXPECT_FLOAT_EQ(tarnlow::quad_array[3], 0.8f);
}

}  // namespace
