/*
 * Tests the merge of kNN edges into a tree and the CSV files written from it. `walked_tree` is a
 * plain reference that repeats the merge rules by following parent links one step at a time. The
 * randomized test feeds the same edges, largest distance first, to it and to
 * `tree::assign_new_parent`. It also gives the unsorted edges to `agg_hier_clustering`, and all
 * three must agree id by id on parent, size and child count. The other tests check the three-row
 * example's files, which ids `save_tree` leaves out, self edges, edge ends that are not rows, and
 * `cluster_tree_relabel`.
 */
#include <gtest/gtest.h>

#include <random>

#include "analysis/merge_tree.h"
#include "analysis_fixture.h"

namespace {

using tarnlow::knn_edge;
using tarnlow::tree;
using tarnlow::tree_entry;
using tarnlow_test::AnalysisTest;
using tarnlow_test::edge;

// The merge as written down plainly: parents followed one by one to the root.
struct walked_tree {
    // Holds the parent of each of the 2n ids: rows 0 to n-1 first, then room for new parents from
    // n up. Every id starts as its own root.
    std::vector<uint64_t> parent;
    std::vector<int64_t> size;
    std::vector<int32_t> children;
    // Starts at n, so each new parent gets the first id after the rows.
    uint64_t next_parent = 0;
    uint64_t new_parents = 0;

