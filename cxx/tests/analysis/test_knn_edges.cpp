#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/knn_edges.h"
#include "analysis_fixture.h"

namespace {

using tarnlow::knn_edge;
using tarnlow_test::AnalysisTest;

// The result arrays of a search, built row by row.
struct knn_results {
    int k;
    std::vector<float> distances;
    std::vector<int64_t> labels;
    void row(std::vector<std::pair<int64_t, float>> items) {
        for (auto& [label, value] : items) {
            labels.push_back(label);
            distances.push_back(value);
        }
    }
    uint64_t nq() const { return labels.size() / static_cast<size_t>(k); }
};

struct edge_run {
    std::vector<knn_edge> top_k;
    float min_sim = 1.0f, max_sim = 0.0f;
    int result = -1;
};

edge_run run_edges(const knn_results& r, int first_k, uint64_t ntotal, const std::vector<bool>& bad = {}) {
    edge_run out;
    out.result = tarnlow::process_knn_results(r.nq(), first_k, bad, r.k, r.distances.data(), r.labels.data(),
                                              out.top_k, out.min_sim, out.max_sim, ntotal);
    return out;
}

std::vector<std::tuple<uint64_t, uint64_t, float>> as_tuples(const std::vector<knn_edge>& top_k) {
    std::vector<std::tuple<uint64_t, uint64_t, float>> out;
    for (const auto& e : top_k) out.emplace_back(e.from, e.to, e.distance);
    return out;
}

using edges = std::vector<std::tuple<uint64_t, uint64_t, float>>;

class KnnEdges : public AnalysisTest {};

// A self-search leaves out one result of each query: the query's own row
// wherever the index ranked it, or the last result when the index missed
// the query (an approximate index may), whatever the metric and whether the
// hierarchical pass follows. No query gives an edge to itself.
TEST_F(KnnEdges, SelfSearchLeavesOutTheQueryByItsLabel) {
    struct self_case {
        const char* name;
        const char* distance;
        int hierarchical;
        std::vector<std::pair<int64_t, float>> row;  // results of query 0
        edges want;
    };
    const self_case cases[] = {
        {"query first", "cosine", 0, {{0, 1.0f}, {1, 0.9f}, {2, 0.5f}}, {{0, 1, 0.9f}, {0, 2, 0.5f}}},
        {"duplicate ahead of the query", "cosine", 0, {{1, 1.0f}, {0, 1.0f}, {2, 0.5f}}, {{0, 1, 1.0f}, {0, 2, 0.5f}}},
        {"duplicate ahead, hierarchical pass", "cosine", 1, {{1, 1.0f}, {0, 1.0f}, {2, 0.5f}},
         {{0, 1, 1.0f}, {0, 2, 0.5f}}},
        {"query missed: its nearest neighbour stays", "cosine", 0, {{1, 0.95f}, {2, 0.9f}, {3, 0.5f}},
         {{0, 1, 0.95f}, {0, 2, 0.9f}}},
        {"query last of three copies", "cosine", 0, {{1, 1.0f}, {2, 1.0f}, {0, 1.0f}}, {{0, 1, 1.0f}, {0, 2, 1.0f}}},
        {"query missed, fewer results than k", "cosine", 0, {{1, 0.95f}, {-1, 0.0f}, {-1, 0.0f}}, {{0, 1, 0.95f}}},
        {"euclidean, duplicate ahead", "euclidean", 0, {{1, 0.0f}, {0, 0.0f}, {2, 2.0f}}, {{0, 2, 2.0f}, {0, 1, 0.0f}}},
    };
    for (const self_case& c : cases) {
        tarnlow::distance_funcname = c.distance;
        tarnlow::run_hierarchical = c.hierarchical;
        knn_results r{3, {}, {}};
        r.row(c.row);
        const edge_run out = run_edges(r, 1, 4);
        EXPECT_EQ(out.result, 0) << c.name;
        EXPECT_EQ(as_tuples(out.top_k), c.want) << c.name;
    }
}

// Negative cosines are true values (PCA rows): kept and ordered, the least
// similar pair last, with no warning per pair; rounding above 1 is clamped.
TEST_F(KnnEdges, CosinesKeepTheirSignAndNanIsSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    knn_results r{7, {}, {}};
    r.row({{0, 1.0f}, {1, 1.000005f}, {2, 1.0001f}, {3, -0.2f}, {4, nan}, {5, 0.5f}, {6, -0.478f}});
    const edge_run out = run_edges(r, 1, 7);
    EXPECT_EQ(as_tuples(out.top_k),
              (edges{{0, 1, 1.0f}, {0, 2, 1.0f}, {0, 5, 0.5f}, {0, 3, -0.2f}, {0, 6, -0.478f}}));
    EXPECT_FLOAT_EQ(out.min_sim, -0.478f);
    EXPECT_EQ(log_text().find("Bug on"), std::string::npos);
}

TEST_F(KnnEdges, OtherMetricsZeroNegativesAndSkipNan) {
    tarnlow::distance_funcname = "euclidean";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    knn_results r{4, {}, {}};
    r.row({{0, 0.0f}, {1, nan}, {2, 3.5f}, {3, -1.0f}});
    const edge_run out = run_edges(r, 1, 4);
    EXPECT_EQ(as_tuples(out.top_k), (edges{{0, 2, 3.5f}, {0, 3, 0.0f}}));
    for (const auto& e : out.top_k) EXPECT_FALSE(std::isnan(e.distance));
}

TEST_F(KnnEdges, LabelsOfAugmentedRowsNameTheirImage) {
    tarnlow::max_augmentations = 3;
    knn_results r{3, {}, {}};
    r.row({{0, 1.0f}, {7, 0.9f}, {-1, 0.0f}});
    const edge_run out = run_edges(r, 1, 12);
    EXPECT_EQ(as_tuples(out.top_k), (edges{{0, 2, 0.9f}}));
}

// Three images of two rows each: a query row stands for its image, rows of
// its own image give no edge (also in the first position), and of the rows
// of two images that meet only the closest pair is kept.
TEST_F(KnnEdges, AugmentedRowsJoinTheirImagesOnce) {
    tarnlow::max_augmentations = 2;
    knn_results r{3, {}, {}};
    r.row({{0, 1.0f}, {2, 0.8f}, {3, 0.9f}});
    r.row({{4, 0.95f}, {1, 1.0f}, {2, 0.7f}});
    r.row({{3, 1.0f}, {2, 0.99f}, {0, 0.6f}});
    r.row({{3, 1.0f}, {5, 0.5f}, {1, 0.55f}});
    const edge_run out = run_edges(r, 1, 3);
    EXPECT_EQ(as_tuples(out.top_k), (edges{{0, 2, 0.95f}, {0, 1, 0.9f}, {1, 0, 0.6f}, {1, 2, 0.5f}}));
}

// The search service's query is none of the stored images: against an
// augmented index, stored image 0 is found like any other, by its closest
// row.
TEST_F(KnnEdges, TheSearchServiceQueryFindsEveryStoredImage) {
    tarnlow::max_augmentations = 2;
    tarnlow::run_mode = tarnlow::RUN_SEARCH;
    knn_results r{4, {}, {}};
    r.row({{1, 1.0f}, {0, 0.9f}, {3, 0.8f}, {2, 0.7f}});
    EXPECT_EQ(as_tuples(run_edges(r, 0, 2).top_k), (edges{{0, 0, 1.0f}, {0, 1, 0.8f}}));
}

TEST_F(KnnEdges, NeighboursOutOfRangeOrBadAreSkipped) {
    knn_results r{4, {}, {}};
    r.row({{0, 1.0f}, {9, 0.9f}, {2, 0.8f}, {1, 0.7f}});
    r.row({{1, 1.0f}, {0, 0.7f}, {-1, 0.f}, {-1, 0.f}});
    r.row({{2, 1.0f}, {0, 0.8f}, {-1, 0.f}, {-1, 0.f}});  // a bad image's query
    // Several indexes number their labels in one sequence, bounded as well.
    for (const int several : {0, 1}) {
        tarnlow::nnf_load_multiple = several;
        const edge_run out = run_edges(r, 1, 3, {false, false, true});
        EXPECT_EQ(as_tuples(out.top_k), (edges{{0, 1, 0.7f}, {1, 0, 0.7f}})) << several;
    }
}

TEST_F(KnnEdges, TestQueriesUseTheTestImagesBadBit) {
    // Two train images, two test images; test image 0 (bit 2) is bad, train
    // image 0 (bit 0) is bad too but is no query here.
    tarnlow::test_dir = L"/tests";
    tarnlow::num_images = 2;
    tarnlow::num_images_test = 2;
    tarnlow::num_images_augs = 2;
    tarnlow::num_images_test_augs = 2;
    knn_results r{2, {}, {}};
    r.row({{1, 0.9f}, {0, 0.5f}});
    r.row({{1, 0.8f}, {0, 0.4f}});
    const edge_run out = run_edges(r, 0, 2, {true, false, true, false});
    EXPECT_EQ(as_tuples(out.top_k), (edges{{3, 1, 0.8f}}));
}

TEST_F(KnnEdges, SearchOfTestImagesReadsBitsOfTestImagesOnly) {
    // Run mode 3: the bits hold the two test images only; test image 0 is
    // bad. Stored train image 0 is a good neighbour of test image 1.
    tarnlow::run_mode = tarnlow::RUN_NNF_SEARCH_IMAGE_DIR;
    tarnlow::test_dir = L"/tests";
    tarnlow::num_images = 3;
    tarnlow::num_images_test = 2;
    tarnlow::num_images_augs = 3;
    tarnlow::num_images_test_augs = 2;
    knn_results r{2, {}, {}};
    r.row({{1, 0.0f}, {0, 0.0f}});  // the bad image's zero row
    r.row({{0, 1.0f}, {2, 0.4f}});
    const edge_run out = run_edges(r, 0, 3, {true, false});
    EXPECT_EQ(as_tuples(out.top_k), (edges{{4, 0, 1.0f}, {4, 2, 0.4f}}));
}

TEST_F(KnnEdges, EmptyQueryCountFailsTheCheck) {
    std::vector<knn_edge> top_k;
    float lo = 1, hi = 0;
    EXPECT_EQ(tarnlow::process_knn_results(0, 0, {}, 2, nullptr, nullptr, top_k, lo, hi, 1), 1);
    EXPECT_NE(log_text().find("Failed assertion actual_num_images > 0"), std::string::npos);
}

}  // namespace
