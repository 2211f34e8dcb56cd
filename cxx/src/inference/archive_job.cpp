#include "inference/archive_job.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "core/check.h"
#include "core/input_rows.h"
#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "features/data_debug.h"
#include "features/encode.h"
#include "features/extraction.h"
#include "features/memory.h"
#include "features/stored_features.h"
#include "image/stats_csv.h"
#include "inference/augmentations.h"
#include "inference/inference.h"

namespace tarnlow {
namespace {

// The archive's own feature matrix, freed when the job ends (pca_encode may
// put a new block in its place).
struct owned_matrix {
    float* rows = nullptr;
    owned_matrix() = default;
    owned_matrix(const owned_matrix&) = delete;
    owned_matrix& operator=(const owned_matrix&) = delete;
    ~owned_matrix() { std::free(rows); }
};

// Jobs of one archive (listed twice) share its folder and output files, so
// they run one after the other: a job holds its archive's prefix until it
// ends.
class ArchiveLease {
public:
    explicit ArchiveLease(std::string prefix) : prefix_(std::move(prefix)) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return busy_.count(prefix_) == 0; });
        busy_.insert(prefix_);
    }
    ArchiveLease(const ArchiveLease&) = delete;
    ArchiveLease& operator=(const ArchiveLease&) = delete;
    ~ArchiveLease() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_.erase(prefix_);
        }
        released_.notify_all();
    }

private:
    std::string prefix_;
    static std::mutex mutex_;
    static std::condition_variable released_;
    static std::set<std::string> busy_;
};

std::mutex ArchiveLease::mutex_;
std::condition_variable ArchiveLease::released_;
std::set<std::string> ArchiveLease::busy_;

// An archive's store as an earlier run put it in place.
std::wstring output_path(bool is_test, const std::string& prefix, const char* name) {
    return stored_output_path(is_test, prefix, name);
}

enum class stored_state { missing, corrupted, whole };

// The archive's stored features: whole when its list's rows and the
// binary's size agree. `rows` receives the list's rows.
stored_state stored_features(const std::string& prefix, bool is_test, uint64_t& rows) {
    const std::wstring dat = output_path(is_test, prefix, FILENAME_FEATURES);
    const std::wstring list = output_path(is_test, prefix, FILENAME_FEATURES_LIST);
    if (file_missing_w(dat, false) || file_missing_w(list, false)) return stored_state::missing;
    std::vector<std::wstring> names, labels, stats_rows;
    const uint64_t row_bytes = stored_row_length() * sizeof(float);
    const int64_t bytes = get_file_size(dat);
    if (read_features_list(dat, names, labels, stats_rows, rows, 0) != 0 || rows == 0 || row_bytes == 0 ||
        bytes != static_cast<int64_t>(rows * row_bytes)) {
        return stored_state::corrupted;
    }
    return stored_state::whole;
}

// Resumed runs skip an archive whose stored features read back whole.
bool already_stored(const std::string& name, const std::string& prefix, bool is_test) {
    uint64_t rows = 0;
    const stored_state state = stored_features(prefix, is_test, rows);
    if (state == stored_state::missing) return false;
    if (state == stored_state::corrupted) {
        log_message(LOG_WARNING, "found corrupted features file %s, extracting and computing features again\n",
                    safe_convert(output_path(is_test, prefix, FILENAME_FEATURES)).c_str());
        return false;
    }
    log_message(LOG_WARNING, "tar file %s already processed, skipping!\n", name.c_str());
    std::lock_guard<std::mutex> lock(feature_count_mutex);
    features_written_count += rows;
    return true;
}

// The archive's bad-file list: created with its header only (its bad rows
// go to the run's list). 0, or 1 (fatal).
int create_bad_list(const std::string& name, const std::string& prefix, bool is_test) {
    std::FILE* list = nullptr;
    if (init_files_pointer(prefix, list, FILENANE_BAD_IMAGE_LIST, "index,filename,error_code,filesize", is_test) !=
        0) {
        log_message(LOG_FATAL, "Failed initializing file pointer %s\n", name.c_str());
        return 1;
    }
    std::fclose(list);
    return 0;
}

