#include "run/run_modes.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "analysis/clustering.h"
#include "analysis/index_description.h"
#include "analysis/index_set.h"
#include "analysis/nnf.h"
#include "core/analysis_outputs.h"
#include "core/commands.h"
#include "core/escaping.h"
#include "core/input_rows.h"
#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "core/threading.h"
#include "features/data_debug.h"
#include "features/encode.h"
#include "features/extraction.h"
#include "features/listing.h"
#include "features/memory.h"
#include "features/stored_features.h"
#include "image/name_claims.h"
#include "image/stats_csv.h"
#include "inference/ort.h"
#include "inference/archive_job.h"
#include "inference/scheduling.h"
#include "inputs/bucket_object.h"
#include "inputs/input_kinds.h"
#include "reporting/crash_report.h"
#include "run/shortened_rows.h"

namespace tarnlow {
namespace {

// A road step either ends the run with a result or lets it go on.
using step_result = std::optional<int>;
constexpr step_result go_on = std::nullopt;

// Modes 2 and 4 use the model too, unless its path ends with
// "UndiclosedTarnlowModel.onnx" (spelt so; the built-in model's path never
// does, so it is opened there as well); modes 6 and 7 never do.
bool run_mode_needs_model() {
    switch (run_mode) {
    case RUN_ALL:
    case RUN_FEATURES_ONLY:
    case RUN_NNF_SEARCH_IMAGE_DIR:
    case RUN_KMEANS:
        return true;
    case RUN_NN:
    case RUN_NNF_SEARCH_STORED_FEATURES:
        return !ends_with(safe_convert(model_path), "UndiclosedTarnlowModel.onnx");
    default:
        return false;
    }
}

bool is_image_mode() {
    return run_mode == RUN_ALL || run_mode == RUN_FEATURES_ONLY || run_mode == RUN_NNF_SEARCH_IMAGE_DIR ||
           run_mode == RUN_KMEANS;
}

long elapsed_ms() { return static_cast<long>((clock_ticks() - run_start_ticks.load()) / 10000); }

void close_crash_reporting() {
    if (run_sentry) sentry_close();
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Listing of input_dir, sliced by the offsets and capped by num_images.
step_result list_train_images() {
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR && !test_dir.empty()) return go_on;
    log_message(LOG_INFO, "Going to loop over dir %s\n", safe_convert(input_dir).c_str());
    const int ret = collect_input_files(input_dir, image_file_paths, false, false);
    if (ret != 0) return ret;
    image_file_paths_size = image_file_paths.size();
    if (found_video.load(std::memory_order_relaxed)) delete_img = 0;
    return go_on;
}

step_result slice_by_offsets() {
    if (min_offset == 0 || max_offset == 0) return go_on;
    if (!test_dir.empty()) {
        report_failure("Invalid_configuration",
                       "We do not support slicing of images using min/max_offset of test data, please run without "
                       "test_dir\n");
        return 1;
    }
    if (min_offset > max_offset || max_offset > image_file_paths_size) {
        report_failure("Invalid Configuration", "Requsted offsets out of range of image list size:%ld min:%llu max:%llu\n",
                       static_cast<long>(image_file_paths.size()), ull(min_offset), ull(max_offset));
        return 1;
    }
    log_message(LOG_DEBUG, "Going to slice array to length %llu\n", ull(max_offset - min_offset));
    std::vector<std::wstring> sliced;
    slice_min_max_offset(image_file_paths, sliced, min_offset, max_offset);  // refused: the list is empty
    image_file_paths.swap(sliced);
    image_file_paths_size = num_images = image_file_paths.size();
    return go_on;
}

void cap_and_detect_kind() {
    log_message(LOG_DEBUG, "Total images read so far %llu\n", ull(image_file_paths_size));
    // Run mode 3 holds the stored index's names so far, not its input.
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR && !test_dir.empty()) return;
    if (num_images != 0 && num_images < image_file_paths_size) {
        image_file_paths.resize(num_images);
        image_file_paths_size = num_images;
    }
    if (!image_file_paths.empty()) {
        const std::wstring first = image_file_paths.front();
        is_video(first);
        is_tar(first);
        is_zip(first);
    }
}

step_result list_test_images() {
    if (test_dir.empty()) return go_on;
    // Run mode 3: the stored index's names are in place already.
    const uint64_t base = image_file_paths.size();
    log_message(LOG_INFO, "Going to loop over test dir %s\n", safe_convert(test_dir).c_str());
    const int ret = collect_input_files(test_dir, image_file_paths, false, true);
    image_file_paths_size = image_file_paths.size();
    if (run_error_flag.load(std::memory_order_relaxed) || ret != 0) return 1;
    if (image_file_paths.size() == base) {
        report_failure("Filesystem Error", "Failed to find images in test dir");
        return 1;
    }
    num_images_test = image_file_paths.size() - base;
    num_images = base;
    log_message(LOG_DEBUG, "Total images in test dir %llu num_images %llu \n", ull(num_images_test), ull(num_images));
    return go_on;
}

// A folder walk lists images and videos: a folder holding archives and
// nothing else says so rather than that it holds no image.
step_result refuse_folder_of_archives() {
    const uint64_t train = test_dir.empty() ? image_file_paths.size() : num_images;
    if (train != 0 || !is_directory(input_dir) || !folder_holds_archives(input_dir)) {
        return go_on;
    }
    report_failure("Invalid Argument",
                   "Error: No images found in %s, only archives (.tar, .tgz, .gz, .zip), which only run_mode=1 "
                   "(features only) reads, from a list that names them or one archive given as INPUT; this run is "
                   "run_mode=%d\n",
                   safe_convert(input_dir).c_str(), run_mode);
    return 1;
}

step_result settle_counts() {
    if (step_result r = refuse_folder_of_archives()) return r;
    // Test images never stand in for missing train images.
    if (!test_dir.empty() && num_images == 0) {
        report_failure("FileSystem Error", "Error: No images found\n");
        return 1;
    }
    if ((num_images > image_file_paths_size && test_dir.empty()) || num_images == 0) num_images = image_file_paths_size;
    if (num_images == 0) {
        report_failure("FileSystem Error", "Error: No images found\n");
        return 1;
    }
    log_message(LOG_INFO, "Found total %llu %s to run on, %llu train, %llu test, name list %d, counter %d \n",
                ull(num_images + num_images_test), input_kind_name(), ull(num_images), ull(num_images_test),
                static_cast<int>(image_file_paths.size()), static_cast<int>(image_file_paths_size));
    if (num_images == 1 && num_images_test > 0 && run_mode != RUN_NNF_SEARCH_IMAGE_DIR) {
        report_failure("Filesystem Error", "Error: Found only 1 train image, can not run model on %llu test images\n",
                       ull(num_images_test));
        return 1;
    }
    return go_on;
}

// The index is built over the train rows once every image is made: a
// description that cannot take even all listed rows is refused before.
step_result check_index_over_listed_rows() {
    if (run_mode != RUN_ALL) return go_on;
    const double rows = static_cast<double>(num_images * rows_per_image()) * static_cast<double>(nnf_training_factor);
    const std::string problem = index_description_problem(nn_index_description, static_cast<uint64_t>(rows));
    if (problem.empty()) return go_on;
    report_failure("Invalid Argument", "Index description %s cannot be used: %s\n", nn_index_description.c_str(),
                   problem.c_str());
    return 1;
}

// The first of the images this run reads (mode 3 reads its test images
// only: the stored run's names come first).
uint64_t first_read_image() { return run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? num_images : 0; }

// Archives and videos are read by run mode 1 only: a listing of nothing
// else is refused in the other modes before any work.
step_result refuse_archives_outside_mode_1() {
    if (run_mode == RUN_FEATURES_ONLY) return go_on;
    const auto first = image_file_paths.begin() + static_cast<std::ptrdiff_t>(first_read_image());
    if (first >= image_file_paths.end() ||
        !std::all_of(first, image_file_paths.end(), [](const std::wstring& p) { return is_compressed(p); })) {
        return go_on;
    }
    report_failure("Invalid Argument",
                   "Error: every input listed is an archive or video, which only run_mode=1 (features only) reads; "
                   "this run is run_mode=%d\n",
                   run_mode);
    return 1;
}

bool is_crop_run() {
    return is_yolo_model || is_ultraface_model || enable_bbox_crop == BBOX_ROTATED || bounding_box == "ocr";
}

// Archives of a features-only run: each is stored beside the folder's
// earlier stores (compressed_mode is set only when their jobs are queued).
bool archive_run() {
    return run_mode == RUN_FEATURES_ONLY && !image_file_paths.empty() && is_compressed(image_file_paths.front());
}

// New train rows replace every analysis of the folder's earlier rows when
// the run commits: no index may stay beside a name list of other rows (a
// search would name the wrong images). Detector and text-recognition runs
// store no rows and leave them alone.
step_result drop_replaced_outputs() {
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR || !run_stores_features() || run_stats_only) return go_on;
    replace_on_commit({analysis_kind::neighbours, analysis_kind::kmeans, analysis_kind::merged});
    // The stores of an archive run share the folder's transform and leave
    // the folder's own rows in place.
    if (archive_run()) return go_on;
    replace_file_on_commit(FILENAME_FEATURES_TRANSFORM);
    // The statistics describe the rows they were taken with (mode 2 reads
    // them back beside them): a run without statistics takes the old ones
    // away, and with them the failures of the statistics-only run that
    // wrote them.
    for (const char* name : {FILENAME_STATS, FILENAME_STATS_BAD_LIST}) {
        replace_file_on_commit(safe_convert(basename_w(stored_output_path(false, "", name))));
    }
    return go_on;
}

