/*
 * Builds a merge tree over n images from neighbour edges, most similar first, and writes it out as
 * CSV. tree keeps one entry per id, with ids n and up used as new parents. It mirrors every parent
 * link in a link_cut_forest, where a node is marked while it has fewer than two children, so root
 * and merge-point queries skip long chains. run_merge_tree calls agg_hier_clustering, which starts
 * the tree with 2n ids and uses up the edges through assign_new_parent. It then has save_tree
 * write the full tree and a relabelled copy, both filtered by the bad bits.
 */
#include "analysis/merge_tree.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "analysis/connected_components.h"
#include "core/analysis_outputs.h"
#include "core/check.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Entry sizes above this are divided by it in the relabelled tree.
constexpr int64_t kRelabelLimit = 50;

bool debug_lines_shown() { return global_log_error_level <= LOG_DEBUG && !quiet; }

void print_verbose_tree(uint64_t n, tree& merged) {
    // At most the ids from n up to 99 are traced: n = 10 gives ids 10 to 19, while n = 60 gives 2n
    // = 120, so ids 60 to 99.
    const uint64_t shown_end = 2 * n < 102 ? 2 * n : 100;
    // This set is shared across the calls, so an ancestor reached from several ids is printed
    // once.
    std::unordered_set<uint64_t> printed;
    for (uint64_t i = n; i < shown_end; i++) print_cluster_tree(n, merged, i, i, printed);
    for (uint64_t i = 0; i < 2 * n; i++) {
        const tree_entry& e = merged[i];
        if (e.parent == i && e.size > 1) {
            std::printf("Parent %llu is %llu\n", static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(e.parent));
        }
    }
    std::fflush(stdout);
}

int merge_edges(uint64_t n, std::vector<knn_edge>& edges, tree& merged) {
    // Smallest first, so the most similar pair is taken off the end; equal
    // distances keep a fixed order.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const knn_edge& x, const knn_edge& y) { return x.distance < y.distance; });
    if (!edges.empty()) {
        log_message(LOG_DEBUG, "Finished sorting agg hier clustering first distance is %f last distance is %f \n",
                    static_cast<double>(edges.front().distance), static_cast<double>(edges.back().distance));
    }
    while (!edges.empty()) {
        // Taking edges from the end merges the largest distance first, and among equal distances
        // the one inserted last. For example, distances 0.9, 0.5, 0.9 sort to 0.5, 0.9, 0.9, and
        // the third edge is merged first.
        const knn_edge e = edges.back();
        edges.pop_back();
        log_message(LOG_DEBUG, "Going to look for %llu and %llu %f\n", static_cast<unsigned long long>(e.from),
                    static_cast<unsigned long long>(e.to), static_cast<double>(e.distance));
        TL_CHECK_CMP(e.from, <, n);
        TL_CHECK_CMP(e.to, <, n);
        merged.assign_new_parent(e.from, e.to);
    }
    // The caller's list is left empty and its memory is released.
    edges.shrink_to_fit();
    return 0;
}

}  // namespace

void tree::clear() {
    entries_.clear();
    present_.clear();
    present_count_ = 0;
    next_parent_ = 0;
    links_.reset();
}

tree_entry& tree::operator[](uint64_t id) {
    if (id >= entries_.size()) {
        // Ids are created on demand, and any id read through operator[] counts as present from
        // then on.
        entries_.resize(id + 1);
        present_.resize(id + 1, 0);
    }
    if (!present_[id]) {
        present_[id] = 1;
        present_count_++;
    }
    return entries_[id];
}

void tree::start(uint64_t ids, uint64_t first_new_parent) {
    clear();
    // The forest starts with one single-node tree per id, every node marked, matching entries that
    // have no children yet.
    links_ = std::make_unique<link_cut_forest>(ids);
    entries_.resize(ids);
    for (uint64_t i = 0; i < ids; i++) entries_[i] = tree_entry{i, 1, 0};
    present_.assign(ids, 1);
    present_count_ = ids;
    // New parents take their ids from here; agg_hier_clustering passes n, so they fill slots n to
    // 2n - 1.
    next_parent_ = first_new_parent;
}

void tree::set_parent(uint64_t id, uint64_t parent) {
    tree_entry& e = (*this)[id];
    // Ids beyond those the tree was started with enter the forest as marked single nodes.
    links_->grow(std::max(id, parent) + 1);
    const uint32_t v = static_cast<uint32_t>(id);
    // link needs v to be a root, so an existing parent link is cut first; an entry that is its own
    // parent has no link.
    if (e.parent != id) links_->cut(v);
    links_->link(v, static_cast<uint32_t>(parent));
    e.parent = parent;
}

