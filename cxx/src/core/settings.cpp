// Definitions of the run settings, in load order.
//
// C++ orders dynamic initialisation only within one file, so every global
// whose construction depends on another, or whose order the library's load
// relies on, is defined here, in this order:
//   1. constants and load values of the settings;
//   2. environment readings (MinIO client, thresholds, install path, clock,
//      bucket record, S3 endpoint);
//   3. log_mutex, the system facts, the pool's mutex, condition and queue,
//      the progress clock, the remaining mutexes;
//   4. video signatures, the ONNX Runtime entry, detector class names.
#include "core/settings.h"

#include <chrono>
#include <cmath>
#include <clocale>
#include <cstdlib>

#include "core/paths.h"
#include "core/progress.h"
#include "core/system_facts.h"
#include "core/threading.h"
#include "platform/ort_api.h"

namespace tarnlow {

// ---- 1. constants ----
const char* const FILENAME_ATRAIN_FEATURES = "atrain_features.dat";
const char* const FILENAME_CONNECTED_COMPONENTS = "connected_components.csv";
const char* const FILENAME_CROPS_IMAGE_LIST = "crops.csv";
const char* const FILENAME_CROP_THUMBNAILS_IMAGE_LIST = "crop_thumbnails.csv";
const char* const FILENAME_ERROR_MSG = "error.msg";
const char* const FILENAME_FEATURES = "features.dat";
const char* const FILENAME_FEATURES_LIST = "features.dat.csv";
const char* const FILENAME_FEATURES_TRANSFORM = "atrain_features.transform";
const char* const FILENAME_STATS = "stats.csv";
const char* const FILENAME_KMEANS_ASSIGNMENTS = "kmeans_assignments.csv";
const char* const FILENAME_KMEANS_CENTROIDS = "kmeans_centroids.csv";
const char* const FILENAME_KMEANS_INDEX = "kmeans.index";
const char* const FILENAME_LABELS = "labels.csv";
const char* const FILENAME_LOCK = "tarnlow.lock";
const char* const FILENAME_NNF_INDEX = "nnf.index";
const char* const FILENAME_OUTLIERS = "outliers.csv";
const char* const FILENAME_SEARCH = "search.csv";
const char* const FILENAME_SEARCH_OUTLIERS = "search_outliers.csv";
const char* const FILENAME_SIMILARITY = "similarity.csv";
const char* const FILENAME_THUMBNAILS_IMAGE_LIST = "thumbnails.csv";
const char* const FILENANE_BAD_IMAGE_LIST = "features.bad.csv";
const char* const FILENAME_BAD_OFFSET = "index,filename,error_code,filesize";
const wchar_t* const TMP_DIR_NAME = L"tmp";
const wchar_t* const THUMBNAILS_DIR_NAME = L"thumbnails";
const char* const MODEL_NAME_CLIP14 = "visual14.onnx";
const char* const MODEL_NAME_DINOV2_VITB14 = "dinov2_vitb14";
const char* const MODEL_NAME_DINOV2_VITS14 = "dinov2_vits14";
const char* const MODEL_NAME_FACE = "UndisclosedTLModel.onnx";
const char* const MODEL_NAME_ULTRAFACE = "version-RFB-320.onnx";
const char* const MODEL_NAME_YOLO = "yolo";
const char* const MODEL_NAME_BUILTIN = "UndisclosedTarnlowModel.ort";
const char* const NA_STRING = "N/A";
const char* const VERSION_STRING = "1.125";

// Entries are indexed by ERROR_CODE value, so their order must match the enum in settings.h.
// Adding a code needs a name here and ERROR_CODE_COUNT raised with it, or error_code_name returns
// the wrong text or a null slot.
const char* const error_code_names[ERROR_CODE_COUNT] = {
    "SUCCESS",
    "ERROR_MISSING_FILE",
    "ERROR_ZERO_SIZE_FILE",
    "ERROR_BAD_CLOUD_DOWNLOAD",
    "ERROR_BAD_BOUNDING_BOX",
    "ERROR_IMAGE_TOO_SMALL",
    "ERROR_FAILED_TO_COMPUTE_STATS",
    "ERROR_LOADING_HEIC_IMAGE",
    "ERROR_UNKNOWN_ERROR",
    "ERROR_IMAGE_SIZE_LOWER_THEN_MIN_THRESHOLD",
    "ERROR_FAILED_TO_RESIZE",
    "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO",
    "ERROR_ZERO_FEATURE_VECTOR",
    "ERROR_FAILED_TO_DOWNLOAD_TAR_FROM_CLOUD_STORAGE",
    "ERROR_CORRUPT_IMAGE",
    "ERROR_INVALID_JPEG",
    "ERROR_INVALID_MPEG",
    "ERROR_INVALID_PNG",
    "ERROR_FAILED_PREPROCESSING",
    "ERROR_INVALID_AVI",
    "ERROR_FAILED_READING_VIDEO_TIMING",
    "ERROR_IMAGE_WRONG_CHANNELS",
    "ERROR_IMAGE_OPENCV_CRASH",
    "ERROR_FEATURE_VAL_OUT_OF_RANGE",
    "ERROR_FAILED_CONVERT_RGB",
    "ERROR_FAILED_NORMALIZE_IMAGE",
    "ERROR_IMAGE_TOO_LARGE",
};

// Load values of the settings (what init_search sees before any do_main).
std::wstring input_dir;
std::wstring work_dir;
std::wstring test_dir;
std::string execution_provider = "cpu";
uint8_t verbose = 0;
int32_t num_threads = 0;
uint64_t num_images = 0;
std::string kelp_param;
std::string distance_funcname;
float threshold = 0;
float lower_threshold = 0;
std::wstring model_path;
int32_t nearest_neighbors_k = 0;
int32_t d = 0;
int32_t run_mode = 0;
uint64_t min_offset = 0, max_offset = 0;
std::string nn_index_description;
std::string nnf_param;
std::string bounding_box;
int32_t BATCH_SIZE = 1;
int32_t resume_mode = 0;

// Several load values below differ from what set_defaults writes later (num_onnx_intra_threads is
// 0 here but 1 after reset_run_keys). Code that runs before the first set_defaults therefore sees
// these values, not the reset ones.
int32_t nnmodel = 0;
int32_t run_pagerank = 1;
int32_t run_cc = 1;
int32_t run_degree = 1;
int32_t store_int = 0;
int32_t delete_tar = 0, delete_img = 0;
int32_t tar_only = 0;
int32_t num_onnx_intra_threads = 0, num_onnx_inter_threads = 0;
int32_t io_binding = 0;
uint64_t num_images_in_tar = 0;
int32_t run_stats = 1;
int32_t run_read_filenames = 1;
int32_t run_filenames_only = 0;
int32_t run_video_extraction_only = 0;
int32_t run_labels = 1;
int32_t run_sentry = 1;
int32_t read_stats = 1;
int32_t min_file_size = 0;
int32_t max_image_pixels = 178956970;  // twice Pillow's warning size, where it refuses an image as a bomb
int32_t max_decode_memory_mb = 4096;
int32_t max_jpeg_scans = 500;  // what libjpeg-turbo's own tools limit scans to
int32_t max_log_bytes = 64 << 20;
int32_t max_tool_seconds = 30 * 60;
int32_t max_commit_wait_seconds = 10 * 60;
int32_t read_features_parallel = 0;
int32_t test_correction_offset = 0;
int32_t max_augmentations = 1;
int32_t augmentation_type = 0;
int32_t run_roll_augmentation = 0, run_patch_augmentation = 0, run_face_detection_augmentation = 0;
int32_t video_keyframe_only = 1, video_no_resize = 1;
float augmentation_horiz = 0, augmentation_vert = 0;
int32_t augmentation_additive_margin = 0;
float hierarchical_threshold = 0;
int32_t hierarchical_min_nodes = 0;
int32_t run_hierarchical = 0;
// feature_value_allowed treats this as a half-open range. So -100000 passes while 100000 itself is
// refused.
float MIN_FEATURE_ALLOWED_VAL = -100000, MAX_FEATURE_ALLOWED_VAL = 100000;
int32_t shorten_filenames = 0;
int32_t no_sort = 0;
int32_t global_log_error_level = 1;
int32_t log_use_color = 0;
int32_t run_tree = 0;
int32_t run_advanced_stats = 0;
int32_t run_core_set = 0, core_set_n = 1000;
uint8_t is_yolo_model = 0, is_ultraface_model = 0, is_dino2_model = 0, is_clip14_model = 0;
int32_t min_input_image_height = 10, min_input_image_width = 10;
int32_t run_stats_only = 0;
int32_t save_crops = 0, save_thumbnails = 0;
int32_t thumbnail_width = 132, thumbnail_height = 122;
int32_t report_feature_offsets = 0;
int32_t tarnlow_ocr_no_crop = 0;
uint8_t quiet = 0;
int32_t tarnlow_ocr_min_label_len = 0;
int32_t nnf_load_multiple = 0;
int32_t max_allowed_filename = 255;
int32_t keep_thumbnail_hierarchy = 0;
std::string find_regex;
std::string tarnlow_ocr_lang;

uint64_t num_em_iter = 20;
uint64_t num_clusters = 100;
int32_t run_pca = 0;
int32_t run_compress = 0;
int32_t nnf_normalize_parallel = 0;
float nnf_training_factor = 1.0f;
int32_t nnf_skip_train = 0;

// Starts equal to the default d of 576 that reset_arguments writes, and reset_model_facts puts it
// back to the same value.
uint64_t FEATURE_LENGTH = 576;
int32_t NETWORK_INPUT_COUNT = 1, NETWORK_OUTPUT_COUNT = 1, NETWORK_OUTPUT_DIM_COUNT = 2;
int32_t NETWORK_IMAGE_WIDTH = 224, NETWORK_IMAGE_HEIGHT = 224;
float mean_r = 0.48145467f, mean_g = 0.4578275f, mean_b = 0.40821072f;
float stdv_r = 0.26862955f, stdv_g = 0.26130259f, stdv_b = 0.2757771f;
// Zero until the first model is opened. reset_model_facts leaves them alone, so between runs they
// keep the last model's shape.
int32_t NETWORK_DIMENSIONS[4] = {0, 0, 0, 0};
int32_t NETWORK_OUTPUT_DIMENSIONS[4] = {0, 0, 0, 0};
uint8_t is_nchw = 0;
uint8_t is_bw = 0;
uint8_t is_builtin_model = 0;
uint8_t kind_flags_from_path = 0;
std::string model_input_name, model_output_name;
std::vector<float> zero_feature_vector;

atomic_flag8 run_error_flag{0};
std::atomic<int32_t> image_error_count{0};
std::atomic<int32_t> input_error_seen{0};
atomic_flag8 compressed_mode{0};
uint8_t is_remote_fs = 0;
atomic_flag8 found_video{0}, found_tar{0}, found_zip{0};
int32_t enable_bbox_crop = BBOX_NONE;
uint64_t num_images_test = 0;
uint64_t num_images_augs = 0;
uint64_t num_images_test_augs = 0;
uint64_t image_file_paths_size = 0;
uint64_t features_written_count = 0;
uint64_t archive_images_total = 0;
std::atomic<int32_t> crop_counter{0};
int32_t jobs_started = 0;
atomic_u64 processed_count{0}, frame_count{0}, skipped_video_count{0}, skipped_image_count{0};

std::vector<std::wstring> image_file_paths;
std::vector<bool> bad_files;
std::vector<crop_box> bounding_box_vec;
std::vector<image_stats> stats;
std::vector<std::wstring> stored_labels;
std::vector<std::wstring> stored_stats_rows;
// A raw malloc'd block, not a vector, so it must be released through free_quad_array and never
// with delete.
float* quad_array = nullptr;
uint64_t quad_array_floats = 0;
std::vector<int32_t> augmentation_offsets_x;
std::vector<int32_t> augmentation_offsets_y;

std::FILE* fbad = nullptr;
std::FILE* fcrops = nullptr;
std::FILE* fthumbnails = nullptr;
std::FILE* fcrop_thumbnails = nullptr;

// Holds the bare relative name until run setup prefixes work_dir. reset_run_state puts the bare
// name back for each run.
std::wstring tmp_dir = TMP_DIR_NAME;
int32_t UPDATE_PROGRESS_BAR_EVERY_IMAGE = 25;
// Neither reset function touches it, which is how a box set in one run carries into the next.
crop_box global_crop_box;

// ---- 2. environment readings ----
std::wstring mc_client_path = mc_path();
std::vector<float> ccthreshold = {0.96f};
// Empty until set_defaults runs reset_run_state, which reads TARNLOW_LOCAL_DIR. Code that runs
// before that sees no install path.
std::wstring install_path;
std::atomic<int64_t> run_start_ticks{clock_ticks()};
minio_config minio;
// Read only here, at load. No reset function reads the variable again, so a later change to
// TARNLOW_S3_ENDPOINT_URL is not seen by this process.
std::string s3_endpoint_suffix = s3_endpoint_from_env();

// ---- 3. mutexes, system facts, pool ----
std::mutex log_mutex;
// The tagged constructor gathers the facts once at load. set_defaults never refreshes them, so
// they describe the host as it was when the process started.
system_facts_record system_facts{system_facts_record::from_system};
std::mutex pool_mutex;
std::condition_variable pool_condition;
std::deque<pool_job> job_queue;
uint8_t pool_stop_flag = 0;
std::vector<std::thread> worker_threads;
WorkerBuffers buffer;
float progress_fraction = 0.0f;
std::atomic<int64_t> progress_start_ticks{clock_ticks()};
// The {} value-initialises every one of the 101 flags to 0.
std::array<std::atomic<uint8_t>, 101> progress_printed{};
std::mutex crop_list_mutex;
std::mutex feature_count_mutex;
std::mutex path_mutex;
std::mutex extraction_mutex;

// ---- 4. tables and the ONNX Runtime entry ----
// (detector class names are defined here; the video signatures are a
//  constant-initialised table in inputs/input_kinds.cpp)
const OrtApi* ort_api = OrtGetApiBase()->GetApi(ort_slots::kApiVersion);

// Both negative and too-large codes fall back: -1 or 27 gives "ERROR_UNKNOWN_ERROR", while 26
// gives "ERROR_IMAGE_TOO_LARGE".
const char* error_code_name(int code) {
    return code >= 0 && code < ERROR_CODE_COUNT ? error_code_names[code] : error_code_names[ERROR_UNKNOWN_ERROR];
}

// An empty value falls back to the bare "mc" just as an unset one does.
std::wstring mc_path() {
    std::wstring path = get_env_w(L"TARNLOW_MC_PATH");
    return path.empty() ? L"mc" : path;
}

// The leading space lets callers append the result straight onto a client command line, and the
// empty result adds nothing. safe_convert narrows the wide value to a narrow string.
std::string s3_endpoint_from_env() {
    const std::wstring url = get_env_w(L"TARNLOW_S3_ENDPOINT_URL");
    return url.empty() ? std::string() : " --endpoint-url=" + safe_convert(url);
}

// The duration has 10,000,000 ticks per second, so 1.5 s after the epoch reads 15,000,000.
// system_clock is not steady, so differences can jump if the host clock is changed.
int64_t clock_ticks() {
    using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Zero, one and negative values all give 1 row, while 4 gives 4 rows.
uint64_t rows_per_image() { return max_augmentations > 1 ? static_cast<uint64_t>(max_augmentations) : 1; }

// The comparison is exact and case-sensitive, so only the lower-case "ocr" disables feature
// storage.
bool run_stores_features() { return !is_yolo_model && !is_ultraface_model && bounding_box != "ocr"; }

// isfinite rejects NaN and infinities first. NaN would otherwise slip through, because both of its
// range comparisons are false.
bool feature_value_allowed(float value) {
    return std::isfinite(value) && value >= MIN_FEATURE_ALLOWED_VAL && value < MAX_FEATURE_ALLOWED_VAL;
}

// Calling free on null does nothing, so repeated calls are harmless. Zeroing the count keeps
// quad_array_floats at 0 whenever the pointer is null.
void free_quad_array() {
    std::free(quad_array);
    quad_array = nullptr;
    quad_array_floats = 0;
}

namespace {

// Resets only some arguments. execution_provider, model_path, nearest_neighbors_k,
// nn_index_description, nnf_param and BATCH_SIZE keep whatever the previous run or the load value
// left.
void reset_arguments() {
    input_dir.clear();
    work_dir.clear();
    test_dir.clear();
    verbose = 0;
    num_threads = -1;
    num_images = 0;
    kelp_param = "nnmodel=0";
    distance_funcname = "cosine";
    threshold = 0.85f;
    lower_threshold = 0.7f;
    // Kept equal to the FEATURE_LENGTH that reset_model_facts writes, so both lengths agree until
    // a model is opened.
    d = 576;
    run_mode = RUN_ALL;
    min_offset = max_offset = 0;
    bounding_box.clear();
    resume_mode = 0;
}

// run_degree and io_binding are not written here and keep their earlier values. ccthreshold,
// though first set at load with the environment readings, is put back here with the other
// kelp_param keys.
void reset_run_keys() {
    nnmodel = 0;
    run_pagerank = 1;
    run_cc = 1;
    store_int = 0;
    delete_tar = delete_img = 0;
    tar_only = 0;
    num_onnx_intra_threads = num_onnx_inter_threads = 1;
    num_images_in_tar = 0;
    run_stats = 1;
    run_read_filenames = 1;
    run_filenames_only = 0;
    run_video_extraction_only = 0;
    run_labels = 1;
    run_sentry = 1;
    read_stats = 1;
    min_file_size = 0;
    // These limits repeat their load values from above. Both places must change together, or code
    // that runs before set_defaults and code that runs after it enforce different limits.
    max_image_pixels = 178956970;
    max_decode_memory_mb = 4096;
    max_jpeg_scans = 500;
    max_log_bytes = 64 << 20;
    max_tool_seconds = 30 * 60;
    max_commit_wait_seconds = 10 * 60;
    read_features_parallel = 0;
    test_correction_offset = 0;
    max_augmentations = 1;
    augmentation_type = 0;
    run_roll_augmentation = run_patch_augmentation = run_face_detection_augmentation = 0;
    video_keyframe_only = video_no_resize = 1;
    augmentation_horiz = augmentation_vert = 0;
    augmentation_additive_margin = 0;
    hierarchical_threshold = 0.7f;
    hierarchical_min_nodes = 2;
    run_hierarchical = 0;
    shorten_filenames = 0;
    no_sort = 0;
    global_log_error_level = 1;
    log_use_color = 0;
    run_tree = 0;
    run_advanced_stats = 0;
    run_core_set = 0;
    core_set_n = 1000;
    is_yolo_model = is_ultraface_model = is_dino2_model = is_clip14_model = 0;
    min_input_image_height = min_input_image_width = 10;
    run_stats_only = 0;
    save_crops = save_thumbnails = 0;
    thumbnail_width = 132;
    thumbnail_height = 122;
    report_feature_offsets = 0;
    tarnlow_ocr_no_crop = 0;
    quiet = 0;
    tarnlow_ocr_min_label_len = 2;
    nnf_load_multiple = 0;
    max_allowed_filename = 255;
    keep_thumbnail_hierarchy = 0;
    find_regex.clear();
    tarnlow_ocr_lang.clear();
    // assign replaces any list parsed earlier with the single default threshold, instead of
    // appending to it.
    ccthreshold.assign({0.96f});
}

void reset_index_keys() {
    num_em_iter = 20;
    num_clusters = 100;
    run_pca = 0;
    run_compress = 0;
    nnf_normalize_parallel = 0;
    nnf_training_factor = 1.0f;
    nnf_skip_train = 0;
}

// Must run after reset_run_keys, which clears the is_*_model flags; clearing kind_flags_from_path
// first would leave flags set from a path without a record of them. Input and output names, shape
// arrays, mean, stdv and zero_feature_vector are left as the last model wrote them.
void reset_model_facts() {
    FEATURE_LENGTH = 576;
    NETWORK_INPUT_COUNT = 1;
    NETWORK_OUTPUT_COUNT = 1;
    NETWORK_OUTPUT_DIM_COUNT = 2;
    NETWORK_IMAGE_WIDTH = NETWORK_IMAGE_HEIGHT = 224;
    kind_flags_from_path = 0;  // the kind flags themselves were just reset
}

void reset_run_state() {
    run_error_flag = 0;
    image_error_count = 0;
    input_error_seen = 0;
    compressed_mode = 0;
    is_remote_fs = 0;
    // Value-initialising a fresh minio_config drops any bucket input parsed by the previous run.
    minio = minio_config{};
    found_video = found_tar = found_zip = 0;
    enable_bbox_crop = BBOX_NONE;
    num_images_test = 0;
    num_images_augs = num_images_test_augs = 0;
    image_file_paths_size = 0;
    features_written_count = 0;
    archive_images_total = 0;
    crop_counter = 0;
    jobs_started = 0;
    processed_count = frame_count = skipped_video_count = skipped_image_count = 0;

    image_file_paths.clear();
    bad_files.clear();  // keeps its storage
    bounding_box_vec.clear();
    stats.clear();
    stored_labels.clear();
    stored_stats_rows.clear();

    // Closing the lists is the run driver's job; here they are only forgotten.
    fbad = fcrops = fthumbnails = fcrop_thumbnails = nullptr;

    tmp_dir = TMP_DIR_NAME;
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = 25;
    // Elapsed times now count from this set_defaults, not from library load.
    run_start_ticks = clock_ticks();
    // Read again on every set_defaults, so the install path follows TARNLOW_LOCAL_DIR as it is at
    // the start of each run.
    install_path = get_env_w(L"TARNLOW_LOCAL_DIR");
    mc_client_path = mc_path();
}

// Only the process's character classes follow LC_ALL. The library's own
// code runs under a locale of its own (platform/library_locale.h), so its
// numbers keep a "." and its names ASCII case whatever LC_ALL or the host set.
void set_locale_from_env() {
    // A set LC_ALL is passed through as the name. When it is unset, "" selects the environment's
    // own locale for character classes. An unknown name makes setlocale fail and leaves the
    // current locale, and the result is not checked.
    const char* lc_all = std::getenv("LC_ALL");
    std::setlocale(LC_CTYPE, lc_all ? lc_all : "");
}

}  // namespace

// The locale is set last, after every value is back. s3_endpoint_suffix, system_facts,
// global_crop_box and ort_api are outside every reset and keep their load or carried values.
void set_defaults() {
    reset_arguments();
    reset_run_keys();
    reset_index_keys();
    reset_model_facts();
    reset_run_state();
    set_locale_from_env();
}

}  // namespace tarnlow