// A PCA learns from the run's own rows: a listing of fewer rows than
// values is refused before any work (images that fail may still leave too
// few, which fails the run at its store step). Archive jobs train on each
// archive's rows.
step_result check_pca_rows() {
    if (run_pca <= 0 || run_stats_only || !run_stores_features() || run_mode == RUN_NNF_SEARCH_IMAGE_DIR ||
        archive_run()) {
        return go_on;
    }
    const uint64_t rows = num_images * rows_per_image();
    if (rows >= static_cast<uint64_t>(run_pca)) return go_on;
    report_failure("Invalid Argument",
                   "Error: pca=%d is out of range 1..%llu for this run: PCA to %d values is trained on at least as "
                   "many feature rows of images that did not fail; this run lists %llu\n",
                   run_pca, ull(rows), run_pca, ull(rows));
    return 1;
}

// Archives added to a stored folder are shortened as its stores are.
step_result adopt_archive_shortening() {
    if (!archive_run() || !run_stores_features()) return go_on;
    return adopt_folder_shortening() != 0 ? step_result(1) : go_on;
}

// One inference job per batch on the pool; the pool is stopped on every way out.
step_result run_inference_pool() {
    log_message(LOG_DEBUG, "Going to init pool\n");
    JobRecords jobs;
    ThreadPoolScope pool(&jobs);
    if (pool.start(0, true) != 0) return 1;
    if (alloc_inference_state(num_images, num_images_test) != 0) return 1;
    log_message(LOG_DEBUG, "Going to init jobs\n");
    if (num_images + num_images_test < static_cast<uint64_t>(UPDATE_PROGRESS_BAR_EVERY_IMAGE)) {
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = 1;
    }
    jobs_started = 1;
    schedule_batches(jobs);  // a refusal is fatal: the flag below ends the run
    pause_point("features");
    wait_for_empty_queue();
    pool.stop();
    return go_on;
}