void tree::add_children(uint64_t id, int32_t count) {
    tree_entry& e = (*this)[id];
    const bool was_marked = e.children < 2;
    e.children += count;
    // The forest mark means fewer than two children, which is what find_root_traced searches for.
    // Only the step from below two to two or more changes it.
    if (was_marked && e.children >= 2) links_->set_marked(static_cast<uint32_t>(id), false);
}

// The id itself moves under `parent`, with its subtree; the parent's size
// grows by the child's, its ancestors' sizes stay.
void tree::attach(uint64_t child, uint64_t parent) {
    set_parent(child, parent);
    (*this)[parent].size += (*this)[child].size;
    add_children(parent, 1);
}

uint64_t tree::find_root(uint64_t a) {
    if (!links_) throw std::logic_error("tree::find_root on a tree that was not started");
    // An id the forest has not seen yet counts as its own root.
    links_->grow(a + 1);
    return links_->find_root(static_cast<uint32_t>(a));
}

uint64_t tree::find_root_traced(uint64_t a) {
    if (!links_) throw std::logic_error("tree::find_root_traced on a tree that was not started");
    if (debug_lines_shown()) {
        // The walk itself, for its lines; the same result as below.
        for (uint64_t cur = a;;) {
            const tree_entry& e = (*this)[cur];
            // The walk ends at the first node with fewer than two children, or at a root, and
            // returns that node's parent.
            if (e.children < 2 || e.parent == cur) return e.parent;
            log_message(LOG_DEBUG, "Trying to find first %llu %llu\n", static_cast<unsigned long long>(cur),
                        static_cast<unsigned long long>(e.parent));
            cur = e.parent;
        }
    }
    links_->grow(a + 1);
    // This gives the same answer without the walk: marked nodes are those with fewer than two
    // children, and when none lies on the way up, the root is used, whose entry is its own parent.
    uint32_t first = links_->nearest_marked_ancestor(static_cast<uint32_t>(a));
    if (first == link_cut_forest::kNone) first = links_->find_root(static_cast<uint32_t>(a));
    return (*this)[first].parent;
}