    // Every id begins as a root of size 1 with no children.
    explicit walked_tree(uint64_t n) : parent(2 * n), size(2 * n, 1), children(2 * n, 0), next_parent(n) {
        for (uint64_t i = 0; i < 2 * n; i++) parent[i] = i;
    }
    // Climbs until it reaches an id that is its own parent.
    uint64_t root(uint64_t a) const {
        while (parent[a] != a) a = parent[a];
        return a;
    }
    // Climbs while the current id has two children and a parent above it. It returns the parent of
    // the first id with fewer children, or the root. Example: `children[a]` is 2 and `parent[a]`
    // is p with one child, so the second pass returns `parent[p]`.
    uint64_t traced(uint64_t a) const {
        for (;;) {
            if (children[a] < 2 || parent[a] == a) return parent[a];
            a = parent[a];
        }
    }
    // Adds the child's size to p alone; ids above p keep their size.
    void attach(uint64_t child, uint64_t p) {
        parent[child] = p;
        size[p] += size[child];
        children[p]++;
    }
    // Returns the id that took the other side. In order it tries a, then b, each only if it has at
    // most one child. Next it tries the id `traced` gives for each side. Otherwise it makes a new
    // parent over those two ids.
    uint64_t merge(uint64_t a, uint64_t b) {
        // An edge inside one tree changes nothing and names a as its parent.
        if (root(a) == root(b)) return a;
        if (children[a] <= 1) return attach(b, a), a;
        if (children[b] <= 1) return attach(a, b), b;
        const uint64_t x = traced(a);
        if (children[x] <= 1) return attach(b, x), x;
        const uint64_t y = traced(b);
        if (children[y] <= 1) return attach(a, y), y;
        // A new parent counts both subtrees and has exactly two children.
        const uint64_t p = next_parent++;
        new_parents++;
        parent[x] = parent[y] = p;
        children[p] = 2;
        size[p] = size[x] + size[y];
        return p;
    }
};

class MergeTree : public AnalysisTest {
protected:
    // Makes n train images of one row each, all good, because `save_tree` reads `bad_files`.
    void rows(uint64_t n) {
        tarnlow::num_images = n;
        tarnlow::num_images_augs = n;
        tarnlow::bad_files.assign(n, false);
    }
    std::string file(const std::string& name) const { return tarnlow_test::read_file(path(name)); }
};

TEST_F(MergeTree, ThreeRowExample) {
    rows(3);
    std::vector<knn_edge> top_k = {edge(0, 1, 0.9f), edge(1, 2, 0.8f)};
    ASSERT_EQ(tarnlow::run_merge_tree(top_k), 0);
    EXPECT_TRUE(top_k.empty());
    // 1 under 0 (size of 0 becomes 2), then 2 under 1 (1 has no children);
    // the parent ids 3 to 5 keep size 1 and are left out.
    EXPECT_EQ(file("atrain_tree.csv"), "index,cluster_id,size\r\n0,0,2\r\n1,0,2\r\n2,1,1\r\n");
    // Id 0 is small enough to be copied; the ids never entered have no row
    // (they would claim parent 0 and no size).
    EXPECT_EQ(file("atrain_cluster_tree.csv"), "index,cluster_id,size\r\n0,0,2\r\n");

    // With no bits at all, no id is left out, so the parent ids 3 to 5 are written too.
    tarnlow::bad_files.clear();
    top_k = {edge(0, 1, 0.9f), edge(1, 2, 0.8f)};
    ASSERT_EQ(tarnlow::run_merge_tree(top_k), 0);
    EXPECT_EQ(file("atrain_tree.csv"), "index,cluster_id,size\r\n0,0,2\r\n1,0,2\r\n2,1,1\r\n3,3,1\r\n4,4,1\r\n5,5,1\r\n");
}

TEST_F(MergeTree, BadRowsAndSmallParentsAreLeftOut) {
    rows(4);
    tarnlow::bad_files[2] = true;
    tree t;
    std::vector<knn_edge> edges = {edge(0, 1, 0.9f)};
    ASSERT_EQ(tarnlow::agg_hier_clustering(4, edges, t), 0);
    // Row 2 is bad and unwritten. Parent ids of size 1 are left out, so only id 5, given size 2
    // here, appears among them.
    t[5] = tree_entry{5, 2, 2};  // a parent id with a subtree is written
    ASSERT_EQ(tarnlow::save_tree(path("t.csv"), 4, t, tarnlow::bad_files), 0);
    EXPECT_EQ(lines("t.csv"), (std::vector<std::string>{"index,cluster_id,size", "0,0,2", "1,0,1", "3,3,1", "5,5,2"}));
    // Rows 0, 1 and parent 5 remain under the header, so four lines.
    tarnlow::bad_files.resize(3);  // row 3 now lies beyond the bits
    ASSERT_EQ(tarnlow::save_tree(path("t.csv"), 4, t, tarnlow::bad_files), 0);
    EXPECT_EQ(lines("t.csv").size(), 4u);
}

TEST_F(MergeTree, SelfEdgeOnlyLogs) {
    // Level 0 sends the messages to stdout, where they are captured.
    tarnlow::global_log_error_level = 0;
    tree t;
    std::vector<knn_edge> edges = {edge(1, 1, 0.9f)};
    ::testing::internal::CaptureStdout();
    const int s = tarnlow::agg_hier_clustering(2, edges, t);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(s, 0);
    EXPECT_NE(out.find("already on same parent 1!!"), std::string::npos);
    EXPECT_NE(out.find("Initializing agg hier clustering with 1l edges"), std::string::npos);
    // A self edge touches none of the 2n ids.
    for (uint64_t i = 0; i < 4; i++) {
        EXPECT_EQ(t[i].parent, i);
        EXPECT_EQ(t[i].size, 1);
        EXPECT_EQ(t[i].children, 0);
    }
}

TEST_F(MergeTree, EdgeEndsMustBeRows) {
    tree t;
    std::vector<knn_edge> edges = {edge(0, 2, 0.9f)};  // id 2 is a parent id for n = 2
    EXPECT_EQ(tarnlow::agg_hier_clustering(2, edges, t), 1);
    EXPECT_NE(log_text().find("Failed assertion e.to < n"), std::string::npos);
    std::vector<knn_edge> none;
    // Zero rows fails the `nodes` assertion and returns 1.
    EXPECT_EQ(tarnlow::agg_hier_clustering(0, none, t), 1);
    EXPECT_NE(log_text().find("Failed assertion nodes"), std::string::npos);
}

TEST_F(MergeTree, RelabelWalksWhileSizesAreAboveTheLimit) {
    tree merged, out;
    // A size below the limit is copied unchanged.
    merged[0] = tree_entry{0, 1, 0};
    tarnlow::cluster_tree_relabel(out, merged, 50);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size, 1);