// The images that failed (unreadable, or the tool failed on them) have their
// rows in the bad-file list. A run that recognised no image but failed on
// some ends with 1 (a missing tool fails every image) and, as every failed
// run, puts no list in place: its messages name the images.
int finish_text_recognition() {
    const uint64_t recognised = processed_count.load();
    const auto failed = static_cast<uint64_t>(std::count(bad_files.begin(), bad_files.end(), true));
    log_message(LOG_INFO, "Finished OCR on %llu images\n", ull(recognised));
    if (skipped_image_count.load()) log_message(LOG_INFO, "Skipped %llu images\n", ull(skipped_image_count.load()));
    const bool run_failed = recognised == 0 && failed > 0;
    if (run_failed) {
        log_message(LOG_ERROR, "Error: failed OCR on all %llu images, nothing was stored\n", ull(failed));
    } else if (failed) {
        log_message(LOG_WARNING, "Failed OCR on %llu images, listed in %s\n", ull(failed), bad_list_path().c_str());
    }
    log_message(LOG_INFO, "Total time took %ld ms\n", elapsed_ms());
    return run_failed ? 1 : 0;
}

// A run whose every image failed has nothing to store or search: it
// fails, one image or many. Archive runs count the rows their jobs stored.
step_result refuse_all_failed() {
    if (compressed_mode.load(std::memory_order_relaxed) || run_video_extraction_only) return go_on;
    // Mode 3 has bits for its test images only.
    const uint64_t read = run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? num_images_test : num_images;
    for (uint64_t i = 0; i < read && i < bad_files.size(); i++) {
        if (!bad_files[i]) return go_on;
    }
    report_failure("Filesystem Error",
                   "Error: all %llu images failed, nothing was stored (the messages above name each failure)\n",
                   ull(read));
    return 1;
}