// The archive failed as a whole: its bit and one row in the run's list.
int mark_archive_bad(const file_location& loc, int error_code, int64_t size) {
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    // A road that gave no reason still says that the extraction failed.
    if (error_code == SUCCESS) error_code = ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO;
    const std::string name = safe_convert(loc.filenames[0]);
    mark_image_bad(error_code, name, name, loc.pos[0], bad_files, size);
    return 1;
}

uint64_t computed_stats(const std::vector<image_stats>& records) {
    uint64_t count = 0;
    for (const image_stats& r : records) count += r.width > 0 ? 1 : 0;
    return count;
}

// Holds the archive's rows of the run's lists while its job runs.
class WatchedRows {
public:
    explicit WatchedRows(std::string input) : input_(std::move(input)) { watch_input_rows(input_); }
    WatchedRows(const WatchedRows&) = delete;
    WatchedRows& operator=(const WatchedRows&) = delete;
    ~WatchedRows() { forget_input_rows(input_); }

private:
    std::string input_;
};

// The names of an archive's own store in the work folder.
std::vector<std::string> store_names(const std::string& prefix, bool is_test) {
    std::vector<std::string> names;
    for (const char* name : {FILENAME_FEATURES, FILENAME_FEATURES_LIST, FILENANE_BAD_IMAGE_LIST, FILENAME_STATS,
                             FILENAME_LABELS, FILENAME_INPUT_ROWS}) {
        names.push_back(safe_convert(basename_w(stored_output_path(is_test, prefix, name))));
    }
    return names;
}

// The first archives of a folder train its transform: it goes in place
// with the first store whose rows it shortened. False after a report.
bool stage_new_transform(std::vector<std::string>& names) {
    if (run_pca == 0 && run_compress <= 1) return true;
    if (is_regular_file(stored_file_path(FILENAME_FEATURES_TRANSFORM))) return true;
    const std::unique_ptr<faiss::VectorTransform> t = run_shortening(FEATURE_LENGTH);
    if (!t) return true;
    if (write_row_transform(*t, output_dir()) != 0) return false;
    names.push_back(FILENAME_FEATURES_TRANSFORM);
    return true;
}

// Puts the archive's store in place now, with its rows of the run's lists:
// a run killed later keeps it, and a resumed run skips the archive. 0, or 1
// after a report (the run fails).
int commit_store(const std::string& name, const std::string& prefix, bool is_test) {
    static std::mutex mutex;  // one transform, written by the first store
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::string> names = store_names(prefix, is_test);
    std::wstring rows_path;
    work_dir_file_path(is_test, prefix, FILENAME_INPUT_ROWS, rows_path);
    std::vector<std::string> moved = names;
    if (save_input_rows(name, rows_path) != 0 || !stage_new_transform(moved) ||
        commit_files_now(moved, names) != 0) {
        run_error_flag.store(1, std::memory_order_relaxed);
        return 1;
    }
    pause_point("archive");
    return 0;
}

// Stores the archive's features, statistics and labels. 0, or the
// statistics store's result.
int store_archive(const std::string& name, const std::string& prefix, const file_location& loc, float* matrix,
                  const std::vector<std::wstring>& files, const std::vector<bool>& bits,
                  const std::vector<image_stats>& records, const std::vector<std::wstring>& labels) {
    const uint64_t n = files.size();
    if (save_features_list(matrix, files, n, prefix, bits, loc.is_test) != 0) return 1;
    int ret = 0;
    if (run_stats) {
        const uint64_t computed = computed_stats(records);
        if (computed * 2 >= n) {
            ret = save_stats(records, files, n, prefix, bits, loc.is_test);
        } else {
            log_message(LOG_WARNING, "Failed to compute stats for %s, expected %d got %d\n", name.c_str(),
                        static_cast<int>(n), static_cast<int>(computed));
            memory_performance_report(system_facts, "Bad stats file on tar");
        }
    }
    // One label per stored row, so the labels read back with the features.
    if (!labels.empty()) {
        const std::vector<std::wstring> stored(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(n));
        save_metadata(stored, prefix, "index,label", loc.is_test, FILENAME_LABELS, &bits, false);
    }
    return ret;
}

}  // namespace

