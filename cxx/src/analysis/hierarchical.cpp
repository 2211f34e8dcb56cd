/*
 * Builds a second-level graph from the components of a plain pass. hierarchical_representatives
 * picks one image per large enough component, and representative_pairs compares those images'
 * feature rows against hierarchical_threshold. run_hierarchical_clustering turns the pairs into
 * edges tagged with their components and writes them as similarity and outlier files.
 * run_hierarchical_pass then groups these edges into components again through
 * connected_components_for_threshold in hierarchical mode. It relies on the plain pass's labels
 * and on component_id still describing them, so it must run before any other labelling.
 */
#include "analysis/hierarchical.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "analysis/inner_product_pairs.h"
#include "analysis/similarity.h"
#include "core/analysis_outputs.h"
#include "core/check.h"
#include "core/settings.h"

namespace tarnlow {

namespace {

// j and l are positions in the representative list, not image numbers; s is the inner product that
// joins them.
struct image_pair {
    uint64_t j, l;  // positions in the representative list, l < j
    float s;
};

// The pairs of representative images above hierarchical_threshold, j
// ascending, then l. An image owns rows_per_image() rows (its augmented
// copies); two images meet by their closest rows, as in the neighbour
// edges, and an image's own copies are no pair. Negative products are
// passed over, whatever the threshold.
std::vector<image_pair> representative_pairs(const std::vector<uint64_t>& nodes) {
    const uint64_t per_image = rows_per_image();
    std::vector<uint64_t> rows;
    rows.reserve(nodes.size() * per_image);
    for (const uint64_t image : nodes) {
        // An image's rows are consecutive: with 3 rows per image, images 4 and 9 give rows 12, 13,
        // 14, 27, 28 and 29.
        for (uint64_t c = 0; c < per_image; c++) rows.push_back(image * per_image + c);
    }
    std::vector<image_pair> pairs;
    inner_product_pairs(quad_array, FEATURE_LENGTH, rows, hierarchical_threshold, [&](uint64_t j, uint64_t l, float s) {
        // j and l index rows, so dividing by per_image gives the representative position; pairs
        // between one image's own copies, and negative products, are dropped.
        if (s < 0 || j / per_image == l / per_image) return;
        pairs.push_back({j / per_image, l / per_image, s});
    });
    if (per_image == 1) return pairs;  // already in order, one per pair
    // With several rows per image, one image pair can arrive from many row pairs. Sorting puts the
    // largest product of each pair first, and unique keeps only that one, the closest rows.
    std::stable_sort(pairs.begin(), pairs.end(), [](const image_pair& a, const image_pair& b) {
        if (a.j != b.j) return a.j < b.j;
        if (a.l != b.l) return a.l < b.l;
        return a.s > b.s;
    });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const image_pair& a, const image_pair& b) { return a.j == b.j && a.l == b.l; }),
                pairs.end());
    return pairs;
}

}  // namespace

int hierarchical_representatives(const std::vector<int32_t>& components, const component_stats_t& component_stats,
                                 std::vector<uint64_t>& nodes) {
    const int64_t components_count = component_id;
    // The count is of adjacency entries (two per edge), held against
    // hierarchical_min_nodes - 1.
    const int64_t wanted = static_cast<int64_t>(hierarchical_min_nodes) - 1;
    auto qualifies = [&](size_t c) { return static_cast<int64_t>(component_stats[c].count) >= wanted; };

    std::vector<int64_t> feature_map(static_cast<size_t>(components_count), -1);
    uint64_t mapped = 0;
    for (uint64_t j = 0; j < components.size(); j++) {
        const int32_t c = components[j];
        TL_CHECK_TEXT(c >= 0 && c < components_count, "components[i] < (unsigned long)component_id");
        // A failed image has no features of its own (its rows are zero, or
        // the projection of zero): it never stands for a component.
        if (j < bad_files.size() && bad_files[j]) continue;
        if (static_cast<size_t>(c) >= component_stats.size() || !qualifies(static_cast<size_t>(c))) continue;
        if (feature_map[static_cast<size_t>(c)] < 0) mapped++;
        // Later qualifying images overwrite earlier ones, so each component ends with its highest
        // good image; mapped counts each component once, at its first such image.
        feature_map[static_cast<size_t>(c)] = static_cast<int64_t>(j);
    }
    log_message(LOG_DEBUG, "Feature map size is %ld\n", static_cast<long>(mapped));
    TL_CHECK_CMP_AS(mapped, <=, components.size(), "feature_map.size()", "components.size()");
    TL_CHECK_CMP_AS(component_stats.size(), <=, static_cast<uint64_t>(components_count), "comp_stats.size()",
                    "component_id");

    nodes.clear();
    for (size_t c = 0; c < static_cast<size_t>(components_count); c++) {
        TL_CHECK_TEXT(c < component_stats.size(), "comp_stats[i].size() == 5");
        // A qualifying component made only of failed images has no mapped image and so no
        // representative.
        if (!qualifies(c) || feature_map[c] < 0) continue;  // no image of it may stand for it
        nodes.push_back(static_cast<uint64_t>(feature_map[c]));
    }
    TL_CHECK(nodes.size() <= components.size());
    return 0;
}

