/*
 * Keeps a rooted forest as link-cut trees. Each path is a splay tree ordered from shallow to deep,
 * and up_ is either a splay parent or a path-parent pointer. Every operation first calls access or
 * splay so that the node it touches is a splay root. any_marked_ gathers the marks of each splay
 * subtree, so the deepest marked node on a path can be found by going down from the root.
 */
#include "analysis/link_cut_forest.h"

#include <stdexcept>

namespace tarnlow {

link_cut_forest::link_cut_forest(uint64_t nodes) { grow(nodes); }

void link_cut_forest::grow(uint64_t nodes) {
    // kNone stands for an absent link, so no node may take that id; new nodes start marked and
    // with no links.
    if (nodes >= kNone) throw std::length_error("link_cut_forest: too many nodes");
    if (nodes <= size()) return;
    left_.resize(nodes, kNone);
    right_.resize(nodes, kNone);
    up_.resize(nodes, kNone);
    marked_.resize(nodes, 1);
    any_marked_.resize(nodes, 1);
}

bool link_cut_forest::is_splay_root(uint32_t x) const {
    const uint32_t p = up_[x];
    // A parent that does not list x as a child is only the path-parent of x's splay tree.
    return p == kNone || (left_[p] != x && right_[p] != x);
}

void link_cut_forest::pull(uint32_t x) {
    uint8_t any = marked_[x];
    if (left_[x] != kNone) any |= any_marked_[left_[x]];
    if (right_[x] != kNone) any |= any_marked_[right_[x]];
    any_marked_[x] = any;
}

void link_cut_forest::rotate(uint32_t x) {
    const uint32_t y = up_[x];
    const uint32_t z = up_[y];
    // This is asked before up_[x] changes: z adopts x only if y was z's splay child, otherwise z
    // stays the path-parent of the tree now rooted at x.
    if (!is_splay_root(y)) {
        if (left_[z] == y) left_[z] = x;
        else right_[z] = x;
    }
    up_[x] = z;
    if (right_[y] == x) {
        right_[y] = left_[x];
        if (left_[x] != kNone) up_[left_[x]] = y;
        left_[x] = y;
    } else {
        left_[y] = right_[x];
        if (right_[x] != kNone) up_[right_[x]] = y;
        right_[x] = y;
    }
    up_[y] = x;
    // y now sits below x, so y is pulled first.
    pull(y);
    pull(x);
}

void link_cut_forest::splay(uint32_t x) {
    while (!is_splay_root(x)) {
        const uint32_t y = up_[x];
        if (!is_splay_root(y)) {
            const uint32_t z = up_[y];
            // Zig-zig rotates y first and zig-zag rotates x twice, which keeps splaying amortised
            // O(log n).
            const bool same_side = (left_[y] == x) == (left_[z] == y);
            rotate(same_side ? y : x);
        }
        rotate(x);
    }
}

// Afterwards x's splay tree holds exactly the way from its root to x (root
// leftmost, x rightmost), and x is that splay tree's root.
void link_cut_forest::access(uint32_t x) {
    uint32_t below = kNone;
    for (uint32_t y = x; y != kNone; y = up_[y]) {
        splay(y);
        // The deeper part of y's old path stays linked by up_ alone and becomes a path of its own;
        // the path walked so far joins y instead.
        right_[y] = below;
        pull(y);
        below = y;
    }
    splay(x);
}

uint32_t link_cut_forest::find_root(uint32_t v) {
    access(v);
    uint32_t x = v;
    while (left_[x] != kNone) x = left_[x];
    splay(x);
    return x;
}

void link_cut_forest::link(uint32_t v, uint32_t parent) {
    access(v);
    // v has no ancestors, so after access it is its splay tree's root with nothing to its left;
    // up_ becomes its path-parent pointer.
    up_[v] = parent;
}

void link_cut_forest::cut(uint32_t v) {
    access(v);
    // After access, the left subtree holds every ancestor of v, so detaching it splits the path.
    const uint32_t above = left_[v];
    if (above == kNone) return;
    up_[above] = kNone;
    left_[v] = kNone;
    pull(v);
}

void link_cut_forest::set_marked(uint32_t v, bool marked) {
    // Splaying makes v the splay root, so only v's own aggregate needs recomputing.
    splay(v);
    marked_[v] = marked ? 1 : 0;
    pull(v);
}

uint32_t link_cut_forest::nearest_marked_ancestor(uint32_t v) {
    access(v);
    if (!any_marked_[v]) return kNone;
    uint32_t x = v;
    for (;;) {
        // The right side is deeper and so nearer v: it wins over x, and x wins over the left.
        // any_marked_[v] ensures that a marked node is reached.
        if (right_[x] != kNone && any_marked_[right_[x]]) {
            x = right_[x];
        } else if (marked_[x]) {
            break;
        } else {
            x = left_[x];
        }
    }
    splay(x);
    return x;
}

}  // namespace tarnlow
