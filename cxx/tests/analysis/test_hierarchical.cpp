#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "analysis/connected_components.h"
#include "analysis/hierarchical.h"
#include "analysis/inner_product_pairs.h"
#include "analysis_fixture.h"

namespace {

using tarnlow::knn_edge;
using tarnlow_test::AnalysisTest;
using tarnlow_test::edge;
using rows_t = std::vector<std::vector<float>>;

class Hierarchical : public AnalysisTest {
protected:
    void SetUp() override {
        AnalysisTest::SetUp();
        tarnlow::run_mode = tarnlow::RUN_ALL;
        tarnlow::run_hierarchical = 1;
    }
    // The rows as the matrix, then the plain components of `top_k`, each
    // threshold followed by the hierarchical pass.
    int run(const rows_t& rows, std::vector<knn_edge> top_k) {
        set_matrix(rows);
        tarnlow::num_images_augs = rows.size();
        tarnlow::num_images_test_augs = 0;
        return tarnlow::run_connected_components(
            top_k, [](size_t t, const std::vector<int32_t>& components, const tarnlow::component_stats_t& stats_of) {
                return tarnlow::run_hierarchical_pass(t, components, stats_of, tarnlow::num_images_augs, 2);
            });
    }
    std::string file(const std::string& name) const { return tarnlow_test::read_file(path(name)); }
};

TEST_F(Hierarchical, RepresentativesByEdgeCount) {
    // Components 0 {0, 1, 2} with 4 adjacency entries, 1 {3} with none,
    // 2 {4, 5} with 2; a representative is its component's highest node.
    const std::vector<int32_t> components = {0, 0, 0, 1, 2, 2};
    tarnlow::component_stats_t stats(3);
    stats[0].count = 4;
    stats[2].count = 2;
    tarnlow::component_id = 3;
    const struct {
        int32_t min_nodes;
        std::vector<uint64_t> nodes;
    } cases[] = {{2, {2, 5}}, {3, {2, 5}}, {4, {2}}, {5, {2}}, {6, {}}, {1, {2, 3, 5}}, {0, {2, 3, 5}}};
    for (const auto& c : cases) {
        tarnlow::hierarchical_min_nodes = c.min_nodes;
        std::vector<uint64_t> nodes;
        ASSERT_EQ(tarnlow::hierarchical_representatives(components, stats, nodes), 0);
        EXPECT_EQ(nodes, c.nodes) << "min nodes " << c.min_nodes;
    }
    // A failed image never stands for a component: not its own singleton,
    // and the next highest image of a component it belongs to.
    tarnlow::bad_files = {false, false, false, true, false, true};
    for (const int32_t min_nodes : {0, 2}) {
        tarnlow::hierarchical_min_nodes = min_nodes;
        std::vector<uint64_t> nodes;
        ASSERT_EQ(tarnlow::hierarchical_representatives(components, stats, nodes), 0);
        EXPECT_EQ(nodes, (std::vector<uint64_t>{2, 4})) << "min nodes " << min_nodes;
    }
    tarnlow::bad_files.clear();
    tarnlow::component_id = 2;  // a label beyond the component count
    std::vector<uint64_t> nodes;
    EXPECT_EQ(tarnlow::hierarchical_representatives(components, stats, nodes), 1);
}

// Two pairs of duplicates: (0, 1) along x and (2, 3) at a given dot product
// with x. The representatives are 1 and 3.
TEST_F(Hierarchical, EdgesAboveTheThresholdBetweenComponents) {
    tarnlow::threshold = 0.5f;
    const struct {
        float dot;
        float hierarchical;
        bool edge;
    } cases[] = {{0.8f, 0.7f, true}, {0.6f, 0.7f, false}, {0.8f, 0.6f, true}, {0.7f, 0.7f, false}};
    for (const auto& c : cases) {
        tarnlow::hierarchical_threshold = c.hierarchical;
        const float other = std::sqrt(1.0f - c.dot * c.dot);
        const rows_t rows = {{1, 0}, {1, 0}, {c.dot, other}, {c.dot, other}};
        ASSERT_EQ(run(rows, {edge(0, 1, 1.0f), edge(2, 3, 1.0f)}), 0);
        const std::string header = "from,to,cluster_from,cluster_to,distance\r\n";
        char row[96];
        std::snprintf(row, sizeof row, "img3.jpg,img1.jpg,1,0,%f\r\n", static_cast<double>(c.dot));
        const std::string expected = c.edge ? header + row : header;
        EXPECT_EQ(file("similarity_hierarchical_0.960000.csv"), expected) << c.dot << " vs " << c.hierarchical;
        EXPECT_EQ(file("outliers_hierarchical_0.960000.csv"), expected);
        // Components of the representatives' edges: 1 and 3 together.
        EXPECT_EQ(lines("connected_components_hierarchical_0.960000.csv")[4].substr(0, 4), c.edge ? "3,1," : "3,3,");
        EXPECT_EQ(lines("component_info_hierarchical_0.960000.csv").size(), c.edge ? 2u : 1u);
    }
}

// Augmented images own two rows each; the representatives (images 1 and 3)
// are compared by their closest rows, never by rows 1 and 3, which are
// copies of images 0 and 1.
TEST_F(Hierarchical, AugmentedImagesMeetByTheirOwnRows) {
    tarnlow::max_augmentations = 2;
    tarnlow::hierarchical_threshold = 0.7f;
    tarnlow::threshold = 0.5f;
    const rows_t rows = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0.6f, 0.8f}, {0.6f, 0.8f}, {0.8f, 0.6f}, {0, 1}};
    set_matrix(rows);
    set_names(4);
    tarnlow::num_images = 4;
    tarnlow::bad_files.assign(4, false);
    tarnlow::num_images_augs = rows.size();
    tarnlow::num_images_test_augs = 0;
    std::vector<knn_edge> top_k = {edge(0, 1, 1.0f), edge(2, 3, 1.0f)};
    ASSERT_EQ(tarnlow::run_connected_components(
                  top_k, [](size_t t, const std::vector<int32_t>& components, const tarnlow::component_stats_t& of) {
                      return tarnlow::run_hierarchical_pass(t, components, of, tarnlow::num_images_augs, 2);
                  }),
              0);
    EXPECT_EQ(lines("similarity_hierarchical_0.960000.csv"),
              (std::vector<std::string>{"from,to,cluster_from,cluster_to,distance", "img3.jpg,img1.jpg,1,0,0.800000"}));
}