step_result after_pool() {
    if (run_error_flag.load(std::memory_order_relaxed)) {
        send_sentry_usage();
        return 1;
    }
    if (bounding_box == "ocr") return finish_text_recognition();
    if (step_result r = refuse_all_failed()) return r;
    if (run_video_extraction_only) {
        log_message(LOG_INFO, "Finished extracting %llu videos\n", ull(processed_count.load()));
        log_message(LOG_INFO, "Finished extracting %llu frames\n", ull(frame_count.load()));
        if (skipped_video_count.load()) log_message(LOG_INFO, "Skipped %llu videos\n", ull(skipped_video_count.load()));
        if (skipped_image_count.load()) log_message(LOG_INFO, "Skipped %llu images\n", ull(skipped_image_count.load()));
        log_message(LOG_INFO, "Total time took %ld ms\n", elapsed_ms());
    }
    return go_on;
}

// A features-only run that stored no row has failed; crop runs store none.
int result_rule() {
    if (is_crop_run()) return 0;
    return run_mode == RUN_FEATURES_ONLY && features_written_count == 0 && !run_video_extraction_only &&
                   !run_stats_only
               ? 1
               : 0;
}

// Every row of the matrix is shortened (test rows and augmentations too),
// so that the analysis after the store step reads rows of one length; a PCA
// learns from the train images that did not fail. A refusal leaves
// full-length rows, which must not be stored as short ones.
int shorten_rows() {
    if (is_yolo_model || is_ultraface_model) return 0;  // detector runs hold no matrix
    if (run_pca == 0 && run_compress == 0) return 0;
    const uint64_t rows = (num_images + num_images_test) * rows_per_image();
    if (check_matrix_rows(rows) != 0) return 1;
    return shorten_matrix(&quad_array, rows, num_images * rows_per_image(), bad_files);
}

step_result store_results() {
    if (run_mode == RUN_NNF_SEARCH_IMAGE_DIR || !run_stores_features()) return go_on;
    const uint64_t model_length = FEATURE_LENGTH;
    // Archive runs stored each archive's rows themselves.
    if (compressed_mode.load(std::memory_order_relaxed)) {
        return features_written_count > 0 && store_shortening(model_length) != 0 ? step_result(1) : go_on;
    }
    log_message(LOG_DEBUG, "Going to store results\n");
    // Statistics only: the stored rows and names stay as they are.
    if (!run_stats_only) {
        if (shorten_rows() != 0) return 1;
        if (save_features_list(quad_array, image_file_paths, num_images, "", bad_files, false) != 0) return 1;
        if (store_shortening(model_length) != 0) return 1;
    }
    if (run_stats) save_stats(stats, image_file_paths, num_images, "", bad_files, false);
    log_message(LOG_DEBUG, "Done store results\n");
    if (num_images == 1) {
        log_message(LOG_DEBUG, "Finished debugging 1 image\n");
        close_crash_reporting();
        return result_rule();
    }
    return go_on;
}

