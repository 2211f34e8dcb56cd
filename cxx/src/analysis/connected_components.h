// Connected components of the similarity graph, per threshold, with the
// statistics of each component's edges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/knn_edges.h"

namespace tarnlow {

// One adjacency entry. Entries live in the graph's pool; `next` is the
// position of the next entry of the same node, or kNoEntry.
struct graph_node {
    uint32_t vertex = 0;     // the neighbour node
    float distance = 0.0f;   // the edge's value
    uint64_t next = 0;
};

// Adjacency lists over `nodes` nodes. A node's list is in reverse order of
// insertion (entries are pushed at its head).
struct nn_graph {
    static constexpr uint64_t kNoEntry = UINT64_MAX;
    uint64_t nodes = 0;
    std::vector<uint64_t> heads;      // first entry of each node, kNoEntry when empty
    std::vector<graph_node> entries;  // two per undirected edge
    uint64_t edge_count() const { return entries.size(); }
};

// Per-component statistics of the adjacency entries (each undirected edge
// counts twice). 64-bit count and double sums: exact for any graph size.
struct component_stat {
    double sum = 0.0;
    uint64_t count = 0;
    double mean = 0.0;   // sum / count once computed; 0 without entries
    float min = 1.0f;    // 0 without entries
    float max = 0.0f;
};

// component_stats[c] holds the statistics of component c.
using component_stats_t = std::vector<component_stat>;

// The number of components of the last labelling; reset by each labelling.
extern int32_t component_id;

// A graph with `nodes` empty lists; null when it cannot be allocated.
std::unique_ptr<nn_graph> new_graph(uint64_t nodes);
// Pushes the entry (vertex, distance) at the head of node's list.
void graph_add_edge(nn_graph& graph, uint64_t node, uint64_t vertex, float distance);

// Labels every node with its component 0 .. component_id - 1, numbered in
// the order of their lowest node. 0, or 1 after a failed check.
int compute_connected_components(const nn_graph& graph, uint64_t nodes, std::vector<int32_t>& components);
// Labels `node` and appends its unvisited neighbours to `found`.
int visit_node(uint64_t node, const nn_graph& graph, std::vector<bool>& visited, int32_t component,
               std::vector<int32_t>& components, uint64_t nodes, std::vector<uint64_t>& found);
// Fills one entry per component. 0, or 1 after a failed check.
int compute_component_stats(const std::vector<int32_t>& components, const nn_graph& graph,
                            component_stats_t& component_stats);
// Writes the per-image file: one row per node that `bad` does not exclude.
int save_component_stats(const std::wstring& path, const std::vector<int32_t>& components, uint64_t nodes,
                         const component_stats_t& component_stats, const std::vector<bool>& bad);

// One threshold: cuts top_k after its last edge at or above the threshold
// (plain pass without run_tree), builds the graph over num_images_augs +
// num_images_test_augs nodes, labels it and writes the statistics file and
// the per-image file. 0, or 1 on a failure.
int connected_components_for_threshold(float cur_threshold, std::vector<knn_edge>& top_k,
                                       std::vector<int32_t>& components, component_stats_t& component_stats,
                                       bool hierarchical);

// Work that follows the plain pass of threshold t (its index in the sorted
// ccthreshold), given that pass's labels and statistics. 0, or 1.
using threshold_followup =
    std::function<int(size_t t, const std::vector<int32_t>& components, const component_stats_t& component_stats)>;

// The plain pass of every value of ccthreshold, in ascending order (the list
// is sorted in place), each followed by `after` when it is set. 0, or 1 on a
// failure.
int run_connected_components(std::vector<knn_edge>& top_k, const threshold_followup& after = {});

// Progress of a file written id by id, on standard output: from 1,000,000
// on a "." every 1,000,000 ids and the millions every 10,000,000.
void print_save_progress(uint64_t i);

}  // namespace tarnlow
