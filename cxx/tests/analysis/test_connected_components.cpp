/*
 * Tests run_connected_components and the graph helpers it uses. Each test sets the image counts
 * through images(), passes an edge list sorted best first, and reads back the CSV files written to
 * the fixture directory. The expected files show the conventions. Component numbers are given in
 * node order. Each edge counts as two adjacency entries. Components without edges appear only in
 * the per-node file. Several thresholds each get their own suffixed files. Other cases cover tree
 * mode, negative similarities and a count above float32 precision.
 */
#include <gtest/gtest.h>

#include "analysis/connected_components.h"
#include "analysis_fixture.h"

namespace {

using tarnlow::knn_edge;
using tarnlow_test::AnalysisTest;
using tarnlow_test::edge;

class ConnectedComponents : public AnalysisTest {
protected:
    // One row per image and no test rows, with every image marked good. Call this before running.
    void images(uint64_t n) {
        tarnlow::num_images = n;
        tarnlow::num_images_augs = n;
        tarnlow::num_images_test_augs = 0;
        tarnlow::bad_files.assign(n, false);
    }
    std::string file(const std::string& name) const { return tarnlow_test::read_file(path(name)); }
};

// Only the 0.97 edge clears 0.96. Nodes are numbered in order: node 0 gets 0, nodes 1 and 3 share
// 1, node 2 gets 2 and node 4 gets 3. Only component 1 has edges, so it is the only line in
// component_info. Its count is 2 because the edge is stored in both directions.
TEST_F(ConnectedComponents, FiveImagesOneEdge) {
    images(5);
    tarnlow::ccthreshold = {0.96f};
    // Sorted best first; the edges below the threshold are cut from the list.
    std::vector<knn_edge> top_k = {edge(1, 3, 0.97f), edge(0, 2, 0.5f), edge(4, 0, 0.3f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    EXPECT_EQ(top_k.size(), 1u);
    EXPECT_EQ(file("component_info.csv"), "component_id,count,mean,min,max\r\n1,2,0.970000,0.970000,0.970000\r\n");
    EXPECT_EQ(file("connected_components.csv"),
              "__id,component_id,count,mean_distance,min_distance,max_distance\r\n"
              "0,0,0,0.000000,0.000000,0.000000\r\n"
              "1,1,2,0.970000,0.970000,0.970000\r\n"
              "2,2,0,0.000000,0.000000,0.000000\r\n"
              "3,1,2,0.970000,0.970000,0.970000\r\n"
              "4,3,0,0.000000,0.000000,0.000000\r\n");
}

// A run that prints no progress newline would leave ".0" joined to the following log text.
TEST_F(ConnectedComponents, ProgressDotsEndTheirLine) {
    images(3);
    std::vector<knn_edge> top_k = {edge(0, 2, 0.99f)};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Node 0 prints ".0"; the log line after it starts a line of its own.
    EXPECT_NE(("\n" + out).find("\n.0\n"), std::string::npos) << out;
}

// The same pair given twice counts 4 entries, not 2.
TEST_F(ConnectedComponents, BothDirectionsCountTwice) {
    images(5);
    std::vector<knn_edge> top_k = {edge(1, 3, 0.97f), edge(3, 1, 0.97f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    EXPECT_EQ(file("component_info.csv"), "component_id,count,mean,min,max\r\n1,4,0.970000,0.970000,0.970000\r\n");
}

// Image 1 still takes a label, so images 0 and 2 share component 0. Its row is simply left out of
// the file.
TEST_F(ConnectedComponents, BadImageKeepsItsLabelButHasNoRow) {
    images(3);
    tarnlow::bad_files[1] = true;
    std::vector<knn_edge> top_k = {edge(0, 2, 0.99f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    EXPECT_EQ(lines("connected_components.csv"),
              (std::vector<std::string>{"__id,component_id,count,mean_distance,min_distance,max_distance",
                                        "0,0,2,0.990000,0.990000,0.990000", "2,0,2,0.990000,0.990000,0.990000"}));
}

TEST_F(ConnectedComponents, EachThresholdWritesItsOwnFiles) {
    images(4);
    tarnlow::ccthreshold = {0.9f, 0.8f};
    std::vector<knn_edge> top_k = {edge(0, 1, 0.95f), edge(2, 3, 0.85f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    // The thresholds are sorted ascending in place.
    EXPECT_EQ(tarnlow::ccthreshold, (std::vector<float>{0.8f, 0.9f}));
    // 0.8: two pairs; 0.9: the second pair has been cut.
    EXPECT_EQ(lines("component_info_0.800000.csv").size(), 3u);
    EXPECT_EQ(lines("component_info_0.900000.csv"),
              (std::vector<std::string>{"component_id,count,mean,min,max", "0,2,0.950000,0.950000,0.950000"}));
    // At 0.8, images 2 and 3 form component 1 with 2 entries. At 0.9 that edge is cut, so image 2
    // becomes a singleton with count 0.
    EXPECT_EQ(lines("connected_components_0.800000.csv")[3], "2,1,2,0.850000,0.850000,0.850000");
    EXPECT_EQ(lines("connected_components_0.900000.csv")[3], "2,1,0,0.000000,0.000000,0.000000");
    // Several thresholds leave no unsuffixed file.
    EXPECT_FALSE(tarnlow_test::file_exists(path("component_info.csv")));
}

// Duplicate thresholds fail the strict ordering check and the run returns 1.
TEST_F(ConnectedComponents, EqualSmallestThresholdsFail) {
    images(2);
    tarnlow::ccthreshold = {0.9f, 0.9f};
    std::vector<knn_edge> top_k = {edge(0, 1, 0.95f)};
    EXPECT_EQ(tarnlow::run_connected_components(top_k), 1);
    EXPECT_NE(log_text().find("Failed assertion ccthreshold[0] < ccthreshold[1]"), std::string::npos);
}

// Tree mode keeps the 0.2 edge below both thresholds, so both threshold files agree. All three
// images form one component.
TEST_F(ConnectedComponents, TreeModeKeepsEveryEdge) {
    images(3);
    tarnlow::run_tree = 1;
    tarnlow::ccthreshold = {0.5f, 0.9f};
    std::vector<knn_edge> top_k = {edge(0, 1, 0.95f), edge(1, 2, 0.2f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    EXPECT_EQ(top_k.size(), 2u);
    EXPECT_EQ(lines("connected_components_0.500000.csv"), lines("connected_components_0.900000.csv"));
    EXPECT_EQ(lines("component_info_0.900000.csv").size(), 2u);  // one component of all three images
}

// Every edge of the tree mode may be a negative cosine (PCA rows): the
// component's statistics are those of its edges.
TEST_F(ConnectedComponents, NegativeCosinesInTheStatistics) {
    images(3);
    tarnlow::run_tree = 1;
    // The mean is (-0.1 + -0.5) / 2 = -0.3 over 4 entries.
    std::vector<knn_edge> top_k = {edge(0, 1, -0.1f), edge(1, 2, -0.5f)};
    ASSERT_EQ(tarnlow::run_connected_components(top_k), 0);
    EXPECT_EQ(lines("component_info.csv"),
              (std::vector<std::string>{"component_id,count,mean,min,max", "0,4,-0.300000,-0.500000,-0.100000"}));
}

// 9,000,000 edges in each direction give 18,000,000 entries. The count must reach that exact value
// and print in full.
TEST_F(ConnectedComponents, CountsBeyondFloatPrecision) {
    // 9 million edges between two nodes: 18 million adjacency entries, more
    // than a float32 counter can count (it stops at 16,777,216).
    auto graph = tarnlow::new_graph(2);
    ASSERT_TRUE(graph);
    const uint64_t edges = 9000000;
    graph->entries.reserve(2 * edges);
    for (uint64_t i = 0; i < edges; i++) {
        tarnlow::graph_add_edge(*graph, 0, 1, 0.5f);
        tarnlow::graph_add_edge(*graph, 1, 0, 0.5f);
    }
    std::vector<int32_t> components;
    ASSERT_EQ(tarnlow::compute_connected_components(*graph, 2, components), 0);
    tarnlow::component_stats_t stats;
    ASSERT_EQ(tarnlow::compute_component_stats(components, *graph, stats), 0);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].count, 2 * edges);
    EXPECT_DOUBLE_EQ(stats[0].mean, 0.5);
    ASSERT_EQ(tarnlow::save_component_stats(tarnlow::safe_reconvert(path("cc.csv")), components, 2, stats, {}), 0);
    EXPECT_EQ(lines("cc.csv")[1], "0,0,18000000,0.500000,0.500000,0.500000");
}

}  // namespace