// The listed input a list row's file name belongs to: a frame row names the
// archive or video (a bucket object by its local copy), the other rows a
// file extracted from it. Empty for none.
std::function<std::wstring(const std::string&)> input_of_rows() {
    auto folders = std::make_shared<std::map<std::string, std::wstring>>();  // extraction folder + "/" -> input
    auto inputs = std::make_shared<std::map<std::string, std::wstring>>();   // input or its copy -> input
    for (const std::wstring& input : image_file_paths) {
        (*folders)[safe_convert(extraction_folder(input)) + "/"] = input;
        (*inputs)[safe_convert(input)] = input;
        (*inputs)[safe_convert(output_image_name(input))] = input;
    }
    return [folders, inputs](const std::string& name) {
        auto it = folders->upper_bound(name);
        if (it != folders->begin() && name.compare(0, std::prev(it)->first.size(), std::prev(it)->first) == 0) {
            return std::prev(it)->second;
        }
        const auto found = inputs->find(name);
        return found != inputs->end() ? found->second : std::wstring();
    };
}

// Whether the input a row of an earlier list names is one a resumed run
// skips and whose store saved no rows of its own (those are kept instead).
// Asked once per input: reading its store back takes a read of its whole
// features list, and a list has a row for every file of an archive.
finished_input_test finished_inputs() {
    const auto input_of = input_of_rows();
    auto answers = std::make_shared<std::map<std::wstring, bool>>();
    return [input_of, answers](const std::string& name) {
        std::wstring input = input_of(name);
        if (input.empty()) input = safe_reconvert(name);
        auto it = answers->find(input);
        if (it == answers->end()) {
            it = answers->emplace(input, saved_rows_path(input).empty() && archive_finished(input)).first;
        }
        return it->second;
    };
}

// The rows saved with the stores of the inputs a resumed run skips.
std::vector<std::wstring> saved_rows_of_finished_inputs() {
    std::vector<std::wstring> saved;
    if (!resume_mode) return saved;
    for (const std::wstring& input : image_file_paths) {
        const std::wstring path = saved_rows_path(input);
        if (!path.empty() && archive_finished(input)) saved.push_back(path);
    }
    return saved;
}

// The crop and thumbnail lists, once the input is listed: archives and
// videos give frame rows, and a resumed run keeps the rows of the inputs it
// skips. Each archive's store keeps its own rows of the lists.
step_result open_lists(OutputLists& lists) {
    const bool archives =
        run_mode == RUN_FEATURES_ONLY && !image_file_paths.empty() && is_compressed(image_file_paths.front());
    const finished_input_test finished = archives ? finished_inputs() : nullptr;
    const std::vector<std::wstring> saved = archives ? saved_rows_of_finished_inputs() : std::vector<std::wstring>();
    if (lists.open_crop_and_thumbnail_lists(archives, finished, saved) != 0) return 1;
    if (lists.keep_finished_bad_rows(finished, saved) != 0) return 1;
    if (archives && (run_stores_features() || run_video_extraction_only)) {
        const auto input_of = input_of_rows();
        start_input_rows([input_of](const std::string& name) { return safe_convert(input_of(name)); });
    }
    return go_on;
}

// The lists in the work folder whose rows name thumbnail or crop files:
// the run's own lists, the crop-thumbnail lists and the archives' saved
// rows ("list_rows.csv"), of either side.
bool names_image_files(const std::string& name) {
    if (name.compare(0, 7, "atrain_") != 0 && name.compare(0, 5, "test_") != 0) return false;
    for (const char* end : {FILENAME_THUMBNAILS_IMAGE_LIST, FILENAME_CROPS_IMAGE_LIST, FILENAME_INPUT_ROWS}) {
        if (ends_with(name, std::string(end))) return true;
    }
    return false;
}

// The files the rows of the folder's kept lists name keep their pixels: no
// new thumbnail or crop takes one of their names. The lists this run
// replaces keep theirs only until it commits, when the new files go in
// place, unless archives put theirs in place as each is done.
void keep_listed_image_files() {
    if (!save_thumbnails && !save_crops) return;
    const bool early = archive_run() && run_stores_features() && !run_video_extraction_only;
    std::set<std::string> replaced;
    for (const run_list& list : open_run_lists()) {
        if (!early) replaced.insert(basename(list.path));
    }
    std::vector<std::wstring> kept;
    std::error_code ec;
    std::filesystem::directory_iterator it(safe_convert(work_dir), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code status_error;
        if (!names_image_files(name) || replaced.count(name) ||
            !std::filesystem::is_regular_file(it->symlink_status(status_error))) {
            continue;
        }
        kept.push_back(stored_file_path(name));
    }
    keep_listed_files(kept);
}