TEST_F(Hierarchical, NegativeProductsArePassedOver) {
    tarnlow::hierarchical_threshold = -0.5f;
    tarnlow::threshold = -1.0f;
    ASSERT_EQ(run({{1, 0}, {1, 0}, {-0.4f, 0.9f}, {-0.4f, 0.9f}}, {edge(0, 1, 1.0f), edge(2, 3, 1.0f)}), 0);
    EXPECT_EQ(lines("similarity_hierarchical_0.960000.csv").size(), 1u);
}

TEST_F(Hierarchical, FewerThanTwoRepresentativesWriteNothing) {
    tarnlow::hierarchical_threshold = 0.1f;
    ASSERT_EQ(run({{1, 0}, {1, 0}, {1, 0}}, {edge(0, 1, 1.0f)}), 0);  // row 2 has no edges
    EXPECT_FALSE(tarnlow_test::file_exists(path("similarity_hierarchical_0.960000.csv")));
    EXPECT_FALSE(tarnlow_test::file_exists(path("outliers_hierarchical_0.960000.csv")));
    EXPECT_FALSE(tarnlow_test::file_exists(path("component_info_hierarchical_0.960000.csv")));
    EXPECT_TRUE(tarnlow_test::file_exists(path("component_info.csv")));
}

// More representatives than 65,536: the pair count and the pair indexes need
// 64 bits. Every row but the first and the last is too short to reach the
// threshold with any other.
TEST_F(Hierarchical, SeventyThousandRepresentatives) {
    const uint64_t n = 70000;
    rows_t rows(n, std::vector<float>{0.0f, 0.5f});
    rows.front() = {1.0f, 0.0f};
    rows.back() = {1.0f, 0.0f};
    tarnlow::hierarchical_min_nodes = 1;  // every component, also without edges
    tarnlow::hierarchical_threshold = 0.7f;
    tarnlow::threshold = 0.5f;
    ASSERT_EQ(run(rows, {}), 0);
    EXPECT_NE(log_text().find("Found total of 1 hierarchical results out of 2450000000 tries, 70000 components"),
              std::string::npos);
    EXPECT_EQ(lines("similarity_hierarchical_0.960000.csv"),
              (std::vector<std::string>{"from,to,cluster_from,cluster_to,distance",
                                        "img69999.jpg,img0.jpg,69999,0,1.000000"}));
}

