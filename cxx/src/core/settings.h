// The process-wide run settings, run state and constant tables.
//
// Written by the host's thread while a run is set up (set_defaults, the
// parameter parsers, do_main, the model opener) and by the run driver between
// pool runs; read without a lock by every thread. Values that workers write
// during a run are relaxed atomics. Defaults live only in set_defaults and in
// the load values in settings.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/crop_box.h"
#include "core/image_stats_record.h"
#include "core/minio_config.h"

namespace tarnlow {

enum RUN_MODE : int32_t {
    RUN_ALL = 0,                         // features from images, then the neighbour analysis
    RUN_FEATURES_ONLY = 1,               // features only (archives, videos)
    RUN_NN = 2,                          // analysis of stored features
    RUN_NNF_SEARCH_IMAGE_DIR = 3,        // test images searched against the stored index
    RUN_NNF_SEARCH_STORED_FEATURES = 4,  // stored test features searched against the stored index
    RUN_KMEANS = 5,                      // features from images, then k-means
    RUN_KMEANS_STORED_FEATURES = 6,      // k-means on stored features
    RUN_SEARCH = 7,                      // the query service of init_search
};

// Relaxed atomics: flags and counters that workers raise without a lock.
using atomic_flag8 = std::atomic<uint8_t>;
using atomic_u64 = std::atomic<uint64_t>;

// ---- do_main arguments ----
extern std::wstring input_dir;            // argument 1
extern std::wstring work_dir;             // argument 2; "." once the log needs it while empty
extern std::wstring test_dir;             // argument 3; "" = no test input
extern std::string execution_provider;    // argument 4; "cpu" at load, not reset
extern uint8_t verbose;                   // argument 5
extern int32_t num_threads;               // argument 6; -1 = hardware threads (0 at load)
extern uint64_t num_images;               // argument 7; then the run's train image count
extern std::string kelp_param;            // argument 8; "nnmodel=0" (empty at load)
extern std::string distance_funcname;     // argument 9; "cosine" (empty at load)
extern float threshold;                   // argument 10; 0.85 (0 at load)
extern float lower_threshold;             // argument 11; 0.7 (0 at load)
extern std::wstring model_path;           // argument 13; not reset
extern int32_t nearest_neighbors_k;       // argument 15; not reset
extern int32_t d;                         // argument 16, requested feature length; 576 (0 at load)
extern int32_t run_mode;                  // argument 17
extern uint64_t min_offset, max_offset;   // arguments 19, 20
extern std::string nn_index_description;  // argument 21; not reset
extern std::string nnf_param;             // argument 22; not reset
extern std::string bounding_box;          // argument 23
extern int32_t BATCH_SIZE;                // argument 24; 1 at load, not reset
extern int32_t resume_mode;               // argument 25

// ---- kelp_param keys ----
extern int32_t nnmodel;
extern int32_t run_pagerank;
extern int32_t run_cc;                    // connected components
extern int32_t run_degree;                // not reset
extern int32_t store_int;                 // write indices instead of file names
extern int32_t delete_tar, delete_img;
extern int32_t tar_only;
extern int32_t num_onnx_intra_threads, num_onnx_inter_threads;  // 1, 1 (0 at load)
extern int32_t io_binding;                // not reset
extern uint64_t num_images_in_tar;
extern int32_t run_stats;
extern int32_t run_read_filenames;
extern int32_t run_filenames_only;
extern int32_t run_video_extraction_only;
extern int32_t run_labels;
extern int32_t run_sentry;
extern int32_t read_stats;
extern int32_t min_file_size;             // bytes
extern int32_t max_image_pixels;          // width x height an image may declare; larger ones are refused
extern int32_t max_decode_memory_mb;      // MiB of decoded pixels across workers at once
extern int32_t max_jpeg_scans;            // scans a progressive JPEG may have (500); more are refused
extern int32_t max_log_bytes;             // error.msg size at which it moves to error.msg.1
extern int32_t max_tool_seconds;          // seconds an external tool may run before it is stopped (1800)
extern int32_t max_commit_wait_seconds;   // seconds a run waits for search services reading its folder (600)
extern int32_t read_features_parallel;    // pool threads for loading features; 0 = serial
extern int32_t test_correction_offset;
extern int32_t max_augmentations;         // feature rows per image
extern int32_t augmentation_type;
extern int32_t run_roll_augmentation, run_patch_augmentation, run_face_detection_augmentation;
extern int32_t video_keyframe_only, video_no_resize;
extern float augmentation_horiz, augmentation_vert;
extern int32_t augmentation_additive_margin;
extern float hierarchical_threshold;      // 0.7 (0 at load)
extern int32_t hierarchical_min_nodes;    // 2 (0 at load)
extern int32_t run_hierarchical;
extern float MIN_FEATURE_ALLOWED_VAL, MAX_FEATURE_ALLOWED_VAL;  // not reset
extern int32_t shorten_filenames;
extern int32_t no_sort;
extern int32_t global_log_error_level;    // messages below it are dropped
extern int32_t log_use_color;
extern int32_t run_tree;
extern int32_t run_advanced_stats;
extern int32_t run_core_set, core_set_n;
extern uint8_t is_yolo_model, is_ultraface_model, is_dino2_model, is_clip14_model;
extern int32_t min_input_image_height, min_input_image_width;  // pixels
extern int32_t run_stats_only;
extern int32_t save_crops, save_thumbnails;
extern int32_t thumbnail_width, thumbnail_height;
extern int32_t report_feature_offsets;
extern int32_t tarnlow_ocr_no_crop;
extern uint8_t quiet;
extern int32_t tarnlow_ocr_min_label_len;  // 2 (0 at load)
extern int32_t nnf_load_multiple;
extern int32_t max_allowed_filename;
extern int32_t keep_thumbnail_hierarchy;
extern std::string find_regex;
extern std::string tarnlow_ocr_lang;
extern std::vector<float> ccthreshold;    // component thresholds

// ---- nnf_param keys ----
extern uint64_t num_em_iter;
extern uint64_t num_clusters;
extern int32_t run_pca;                   // key "pca"
extern int32_t run_compress;
extern int32_t nnf_normalize_parallel;
extern float nnf_training_factor;
extern int32_t nnf_skip_train;

// ---- model facts (written when a model is opened) ----
extern uint64_t FEATURE_LENGTH;
extern int32_t NETWORK_INPUT_COUNT, NETWORK_OUTPUT_COUNT, NETWORK_OUTPUT_DIM_COUNT;
extern int32_t NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT;
extern float mean_r, mean_g, mean_b;      // not reset
extern float stdv_r, stdv_g, stdv_b;      // not reset
// Shape facts of the open model (written only while a model is opened).
extern int32_t NETWORK_DIMENSIONS[4];        // input N, d1, d2, d3 as declared (-1 = dynamic)
extern int32_t NETWORK_OUTPUT_DIMENSIONS[4]; // output 0, as many as its rank
extern uint8_t is_nchw;                      // d1 is 1, 3 or 4
extern uint8_t is_bw;                        // one input channel
extern uint8_t is_builtin_model;
// Kind flags that the open model set from its path rather than kelp_param
// (bits KIND_FROM_PATH_*); they are withdrawn before the next model is opened.
extern uint8_t kind_flags_from_path;
enum : uint8_t { KIND_FROM_PATH_ULTRAFACE = 1, KIND_FROM_PATH_YOLO = 2, KIND_FROM_PATH_DINO2 = 4,
                 KIND_FROM_PATH_CLIP14 = 8 };
extern std::string model_input_name, model_output_name;
extern std::vector<float> zero_feature_vector;  // FEATURE_LENGTH zeros

// ---- run state put back by set_defaults ----
extern atomic_flag8 run_error_flag;       // the run has failed
extern std::atomic<int32_t> image_error_count;  // images rejected as too small
extern std::atomic<int32_t> input_error_seen;   // an input file failed; stops crash reports
extern atomic_flag8 compressed_mode;      // per-archive runs
extern uint8_t is_remote_fs;
extern minio_config minio;                // the parsed bucket input
extern atomic_flag8 found_video, found_tar, found_zip;
extern int32_t enable_bbox_crop;          // BBOX_NONE .. BBOX_GLOBAL
extern uint64_t num_images_test;
extern uint64_t num_images_augs;          // num_images x max_augmentations: feature rows of train images
extern uint64_t num_images_test_augs;     // num_images_test x max_augmentations
extern uint64_t image_file_paths_size;
extern uint64_t features_written_count;   // under feature_count_mutex
extern uint64_t archive_images_total;     // running image total of archives (extraction_mutex)
extern std::atomic<int32_t> crop_counter;  // crop rows of the run; raised under crop_list_mutex, read anywhere
extern int32_t jobs_started;
extern atomic_u64 processed_count, frame_count, skipped_video_count, skipped_image_count;

extern std::vector<std::wstring> image_file_paths;  // train images, then test images
extern std::vector<bool> bad_files;                 // one bit per image; under log_mutex
extern std::vector<crop_box> bounding_box_vec;      // one box per listed image
extern std::vector<image_stats> stats;              // one record per image
extern std::vector<std::wstring> stored_labels;     // labels read with stored features
extern std::vector<std::wstring> stored_stats_rows; // stats rows read with stored features
extern float* quad_array;                           // feature matrix, malloc'd; see free_quad_array
extern uint64_t quad_array_floats;                  // floats quad_array holds (0 when null)
extern std::vector<int32_t> augmentation_offsets_x; // window offsets of augmented rows
extern std::vector<int32_t> augmentation_offsets_y;

extern std::FILE* fbad;              // features.bad.csv
extern std::FILE* fcrops;            // crops.csv
extern std::FILE* fthumbnails;       // thumbnails.csv
extern std::FILE* fcrop_thumbnails;  // crop_thumbnails.csv

extern std::wstring tmp_dir;                       // work_dir + "/tmp" once the run is set up
extern int32_t UPDATE_PROGRESS_BAR_EVERY_IMAGE;
extern std::atomic<int64_t> run_start_ticks;       // 100 ns ticks since 1970
extern std::wstring install_path;                  // TARNLOW_LOCAL_DIR
extern std::wstring mc_client_path;                // MinIO client
extern std::string s3_endpoint_suffix;             // " --endpoint-url=..." or ""

// ---- kept from run to run ----
extern crop_box global_crop_box;

// ---- mutexes ----
extern std::mutex log_mutex;            // log appends, bad bits and bad-file rows
extern std::mutex crop_list_mutex;      // crop/thumbnail rows, crop_counter, their folders
extern std::mutex feature_count_mutex;  // features_written_count
extern std::mutex path_mutex;           // narrow basename/dirname
extern std::mutex extraction_mutex;     // extraction rows and counters

// ---- constant tables ----
extern const char* const FILENAME_ATRAIN_FEATURES;
extern const char* const FILENAME_CONNECTED_COMPONENTS;
extern const char* const FILENAME_CROPS_IMAGE_LIST;
extern const char* const FILENAME_CROP_THUMBNAILS_IMAGE_LIST;
extern const char* const FILENAME_ERROR_MSG;
extern const char* const FILENAME_FEATURES;
extern const char* const FILENAME_FEATURES_LIST;
extern const char* const FILENAME_FEATURES_TRANSFORM;  // the PCA or compression of stored rows
extern const char* const FILENAME_STATS;
extern const char* const FILENAME_KMEANS_ASSIGNMENTS;
extern const char* const FILENAME_KMEANS_CENTROIDS;
extern const char* const FILENAME_KMEANS_INDEX;
extern const char* const FILENAME_LABELS;
extern const char* const FILENAME_LOCK;  // held (flock) by the run that uses the work folder
extern const char* const FILENAME_NNF_INDEX;
extern const char* const FILENAME_OUTLIERS;
extern const char* const FILENAME_SEARCH;
extern const char* const FILENAME_SEARCH_OUTLIERS;  // a query's outliers; outliers.csv stays the batch run's
extern const char* const FILENAME_SIMILARITY;
extern const char* const FILENAME_THUMBNAILS_IMAGE_LIST;
extern const char* const FILENANE_BAD_IMAGE_LIST;
extern const char* const FILENAME_BAD_OFFSET;  // header of the bad-file list
extern const wchar_t* const TMP_DIR_NAME;
extern const wchar_t* const THUMBNAILS_DIR_NAME;
extern const char* const MODEL_NAME_CLIP14;
extern const char* const MODEL_NAME_DINOV2_VITB14;
extern const char* const MODEL_NAME_DINOV2_VITS14;
extern const char* const MODEL_NAME_FACE;
extern const char* const MODEL_NAME_ULTRAFACE;
extern const char* const MODEL_NAME_YOLO;
extern const char* const MODEL_NAME_BUILTIN;  // the built-in model's file name
extern const char* const NA_STRING;
extern const char* const VERSION_STRING;

constexpr int ERROR_CODE_COUNT = 27;
extern const char* const error_code_names[ERROR_CODE_COUNT];

// Per-image error codes (index into error_code_names).
enum ERROR_CODE : int {
    SUCCESS = 0,
    ERROR_MISSING_FILE = 1,
    ERROR_ZERO_SIZE_FILE = 2,
    ERROR_BAD_CLOUD_DOWNLOAD = 3,
    ERROR_BAD_BOUNDING_BOX = 4,
    ERROR_IMAGE_TOO_SMALL = 5,
    ERROR_FAILED_TO_COMPUTE_STATS = 6,
    ERROR_LOADING_HEIC_IMAGE = 7,
    ERROR_UNKNOWN_ERROR = 8,
    ERROR_IMAGE_SIZE_LOWER_THEN_MIN_THRESHOLD = 9,
    ERROR_FAILED_TO_RESIZE = 10,
    ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO = 11,
    ERROR_ZERO_FEATURE_VECTOR = 12,
    ERROR_FAILED_TO_DOWNLOAD_TAR_FROM_CLOUD_STORAGE = 13,
    ERROR_CORRUPT_IMAGE = 14,
    ERROR_INVALID_JPEG = 15,
    ERROR_INVALID_MPEG = 16,
    ERROR_INVALID_PNG = 17,
    ERROR_FAILED_PREPROCESSING = 18,
    ERROR_INVALID_AVI = 19,
    ERROR_FAILED_READING_VIDEO_TIMING = 20,
    ERROR_IMAGE_WRONG_CHANNELS = 21,
    ERROR_IMAGE_OPENCV_CRASH = 22,
    ERROR_FEATURE_VAL_OUT_OF_RANGE = 23,
    ERROR_FAILED_CONVERT_RGB = 24,
    ERROR_FAILED_NORMALIZE_IMAGE = 25,
    ERROR_IMAGE_TOO_LARGE = 26,  // more pixels than max_image_pixels, more memory than max_decode_memory_mb,
                                 // or more scans than max_jpeg_scans
};

// Name of an error code; "ERROR_UNKNOWN_ERROR" for a value out of range.
const char* error_code_name(int code);

// A feature value that may be stored: finite and within
// [MIN_FEATURE_ALLOWED_VAL, MAX_FEATURE_ALLOWED_VAL).
bool feature_value_allowed(float value);

// Feature rows per image: max_augmentations when 2 or more, else 1.
uint64_t rows_per_image();

// False for detector and text-recognition runs: they write crops, and no
// feature rows, list or statistics of their images.
bool run_stores_features();

// Puts back every setting and run-state value that a run starts from.
void set_defaults();

// Frees quad_array (allocated with malloc/calloc) and sets it to null.
void free_quad_array();

// The MinIO client: TARNLOW_MC_PATH, else "mc" found on PATH.
std::wstring mc_path();

// " --endpoint-url=" and TARNLOW_S3_ENDPOINT_URL, or "" when unset.
std::string s3_endpoint_from_env();

// 100-nanosecond ticks since 1970.
int64_t clock_ticks();

}  // namespace tarnlow