uint64_t tree::assign_new_parent(uint64_t a, uint64_t b) {
    // When both already share a root, the tree stays as it is and a is returned.
    if (find_root(a) == find_root(b)) {
        log_message(LOG_DEBUG, "already on same parent %llu!!\n", static_cast<unsigned long long>(a));
        return a;
    }
    uint64_t parent = 0;
    // A node with at most one child takes the other one directly, and b moves under a together
    // with its whole subtree.
    if ((*this)[a].children <= 1) {
        attach(b, a);
        parent = a;
    } else if ((*this)[b].children <= 1) {
        attach(a, b);
        parent = b;
    } else {
        // Both have two or more children, so the search moves up to the merge points x and y found
        // above each.
        const uint64_t x = find_root_traced(a);
        if ((*this)[x].children <= 1) {
            attach(b, x);
            parent = x;
        } else {
            const uint64_t y = find_root_traced(b);
            if ((*this)[y].children <= 1) {
                attach(a, y);
                parent = y;
            } else {
                // Only a new parent joins two traced roots. It enters as a
                // root even beyond the ids the tree was started with.
                parent = next_parent_++;
                (*this)[parent] = tree_entry{parent, 0, 0};
                // x and y become the two children of the new id; set_parent first cuts either of
                // them from a parent it still has.
                set_parent(x, parent);
                set_parent(y, parent);
                (*this)[parent].size = (*this)[x].size + (*this)[y].size;
                add_children(parent, 2);
            }
        }
    }
    const tree_entry& p = (*this)[parent];
    log_message(LOG_DEBUG, "Assigning new parent %llu to %llu and %llu\n", static_cast<unsigned long long>(parent),
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    log_message(LOG_DEBUG, "new parent %llu for nodes %llu + %llu, size %lld children %d\n",
                static_cast<unsigned long long>(parent), static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<long long>(p.size), p.children);
    return parent;
}

int agg_hier_clustering(uint64_t n, std::vector<knn_edge>& edges, tree& merged) {
    const uint64_t nodes = n;
    TL_CHECK(nodes);
    // Ids are followed in 32 bits; new parents may need a few more.
    TL_CHECK_TEXT(nodes < link_cut_forest::kNone / 4, "nodes * 2 fits the tree ids");
    log_message(LOG_DEBUG, "Initializing agg hier clustering with %llul edges\n",
                static_cast<unsigned long long>(edges.size()));
    try {
        // There are 2n ids: the n images and n slots for new parents, numbered from n.
        merged.start(2 * n, n);
        if (merge_edges(n, edges, merged) != 0) return 1;
    } catch (const std::bad_alloc&) {
        report_failure("Out of resources", "Failed to allocate the merge tree of %llu rows\n",
                       static_cast<unsigned long long>(n));
        return 1;
    }
    if (verbose) print_verbose_tree(n, merged);
    return 0;
}

tree& cluster_tree_relabel(tree& out, tree& merged, int64_t limit) {
    out.clear();
    uint64_t f = 0;
    while (merged[f].size > limit) {
        const uint64_t m = out.size() + f;
        const tree_entry from = merged[f];
        // Each entry above the limit keeps merged's parent and gets its size divided by the limit,
        // for example 120 / 50 = 2.
        out[m] = tree_entry{from.parent, from.size / limit, 0};
        f = m;
    }
    const tree_entry last = merged[f];
    tree_entry& e = out[f];
    e.parent = last.parent;
    e.size = last.size;
    return out;
}

int save_tree(const std::string& path, uint64_t n, tree& t, const std::vector<bool>& bad) {
    log_message(LOG_DEBUG, "Going to store tree to file %s\n", path.c_str());
    File file(open_file_for_write(path, false));
    TL_CHECK(file);
    const uint64_t nodes = n;
    bool ok = write_text_line(file.get(), "index,cluster_id,size");
    uint64_t rows = 0;
    // This leaves room for three 20-digit numbers, two commas and CRLF.
    char row[96];
    for (uint64_t i = 0; i < 2 * nodes; i++) {
        print_save_progress(i);
        // Ids that were never created, through start or operator[], are skipped.
        if (!t.holds(i)) continue;
        const tree_entry& e = t[i];
        TL_CHECK_TEXT(e.parent < nodes * 2, "tree[i].parent < nodes*2");
        if (!bad.empty()) {
            // With bad bits given, image rows that are flagged bad or have no bit are left out,
            // and so are parent slots that never joined two nodes (size below 2).
            if (i < nodes && (i >= bad.size() || bad[i])) continue;
            if (i >= nodes && e.size < 2) continue;
        }
        std::snprintf(row, sizeof row, "%llu,%llu,%lld\r\n", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>(e.parent), static_cast<long long>(e.size));
        // A failed write does not stop the loop; the failure is reported once, after closing.
        ok = write_text(file.get(), row) && ok;
        rows++;
    }
    log_message(LOG_DEBUG, "Wrote %llu rows to the tree file\n", static_cast<unsigned long long>(rows));
    if (!file.close() || !ok) {
        log_message(LOG_ERROR, "Failed to write output file %s\n", path.c_str());
        return 1;
    }
    return 0;
}

void print_cluster_tree(uint64_t n, tree& t, uint64_t b, uint64_t c, std::unordered_set<uint64_t>& printed) {
    for (;;) {
        // The walk stops at an id that was already printed, which also ends any cycle.
        if (!printed.insert(b).second) return;
        const tree_entry& e = t[b];
        // An id above n that holds size 1 is an unused parent slot.
        if (b > n && e.size == 1) return;
        std::printf("Cluster %llu -> Cluster %llu\n", static_cast<unsigned long long>(c),
                    static_cast<unsigned long long>(b));
        std::printf("Size of Cluster %llu: %lld\n", static_cast<unsigned long long>(b),
                    static_cast<long long>(e.size));
        // A root is its own parent and ends the chain.
        if (e.parent == b) {
            std::printf("Original node id: %llu\n", static_cast<unsigned long long>(b));
            return;
        }
        c = b;
        b = e.parent;
    }
}

int run_merge_tree(std::vector<knn_edge>& top_k) {
    // The edges join images, whatever their rows per image.
    const uint64_t n = num_images;
    tree merged;
    // This uses up top_k, which is empty afterwards.
    int s = agg_hier_clustering(n, top_k, merged);
    TL_CHECK(s == 0);
    // Both files are filtered with bad_files, the per-image bad bits.
    s = save_tree(safe_convert(output_file_path(FILENAME_MERGE_TREE)), n, merged, bad_files);
    TL_CHECK(s == 0);
    tree relabelled;
    cluster_tree_relabel(relabelled, merged, kRelabelLimit);
    s = save_tree(safe_convert(output_file_path(FILENAME_CLUSTER_TREE)), n, relabelled, bad_files);
    TL_CHECK(s == 0);
    return 0;
}

}  // namespace tarnlow
