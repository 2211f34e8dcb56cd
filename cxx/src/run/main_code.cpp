#include "run/main_code.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "analysis/index_description.h"
#include "analysis/nnf.h"
#include "core/check.h"
#include "core/commands.h"
#include "core/faiss_threads.h"
#include "core/index_params.h"
#include "core/log.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "features/extraction.h"
#include "inference/augmentations.h"
#include "inference/scheduling.h"
#include "inference/text_recognition.h"
#include "platform/file_lock.h"
#include "platform/real_folder.h"
#include "platform/utf8.h"
#include "reporting/crash_report.h"
#include "core/output_lists.h"
#include "run/run_modes.h"
#include "run/stored_distance.h"
#include "search/search.h"

namespace tarnlow {
namespace {

const char* const kDistanceNames[] = {"euclidean", "cosine",     "squared_euclidean",
                                      "manhattan", "l1",         "linf",
                                      "canberra",  "braycurtis", "jensenshannon"};

void drop_one_trailing_slash(std::wstring& path) {
    if (!path.empty() && path.back() == L'/') path.pop_back();
}

bool starts_with(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_cloud_prefixed(const std::wstring& path) {
    return starts_with(path, L"s3://") || starts_with(path, L"minio://");
}

void print_version_line() {
    log_message(LOG_INFO, "Version %s Release compiled on %s %s\n", VERSION_STRING, __DATE__, __TIME__);
}

void print_version() {
    log_message(LOG_INFO, "Tarnlow: analysis of large image collections\n");
    log_message(LOG_INFO, "Near-duplicates, outliers, components and clusters from image features\n");
    print_version_line();
}

int apply_kelp_param(const main_args& args) {
    kelp_param = args.kelp_param;
    if (kelp_param.empty()) return 0;
    if (parse_params(kelp_param) != 0) return 1;  // the refused item is named by then
    if (check_augmentation_settings() != 0 || check_text_recognition_settings() != 0) return 1;
    if (read_features_parallel > 0 && run_filenames_only > 0) {
        log_message(LOG_FATAL,
                    "Found wrong configuration, can read features in parallel only when run_filenames_only=0\n");
        return 1;
    }
    if (report_feature_offsets != 0) save_crops = 1;
    return 0;
}

// One run at a time per work folder: a second one would replace the first
// one's outputs and splice rows into its lists. The refusal goes to standard
// output only, since the folder's error.msg belongs to the running run.
int lock_work_dir(FileLock& lock) {
    const std::string path = safe_convert(path_join(work_dir, safe_reconvert(FILENAME_LOCK)));
    const int err = lock.try_lock(path);
    if (err == 0) return 0;
    if (err == EWOULDBLOCK) {
        std::printf("Error: another run is using the work folder %s (it holds %s); this run changed nothing\n",
                    safe_convert(work_dir).c_str(), path.c_str());
        std::fflush(stdout);
        return 1;
    }
    report_failure("Filesystem Error", "Error: failed to lock the work folder with %s: %s\n", path.c_str(),
                   system_error_text(err).c_str());
    return 1;
}

// Names of the numbered sub-folders of thumbnails and crops ("0",
// "test_0", ...).
bool is_numbered_folder_name(const std::string& name) {
    const std::string digits = name.compare(0, 5, "test_") == 0 ? name.substr(5) : name;
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// The run's output folders and their numbered sub-folders must be real
// folders of this user: one linked elsewhere would receive the run's
// thumbnails, crops or extracted archives (or a frame extraction's markers
// of its finished folders). Checked before the run touches anything.
int refuse_linked_output_folders() {
    std::vector<std::string> folders;
    if (run_video_extraction_only) {
        folders.push_back(safe_convert(path_join(work_dir, safe_reconvert(EXTRACTION_COMPLETE_MARKER))));
    }
    for (const std::wstring& name : {std::wstring(TMP_DIR_NAME), std::wstring(THUMBNAILS_DIR_NAME),
                                     std::wstring(L"crops")}) {
        const std::string folder = safe_convert(path_join(work_dir, name));
        folders.push_back(folder);
        if (name == TMP_DIR_NAME || !output_folder_problem(folder).empty()) continue;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (is_numbered_folder_name(entry.path().filename().string())) folders.push_back(entry.path().string());
        }
    }
    for (const std::string& folder : folders) {
        const std::string problem = output_folder_problem(folder);
        if (problem.empty()) continue;
        report_failure("Filesystem Error",
                       "Error: the output folder %s is %s; output folders must be real folders of this user, "
                       "this run changed nothing\n",
                       folder.c_str(), problem.c_str());
        return 1;
    }
    return 0;
}

// The run's log is new from here on: every line of the run, a refusal of its
// settings included, goes to this folder's error.msg and none into the
// host's current folder.
void start_run_log() {
    const std::wstring stale_log = path_join(work_dir, safe_reconvert(FILENAME_ERROR_MSG));
    for (const std::wstring& log : {stale_log, stale_log + L".1"}) {  // the log and its rotated part
        if (!file_missing_w(log, false)) delete_path_w(log);
    }
}

int prepare_work_dir(const main_args& args, FileLock& lock) {
    std::wstring folder = args.work_dir;
    drop_one_trailing_slash(folder);
    tmp_dir = path_join(folder, tmp_dir);
    // A folder that cannot be made takes no log either: the refusal is
    // printed only.
    if (!is_directory(folder) && create_directories(folder) != 0) {
        report_failure("Filesystem Error",
                       "Error: Failed to create work directory to store tarnlow files at %s, please check...\n",
                       safe_convert(folder).c_str());
        return 1;
    }
    work_dir = folder;
    if (lock_work_dir(lock) != 0) return 1;
    start_run_log();
    return 0;
}

// After the settings are read: which output folders a run uses depends on them.
int ready_work_dir() {
    if (refuse_linked_output_folders() != 0) return 1;
    // The checks below read the stored outputs: a killed run's are settled first.
    if (recover_work_folder(work_dir) != 0) return 1;
    if (create_directories(tmp_dir) != 0) {
        report_failure("Filesystem Error",
                       "Error: Failed to create temp directory to store intermediate files at %s, please check...\n",
                       safe_convert(tmp_dir).c_str());
        return 1;
    }
    return 0;
}

int check_inputs(const main_args& args) {
    input_dir = args.input_dir;
    drop_one_trailing_slash(input_dir);
    test_dir = args.test_dir;
    verbose = args.verbose;
    init_sentry(tmp_dir);

    if (!test_dir.empty() && !is_directory(test_dir) && !is_regular_file(test_dir) && !is_cloud_prefixed(test_dir)) {
        report_failure("Filesystem Error", "Test directory %s not found or not a directory, and not a regular file\n",
                       safe_convert(test_dir).c_str());
        return 1;
    }
    if (!input_dir.empty() && test_dir == input_dir) {
        log_message(LOG_WARNING, "Warning: test_dir and input_dir should not point to the same directory %s\n",
                    safe_convert(test_dir).c_str());
    }
    return 0;
}

int check_run_mode(const main_args& args) {
    run_mode = args.run_mode;
    d = args.d;
    if (static_cast<uint32_t>(run_mode) > RUN_SEARCH) {
        log_message(LOG_FATAL, "Error: run_mode out of range, should be 0-7 got %d\n", run_mode);
        return 1;
    }
    if (nnf_load_multiple != 0 && run_mode != RUN_NNF_SEARCH_IMAGE_DIR &&
        run_mode != RUN_NNF_SEARCH_STORED_FEATURES && run_mode != RUN_SEARCH) {
        log_message(LOG_FATAL, "When nnf_load_multiple=1 run_mode must be one of 3,4,7 - got %d\n", run_mode);
        return 1;
    }
    return 0;
}

int check_feature_length(const main_args& args) {
    model_path = args.model_path;
    execution_provider = args.execution_provider;
    // Mode 6 reads stored rows too (of a shortened length after pca or
    // compress) and never opens the model.
    const bool stored_features_mode = run_mode == RUN_NN || run_mode == RUN_NNF_SEARCH_STORED_FEATURES ||
                                      run_mode == RUN_KMEANS_STORED_FEATURES;
    if (static_cast<int64_t>(d) != static_cast<int64_t>(FEATURE_LENGTH) &&
        ends_with(model_path, safe_reconvert(MODEL_NAME_BUILTIN)) && !(stored_features_mode && d > 0)) {
        report_failure("Invalid Configuration",
                       "When changing the default feature length d, using the default model_path,  you must run with "
                       "run_mode=2 or run_mode=4 since we assume the user provides the binary features with their "
                       "non default feature length d. Default length is %llu and user requested length %d with "
                       "run_mode %d\n",
                       static_cast<unsigned long long>(FEATURE_LENGTH), d, run_mode);
        return 1;
    }
    return 0;
}

// Thumbnails are staged with the run's other outputs: their folder is made
// in place when the run commits.
int prepare_thumbnails_dir() {
    if (!save_thumbnails) return 0;
    const std::wstring folder = staged_image_path(path_join(work_dir, THUMBNAILS_DIR_NAME));
    if (create_directories(folder) != 0) {
        report_failure("Filesystem Error",
                       "Error: Failed to create work directory to store thumbnails at %s, please check...\n",
                       safe_convert(THUMBNAILS_DIR_NAME).c_str());
        return 1;
    }
    return 0;
}

void reset_run_data() {
    if (run_mode >= RUN_NNF_SEARCH_IMAGE_DIR && run_mode <= RUN_KMEANS_STORED_FEATURES) {
        run_pagerank = run_degree = run_cc = 0;
    }
    FEATURE_LENGTH = static_cast<uint64_t>(static_cast<int64_t>(d));
    stats.clear();
    free_quad_array();
    augmentation_offsets_x.clear();
    augmentation_offsets_y.clear();
}

bool known_distance(const std::string& name) {
    for (const char* known : kDistanceNames) {
        if (name == known) return true;
    }
    return false;
}

int refuse_distance() {
    std::string names;
    for (const char* known : kDistanceNames) names += std::string(names.empty() ? "" : ", ") + known;
    report_failure("Invalid Argument", "Error: distance %s is not a distance name; the names are %s\n",
                   distance_funcname.c_str(), names.c_str());
    return 1;
}

// Modes that search neighbours: k of them per image (one more is searched
// for the image itself). Each query keeps k labels and distances.
constexpr int32_t kMaxNeighbours = 4096;

bool searches_neighbours() {
    return run_mode == RUN_ALL || run_mode == RUN_NN || run_mode == RUN_NNF_SEARCH_IMAGE_DIR ||
           run_mode == RUN_NNF_SEARCH_STORED_FEATURES || run_mode == RUN_KMEANS ||
           run_mode == RUN_KMEANS_STORED_FEATURES;
}

int check_neighbour_count() {
    if (!searches_neighbours() || (nearest_neighbors_k >= 1 && nearest_neighbors_k <= kMaxNeighbours)) return 0;
    report_failure("Invalid Argument", "Error: k (neighbours per image) %d is out of range: k allowed values are 1..%d\n",
                   nearest_neighbors_k, kMaxNeighbours);
    return 1;
}

// The pair files keep the edges above the threshold whatever the distance:
// with a distance (small is near) those are the far pairs.
void note_distance_threshold() {
    if (distance_funcname == "cosine" || !searches_neighbours()) return;
    log_message(LOG_INFO,
                "Note: with the %s distance similarity.csv lists the pairs whose distance is above the threshold "
                "%.3f, the farthest pairs, and outliers.csv the nearest ones\n",
                distance_funcname.c_str(), static_cast<double>(threshold));
}

// With the cosine distance a component threshold is a similarity.
int check_component_thresholds() {
    if (distance_funcname != "cosine") return 0;
    for (const float t : ccthreshold) {
        if (t >= -1.0f && t <= 1.0f) continue;
        report_failure("Invalid Argument",
                       "Error: ccthreshold %g is out of range: with the cosine distance ccthreshold allowed values are "
                       "-1..1\n",
                       static_cast<double>(t));
        return 1;
    }
    return 0;
}

// Refused before any work (the analysis would end on it after the features).
bool refuse_outside_0_1(float value, const char* what) {
    if (value >= 0 && value <= 1) return false;
    report_failure("Invalid Argument", "Error: %s, must lie in 0..1, got %g\n", what, static_cast<double>(value));
    return true;
}

int check_distance_and_threshold(const main_args& args) {
    num_threads = args.num_threads;
    num_images = args.num_images;
    nearest_neighbors_k = args.nearest_neighbors_k;
    // An empty distance is none chosen: settled from the stored index.
    if (!args.distance_funcname.empty() && !known_distance(args.distance_funcname)) {
        distance_funcname = args.distance_funcname;
        return refuse_distance();
    }
    if (settle_distance(args.distance_funcname) != 0) return 1;
    if (check_neighbour_count() != 0 || check_component_thresholds() != 0) return 1;
    threshold = args.threshold;
    if (refuse_outside_0_1(threshold, "threshold (--threshold): the similarity above which two images are a pair")) {
        return 1;
    }
    note_distance_threshold();
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR && test_dir.empty()) {
        report_failure("Invalid Configuration",
                       "Error: run_mode=3 searches the test images of test_dir against the index stored in the work "
                       "folder; no test_dir was given\n");
        return 1;
    }
    if ((run_mode == RUN_NNF_SEARCH_STORED_FEATURES || run_mode == RUN_KMEANS_STORED_FEATURES) && test_dir.empty()) {
        report_failure("Invalid Configuration",
                       "Error: when running with run_mode=4 (NN on stored features) or run_mode=6 (kmeans on stored "
                       "features) you must provide a test_dir. Run mode=%d\n",
                       run_mode);
        return 1;
    }
    drop_one_trailing_slash(test_dir);
    return 0;
}

// The hierarchical pass and the merge tree group the images of a folder's
// own analysis: run modes 0 and 2 without test images, after the
// components. Elsewhere they would be ignored, so they are refused.
int check_grouping_options() {
    const bool own_analysis = (run_mode == RUN_ALL || run_mode == RUN_NN) && test_dir.empty();
    const struct {
        bool on;
        const char* key;
    } options[] = {{run_hierarchical != 0, "run_hierarchical"}, {run_tree != 0, "run_tree"}};
    for (const auto& option : options) {
        if (!option.on || own_analysis) continue;
        report_failure("Invalid Configuration",
                       "Error: %s works only in run modes 0 and 2 without test images (got run_mode=%d%s)\n",
                       option.key, run_mode, test_dir.empty() ? "" : " with test images");
        return 1;
    }
    if (run_hierarchical != 0 && run_cc == 0) {
        report_failure("Invalid Configuration",
                       "Error: run_hierarchical groups the connected components of each threshold: it needs run_cc=1\n");
        return 1;
    }
    return 0;
}

// Runs that make features from images cut them into model runs of
// BATCH_SIZE images.
int check_batch_size() {
    const bool from_images = run_mode == RUN_ALL || run_mode == RUN_FEATURES_ONLY ||
                             run_mode == RUN_NNF_SEARCH_IMAGE_DIR || run_mode == RUN_KMEANS;
    if (!from_images || (BATCH_SIZE >= 1 && BATCH_SIZE <= kMaxBatchSize)) return 0;
    report_failure("Invalid Argument", "Error: batch_size %d is out of range: BATCH_SIZE >= 1 && BATCH_SIZE <= %d\n",
                   BATCH_SIZE, kMaxBatchSize);
    return 1;
}

// Modes 0 and 2 build their index from the description: it, its metric and
// the settings handed to it are checked before any file is listed.
int check_index_settings() {
    if (run_mode != RUN_ALL && run_mode != RUN_NN) return 0;
    unsigned kinds = 0;
    const std::string problem = index_description_form_problem(nn_index_description, &kinds);
    if (!problem.empty()) {
        const bool cut = nn_index_description.size() > kMaxIndexDescription;
        report_failure("Invalid Argument", "Index description %s%s cannot be used: %s\n",
                       nn_index_description.substr(0, kMaxIndexDescription).c_str(), cut ? "..." : "",
                       problem.c_str());
        return 1;
    }
    if (check_index_metric() != 0) return -1;
    return check_index_params(nnf_param_entries, &kinds, nn_index_description);
}

int apply_index_and_box_params(const main_args& args) {
    lower_threshold = args.lower_threshold;
    if (refuse_outside_0_1(lower_threshold,
                           "lower_threshold (--lower-threshold): the fraction of the weakest pairs kept as outliers")) {
        return 1;
    }
    min_offset = args.min_offset;
    max_offset = args.max_offset;
    nn_index_description = args.nn_index_description;
    nnf_param = args.nnf_param;
    bounding_box = args.bounding_box;
    resume_mode = args.resume_mode;
    if (!bounding_box.empty() && bounding_box != "ocr") {
        const int ret = parse_bounding_box_param(bounding_box);
        if (ret != 0) return ret;
    }
    BATCH_SIZE = args.batch_size;
    if (check_batch_size() != 0) return 1;
    if (split_params(nnf_param.c_str(), nnf_param_entries) != 0) return 1;
    const int ret = validate_nnf_params(nnf_param_entries);
    if (ret != 0) return ret;
    return check_index_settings();
}

int check_execution_provider() {
    send_sentry_config();
    TL_CHECK_TEXT(execution_provider == "cpu", "string(execution_provider) == \"cpu\"");
    return 0;
}

// A run that searches, clusters or shortens rows runs BLAS products: under an
// address-space limit the buffers of one thread's products are mapped now,
// before the workers take the room (OpenBLAS retries for ever a buffer it
// cannot map), or the run is refused.
int ready_blas() {
    const bool analysis = run_mode != RUN_FEATURES_ONLY && run_mode != RUN_SEARCH;  // do_main's mode 7 does no work
    const bool products = analysis || run_pca != 0 || run_compress != 0;
    return !products || ready_blas_for_one_thread() ? 0 : 1;
}

// A path must be Unicode text: each value a character, or one of
// U+DC80..U+DCFF, which stand for the bytes of a name that are not UTF-8
// (what Python's os.fsdecode makes of them). Another surrogate names no
// bytes, and a value above U+10FFFF has no UTF-8 at all.
int refuse_non_text_path(const char* name, const std::wstring& path) {
    const size_t at = first_non_character(path);
    if (at == std::wstring::npos) return 0;
    report_failure("Invalid Argument",
                   "Error: %s holds the value U+%04X, which is no Unicode character (character %llu of the path); a "
                   "path is Unicode text, with U+DC80..U+DCFF for the bytes of a name that are not UTF-8\n",
                   name, static_cast<unsigned>(path[at]), static_cast<unsigned long long>(at + 1));
    return 1;
}

int refuse_non_text_paths(const main_args& args) {
    if (refuse_non_text_path("input_dir", args.input_dir) != 0) return 1;
    if (refuse_non_text_path("test_dir", args.test_dir) != 0) return 1;
    return refuse_non_text_path("model_path", args.model_path);
}

// The version question is no run: it prints and writes no file.
int answer_version_query(const main_args& args) {
    if (apply_kelp_param(args) != 0) return 1;
    print_version();
    return 1;
}

// Set-up steps up to the opened model; 0 when the run may go on.
int set_up_run(const main_args& args, OutputLists& lists, RunCommit& commit, FileLock& work_dir_lock) {
    // Printed only: no log file can be named in such a folder.
    if (refuse_non_text_path("work_dir", args.work_dir) != 0) return 1;
    if (args.version_query) return answer_version_query(args);
    int ret = prepare_work_dir(args, work_dir_lock);
    if (ret != 0) return ret;
    if ((ret = refuse_non_text_paths(args)) != 0) return ret;
    if ((ret = apply_kelp_param(args)) != 0) return ret;
    if ((ret = ready_work_dir()) != 0) return ret;
    if (args.verbose) {
        print_version_line();
        global_log_error_level = 0;
    }
    if ((ret = check_inputs(args)) != 0) return ret;
    if ((ret = check_run_mode(args)) != 0) return ret;
    if ((ret = check_feature_length(args)) != 0) return ret;
    reset_run_data();
    if ((ret = check_distance_and_threshold(args)) != 0) return ret;
    if ((ret = check_grouping_options()) != 0) return ret;
    if ((ret = apply_index_and_box_params(args)) != 0) return ret;
    if ((ret = check_execution_provider()) != 0) return ret;
    if ((ret = ready_blas()) != 0) return ret;
    // Every check of the arguments and settings has passed: from here on
    // the run's outputs are staged.
    if ((ret = commit.open()) != 0) return ret;
    if ((ret = prepare_thumbnails_dir()) != 0) return ret;
    // The model kind names the list (a detector run keeps the feature run's).
    if ((ret = open_model()) != 0) return ret;
    TL_CHECK_TEXT(lists.open_bad_list() == 0,
                  "init_files_pointer(\"\", fbad, FILENANE_BAD_IMAGE_LIST, FILENAME_BAD_OFFSET) == 0");
    return 0;
}

}  // namespace

int run_main(const main_args& args) {
    drop_search_service();
    set_defaults();
    set_failure_event_sink(&send_sentry_message);
    FileLock work_dir_lock;  // held until every list below is closed
    RunCommit commit;        // a run that does not commit leaves the folder's outputs as they were
    int ret = 0;
    {
        OutputLists lists;  // closes every list that is still open on return
        ret = set_up_run(args, lists, commit, work_dir_lock);
        if (ret == 0) ret = run_mode_road(lists);
    }
    if (ret == 0) {
        ret = commit.commit();
    } else if (commit.is_open()) {
        log_uncommitted_bad_rows();
    }
    commit.abandon();
    // A run that kept nothing in its tmp folder (no archive, download or
    // report) leaves none behind; only the lock's holder may remove it.
    if (work_dir_lock.held()) ::rmdir(safe_convert(tmp_dir).c_str());
    return ret;
}

}  // namespace tarnlow