step_result image_road(OutputLists& lists) {
    for (auto step : {list_train_images, slice_by_offsets}) {
        if (step_result r = step()) return r;
    }
    cap_and_detect_kind();
    for (auto step : {list_test_images, settle_counts, check_index_over_listed_rows, refuse_archives_outside_mode_1,
                      check_pca_rows, drop_replaced_outputs, adopt_archive_shortening}) {
        if (step_result r = step()) return r;
    }
    if (step_result r = open_lists(lists)) return r;
    // The scheduled images: mode 3 works on its test images only.
    claim_output_names(image_file_paths, run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? num_images : 0);
    keep_listed_image_files();
    for (auto step : {run_inference_pool, after_pool, store_results}) {
        if (step_result r = step()) return r;
    }
    return go_on;
}

void log_loaded() {
    log_message(LOG_DEBUG, "Loaded %llu images and %llu test images, %llu image_list_size\n", ull(num_images),
                ull(num_images_test), ull(image_file_paths.size()));
}

int finish_without_analysis() {
    send_sentry_usage();
    close_crash_reporting();
    return 0;
}

// Run mode 2 lays the images out as run mode 0 did, each at its stored
// number (the files skipped had failed): every output names an image by the
// number that run gave it, and the analysis is that run's own.
step_result load_stored_train_and_test(const stored_shortening& shortening) {
    image_file_paths_size = 0;
    uint64_t train_found = 0, test_found = 0;
    std::vector<uint64_t> numbers;
    int ret = load_results(work_dir, quad_array, image_file_paths, num_images, train_found, test_found, min_offset,
                           max_offset, false, false, &numbers);
    if (ret != 0) {
        close_crash_reporting();
        return ret;
    }
    if (test_dir.empty() && test_found != 0) {
        report_failure("Filesystem Error",
                       "While test_dir command line input is not given, tarnlow identified feature for test dir. "
                       "Please check your inputs, remove the work_dir folder, and try again");
        close_crash_reporting();
        return 1;
    }
    if (train_found == 0) {
        report_failure("Filesystem Error",
                       "run_mode=2 failed to read features for train data, please remove your work_dir and try again. "
                       "Most likely features files are missing from work_dir.\n");
        close_crash_reporting();
        return 1;
    }
    const uint64_t train_images = numbers.size();
    if (!test_dir.empty()) {
        uint64_t train_in_test = 0;
        test_found = 0;
        ret = load_test_stores(shortening, num_images_test, train_in_test, test_found, &numbers);
        log_loaded();
        if (ret != 0) {
            close_crash_reporting();
            return ret;
        }
    }
    log_message(LOG_DEBUG, "run_mode=2 found a total of %llu train and %llu test images\n", ull(train_found),
                ull(test_found));
    num_images = train_found;
    num_images_test = test_found;
    if (run_filenames_only) return finish_without_analysis();
    return place_images_by_number(numbers, train_images) != 0 ? step_result(1) : go_on;
}

// report_feature_offsets: the lists naming the rows of the stored indexes,
// each with its first row in their sequence, as the test stores follow.
void list_index_offsets(const index_set& stored) {
    if (!report_feature_offsets || !fcrops) return;
    for (size_t i = 0; i < stored.paths.size(); i++) {
        const std::wstring list = index_names_base(dirname_w(stored.paths[i])) + L".csv";
        std::fprintf(fcrops, "%s,%llu\r\n", csv_quote_field(safe_convert(list)).c_str(), ull(stored.first_rows[i]));
    }
    std::fflush(fcrops);
}

// Modes 4 and 6. Mode 4 has loaded its index (or indexes) with the names
// and numbers of their images; mode 6 counts and names the work folder's
// stores. The test stores' images are numbered after them.
step_result load_stored_for_search(const index_set& stored, const stored_shortening& shortening,
                                   std::vector<uint64_t>& numbers) {
    list_index_offsets(stored);
    num_images_test = 0;
    uint64_t train = 0, test = 0;
    int ret = 0;
    if (stored.indexes.empty()) {
        ret = load_results(work_dir, quad_array, image_file_paths, num_images, train, test, min_offset, max_offset,
                           false, false, &numbers);
    }
    log_loaded();
    if (ret != 0) return ret;
    ret = load_test_stores(shortening, num_images_test, train, test, &numbers);
    if (verbose) log_loaded();
    if (ret != 0) return ret;
    if (run_filenames_only) return finish_without_analysis();
    return go_on;
}