std::string archive_prefix(const std::wstring& archive) { return safe_convert(flat_input_name(archive)); }

bool archive_finished(const std::wstring& archive) {
    if (run_video_extraction_only) return extraction_complete(archive);
    if (!run_stores_features()) return false;
    uint64_t rows = 0;
    const std::string prefix = archive_prefix(archive);
    return stored_features(prefix, false, rows) == stored_state::whole ||
           stored_features(prefix, true, rows) == stored_state::whole;
}

int run_archive_job(const file_location& loc, int id) {
    const std::wstring& archive = loc.filenames[0];
    const std::string name = safe_convert(archive);
    const std::string prefix = archive_prefix(archive);
    const bool is_test = loc.is_test != 0;
    const ArchiveLease lease(prefix);
    // An archive's matrix holds one row per file.
    if (has_augmentation() || max_augmentations > 1) {
        log_message(LOG_FATAL, "Augmentations are not applied to archive and video inputs, please run without them\n");
        return 1;
    }
    // Detector and text-recognition runs store nothing of an archive but
    // its crops, as with images.
    const bool stores = !run_video_extraction_only && run_stores_features();
    if (stores && create_bad_list(name, prefix, is_test) != 0) return 1;
    if (resume_mode && stores && already_stored(name, prefix, is_test)) return 0;
    const WatchedRows rows(name);

    std::vector<std::wstring> labels, files;
    int error_code = SUCCESS;
    int64_t size = 0;
    const int extracted = extract_compressed_input(archive, labels, files, !run_video_extraction_only, error_code, size);
    if (extracted == 0 && files.empty() && run_video_extraction_only) return 0;  // complete from an earlier run
    if (extracted != 0 || files.empty()) return mark_archive_bad(loc, error_code, size);
    if (run_video_extraction_only) {
        pause_point("frames");  // the video's folder is complete
        if (loc.pos[0] % std::max(1, UPDATE_PROGRESS_BAR_EVERY_IMAGE) == 0) {
            report_progress(static_cast<int>(num_images));
        }
        return 0;
    }
    if (num_images_in_tar != 0 && num_images_in_tar < files.size()) files.resize(num_images_in_tar);
    const uint64_t n = files.size();

    owned_matrix matrix;
    if (init_quad_array(matrix.rows, n) != 0) return 1;
    std::vector<bool> bits(n, false);
    std::vector<image_stats> records(run_stats ? n : 0);

    slice_lists lists{files, std::vector<std::wstring>(n, archive), {}, std::vector<int64_t>(n, loc.pos[0])};
    for (uint64_t j = 0; j < n; ++j) lists.offset.push_back(static_cast<int64_t>(j));
    uint64_t succeeded = 0;
    if (run_slices(lists, matrix.rows, bits, run_stats ? &records : nullptr, loc.is_test, true, id, succeeded) != 0) {
        return 1;
    }
    if (!stores) return 0;
    // Shortened as the rows of image runs are (the stored row length says so).
    if (shorten_matrix(&matrix.rows, n, n, bits) != 0) return 1;

    if (succeeded * 2 <= n) {
        log_message(LOG_WARNING, "Failed to process many images in tar %s file tried %d, succeeded %d, skipping saving\n",
                    name.c_str(), static_cast<int>(n), static_cast<int>(succeeded));
        memory_performance_report(system_facts, "Bad inference on tar");
        return 0;
    }
    if (store_archive(name, prefix, loc, matrix.rows, files, bits, records, labels) != 0) return 1;
    return commit_store(name, prefix, is_test);
}

std::wstring saved_rows_path(const std::wstring& archive) {
    if (run_video_extraction_only) return extraction_rows_path(archive);
    const std::string prefix = archive_prefix(archive);
    for (bool is_test : {false, true}) {
        const std::wstring path = stored_output_path(is_test, prefix, FILENAME_INPUT_ROWS);
        if (is_regular_file(path)) return path;
    }
    return std::wstring();
}

}  // namespace tarnlow
