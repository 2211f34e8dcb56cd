// The merge tree: neighbour edges merged from the most to the least similar
// into a tree over the rows and new parent ids, its relabelled form, and the
// two tree files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/knn_edges.h"
#include "analysis/link_cut_forest.h"

namespace tarnlow {

struct tree_entry {
    uint64_t parent = 0;   // equal to the id for a root
    int64_t size = 0;      // ids in the subtree, the id itself included
    int32_t children = 0;  // ids ever attached directly under it
};

// Entries by id. Looking up an id that is not present adds it as {0, 0, 0}.
// Ids 0 .. n - 1 are rows, ids from n on new parents.
class tree {
public:
    // Present ids; what the relabelling counts.
    uint64_t size() const { return present_count_; }
    // Whether `id` has an entry (looking it up would add none).
    bool holds(uint64_t id) const { return id < present_.size() && present_[id]; }
    void clear();
    tree_entry& operator[](uint64_t id);

    // Enters ids 0 .. ids - 1 as roots {itself, 1, 0}, sets the new-parent
    // counter to `first_new_parent` and starts following the parent links.
    // Only such a tree may be merged.
    void start(uint64_t ids, uint64_t first_new_parent);
    // Merges the trees of a and b; the id that became the parent, or a when
    // both already share a root.
    uint64_t assign_new_parent(uint64_t a, uint64_t b);
    uint64_t find_root(uint64_t a);
    // The parent of the first id on the way up from a (a included) that has
    // fewer than two children or is a root.
    uint64_t find_root_traced(uint64_t a);

private:
    void set_parent(uint64_t id, uint64_t parent);
    void attach(uint64_t child, uint64_t parent);
    void add_children(uint64_t id, int32_t count);

    std::vector<tree_entry> entries_;
    std::vector<uint8_t> present_;
    uint64_t present_count_ = 0;
    uint64_t next_parent_ = 0;
    // Mirrors every parent link of a started tree, with the ids of fewer
    // than two children marked, so roots are found without walking chains.
    std::unique_ptr<link_cut_forest> links_;
};

// Merges `edges` (consumed: empty on return) from the largest distance down
// into `merged`, over ids 0 .. 2n - 1. Edge ends must be rows (below n).
// 0, or 1 after a failed check.
int agg_hier_clustering(uint64_t n, std::vector<knn_edge>& edges, tree& merged);

// The derived tree: from id 0, while an id's size is above `limit` a new
// entry (entries so far + id) takes its parent and size / limit and the walk
// goes on there; the first id of size at most `limit` is copied.
tree& cluster_tree_relabel(tree& out, tree& merged, int64_t limit);

// Writes the ids of 0 .. 2n - 1 that `t` holds as "index,cluster_id,size"
// rows (an id it does not hold has no parent or size to give). With `bad`
// not empty, a row id that is bad or beyond `bad` and a parent id of size
// below 2 are left out. 0, or 1 (reported).
int save_tree(const std::string& path, uint64_t n, tree& t, const std::vector<bool>& bad);

// Prints on standard output the chain of ids from b up to its root, each id
// once over all calls sharing `printed`; c is the id b was reached from.
void print_cluster_tree(uint64_t n, tree& t, uint64_t b, uint64_t c, std::unordered_set<uint64_t>& printed);

// The tree step of the analysis: merges top_k (consumed) over the
// num_images images (an augmented image's rows are joined in one edge per
// image pair), writes "atrain_tree.csv", relabels with 50 and writes
// "atrain_cluster_tree.csv". 0, or 1 on a failure.
int run_merge_tree(std::vector<knn_edge>& top_k);

}  // namespace tarnlow