// `numbers`: those of the listed images when they are not their places
// (runs that search a stored run), else empty.
step_result analysis(const index_set& stored, const std::vector<uint64_t>& numbers) {
    if (run_mode == RUN_ALL || run_mode == RUN_NN || run_mode == RUN_KMEANS) {
        if (run_stats_only) return finish_without_analysis();
        log_message(LOG_INFO, "Found total %llu images to run on\n", ull(num_images + num_images_test));
        if (num_images == 0) {
            report_failure("Filesystem Error", "Error: Failed to find images on %s\n", safe_convert(work_dir).c_str());
            return 1;
        }
        if (num_images == 1) {
            report_failure("Filesystem Error", "Error: Found only 1 image, can not run model ");
            return 1;
        }
    }
    const bool kmeans = run_mode == RUN_KMEANS || run_mode == RUN_KMEANS_STORED_FEATURES;
    // Mode 2 analyses the folder's rows anew: nothing of an earlier analysis
    // (another threshold's files, a hierarchical pass) stays beside it. The
    // merged lists are the loading's (written, or removed, once it read
    // every store).
    if (run_mode == RUN_NN) replace_on_commit({analysis_kind::neighbours});
    const index_set* loaded = stored.indexes.empty() ? nullptr : &stored;
    const std::vector<uint64_t>* numbered = numbers.empty() ? nullptr : &numbers;
    const int ret = kmeans ? run_kmeans(numbered) : build_nn_model(nearest_neighbors_k, loaded, numbered);
    return ret != 0 ? step_result(ret) : go_on;
}

int success_tail() {
    send_sentry_usage();
    send_sentry_message("Success", "All good!", 0);
    close_crash_reporting();
    return result_rule();
}

// Modes 3 and 4 over several stored runs: every nnf.index below work_dir,
// each named by its own folder's list, loaded and checked before any test
// row is made or read. Their names take the place of a stored run's train
// names, ahead of the test names.
step_result load_stored_runs(index_set& stored, stored_shortening& shortening) {
    if (!nnf_load_multiple || run_mode == RUN_SEARCH) return go_on;
    if (test_dir.empty()) {
        log_message(LOG_FATAL, "Error: with nnf_load_multiple=1 the test images (test_dir) are searched against the "
                               "stored runs below work_dir; no test_dir was given\n");
        return 1;
    }
    std::vector<std::wstring> paths;
    if (collect_index_files(work_dir, paths) != 0) return 1;
    if (paths.empty()) {
        log_message(LOG_FATAL, "Failed to find any nnf.index files recursively under %s\n",
                    safe_convert(work_dir).c_str());
        return 1;
    }
    if (paths.size() == 1) {
        log_message(LOG_WARNING,
                    "Found a single nnf index file while expecting multiple files using the flag nnf_load_multiple\n");
        log_message(LOG_WARNING, "The one index found: %s\n", safe_convert(paths[0]).c_str());
        return 1;
    }
    const int metric = distance_to_metric();
    if (metric == -1) return -1;
    // Read as the search service reads them: runs in other processes may
    // be putting new outputs in place in those folders.
    const auto settle = [&shortening](const std::vector<std::wstring>& folders) {
        return settle_stored_shortening(folders, shortening);
    };
    if (load_committed_index_set(paths, metric, settle, stored, image_file_paths) != 0 ||
        check_set_lengths(stored, shortening.searched_length) != 0) {
        return 1;
    }
    image_file_paths_size = image_file_paths.size();
    num_images = stored.rows / rows_per_image();
    log_message(LOG_INFO, "Searching %d stored indexes of %llu rows in all\n", static_cast<int>(paths.size()),
                ull(stored.rows));
    return go_on;
}

