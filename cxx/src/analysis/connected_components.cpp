/*
 * Turns the neighbour edges into an undirected graph over images, labels its connected components,
 * and writes two CSV files per threshold: per-component edge statistics and one row per image.
 * run_connected_components sorts ccthreshold and calls connected_components_for_threshold for each
 * value. That call cuts top_k in place, builds an nn_graph with new_graph and add_edges, labels it
 * with compute_connected_components, then fills the statistics and saves both files. The global
 * component_id links these steps: the labelling sets it, and the statistics and saving steps size
 * and check against it, so they must follow the labelling they describe.
 */
#include "analysis/connected_components.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "core/analysis_outputs.h"
#include "core/check.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "platform/text_file.h"

namespace tarnlow {

// Set to 0 and counted up by compute_connected_components; any later labelling, the hierarchical
// pass's included, overwrites it.
int32_t component_id = 0;

namespace {

constexpr uint64_t kDotEvery = 1000000;        // nodes per progress dot on standard output
constexpr uint64_t kNumberEvery = 10000000;    // nodes per printed count of millions

// "component_info.csv", or with two or more thresholds
// "component_info_0.960000.csv"; the hierarchical pass's files always name
// their threshold: "component_info_hierarchical_0.960000.csv".
std::string component_file_name(const char* name, float cur_threshold, bool hierarchical) {
    // The hierarchical name always carries the threshold; the plain name carries it only when two
    // or more thresholds would otherwise write the same file.
    if (hierarchical) return hierarchical_output_name(name, cur_threshold);
    return ccthreshold.size() >= 2 ? threshold_output_name(name, cur_threshold) : std::string(name);
}

void progress_dot(uint64_t i) {
    std::fputs(".", stdout);
    // At multiples of 10,000,000 the dot is followed by the count in millions: i = 30,000,000
    // prints ".30", and i = 0 prints ".0".
    if (i % kNumberEvery == 0) std::printf("%llu", static_cast<unsigned long long>(i / kDotEvery));
    std::fflush(stdout);
}

// Ends the line of dots: the next output starts on a line of its own.
void end_progress_dots() {
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// Cuts top_k after its last edge at or above the threshold (it is sorted best
// first). Returns the number of edges removed.
uint64_t cut_below(std::vector<knn_edge>& top_k, float cur_threshold) {
    // Since top_k is sorted best first, every edge after the first one below the threshold is
    // below it too, so one erase keeps exactly the edges at or above it. Example: distances 0.99,
    // 0.97, 0.95, 0.90 with threshold 0.96 keep two and remove two.
    const auto first_below = std::find_if(top_k.begin(), top_k.end(),
                                          [cur_threshold](const knn_edge& e) { return e.distance < cur_threshold; });
    const uint64_t removed = static_cast<uint64_t>(top_k.end() - first_below);
    top_k.erase(first_below, top_k.end());
    return removed;
}

// Inserts each edge in both directions, so every undirected edge takes two pool entries. With
// all_edges the threshold is not checked and self-edges are inserted too; otherwise self-edges are
// dropped and every edge must already be at or above the threshold, as cut_below leaves them.
int add_edges(nn_graph& graph, const std::vector<knn_edge>& top_k, float cur_threshold, bool all_edges) {
    const uint64_t nodes = graph.nodes;
    for (const knn_edge& r : top_k) {
        TL_CHECK_CMP(r.from, <, nodes);
        TL_CHECK_CMP(r.to, <, nodes);
        if (!all_edges) {
            TL_CHECK(r.distance >= cur_threshold);
            if (r.from == r.to) continue;
        }
        graph_add_edge(graph, r.from, r.to, r.distance);
        graph_add_edge(graph, r.to, r.from, r.distance);
    }
    return 0;
}

int save_component_info(const std::wstring& path, const component_stats_t& component_stats) {
    File file(open_file_for_write(safe_convert(path), false));
    if (!file) log_message(LOG_ERROR, "Failed to store connected components info file\n");
    TL_CHECK(file);
    bool ok = write_text_line(file.get(), "component_id,count,mean,min,max");
    char row[160];
    for (size_t c = 0; c < component_stats.size(); c++) {
        const component_stat& s = component_stats[c];
        // Components without adjacency entries, such as isolated images, get no row, so the ids in
        // this file can have gaps.
        if (s.count == 0) continue;
        std::snprintf(row, sizeof row, "%d,%llu,%.6f,%.6f,%.6f\r\n", static_cast<int>(c),
                      static_cast<unsigned long long>(s.count), s.mean, static_cast<double>(s.min),
                      static_cast<double>(s.max));
        // A failed write does not stop the loop; ok remembers it, and together with the close
        // result it decides the return value.
        ok = write_text(file.get(), row) && ok;
    }
    if (!file.close() || !ok) {
        log_message(LOG_ERROR, "Failed to store connected components info file\n");
        return 1;
    }
    return 0;
}

}  // namespace

std::unique_ptr<nn_graph> new_graph(uint64_t nodes) {
    // graph_node holds the neighbour as uint32_t, so more nodes than that could not be addressed.
    if (nodes > UINT32_MAX) return nullptr;  // vertices are stored in 32 bits
    try {
        auto graph = std::make_unique<nn_graph>();
        graph->nodes = nodes;
        graph->heads.assign(nodes, nn_graph::kNoEntry);
        return graph;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void graph_add_edge(nn_graph& graph, uint64_t node, uint64_t vertex, float distance) {
    graph_node entry;
    entry.vertex = static_cast<uint32_t>(vertex);
    entry.distance = distance;
    entry.next = graph.heads[node];
    // The new entry's position is the pool size before push_back, and its next link holds the old
    // head, which keeps each list newest first.
    graph.heads[node] = graph.entries.size();
    graph.entries.push_back(entry);
}

int visit_node(uint64_t node, const nn_graph& graph, std::vector<bool>& visited, int32_t component,
               std::vector<int32_t>& components, uint64_t nodes, std::vector<uint64_t>& found) {
    TL_CHECK_CMP(node, <, nodes);
    TL_CHECK(node < components.size());
    visited[node] = true;
    components[node] = component;
    for (uint64_t at = graph.heads[node]; at != nn_graph::kNoEntry; at = graph.entries[at].next) {
        const graph_node& current = graph.entries[at];
        TL_CHECK_TEXT(current.vertex < nodes, "current->vertex < nodes");
        // A neighbour may be appended more than once, or be visited before the caller reaches it;
        // the caller checks visited again before stacking it.
        if (!visited[current.vertex]) found.push_back(current.vertex);
    }
    return 0;
}

// Depth-first search with an explicit stack instead of recursion, so a component's size is not
// bounded by the call stack. A node is marked visited when it is stacked, so each node is stacked
// and visited once. Every node, isolated ones included, ends with a label, and components are
// numbered in the order of their lowest node.
int compute_connected_components(const nn_graph& graph, uint64_t nodes, std::vector<int32_t>& components) {
    std::vector<bool> visited(nodes, false);
    components.resize(nodes, -1);
    component_id = 0;
    std::vector<uint64_t> work;   // nodes of the current component still to visit
    std::vector<uint64_t> found;  // neighbours returned by one visit
    for (uint64_t i = 0; i < nodes; i++) {
        if (i % kDotEvery == 0) progress_dot(i);
        if (visited[i]) continue;
        work.assign(1, i);
        visited[i] = true;
        while (!work.empty()) {
            const uint64_t node = work.back();
            work.pop_back();
            found.clear();
            const int s = visit_node(node, graph, visited, component_id, components, nodes, found);
            TL_CHECK(s == 0);
            for (uint64_t v : found) {
                if (visited[v]) continue;
                visited[v] = true;
                work.push_back(v);
            }
        }
        component_id++;
    }
    // Node 0 always prints the first dot, so any non-empty run needs the closing line break.
    if (nodes > 0) end_progress_dots();  // node 0 printed the first dot
    log_message(LOG_DEBUG, "Last component id was %d\n", component_id);
    return 0;
}

int compute_component_stats(const std::vector<int32_t>& components, const nn_graph& graph,
                            component_stats_t& component_stats) {
    // One entry per component of the last labelling, each starting from count 0.
    component_stats.assign(static_cast<size_t>(std::max(component_id, 0)), component_stat{});
    for (uint64_t i = 0; i < graph.nodes; i++) {
        for (uint64_t at = graph.heads[i]; at != nn_graph::kNoEntry; at = graph.entries[at].next) {
            const graph_node& entry = graph.entries[at];
            const int32_t component1 = components[entry.vertex];
            const int32_t component2 = components[i];
            TL_CHECK_CMP(component1, <, component_id);
            TL_CHECK_CMP(component1, >=, 0);
            TL_CHECK_CMP(component2, <, component_id);
            TL_CHECK_CMP(component2, >=, 0);
            // Cosines may be negative (with run_tree every edge is kept).
            const float distance = entry.distance;
            // Only entries whose two ends share a component are counted; each undirected edge adds
            // its value twice, once from each end.
            if (component1 != component2) continue;
            component_stat& s = component_stats[static_cast<size_t>(component1)];
            // The first entry of a component sets both min and max, so the defaults of 1 and 0
            // never mix into the result.
            s.min = s.count == 0 ? distance : std::min(s.min, distance);
            s.max = s.count == 0 ? distance : std::max(s.max, distance);
            s.sum += distance;
            s.count++;
        }
    }
    log_message(LOG_DEBUG, "Total component stats size is %ld last component was %d\n",
                static_cast<long>(component_stats.size()), component_id);
    for (component_stat& s : component_stats) {
        if (s.count > 0) {
            s.mean = s.sum / static_cast<double>(s.count);
        } else {
            // A component without entries keeps mean 0 and gets min 0 instead of the default 1,
            // matching its max.
            s.min = 0;
        }
    }
    return 0;
}

int save_component_stats(const std::wstring& path, const std::vector<int32_t>& components, uint64_t nodes,
                         const component_stats_t& component_stats, const std::vector<bool>& bad) {
    const std::string narrow = safe_convert(path);
    log_message(LOG_DEBUG, "Going to store components to file %s\n", narrow.c_str());
    File file(open_file_for_write(narrow, false));
    TL_CHECK(file);
    bool ok = write_text_line(file.get(), "__id,component_id,count,mean_distance,min_distance,max_distance");
    const uint64_t n = nodes;
    TL_CHECK(n == components.size());
    char row[192];
    for (uint64_t i = 0; i < n; i++) {
        print_save_progress(i);
        const int32_t c = components[i];
        TL_CHECK_TEXT(c >= 0 && c < component_id, "components[i] < (unsigned long)component_id");
        // An empty bad writes every node. Otherwise nodes marked bad, or lying beyond the end of
        // bad, are left out, though they keep their label.
        if (!bad.empty() && (i >= bad.size() || bad[i])) continue;
        const component_stat& s = component_stats[static_cast<size_t>(c)];
        std::snprintf(row, sizeof row, "%llu,%lu,%llu,%.6f,%.6f,%.6f\r\n", static_cast<unsigned long long>(i),
                      static_cast<unsigned long>(c), static_cast<unsigned long long>(s.count), s.mean,
                      static_cast<double>(s.min), static_cast<double>(s.max));
        ok = write_text(file.get(), row) && ok;
    }
    // print_save_progress prints its first dot at id 1,000,000, which exists only when there are
    // more than 1,000,000 nodes.
    if (n > kDotEvery) end_progress_dots();
    return file.close() && ok ? 0 : 1;
}

int connected_components_for_threshold(float cur_threshold, std::vector<knn_edge>& top_k,
                                       std::vector<int32_t>& components, component_stats_t& component_stats,
                                       bool hierarchical) {
    // The hierarchical pass and run_tree keep every edge they are given; only the plain pass
    // without run_tree cuts by the threshold.
    const bool all_edges = hierarchical || run_tree != 0;
    const uint64_t before = top_k.size();
    // The cut is in place: the caller's top_k loses the edges below this threshold for good.
    const uint64_t removed = all_edges ? 0 : cut_below(top_k, cur_threshold);
    log_message(LOG_INFO, "Running connected components for ccthreshold %f \n", static_cast<double>(cur_threshold));
    log_message(LOG_DEBUG, "%d After removing edges removed %ld edges remained with %d h %d\n",
                static_cast<int>(before), static_cast<long>(removed), static_cast<int>(top_k.size()),
                hierarchical ? 1 : 0);

    // Nodes are images: edges join the images of augmented rows.
    const uint64_t per_image = rows_per_image();
    // Edge endpoints are image positions, so the node count is the total of augmented rows divided
    // by rows per image; images without edges become single-node components.
    const uint64_t nodes = (num_images_augs + num_images_test_augs) / per_image;
    std::unique_ptr<nn_graph> graph = new_graph(nodes);
    TL_CHECK(graph);
    // Insertion can grow the pool by millions of entries; running out of memory there is reported
    // and returns 1 instead of escaping as an exception.
    try {
        if (add_edges(*graph, top_k, cur_threshold, all_edges) != 0) return 1;
    } catch (const std::bad_alloc&) {
        report_failure("Out of resources", "Failed to allocate the graph of %llu edges\n",
                       static_cast<unsigned long long>(top_k.size()));
        return 1;
    }
    if (compute_connected_components(*graph, nodes, components) != 0) {
        log_message(LOG_ERROR, "Failed to compute connected components\n");
        return 1;
    }
    if (compute_component_stats(components, *graph, component_stats) != 0) {
        log_message(LOG_ERROR, "Failed to compute connected components stats\n");
        return 1;
    }
    const std::wstring info_path =
        output_file_path(component_file_name(FILENAME_COMPONENT_INFO, cur_threshold, hierarchical));
    if (save_component_info(info_path, component_stats) != 0) return 1;
    const std::wstring cc_path =
        output_file_path(component_file_name(FILENAME_CONNECTED_COMPONENTS, cur_threshold, hierarchical));
    if (save_component_stats(cc_path, components, nodes, component_stats, bad_files) != 0) {
        log_message(LOG_ERROR, "Failed to store connected components\n");
        return 1;
    }
    return 0;
}

int run_connected_components(std::vector<knn_edge>& top_k, const threshold_followup& after) {
    TL_CHECK(ccthreshold.size() >= 1);
    // Ascending order lets each pass cut top_k in place: edges removed for one threshold are below
    // every later, higher one too, so no later pass loses an edge it needs.
    std::sort(ccthreshold.begin(), ccthreshold.end());
    // Only the first two values are compared, so a duplicate at the start of the list is refused.
    if (ccthreshold.size() >= 2) TL_CHECK(ccthreshold[0] < ccthreshold[1]);
    for (size_t t = 0; t < ccthreshold.size(); t++) {
        std::vector<int32_t> components;
        component_stats_t component_stats;
        int s = connected_components_for_threshold(ccthreshold[t], top_k, components, component_stats, false);
        TL_CHECK(s == 0);
        if (!after) continue;
        // after runs before the next threshold cuts top_k further and before the next labelling
        // overwrites component_id, so it sees this pass's labelling.
        s = after(t, components, component_stats);
        TL_CHECK(s == 0);
    }
    return 0;
}

void print_save_progress(uint64_t i) {
    // Id 0 prints nothing, unlike the first dot of compute_connected_components, so a file's
    // progress starts at 1,000,000.
    if (i >= kDotEvery && i % kDotEvery == 0) progress_dot(i);
}

}  // namespace tarnlow
