// The similarity and outlier files written from a sorted edge list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/knn_edges.h"

namespace tarnlow {

// Writes the edges of top_k (sorted best first) into two files of work_dir:
// `similarity_name` gets the edges above `threshold`, `outliers_name` the
// lowest lower_threshold share of the list. Rows name images by index
// (store_int 1) or by their entry in `names`; `name_bound` and `index_bound`
// bound the names and the neighbour indexes (image_file_paths_size and
// num_images in a batch run, the index's size in the search service).
// `query_image` names the query row in run mode 7. With `append` the
// similarity file is extended and neither file gets a header. Unless
// `no_summary`, the counts are logged. Rows by index give each image its
// number in `numbers` (image_number; null: its place). 0, or 1 on a
// failure (rows written before it stay in the files).
int save_similarity_outliers(const std::vector<knn_edge>& top_k, int k, float min_sim, float max_sim,
                             const std::string& similarity_name, const std::string& outliers_name,
                             const std::vector<std::wstring>& names, uint64_t name_bound, uint64_t index_bound,
                             bool no_summary, bool cluster_columns, const char* query_image, bool append,
                             const std::vector<uint64_t>* numbers = nullptr);

}  // namespace tarnlow
