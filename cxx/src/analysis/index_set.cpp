#include "analysis/index_set.h"

#include "analysis/nnf.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "features/stored_features.h"

namespace tarnlow {
namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::vector<uint64_t> identity_numbers(uint64_t images) {
    std::vector<uint64_t> numbers(images);
    for (uint64_t j = 0; j < images; j++) numbers[j] = j;
    return numbers;
}

// The file names of the index at `index_path` (the list index_names_base
// gives in its folder), the list's row count and its rows per image.
// Labels and statistics read on the way are not kept.
int read_index_names(const std::wstring& index_path, std::vector<std::wstring>& names, uint64_t& rows,
                     uint64_t& per_image, std::vector<uint64_t>& numbers) {
    const std::wstring nnf_name = safe_reconvert(FILENAME_NNF_INDEX);
    if (!ends_with(index_path, nnf_name)) {
        log_message(LOG_FATAL, "Failed to find correct file %s in %s\n", FILENAME_NNF_INDEX,
                    safe_convert(index_path).c_str());
        return 1;
    }
    const std::wstring folder = index_path.substr(0, index_path.size() - nnf_name.size());
    const std::wstring base = index_names_base(folder);
    std::vector<std::wstring> labels, stats_rows;
    const size_t before = names.size();
    if (read_features_list(base, names, labels, stats_rows, rows, 0, &per_image, &numbers) != 0) {
        log_message(LOG_ERROR, "Failed to load %s\n", safe_convert(base).c_str());
        return 1;
    }
    settle_stored_numbers(base + L".csv", numbers, false);
    if (run_read_filenames && names.size() == before) {
        log_message(LOG_ERROR, "Failed to load %s found zero files\n", safe_convert(base).c_str());
        return 1;
    }
    return 0;
}

// Result rows name the stored images: index rows j x m .. j x m + m - 1
// are the j-th name's (m rows per image), so the list must name every row,
// no more and no fewer. A list of another length comes from another run
// (one killed between its features and its index).
int check_names_cover_index(const faiss::Index& index, uint64_t names, const std::wstring& index_path) {
    if (store_int == 1) return 0;
    const uint64_t rows = static_cast<uint64_t>(index.ntotal) / rows_per_image();
    if (!run_read_filenames) {
        log_message(LOG_ERROR,
                    "Error: results name the stored images of %s, which needs their file list: run with "
                    "run_read_filenames=1, or store_int=1 for rows by index\n",
                    safe_convert(index_path).c_str());
        return 1;
    }
    if (names != rows) {
        log_message(LOG_ERROR,
                    "Error: the file list beside %s names %llu images but the index holds %llu rows; they come from "
                    "different runs: run the analysis of the folder again (run_mode=2)\n",
                    safe_convert(index_path).c_str(), ull(names), ull(rows));
        return 1;
    }
    return 0;
}

// Similarities of different metrics cannot be ranked in one list.
int check_metric(const faiss::Index& index, int metric, const std::wstring& index_path) {
    if (static_cast<int>(index.metric_type) == metric) return 0;
    log_message(LOG_ERROR,
                "Error: the index %s was built with the %s distance, the others are searched with %s; search them in "
                "separate runs\n",
                safe_convert(index_path).c_str(), metric_name(static_cast<int>(index.metric_type)),
                metric_name(metric));
    return 1;
}

}  // namespace

int load_index_set(const std::vector<std::wstring>& paths, int metric, index_set& set,
                   std::vector<std::wstring>& names) {
    set = index_set{};
    set.paths = paths;
    set.indexes.resize(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        // The list first: it says how many rows an image has in the index.
        const size_t names_before = names.size();
        uint64_t list_rows = 0, per_image = 1;
        std::vector<uint64_t> numbers;
        if (run_read_filenames) {
            if (read_index_names(paths[i], names, list_rows, per_image, numbers) != 0) return 1;
            if (settle_rows_per_image(per_image, paths[i]) != 0) return 1;
        }
        if (load_index(set.indexes[i], paths[i]) != 0) return 1;
        const faiss::Index& index = *set.indexes[i];
        log_message(LOG_INFO, "Read NNF index with %d images\n", static_cast<int>(index.ntotal));
        if (metric == -1) metric = static_cast<int>(index.metric_type);
        if (check_metric(index, metric, paths[i]) != 0) return 1;
        if (check_names_cover_index(index, names.size() - names_before, paths[i]) != 0) return 1;
        set.first_rows.push_back(set.rows);
        set.rows += static_cast<uint64_t>(index.ntotal);
        // Without its list an index's images are numbered by their rows.
        if (!run_read_filenames) numbers = identity_numbers(static_cast<uint64_t>(index.ntotal) / rows_per_image());
        // This index's numbers follow those of the indexes before it.
        const uint64_t base = image_number(&set.numbers, set.numbers.size());
        for (const uint64_t n : numbers) set.numbers.push_back(base + n);
    }
    return 0;
}

int load_committed_index_set(const std::vector<std::wstring>& paths, int metric,
                             const std::function<int(const std::vector<std::wstring>& folders)>& read_folders,
                             index_set& set, std::vector<std::wstring>& names) {
    std::vector<std::wstring> folders;
    for (const std::wstring& path : paths) folders.push_back(dirname_w(path));
    CommittedOutputs committed;
    if (committed.hold(folders) != 0) return 1;
    pause_point("reading");
    if (const int ret = read_folders(folders)) return ret;
    return load_index_set(paths, metric, set, names);
}

int check_set_lengths(const index_set& set, uint64_t searched) {
    for (size_t i = 0; i < set.indexes.size(); i++) {
        const uint64_t length = static_cast<uint64_t>(set.indexes[i]->d);
        if (length == searched) continue;
        log_message(LOG_ERROR,
                    "Error: the index %s holds vectors of %llu values while the feature length is %llu; use the d "
                    "and the model of the run that built it\n",
                    safe_convert(set.paths[i]).c_str(), ull(length), ull(searched));
        return 1;
    }
    return 0;
}

void number_labels_in_set(const index_set& set, size_t i, std::vector<faiss::Index::idx_t>& labels, int k) {
    const auto rows = static_cast<faiss::Index::idx_t>(set.indexes[i]->ntotal);
    const auto first = static_cast<faiss::Index::idx_t>(set.first_rows[i]);
    const size_t per_query = static_cast<size_t>(k > 0 ? k : 1);
    for (size_t pos = 0; pos < labels.size(); pos++) {
        faiss::Index::idx_t& label = labels[pos];
        if (label < 0) continue;
        if (label >= rows) {
            log_message(LOG_WARNING, "Found bad to %llu %llu\n", ull(pos / per_query), ull(static_cast<uint64_t>(label)));
            label = -1;
            continue;
        }
        label += first;
    }
}

}  // namespace tarnlow