// The pairs of the blocked matrix products are exactly those of comparing
// every pair in turn, in the same order, with the same values, across row
// blocks and column tiles, for thresholds that equal some pair's value.
TEST(InnerProductPairs, SameAsEveryPairInTurn) {
    const uint64_t d = 8, n = 5000;
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> matrix(n * d);
    for (float& v : matrix) v = normal(gen);
    for (uint64_t r = 0; r < n; r++) {
        float norm = 0;
        for (uint64_t c = 0; c < d; c++) norm += matrix[r * d + c] * matrix[r * d + c];
        for (uint64_t c = 0; c < d; c++) matrix[r * d + c] /= std::sqrt(norm);
    }
    std::vector<uint64_t> rows(n - 300);  // listed out of order, some rows not at all
    for (uint64_t i = 0; i < rows.size(); i++) rows[i] = (i * 7919) % n;
    const float* m = matrix.data();
    // Thresholds equal to the value of a pair of the third row block within
    // the second column tile, and a plain one.
    auto pair_value_from = [&](uint64_t first_j) {
        for (uint64_t j = first_j; j < rows.size(); j++) {
            for (uint64_t l = 4096; l < j; l++) {
                const float s = tarnlow::dot_in_order(m + rows[j] * d, m + rows[l] * d, d);
                if (s > 0.9f && s < 0.95f) return s;
            }
        }
        return 0.9f;
    };
    const float ties[] = {pair_value_from(4097), pair_value_from(4500), 0.9f};
    for (const float threshold : ties) {
        std::vector<std::tuple<uint64_t, uint64_t, float>> expected, got;
        for (uint64_t j = 1; j < rows.size(); j++) {
            for (uint64_t l = 0; l < j; l++) {
                const float s = tarnlow::dot_in_order(m + rows[j] * d, m + rows[l] * d, d);
                if (s > threshold) expected.emplace_back(j, l, s);
            }
        }
        tarnlow::inner_product_pairs(m, d, rows, threshold,
                                     [&](uint64_t j, uint64_t l, float s) { got.emplace_back(j, l, s); });
        ASSERT_GT(expected.size(), 100u);
        EXPECT_TRUE(got == expected) << "threshold " << threshold << ": " << got.size() << " vs " << expected.size();
    }
}

// Summed in order, 1 + 2^-24 rounds back to 1 each time: the pair is not
// above 1, although its exact value (and a product summed in another order)
// is.
TEST(InnerProductPairs, RoundingDecidesAsTheSumInOrder) {
    const uint64_t d = 65;
    std::vector<float> matrix(2 * d, 1.0f);
    for (uint64_t c = 1; c < d; c++) matrix[c] = std::ldexp(1.0f, -24);
    ASSERT_EQ(tarnlow::dot_in_order(matrix.data(), matrix.data() + d, d), 1.0f);
    int pairs = 0;
    tarnlow::inner_product_pairs(matrix.data(), d, {0, 1}, 1.0f, [&](uint64_t, uint64_t, float) { pairs++; });
    EXPECT_EQ(pairs, 0);
    tarnlow::inner_product_pairs(matrix.data(), d, {0, 1}, std::nextafter(1.0f, 0.0f),
                                 [&](uint64_t j, uint64_t l, float s) {
                                     EXPECT_EQ(j, 1u);
                                     EXPECT_EQ(l, 0u);
                                     EXPECT_EQ(s, 1.0f);
                                     pairs++;
                                 });
    EXPECT_EQ(pairs, 1);
}

}  // namespace