// Modes 3 and 4 on the work folder's own nnf.index name its rows as the
// search service does: from the list it was built from (the merged list of
// a mode 2 over several stores, else atrain_features.dat.csv), not from
// every store of the folder; a list of another length than the index is
// refused (naming both counts and run mode 2). All of it before any test
// image is listed or test row read, and before any file is written.
step_result load_work_dir_index(index_set& stored, const stored_shortening& shortening) {
    const bool search_mode = run_mode == RUN_NNF_SEARCH_STORED_FEATURES ||
                             (run_mode == RUN_NNF_SEARCH_IMAGE_DIR && !test_dir.empty());
    if (!search_mode || nnf_load_multiple) return go_on;
    const std::wstring path = path_join(work_dir, safe_reconvert(FILENAME_NNF_INDEX));
    if (!is_regular_file(path)) {
        log_message(LOG_FATAL, "Failed to read index from file %s, Exception was %s\n", safe_convert(path).c_str(),
                    "no such regular file");
        return 1;
    }
    if (load_index_set({path}, metric_code(distance_funcname), stored, image_file_paths) != 0 ||
        check_set_lengths(stored, shortening.searched_length) != 0) {
        return 1;
    }
    image_file_paths_size = image_file_paths.size();
    num_images = stored.rows / rows_per_image();
    return go_on;
}

// Runs on the work folder's stored rows shorten their own rows as the
// stored ones; runs that make and store rows are checked where they store.
step_result settle_work_dir_shortening(stored_shortening& shortening) {
    const bool stored_rows = run_mode == RUN_NN || run_mode == RUN_NNF_SEARCH_IMAGE_DIR ||
                             run_mode == RUN_NNF_SEARCH_STORED_FEATURES || run_mode == RUN_KMEANS_STORED_FEATURES ||
                             run_mode == RUN_SEARCH;
    if (!stored_rows || (nnf_load_multiple && run_mode != RUN_SEARCH)) return go_on;
    return settle_stored_shortening({work_dir}, shortening) != 0 ? step_result(1) : go_on;
}

// Mode 4 searches the stored run's nnf.index; a run stored by mode 1 has
// none yet. Run mode 2 with the same test_dir loads both stores, builds and
// stores the index and searches the test rows in it: the pairs mode 4 gives.
void index_features_only_run() {
    if (run_mode != RUN_NNF_SEARCH_STORED_FEATURES || nnf_load_multiple) return;
    if (is_regular_file(path_join(work_dir, safe_reconvert(FILENAME_NNF_INDEX)))) return;
    log_message(LOG_INFO,
                "%s holds no nnf.index (features stored by run mode 1): the index is built from them, as run mode 2 "
                "with this test_dir builds it\n",
                safe_convert(work_dir).c_str());
    run_mode = RUN_NN;
}

}  // namespace

int open_model() {
    if (!run_mode_needs_model()) return 0;
    if (init_ort_model(execution_provider, model_path) != 0) {
        report_failure("ORT", "Failed to initialize ORT\n");
        return 1;
    }
    return 0;
}

int run_mode_road(OutputLists& lists) {
    index_set stored;  // the stored indexes of modes 3 and 4, held until the analysis ends
    stored_shortening shortening;
    if (step_result r = load_stored_runs(stored, shortening)) return *r;
    if (step_result r = settle_work_dir_shortening(shortening)) return *r;
    index_features_only_run();
    if (step_result r = load_work_dir_index(stored, shortening)) return *r;
    // Modes 3, 4 and 6: the numbers of the stored images, then the test images'.
    std::vector<uint64_t> numbers = stored.numbers;
    if (is_image_mode()) {
        if (step_result r = image_road(lists)) return *r;
        if (shorten_test_images(shortening) != 0) return 1;
    } else if (run_mode_needs_model() && lists.open_crop_and_thumbnail_lists() != 0) {
        return 1;  // the offsets list of runs on stored features
    }
    if (is_crop_run()) return 0;  // crops and lists are the results; the lists close on return
    lists.close_thumbnail_lists();
    switch (run_mode) {
    case RUN_FEATURES_ONLY:
    case RUN_SEARCH:
        return success_tail();
    case RUN_NN:
        if (step_result r = load_stored_train_and_test(shortening)) return *r;
        break;
    case RUN_NNF_SEARCH_STORED_FEATURES:
    case RUN_KMEANS_STORED_FEATURES:
        if (step_result r = load_stored_for_search(stored, shortening, numbers)) return *r;
        break;
    default:
        break;
    }
    if (step_result r = analysis(stored, numbers)) return *r;
    return success_tail();
}

}  // namespace tarnlow