    merged.clear();
    merged[0] = tree_entry{7, 60, 2};
    merged[1] = tree_entry{3, 1, 0};
    tarnlow::cluster_tree_relabel(out, merged, 50);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].parent, 7u);
    EXPECT_EQ(out[0].size, 1);  // 60 / 50
    EXPECT_EQ(out[1].parent, 3u);
    EXPECT_EQ(out[1].size, 1);
}

// Whatever the edges, the merge gives every id the parent, size and child
// count of the plain walk, and each merge names the same parent.
TEST_F(MergeTree, SameTreeAsWalkingTheParents) {
    struct shape {
        uint64_t n;
        uint64_t edges_per_row;
        const char* kind;
    };
    // Random edges may join a row to itself or repeat a pair. The chain's weights fall strictly
    // along it. In the knn shape both directions of a pair carry one value.
    const shape shapes[] = {{5, 2, "random"},  {20, 3, "random"}, {200, 10, "random"}, {1000, 10, "random"},
                            {3000, 1, "chain"}, {300, 3, "knn"},   {2000, 10, "knn"}};
    uint64_t new_parents = 0;
    for (unsigned seed = 1; seed <= 3; seed++) {
        for (const shape& sh : shapes) {
            // Seeds differ for each run and size, yet repeat from one test run to the next.
            std::mt19937 gen(seed * 7919 + static_cast<unsigned>(sh.n));
            std::uniform_real_distribution<float> value(0.0f, 1.0f);
            std::uniform_int_distribution<uint64_t> row(0, sh.n - 1);
            std::vector<knn_edge> edges;
            for (uint64_t i = 0; i < sh.n; i++) {
                for (uint64_t k = 0; k < sh.edges_per_row; k++) {
                    const std::string kind = sh.kind;
                    if (kind == "chain") {
                        if (i + 1 < sh.n) edges.push_back(edge(i, i + 1, 1.0f - static_cast<float>(i) / sh.n));
                    } else if (kind == "knn") {
                        // Neighbours close by in a ring, as a neighbour search gives.
                        const uint64_t to = (i + 1 + row(gen) % 8) % sh.n;
                        edges.push_back(edge(i, to, value(gen)));
                        edges.push_back(edge(to, i, edges.back().distance));
                    } else {
                        edges.push_back(edge(row(gen), row(gen), value(gen)));
                    }
                }
            }
            walked_tree expected(sh.n);
            std::vector<knn_edge> sorted = edges;
            // Equal distances keep their input order. Walking from `rbegin` merges the largest
            // first, and ties come in reverse input order for both merges alike.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const knn_edge& x, const knn_edge& y) { return x.distance < y.distance; });
            std::vector<uint64_t> expected_parents;
            for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) expected_parents.push_back(expected.merge(it->from, it->to));
            new_parents += expected.new_parents;

            tree merged;
            merged.start(2 * sh.n, sh.n);
            for (size_t e = 0; e < sorted.size(); e++) {
                const knn_edge& x = sorted[sorted.size() - 1 - e];
                // For every edge, in the same order, the tree must name the parent the walk named.
                ASSERT_EQ(merged.assign_new_parent(x.from, x.to), expected_parents[e]) << sh.kind << " n=" << sh.n;
            }
            tree from_step;
            // Gets the edges unsorted and must still reach the walk's tree.
            ASSERT_EQ(tarnlow::agg_hier_clustering(sh.n, edges, from_step), 0);
            for (uint64_t i = 0; i < 2 * sh.n; i++) {
                ASSERT_EQ(from_step[i].parent, expected.parent[i]) << sh.kind << " n=" << sh.n << " id " << i;
                ASSERT_EQ(from_step[i].size, expected.size[i]) << sh.kind << " n=" << sh.n << " id " << i;
                ASSERT_EQ(from_step[i].children, expected.children[i]) << sh.kind << " n=" << sh.n << " id " << i;
            }
        }
    }
    EXPECT_GT(new_parents, 0u);  // the cases reach the new-parent branch
}

}  // namespace
