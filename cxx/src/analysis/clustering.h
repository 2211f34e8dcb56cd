// k-means over the feature matrix, the analysis of run modes 5 and 6: mode 5
// trains num_clusters centroids and stores them ("kmeans.index",
// "kmeans_centroids.csv"), mode 6 reads them back from "kmeans.index"; both
// assign every clustered row to its nearest_neighbors_k nearest centroids
// ("kmeans_assignments.csv"). The vectors are used as they are (no
// normalisation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <faiss/Clustering.h>

#include "analysis/knn_edges.h"

namespace tarnlow {

// The rows k-means works on: the first `count` rows of quad_array, which
// belong to images image_file_paths[first_name], [first_name + 1], ...
// (`per_image` rows each). Run mode 5 clusters every row its images left
// (train, then test); run mode 6 the test rows it loaded, whose names follow
// the stored train names.
struct kmeans_rows {
    uint64_t count = 0;
    uint64_t per_image = 1;
    uint64_t first_name = 0;
    uint64_t images() const { return count / per_image; }
};

// faiss's defaults with num_em_iter iterations, `verbose`, and between 1 and
// ceil(rows / num_clusters) points per centroid (so every row trains).
faiss::ClusteringParameters kmeans_parameters(uint64_t rows);

// The analysis of run modes 5 and 6. `numbers` (mode 6): those of the
// listed images, stored then test, when they are not their places; the
// index column of an assignment is the test image's number in its store.
// 0, or 1 on a failure (reported).
int run_kmeans(const std::vector<uint64_t>* numbers = nullptr);

// Writes "kmeans_centroids.csv": one line per centroid, FEATURE_LENGTH
// values each. `text` is shown in the log line. 0, or 1 when the file cannot
// be written.
int save_centroids(const std::vector<float>& centroids, const std::string& text);

// Writes "kmeans_assignments.csv" (header "index,filename,cluster,distance")
// with one row per edge in list order: edge.from is the image's position
// among rows' images, edge.to the centroid, edge.distance the squared L2
// distance. Logs the cluster-size summary over `clusters` centroids.
// 0, or 1 on a failure (rows written before it stay in the file).
int save_kmeans_assignments(const std::vector<knn_edge>& edges, float min_distance, float max_distance,
                            const kmeans_rows& rows, uint64_t clusters,
                            const std::vector<uint64_t>* numbers = nullptr);

}  // namespace tarnlow
