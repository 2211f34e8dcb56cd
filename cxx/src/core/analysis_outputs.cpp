/*
 * Keeps one table of analysis output files, each with its kind and whether threshold-suffixed
 * variants exist. It also builds those suffixed names and recognises any of them in a file name.
 * analysis_output_kind checks a name against the table entries in order, accepting the exact name,
 * a per-threshold name or a hierarchical name. remove_analysis_outputs first lists the work
 * folder, collecting non-directory entries of the requested kinds, and only then deletes them, so
 * the folder is not changed while it is being read.
 */
#include "core/analysis_outputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tarnlow {

const char* const FILENAME_COMPONENT_INFO = "component_info.csv";
const char* const FILENAME_MERGE_TREE = "atrain_tree.csv";
const char* const FILENAME_CLUSTER_TREE = "atrain_cluster_tree.csv";
const char* const FILENAME_MERGED_LIST = "merged_features.csv";
const char* const FILENAME_MERGED_LABELS = "merged_labels.csv";
const char* const FILENAME_MERGED_STATS = "merged_stats.csv";

namespace {

constexpr const char* kCsv = ".csv";
constexpr const char* kHierarchical = "_hierarchical_";

struct analysis_output {
    std::string name;
    analysis_kind kind;
    bool per_threshold;  // also written once per threshold of several
    bool hierarchical;   // also written by the hierarchical pass, per threshold
};

// Every analysis output. A new output is added here and named by the
// functions below, so the remover knows it.
const std::vector<analysis_output>& analysis_outputs() {
    // Built once, on the first call, and shared by every later lookup. Entry order decides which
    // kind is returned when several entries match.
    static const std::vector<analysis_output> outputs = {
        {FILENAME_NNF_INDEX, analysis_kind::neighbours, false, false},
        {FILENAME_SIMILARITY, analysis_kind::neighbours, false, true},
        {FILENAME_OUTLIERS, analysis_kind::neighbours, false, true},
        {FILENAME_CONNECTED_COMPONENTS, analysis_kind::neighbours, true, true},
        {FILENAME_COMPONENT_INFO, analysis_kind::neighbours, true, true},
        {FILENAME_MERGE_TREE, analysis_kind::neighbours, false, false},
        {FILENAME_CLUSTER_TREE, analysis_kind::neighbours, false, false},
        {FILENAME_SEARCH, analysis_kind::neighbours, false, false},
        {FILENAME_SEARCH_OUTLIERS, analysis_kind::neighbours, false, false},
        {std::string("atrain_") + FILENAME_MERGED_LIST, analysis_kind::merged, false, false},
        {std::string("atrain_") + FILENAME_MERGED_LABELS, analysis_kind::merged, false, false},
        {std::string("atrain_") + FILENAME_MERGED_STATS, analysis_kind::merged, false, false},
        {FILENAME_KMEANS_ASSIGNMENTS, analysis_kind::kmeans, false, false},
        {FILENAME_KMEANS_INDEX, analysis_kind::kmeans, false, false},
        {FILENAME_KMEANS_CENTROIDS, analysis_kind::kmeans, false, false},
    };
    return outputs;
}

// `name` without its ".csv" (the whole name when it has none).
std::string stem_of(const std::string& name) {
    // The 4 characters removed are those of ".csv".
    return ends_with(name, std::string(kCsv)) ? name.substr(0, name.size() - 4) : name;
}

// A threshold as "%f" prints one: "0.960000", "-1.500000".
bool is_threshold_text(const std::string& text) {
    // Accepts an optional minus, at least one digit, a dot, then at least one digit and nothing
    // more. "0.960000" and "-1.5" pass, while "1.", ".5" and "1e5" fail. digits holds where the
    // digits start.
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    const size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits || i == text.size() || text[i] != '.') return false;
    const size_t fraction = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > fraction && i == text.size();
}

// `name` is `stem` + `infix` + a threshold + ".csv". Earlier versions named
// the hierarchical files with an empty threshold ("component_info_hierarchical_.csv")
// or a doubled "_": `loose` takes those too.
bool is_threshold_file(const std::string& name, const std::string& stem, const std::string& infix, bool loose) {
    const std::string head = stem + infix;
    // Example: name "component_info_0.960000.csv" with stem "component_info" and infix "_" has
    // head "component_info_" and leaves "0.960000" between the head and ".csv".
    if (name.size() < head.size() + 4 || name.compare(0, head.size(), head) != 0 || !ends_with(name, std::string(kCsv))) {
        return false;
    }
    std::string threshold = name.substr(head.size(), name.size() - head.size() - 4);
    // Loose matching accepts an empty threshold and drops one leading "_", so
    // "similarity_hierarchical__0.960000.csv" also matches.
    if (loose) {
        if (threshold.empty()) return true;
        if (threshold[0] == '_') threshold.erase(0, 1);
    }
    return is_threshold_text(threshold);
}

bool matches(const analysis_output& output, const std::string& name) {
    if (name == output.name) return true;
    const std::string stem = stem_of(output.name);
    // Per-threshold names need a strict threshold; only hierarchical ones are matched loosely.
    if (output.per_threshold && is_threshold_file(name, stem, "_", false)) return true;
    return output.hierarchical && is_threshold_file(name, stem, kHierarchical, true);
}

std::string with_threshold(const char* name, const char* infix, float value) {
    char text[64];
    // %f prints six decimals, a form is_threshold_text accepts, so every name built here is
    // recognised by matches.
    std::snprintf(text, sizeof text, "%s%f%s", infix, static_cast<double>(value), kCsv);
    return stem_of(name) + text;
}

}  // namespace

std::string threshold_output_name(const char* name, float value) { return with_threshold(name, "_", value); }

std::string hierarchical_output_name(const char* name, float value) {
    return with_threshold(name, kHierarchical, value);
}

analysis_kind analysis_output_kind(const std::string& name) {
    for (const analysis_output& output : analysis_outputs()) {
        if (matches(output, name)) return output.kind;
    }
    return analysis_kind::none;
}

int remove_analysis_outputs(std::initializer_list<analysis_kind> kinds) {
    std::vector<std::string> names;
    std::error_code ec;
    // Errors go to ec instead of throwing. A work folder that cannot be read ends the scan at
    // once, and the function then returns 0.
    std::filesystem::directory_iterator it(safe_convert(work_dir), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const analysis_kind kind = analysis_output_kind(name);
        if (kind == analysis_kind::none || std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
        std::error_code status_error;
        // symlink_status does not follow links, so a link to a folder is listed like a file. If
        // the status cannot be read, the entry counts as not a directory and is listed.
        if (!std::filesystem::is_directory(it->symlink_status(status_error))) names.push_back(name);
    }
    // Deletion starts only after the scan. The first failure returns 1; files already deleted stay
    // gone and later ones stay in place.
    for (const std::string& name : names) {
        const std::wstring path = path_join(work_dir, safe_reconvert(name));
        if (delete_path_w(path) == 0) continue;
        report_failure("Filesystem Error", "Error: failed to remove %s, an output of the earlier analysis\n",
                       safe_convert(path).c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarnlow
