/*
 * Tests the k-means run against a fixture that supplies the feature matrix, the image names and a
 * captured log. Each test sets tarnlow globals after SetUp, fills the matrix (mostly with three
 * separated blobs) and calls run_kmeans. The resulting kmeans_assignments.csv, centroid file and
 * index are then read back. The helpers parse the assignments CSV into rows, and the other two
 * helpers group those rows per image or count them per cluster. The tests cover parameter
 * derivation, failed images, too few images, test-set names, the stored-index mode and the size
 * summary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <faiss/IndexFlat.h>

#include "analysis/clustering.h"
#include "analysis/nnf.h"
#include "analysis_fixture.h"

namespace {

using tarnlow_test::AnalysisTest;
using rows_t = std::vector<std::vector<float>>;

// Feature length of every row. Each centroid line therefore holds 8 values and 7 commas, and the
// stored index must report d == 8.
constexpr size_t kDim = 8;

// Three blobs of 10 rows each, far apart: rows 10b .. 10b+9 around 10 x e_b.
rows_t three_blobs() {
    // The fixed seed keeps the rows, and so the cluster layout, the same on every run. Noise of
    // deviation 0.1 is tiny next to the 10.0 offset, so blobs sit about 14 apart while their rows
    // stay within a few tenths of each other.
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    rows_t rows;
    for (size_t blob = 0; blob < 3; blob++) {
        for (int i = 0; i < 10; i++) {
            std::vector<float> r(kDim);
            for (auto& v : r) v = noise(gen);
            // Only the blob's own coordinate is shifted. For example, row 12 belongs to blob 1 and
            // lies near (0, 10, 0, ..., 0).
            r[blob] += 10.0f;
            rows.push_back(r);
        }
    }
    return rows;
}

// One parsed data row of kmeans_assignments.csv.
struct assignment {
    uint64_t index;
    std::string name;
    uint64_t cluster;
    double distance;
};

class Kmeans : public AnalysisTest {
protected:
    // The base SetUp runs first so these values override its defaults. With nearest_neighbors_k =
    // 1 each image gets exactly one assignment row.
    void SetUp() override {
        AnalysisTest::SetUp();
        tarnlow::run_mode = tarnlow::RUN_KMEANS;
        tarnlow::num_threads = 2;
        tarnlow::num_clusters = 3;
        tarnlow::nearest_neighbors_k = 1;
    }

    // Parses the CSV after checking its header. A missing or empty file records a nonfatal failure
    // and yields no rows. A malformed number makes stoull or stod throw.
    std::vector<assignment> assignments() {
        std::vector<assignment> out;
        const std::vector<std::string> text = lines("kmeans_assignments.csv");
        EXPECT_FALSE(text.empty());
        if (text.empty()) return out;
        EXPECT_EQ(text[0], "index,filename,cluster,distance");
        for (size_t i = 1; i < text.size(); i++) {
            std::stringstream row(text[i]);
            std::string index, name, cluster, distance;
            std::getline(row, index, ',');
            std::getline(row, name, ',');
            std::getline(row, cluster, ',');
            std::getline(row, distance, ',');
            out.push_back({std::stoull(index), name, std::stoull(cluster), std::stod(distance)});
        }
        return out;
    }

    // Image index -> its clusters, in file order.
    std::map<uint64_t, std::vector<uint64_t>> clusters_by_image() {
        std::map<uint64_t, std::vector<uint64_t>> by_image;
        for (const assignment& a : assignments()) by_image[a.index].push_back(a.cluster);
        return by_image;
    }

    // Counts rows, not images, per cluster. With k above 1 each image adds k to the totals.
    std::map<uint64_t, uint64_t> cluster_sizes() {
        std::map<uint64_t, uint64_t> sizes;
        for (const assignment& a : assignments()) sizes[a.cluster]++;
        return sizes;
    }
};

// max_points_per_centroid is rows / num_clusters rounded up. 1000 gives 10, 1001 gives 11, 100
// gives 1, and 99 (0.99 rounded up) also gives 1. niter comes from num_em_iter.
TEST_F(Kmeans, MaxPointsPerCentroidIsTheCeilingOfRowsPerCluster) {
    tarnlow::num_clusters = 100;
    tarnlow::num_em_iter = 7;
    const std::pair<uint64_t, int> cases[] = {{1000, 10}, {1001, 11}, {100, 1}, {99, 1}};
    for (const auto& [rows, expected] : cases) {
        const faiss::ClusteringParameters cp = tarnlow::kmeans_parameters(rows);
        EXPECT_EQ(cp.max_points_per_centroid, expected) << rows;
        EXPECT_EQ(cp.min_points_per_centroid, 1);
        EXPECT_EQ(cp.niter, 7);
    }
}

TEST_F(Kmeans, ThreeBlobsGiveThreeClustersOfTen) {
    set_matrix(three_blobs());
    ASSERT_EQ(tarnlow::run_kmeans(), 0) << log_text();

    const auto by_image = clusters_by_image();
    // With k = 1 each of the 30 images appears exactly once.
    ASSERT_EQ(by_image.size(), 30u);
    for (size_t blob = 0; blob < 3; blob++) {
        std::set<uint64_t> seen;
        for (uint64_t i = 10 * blob; i < 10 * blob + 10; i++) {
            ASSERT_EQ(by_image.at(i).size(), 1u);
            seen.insert(by_image.at(i)[0]);
        }
        // All ten rows of a blob must share one cluster number.
        EXPECT_EQ(seen.size(), 1u) << "blob " << blob << " is split";
    }
    // An exact map comparison: the cluster numbers are 0, 1 and 2, and each holds 10 rows.
    EXPECT_EQ(cluster_sizes(), (std::map<uint64_t, uint64_t>{{0, 10}, {1, 10}, {2, 10}}));
    for (const assignment& a : assignments()) EXPECT_EQ(a.name, "img" + std::to_string(a.index) + ".jpg");
    EXPECT_NE(log_text().find("Largest cluster has 10 data points, smallest cluster has 10 data points"),
              std::string::npos);

    // The centroids: one line of kDim values each, and the same in the index.
    const std::vector<std::string> centroids = lines("kmeans_centroids.csv");
    ASSERT_EQ(centroids.size(), 3u);
    // 8 values per centroid means 7 separators.
    for (const std::string& line : centroids) EXPECT_EQ(std::count(line.begin(), line.end(), ','), 7);
    // The first CRLF sits right after the first line, so lines end in CRLF and lines() returns
    // them without it.
    EXPECT_EQ(tarnlow_test::read_file(path("kmeans_centroids.csv")).find("\r\n"), centroids[0].size());
    std::unique_ptr<faiss::Index> index;
    // The index read back must hold one vector per cluster, each of feature length, compared by
    // L2.
    ASSERT_EQ(tarnlow::load_index(index, tarnlow::safe_reconvert(path("kmeans.index"))), 0);
    EXPECT_EQ(index->ntotal, 3);
    EXPECT_EQ(index->d, static_cast<int>(kDim));
    EXPECT_EQ(index->metric_type, faiss::METRIC_L2);
}

// The first run with k = 1 records each image's nearest cluster. The second run with k = 3 is then
// checked against it. This only works if both runs, over the same seeded rows, number the clusters
// alike.
TEST_F(Kmeans, KRowsPerImageInSortedEdgeOrder) {
    set_matrix(three_blobs());
    tarnlow::nearest_neighbors_k = 1;
    ASSERT_EQ(tarnlow::run_kmeans(), 0);
    std::map<uint64_t, uint64_t> nearest;
    for (const auto& [image, clusters] : clusters_by_image()) nearest[image] = clusters[0];

    tarnlow::nearest_neighbors_k = 3;
    ASSERT_EQ(tarnlow::run_kmeans(), 0);
    const std::vector<assignment> rows = assignments();
    // 30 images times 3 neighbours gives 90 rows.
    ASSERT_EQ(rows.size(), 90u);
    // Distances fall over the whole file, not just within each image.
    for (size_t i = 1; i < rows.size(); i++) EXPECT_GE(rows[i - 1].distance, rows[i].distance);
    std::map<uint64_t, std::vector<assignment>> by_image;
    for (const assignment& a : rows) by_image[a.index].push_back(a);
    for (const auto& [image, mine] : by_image) {
        ASSERT_EQ(mine.size(), 3u);
        std::set<uint64_t> clusters;
        for (const assignment& a : mine) clusters.insert(a.cluster);
        EXPECT_EQ(clusters.size(), 3u);
        // In the file the nearest centroid comes last (smallest distance).
        EXPECT_EQ(mine.back().cluster, nearest[image]) << image;
    }
}

// The zeroed rows of failed images must neither get rows nor pull a centroid away from its blob.
TEST_F(Kmeans, BadImagesHaveNoRowsAndEveryCentroidKeepsItsRows) {
    rows_t rows = three_blobs();
    // Images 0, 1 and 2 failed: zero rows with their bits set. Their numbers
    // are also centroid numbers.
    for (size_t i = 0; i < 3; i++) rows[i].assign(kDim, 0.0f);
    set_matrix(rows);
    for (size_t i = 0; i < 3; i++) tarnlow::bad_files[i] = true;
    ASSERT_EQ(tarnlow::run_kmeans(), 0) << log_text();

    const auto by_image = clusters_by_image();
    // 30 images minus the 3 failed ones leaves 27.
    EXPECT_EQ(by_image.size(), 27u);
    for (uint64_t i = 0; i < 3; i++) EXPECT_EQ(by_image.count(i), 0u);
    // The zero rows trained nothing: the blobs are still the three clusters.
    std::map<uint64_t, uint64_t> sizes = cluster_sizes();
    ASSERT_EQ(sizes.size(), 3u);
    std::multiset<uint64_t> counts;
    for (const auto& [cluster, n] : sizes) counts.insert(n);
    // Blob 0 keeps 7 rows and the others keep 10. A multiset is used because which cluster number
    // blob 0 receives is not fixed.
    EXPECT_EQ(counts, (std::multiset<uint64_t>{7, 10, 10}));
}

// 4 rows with 2 failed leaves 2 clusterable images, fewer than the 3 clusters. The run returns 1,
// logs the advice and writes no index.
TEST_F(Kmeans, FewerGoodImagesThanClustersIsRefused) {
    rows_t rows = three_blobs();
    rows.resize(4);
    set_matrix(rows);
    tarnlow::bad_files[0] = tarnlow::bad_files[1] = true;
    EXPECT_EQ(tarnlow::run_kmeans(), 1);
    EXPECT_NE(log_text().find("Error: 2 of 4 images can be clustered, fewer than the 3 clusters asked for: run with "
                              "fewer clusters (--num-clusters N, the nnf_param key num_clusters=N) or more images"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(tarnlow_test::file_exists(path("kmeans.index")));
}

TEST_F(Kmeans, TestRowsAreClusteredUnderTheirOwnNames) {
    set_matrix(three_blobs());
    // 20 train and 10 test images together cover the 30 matrix rows.
    tarnlow::num_images = 20;
    tarnlow::num_images_test = 10;
    tarnlow::test_dir = L"/test";
    ASSERT_EQ(tarnlow::run_kmeans(), 0);
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 30u);
    for (const assignment& a : rows) EXPECT_EQ(a.name, "img" + std::to_string(a.index) + ".jpg");
}

// Trains once, saves the assignments text and deletes the file, so the stored-mode run must write
// it anew. The new file must match byte for byte.
TEST_F(Kmeans, StoredCentroidsReproduceTheAssignments) {
    set_matrix(three_blobs());
    ASSERT_EQ(tarnlow::run_kmeans(), 0);
    const std::string trained = tarnlow_test::read_file(path("kmeans_assignments.csv"));
    std::filesystem::remove(path("kmeans_assignments.csv"));

    // Mode 6 as the driver leaves it: the stored train names first (counted,
    // not loaded), then the test names, and only the test rows in the matrix.
    tarnlow::run_mode = tarnlow::RUN_KMEANS_STORED_FEATURES;
    // The log expects 3 clusters, so this value is not used in this mode.
    tarnlow::num_clusters = 100;  // the stored index decides
    std::vector<std::wstring> names;
    for (int i = 0; i < 5; i++) names.push_back(L"stored" + std::to_wstring(i) + L".jpg");
    // The 5 stored names go before the names already set for the 30 matrix rows.
    names.insert(names.end(), tarnlow::image_file_paths.begin(), tarnlow::image_file_paths.end());
    tarnlow::image_file_paths = names;
    // num_images counts the stored train images. num_images_test counts the 30 rows actually in
    // the matrix.
    tarnlow::image_file_paths_size = names.size();
    tarnlow::num_images = 5;
    tarnlow::num_images_test = 30;
    tarnlow::test_dir = L"/test";
    tarnlow::bad_files.clear();
    ASSERT_EQ(tarnlow::run_kmeans(), 0) << log_text();
    EXPECT_EQ(tarnlow_test::read_file(path("kmeans_assignments.csv")), trained);
    EXPECT_NE(log_text().find("Computed kmeans 3 cluster assignments for 30 images"), std::string::npos);

    // A test image's index is its number in its store (the stored images'
    // numbers come first, and the test images' follow them).
    std::vector<uint64_t> numbers{0, 2, 3, 5, 6};
    // 5 stored numbers followed by 30 test numbers 7, 9, ..., 65. The check then ties each written
    // index to the row's name by halving it.
    for (uint64_t i = 0; i < 30; i++) numbers.push_back(7 + 2 * i);
    ASSERT_EQ(tarnlow::run_kmeans(&numbers), 0) << log_text();
    for (const assignment& a : assignments()) EXPECT_EQ("img" + std::to_string(a.index / 2) + ".jpg", a.name);
}

// Each failure returns 1 and leaves no assignments file. The cases are a missing index, an index
// of length 4 against features of length 8, and an inner-product index.
TEST_F(Kmeans, StoredModeWithoutOrWithAForeignIndexFailsClearly) {
    set_matrix(three_blobs());
    tarnlow::run_mode = tarnlow::RUN_KMEANS_STORED_FEATURES;
    tarnlow::num_images = 0;
    tarnlow::num_images_test = 30;
    EXPECT_EQ(tarnlow::run_kmeans(), 1);
    EXPECT_NE(log_text().find("Failed to read index from file " + path("kmeans.index")), std::string::npos);

    faiss::IndexFlatL2 other(4);
    ASSERT_EQ(tarnlow::write_index_file(&other, tarnlow::safe_reconvert(path("kmeans.index"))), 0);
    EXPECT_EQ(tarnlow::run_kmeans(), 1);
    EXPECT_NE(log_text().find("Error: kmeans.index holds vectors of length 4, the features have length 8"),
              std::string::npos);
    // Centroids compared by another distance than run mode 5's.
    faiss::IndexFlatIP inner(8);
    ASSERT_EQ(tarnlow::write_index_file(&inner, tarnlow::safe_reconvert(path("kmeans.index"))), 0);
    EXPECT_EQ(tarnlow::run_kmeans(), 1);
    EXPECT_NE(log_text().find("Error: kmeans.index was built with the cosine distance; k-means assigns by the "
                              "squared euclidean distance"),
              std::string::npos);
    EXPECT_FALSE(tarnlow_test::file_exists(path("kmeans_assignments.csv")));
}

// Cluster sizes 5, 3 and 8 give 16 images. Largest is 8, smallest is 3, and the average is 16 / 3
// = 5.333333.
TEST_F(Kmeans, SizeSummaryOfTheAssignments) {
    set_names(16);
    std::vector<tarnlow::knn_edge> edges;
    const uint64_t sizes[] = {5, 3, 8};
    uint64_t image = 0;
    for (uint64_t cluster = 0; cluster < 3; cluster++) {
        for (uint64_t i = 0; i < sizes[cluster]; i++) edges.push_back(tarnlow_test::edge(image++, cluster, 0.5f));
    }
    tarnlow::kmeans_rows rows;
    rows.count = 16;
    ASSERT_EQ(tarnlow::save_kmeans_assignments(edges, 0.5f, 0.5f, rows, 3), 0);
    const std::string log = log_text();
    EXPECT_NE(log.find("Largest cluster has 8 data points, smallest cluster has 3 data points"), std::string::npos);
    EXPECT_NE(log.find("Average cluster size 5.333333"), std::string::npos);
    // One header line plus one line per image.
    EXPECT_EQ(lines("kmeans_assignments.csv").size(), 17u);
    EXPECT_EQ(lines("kmeans_assignments.csv")[1], "0,img0.jpg,0,0.500000");
}

}  // namespace
