// A rooted forest whose parent links can be cut and re-linked, answering
// "which root?" and "nearest marked ancestor" in O(log n) amortised time
// (link-cut trees over splay trees). The merge tree uses it to follow its
// parent links without walking chains that may be as long as the tree.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlow {

class link_cut_forest {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // `nodes` single-node trees, every node marked. At most kNone - 1 nodes;
    // throws std::length_error beyond that, std::bad_alloc without memory.
    explicit link_cut_forest(uint64_t nodes);

    uint64_t size() const { return left_.size(); }
    // Adds single-node trees (marked) until there are `nodes` nodes.
    void grow(uint64_t nodes);
    // The root of v's tree.
    uint32_t find_root(uint32_t v);
    // Makes v (the root of its own tree) a child of `parent`, which must lie
    // in another tree.
    void link(uint32_t v, uint32_t parent);
    // Detaches v (and its subtree) from its parent; nothing for a root.
    void cut(uint32_t v);
    void set_marked(uint32_t v, bool marked);
    // The marked node nearest to v on the way from v up to its root (v
    // itself included), or kNone when no node of that way is marked.
    uint32_t nearest_marked_ancestor(uint32_t v);

private:
    bool is_splay_root(uint32_t x) const;
    void pull(uint32_t x);
    void rotate(uint32_t x);
    void splay(uint32_t x);
    void access(uint32_t x);

    // Each node's splay-tree children; `up_` is its splay parent or, for the
    // root of a splay tree, the tree parent of that path's top (kNone at a
    // root of the forest).
    std::vector<uint32_t> left_, right_, up_;
    std::vector<uint8_t> marked_, any_marked_;  // any_marked_: within the splay subtree
};

}  // namespace tarnlow
