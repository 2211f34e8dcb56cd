#include "run/stored_distance.h"

#include <vector>

#include "analysis/nnf.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/listing.h"
#include "platform/stored_faiss_file.h"

namespace tarnlow {
namespace {

bool searches_stored_index() {
    return run_mode == RUN_NNF_SEARCH_IMAGE_DIR || run_mode == RUN_NNF_SEARCH_STORED_FEATURES;
}

// The stored indexes the run reuses: nnf.index of the work folder, or every
// nnf.index below it for a search over several. Their order is the search's.
int reused_indexes(std::vector<std::wstring>& paths) {
    if (searches_stored_index() && nnf_load_multiple) return collect_index_files(work_dir, paths);
    paths.push_back(path_join(work_dir, safe_reconvert(FILENAME_NNF_INDEX)));
    return 0;
}

int refuse_other_distance(const std::wstring& index, int stored, const std::string& asked) {
    report_failure("Invalid Argument",
                   "Error: the index %s was built with the %s distance and this run asks for %s: a stored index is "
                   "searched with its own distance; leave the distance out to take it, or build the index anew with "
                   "run_mode=2 and the distance %s\n",
                   safe_convert(index).c_str(), metric_name(stored), asked.c_str(), asked.c_str());
    return 1;
}

int refuse_mixed_distances(const std::wstring& index, int stored, const std::wstring& first, int first_metric) {
    report_failure("Invalid Argument",
                   "Error: the index %s was built with the %s distance and the index %s with %s: their values cannot "
                   "be ranked together; search them in separate runs\n",
                   safe_convert(index).c_str(), metric_name(stored), safe_convert(first).c_str(),
                   metric_name(first_metric));
    return 1;
}

// The distance name of a stored metric; null for one the run has no name for
// (the load refuses such an index).
const char* named_metric(int metric) {
    const char* name = metric_name(metric);
    return metric_code(name) == metric ? name : nullptr;
}

}  // namespace

int settle_distance(const std::string& given) {
    distance_funcname = given.empty() ? "cosine" : given;
    if (!searches_stored_index() && run_mode != RUN_NN) return 0;
    std::vector<std::wstring> paths;
    if (reused_indexes(paths) != 0) return 1;
    // An index that cannot be read is refused when it is loaded, saying why.
    const std::wstring* first = nullptr;
    int first_metric = -1;
    for (const std::wstring& path : paths) {
        int stored = -1;
        if (!stored_index_metric(safe_convert(path), stored) || !named_metric(stored)) continue;
        if (given.empty() && !first) {
            first = &path;
            first_metric = stored;
            distance_funcname = named_metric(stored);
            log_message(LOG_INFO, "The stored index %s was built with the %s distance: this run uses it\n",
                        safe_convert(path).c_str(), distance_funcname.c_str());
            continue;
        }
        if (stored == metric_code(distance_funcname)) continue;
        if (run_mode == RUN_NN) {
            log_message(LOG_INFO, "The stored index %s was built with the %s distance: this run builds it anew with "
                                  "the %s distance\n",
                        safe_convert(path).c_str(), metric_name(stored), distance_funcname.c_str());
            continue;
        }
        if (first) return refuse_mixed_distances(path, stored, *first, first_metric);
        return refuse_other_distance(path, stored, given);
    }
    return 0;
}

}  // namespace tarnlow
