// Every output of the analysis of a work folder's rows, in one table: the
// writers take their names from here and the remover removes what matches
// it, so that no output of an earlier run can stay beside new rows.
#pragma once

#include <initializer_list>
#include <string>

namespace tarnlow {

// Names of the analysis outputs that have no constant in settings.h.
extern const char* const FILENAME_COMPONENT_INFO;  // "component_info.csv"
extern const char* const FILENAME_MERGE_TREE;      // "atrain_tree.csv"
extern const char* const FILENAME_CLUSTER_TREE;    // "atrain_cluster_tree.csv"
// The names, labels and statistics of the rows a run mode 2 analysed over
// several stores (written as "atrain_" + name): the rows of its index.
extern const char* const FILENAME_MERGED_LIST;    // "merged_features.csv"
extern const char* const FILENAME_MERGED_LABELS;  // "merged_labels.csv"
extern const char* const FILENAME_MERGED_STATS;   // "merged_stats.csv"

// The files of one threshold of several: "component_info.csv" at 0.96 is
// "component_info_0.960000.csv".
std::string threshold_output_name(const char* name, float value);
// The files of the hierarchical pass, always with their threshold:
// "similarity.csv" at 0.96 is "similarity_hierarchical_0.960000.csv".
std::string hierarchical_output_name(const char* name, float value);

// Which analysis a name belongs to.
enum class analysis_kind {
    none,
    neighbours,  // the index, similarity, outliers, components, trees, searches
    kmeans,      // clusters, centroids and assignments
    merged,      // the merged lists naming the index's rows
};
// The kind of the file `name` (a bare file name in the work folder).
analysis_kind analysis_output_kind(const std::string& name);

// Removes from work_dir every output of the kinds given. 0, or 1 after a
// "Filesystem Error" report naming the file that could not be removed.
int remove_analysis_outputs(std::initializer_list<analysis_kind> kinds);

}  // namespace tarnlow
