// The hierarchical pass: one representative row per component of a
// threshold's graph, the pairs of representatives above
// hierarchical_threshold as edges between components, written as
// similarity and outlier files with cluster columns and grouped again into
// components.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/connected_components.h"
#include "analysis/knn_edges.h"

namespace tarnlow {

// The representatives of a labelling: for each component, in id order, whose
// adjacency-entry count is at least hierarchical_min_nodes - 1, its highest
// node (image) that bad_files does not mark; a component of failed images
// only has none. 0, or 1 after a failed check.
int hierarchical_representatives(const std::vector<int32_t>& components, const component_stats_t& component_stats,
                                 std::vector<uint64_t>& nodes);

// For threshold t of ccthreshold, after its plain pass (`components` and
// `component_stats`): compares the representatives' rows of quad_array (an
// image's rows_per_image() rows; two images by their closest rows) and
// fills `edges` with the pairs above hierarchical_threshold, j after l, in
// the order of comparison, then writes the hierarchical similarity and
// outlier files (kk as k). With fewer than two representatives nothing is
// written. `representatives` receives their number. nq is not used. 0, or 1
// on a failure.
int run_hierarchical_clustering(const std::vector<int32_t>& components, const component_stats_t& component_stats,
                                uint64_t nq, int kk, size_t t, std::vector<knn_edge>& edges,
                                uint64_t& representatives);

// The whole pass for threshold t: the clustering above, then (with two or
// more representatives) the components of its edges into the
// "_hierarchical_" component files. 0, or 1 on a failure.
int run_hierarchical_pass(size_t t, const std::vector<int32_t>& components, const component_stats_t& component_stats,
                          uint64_t nq, int kk);

}  // namespace tarnlow
