// Neighbour edges: the raw k-nearest-neighbour results of one search turned
// into a list of pairs, best first.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlow {

// One neighbour pair. A list of them, sorted by distance (largest first), is
// called top_k.
struct knn_edge {
    uint64_t from = 0;          // query row, shifted by num_images_augs for test queries
    uint64_t to = 0;            // neighbour image (label / max_augmentations when that is 2 or more)
    float distance = 0.0f;      // cosine similarity (-1.0 .. 1.0) or the metric's distance
    uint64_t cluster_from = 0;  // component of `from`; set only by the hierarchical pass
    uint64_t cluster_to = 0;    // component of `to`; as cluster_from
};

// Appends the edges of nq queries (k results each, row-major in `distances`
// and `labels`, as faiss returns them) to top_k and sorts the whole list by
// distance, largest first; equal distances keep their order of insertion.
// first_k is 1 for a self-search, whose queries are rows of the index: one
// result of each query is left out, the query's own row wherever the index
// ranked it, or the last result when the index missed it, so that a query
// gives at most k - 1 edges and never loses its nearest neighbour.
// `bad` holds one bit per image, train then test, except in run mode 3,
// where it holds the test images' bits only; `ntotal` bounds the neighbour
// images. min_sim and max_sim are the caller's running extremes.
// Queries and neighbours of bad images, labels -1 and NaN values leave no
// edge. 0, or 1 after a failed check.
int process_knn_results(uint64_t nq, int first_k, const std::vector<bool>& bad, int k, const float* distances,
                        const int64_t* labels, std::vector<knn_edge>& top_k, float& min_sim, float& max_sim,
                        uint64_t ntotal);

}  // namespace tarnlow