int run_hierarchical_clustering(const std::vector<int32_t>& components, const component_stats_t& component_stats,
                                uint64_t nq, int kk, size_t t, std::vector<knn_edge>& edges,
                                uint64_t& representatives) {
    // Both outputs are reset first, so an early return leaves no stale edges or count.
    representatives = 0;
    edges.clear();
    TL_CHECK_TEXT(component_id > 0, "component_id");
    TL_CHECK(quad_array);
    TL_CHECK(t < ccthreshold.size());
    const float cur_threshold = ccthreshold[t];
    log_message(LOG_DEBUG, "Starting to run hierarchical clustering for threshold %f\n",
                static_cast<double>(cur_threshold));
    std::vector<uint64_t> nodes;
    if (hierarchical_representatives(components, component_stats, nodes) != 0) return 1;
    const uint64_t m = nodes.size();
    representatives = m;
    // With fewer than two representatives there is nothing to compare; the caller sees the count,
    // and nothing is written.
    if (m < 2) return 0;

    log_message(LOG_INFO, "Running hierarchical clustering with %f number of clusters %llu\n",
                static_cast<double>(hierarchical_threshold), static_cast<unsigned long long>(m));
    try {
        for (const image_pair& p : representative_pairs(nodes)) {
            knn_edge e;
            // Edges join image numbers, not representative positions, and carry both components,
            // so the files and the next labelling address the same nodes as the plain pass.
            e.from = nodes[p.j];
            e.to = nodes[p.l];
            e.distance = p.s;
            e.cluster_from = static_cast<uint64_t>(components[e.from]);
            e.cluster_to = static_cast<uint64_t>(components[e.to]);
            edges.push_back(e);
        }
    } catch (const std::exception& e) {
        // Any partial edge list is dropped, so the caller never works with only some of the pairs.
        edges = {};
        report_failure("Out of resources", "Failed to compare %llu representatives: %s\n",
                       static_cast<unsigned long long>(m), e.what());
        return 1;
    }
    log_message(LOG_INFO, "Found total of %llu hierarchical results out of %llu tries, %llu components\n",
                static_cast<unsigned long long>(edges.size()), static_cast<unsigned long long>(m * m / 2),
                static_cast<unsigned long long>(m));

    const int s = save_similarity_outliers(edges, kk, 0.0f, 0.0f,
                                           hierarchical_output_name(FILENAME_SIMILARITY, cur_threshold),
                                           hierarchical_output_name(FILENAME_OUTLIERS, cur_threshold),
                                           image_file_paths, image_file_paths_size, num_images, true, true,
                                           nullptr, false);
    TL_CHECK(s == 0);
    return 0;
}

int run_hierarchical_pass(size_t t, const std::vector<int32_t>& components, const component_stats_t& component_stats,
                          uint64_t nq, int kk) {
    std::vector<knn_edge> edges;
    uint64_t representatives = 0;
    const int s = run_hierarchical_clustering(components, component_stats, nq, kk, t, edges, representatives);
    if (s != 0) return s;
    if (representatives < 2) {
        // Said, since the run succeeds without the files the user asked for.
        log_message(LOG_WARNING,
                    "Warning: run_hierarchical found %llu component(s) with edges at ccthreshold %f and needs two to "
                    "compare: no hierarchical files for this threshold%s\n",
                    static_cast<unsigned long long>(representatives), static_cast<double>(ccthreshold[t]),
                    run_tree != 0 ? " (run_tree keeps every neighbour edge, so the components join into one per "
                                    "connected part of the neighbour graph)"
                                  : "");
        return 0;
    }
    std::vector<int32_t> labels;
    component_stats_t fresh_stats;
    // Hierarchical mode keeps every edge, with no ccthreshold cut, and names its files with
    // "_hierarchical_". It relabels all images, so non-representatives become single-node
    // components, and it overwrites component_id. Its labels and statistics are not kept after the
    // call.
    return connected_components_for_threshold(ccthreshold[t], edges, labels, fresh_stats, true);
}

}  // namespace tarnlow
