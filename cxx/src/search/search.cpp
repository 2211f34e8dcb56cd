#include "search/search.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <faiss/Index.h>
#include <faiss/VectorTransform.h>
#include <faiss/utils/distances.h>
#include <opencv2/core.hpp>

#include "analysis/index_set.h"
#include "analysis/knn_edges.h"
#include "analysis/nnf.h"
#include "analysis/similarity.h"
#include "core/check.h"
#include "core/commands.h"
#include "core/faiss_threads.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/threading.h"
#include "features/encode.h"
#include "features/memory.h"
#include "features/listing.h"
#include "image/image_stats.h"
#include "image/image_to_blob.h"
#include "inference/inference.h"
#include "inference/ort.h"

namespace tarnlow {
namespace {

// Everything a query reads besides the model, quad_array and worker 0's
// buffer. Built whole by init_search and installed only when every step
// has passed, so a failed init_search leaves no half-loaded service.
struct search_service {
    int k = 0;                                                  // results per query
    index_set indexes;                                          // one, or all below work_dir (nnf_load_multiple)
    std::vector<std::wstring> names;                            // row names of every index, in the set's sequence
    std::vector<faiss::Index::idx_t> labels;                    // k results of one query
    std::vector<float> distances;                               // k results of one query
    std::vector<bool> query_bad;                                // the query image's bad bit
    std::vector<knn_edge> top_k;                                // edges of one query, reused
    uint64_t query_floats = 0;                                  // floats of quad_array that init_search allocated
    std::unique_ptr<faiss::VectorTransform> shortening;         // of the stored rows (pca, run_compress), or null
    std::vector<float> short_query;                             // the query row shortened as the stored rows
};

std::unique_ptr<search_service> s_service;

const wchar_t* const kQueryListName = L"query_image.jpg";
const wchar_t* const kQueryRowName = L"stam";

int refuse_unloaded() {
    log_message(LOG_FATAL, "Need to call init_search() before search()\n");
    return 1;
}

// The images that results may name (an augmented index holds several rows
// of each): all of them with rows by index, else only those the names cover.
uint64_t result_bound(const search_service& s) {
    const uint64_t images = s.indexes.rows / rows_per_image();
    if (store_int == 1) return images;
    return std::min<uint64_t>(images, s.names.size());
}

// ---- init_search ----

int check_init_arguments(int k, const char* work_dir_arg, int d_arg, const char* model_path_arg, int verbose_arg,
                         float threshold_arg) {
    TL_CHECK_TEXT(work_dir_arg != nullptr, "_work_dir != NULL");
    if (k < 2) {
        report_failure("Invalid Argument",
                       "Error: k (results per query) %d is out of range: k allowed values are 2 and above\n", k);
        return 1;
    }
    TL_CHECK_CMP_AS(d_arg, >, 0, "d", "0");
    TL_CHECK_TEXT(model_path_arg != nullptr, "_model_path");
    TL_CHECK_TEXT(verbose_arg == 0 || verbose_arg == 1, "_verbose == 0 || _verbose==1");
    TL_CHECK_TEXT(threshold_arg >= 0 && threshold_arg <= 1, "_threshold >= 0 && _threshold <= 1");
    return 0;
}

// At most one result per index row: a larger k only reserves memory (k =
// 2^31 - 1 would take all of it), as do_main caps k by the image count.
void cap_results(search_service& s) {
    uint64_t rows = 1;
    for (const auto& index : s.indexes.indexes) rows = std::max<uint64_t>(rows, static_cast<uint64_t>(index->ntotal));
    s.k = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(s.k), rows));
}

// The index files: nnf.index of work_dir, or with nnf_load_multiple every
// nnf.index below it.
int index_paths(std::vector<std::wstring>& paths) {
    if (!nnf_load_multiple) {
        paths.push_back(path_join(work_dir, safe_reconvert(FILENAME_NNF_INDEX)));
        return 0;
    }
    if (collect_index_files(work_dir, paths) != 0) return 1;
    if (paths.empty()) {
        log_message(LOG_FATAL, "Failed to read any nnf.index files from %s\n", safe_convert(work_dir).c_str());
        return 1;
    }
    return 0;
}

// The model of the queries; kind flags that the previous model set from its
// name were withdrawn before kelp_param was applied.
int open_model() {
    TL_CHECK_TEXT(is_regular_file(model_path), "!is_regular_file(model_path.c_str())");
    BATCH_SIZE = 1;  // one image per model run
    int s = 1;
    try {
        s = init_ort_model(execution_provider, model_path);
    } catch (const std::exception& e) {
        log_message(LOG_ERROR, "Failed to open the model: %s\n", e.what());
    }
    if (s != 0) {
        log_message(LOG_ERROR, "Failed to initialize ORT\n");
        return 1;
    }
    return 0;
}

// The query row (row 0 of quad_array), its bad bit, the result arrays and
// worker 0's output buffer, all for one image of the open model.
int allocate_query_state(search_service& s) {
    if (allocate_knn_results(s.k, s.labels, s.distances, 1) != 0) return 1;
    num_threads = 1;
    if (alloc_thread_buffers(1) != 0) return 1;
    if (init_quad_array(quad_array, 1) != 0) return 1;
    s.query_floats = FEATURE_LENGTH;
    s.query_bad.assign(1, false);
    return 0;
}

// Rows stored shortened (pca, run_compress): the query is made at the
// length the model gives and shortened by the stored transform, which the
// indexes' folders share. d may name either length.
int read_shortening(search_service& s, const std::vector<std::wstring>& folders) {
    if (read_common_transform(folders, s.shortening) != 0) return 1;
    if (s.shortening && FEATURE_LENGTH == static_cast<uint64_t>(s.shortening->d_out)) {
        FEATURE_LENGTH = static_cast<uint64_t>(s.shortening->d_in);
    }
    return 0;
}

// The length of the rows searched, once the model is open.
int searched_length(const search_service& s, uint64_t& length) {
    length = FEATURE_LENGTH;
    if (!s.shortening) return 0;
    if (FEATURE_LENGTH != static_cast<uint64_t>(s.shortening->d_in)) {
        log_message(LOG_ERROR,
                    "Error: the stored rows were shortened from rows of %d values (%s); this model makes rows of "
                    "%llu: call init_search with the d and the model of the run that stored them\n",
                    s.shortening->d_in, transform_text(s.shortening.get()).c_str(),
                    static_cast<unsigned long long>(FEATURE_LENGTH));
        return 1;
    }
    length = static_cast<uint64_t>(s.shortening->d_out);
    return 0;
}

// The transform, names and indexes of the stored runs, each folder's from
// one run: a run in another process may be putting new ones in place.
int read_stored_runs(search_service& s, const std::vector<std::wstring>& paths) {
    return load_committed_index_set(
        paths, -1, [&s](const std::vector<std::wstring>& folders) { return read_shortening(s, folders); }, s.indexes,
        s.names);
}

// The indexes share the first one's metric: their similarities are ranked
// in one list. The model may change the feature length, so the indexes'
// lengths are checked after it is open.
int load_service(search_service& s) {
    std::vector<std::wstring> paths;
    if (index_paths(paths) != 0) return 1;
    TL_CHECK_TEXT(!paths.empty(), "alternative_nnf_indices.size()");
    if (read_stored_runs(s, paths) != 0) return 1;
    // The pairs' rules follow the indexes' metric (cosine: the closest rows
    // of an augmented image are its largest values).
    distance_funcname = metric_name(static_cast<int>(s.indexes.indexes[0]->metric_type));
    cap_results(s);
    if (image_file_paths.empty() || image_file_paths.back() != kQueryListName) {
        image_file_paths.push_back(kQueryListName);
    }
    if (open_model() != 0) return 1;
    uint64_t length = 0;
    if (searched_length(s, length) != 0 || check_set_lengths(s.indexes, length) != 0) return 1;
    s.short_query.assign(s.shortening ? length : 0, 0.0f);
    return allocate_query_state(s);
}

// ---- queries ----

// The per-call start of both queries. Each query is a run of its own: the
// failure flag of an earlier call does not fail this one.
void start_query(int verbose_arg) {
    run_error_flag.store(0, std::memory_order_relaxed);
    verbose = verbose_arg != 0;
    if (verbose) global_log_error_level = 0;
    run_start_ticks = clock_ticks();
    num_images_test = 1;
}

// A failed query leaves no result files behind: the previous query's would
// pass for its own. A query that succeeds rewrites both, so they are not
// removed beforehand (two look-ups and two removals per query).
int end_query(int result) {
    if (result == 0) return 0;
    for (const char* name : {FILENAME_SEARCH, FILENAME_SEARCH_OUTLIERS}) {
        const std::wstring previous = path_join(work_dir, safe_reconvert(name));
        if (is_regular_file(previous)) delete_path_w(previous);
    }
    return result;
}

int check_query_arguments(const void* input, int64_t size, int verbose_arg, const char* query_image) {
    TL_CHECK_CMP(nearest_neighbors_k, >, 0);
    TL_CHECK_CMP_AS(size, >, 0, "size", "0");
    TL_CHECK_TEXT(input != nullptr, "input != NULL");
    TL_CHECK_TEXT(verbose_arg == 0 || verbose_arg == 1, "_verbose == 0 || _verbose == 1");
    TL_CHECK(query_image);
    TL_CHECK(quad_array);
    return 0;
}

// The host passes exactly the model's input: height x width pixels of one
// byte per channel.
int check_buffer_size(unsigned int size) {
    const uint64_t pixels = static_cast<uint64_t>(std::max(NETWORK_IMAGE_WIDTH, 0)) *
                            static_cast<uint64_t>(std::max(NETWORK_IMAGE_HEIGHT, 0));
    const uint64_t expected = pixels * (is_bw ? 1u : 3u);
    if (size == expected && expected > 0) return 0;
    if (is_bw) {
        log_message(LOG_ERROR, "Failed with wrong size, got size %u minimal image size is %dx%d\n", size,
                    NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT);
    } else {
        log_message(LOG_ERROR, "Failed with wrong size, got size %u minimal image size is %dx%dx3\n", size,
                    NETWORK_IMAGE_WIDTH, NETWORK_IMAGE_HEIGHT);
    }
    return 1;
}

void print_query_bytes(const unsigned char* data, unsigned int size) {
    for (const unsigned int offset : {0u, 672u, 1344u}) {
        if (static_cast<uint64_t>(offset) + 9 <= size) print_byte_vector(data, "char vec", static_cast<int>(offset), 9);
    }
}

void print_query_vector(const float* vec, int count) {
    print_float_vector(vec, "received from python", 0, std::min(count, 10));
    // The tail of a shorter vector stands in for values 566 .. 575.
    const int tail = count >= 576 ? 566 : std::max(0, count - 10);
    if (tail > 0) print_float_vector(vec + tail, "received from python", tail, std::min(count - tail, 10));
}

// The host's pixels through the run's preprocessing, wrapped, not copied.
int prepare_query_image(const unsigned char* data, unsigned int size, cv::Mat& prepared) {
    image_stats record;
    init_image_stats(record);
    int error_code = 0;
    int64_t file_size = 0;
    int rc = 0;
    try {
        rc = preprocess_image(std::wstring(), prepared, data, size, record, 0, &error_code, nullptr, &file_size);
    } catch (const std::exception& e) {
        log_message(LOG_ERROR, "Crashed image to blob %s\n", e.what());
        return 1;
    }
    if (rc != 0 || prepared.empty()) {
        log_message(LOG_ERROR, "Failed to convert buffer to image, status %d empty %d\n", rc, prepared.empty() ? 1 : 0);
        return 1;
    }
    const int64_t pixels = static_cast<int64_t>(prepared.rows) * prepared.cols;
    if (pixels != static_cast<int64_t>(NETWORK_IMAGE_WIDTH) * NETWORK_IMAGE_HEIGHT) {
        log_message(LOG_ERROR, "Failed to convert buffer to image, status %d empty %d\n", 0, 0);
        return 1;
    }
    return 0;
}

// One model run on the prepared image into row 0 of quad_array. Only the
// floats that init_search allocated are cleared.
int extract_query_row(search_service& s, const cv::Mat& prepared) {
    std::fill(quad_array, quad_array + s.query_floats, 0.0f);
    s.query_bad.assign(1, false);
    std::vector<cv::Mat> given{prepared};
    const std::vector<std::wstring> names{kQueryRowName};
    const std::vector<int64_t> position{0};
    int rc = 1;
    try {
        rc = run_inference_batch(0, names, names, position, position, quad_array, s.query_bad, 0, 0, 0, &given,
                                 nullptr, false);
    } catch (const std::exception& e) {
        log_message(LOG_ERROR, "Failed on inference with %s\n", e.what());
    }
    // An all-zero feature row marks the query bad and leaves the result 0;
    // every other failure has logged its reason.
    if (rc == 0 && s.query_bad[0]) {
        log_message(LOG_ERROR, "Failed to extract feature vectors from image: the model's feature vector is all "
                               "zero (ERROR_ZERO_FEATURE_VECTOR)\n");
        return 1;
    }
    if (rc != 0) {
        log_message(LOG_ERROR, "Failed to extract feature vectors from image\n");
        return rc;
    }
    TL_CHECK(num_images_test > 0);
    return 0;
}

// The query row ready for the indexes: row 0 of quad_array normalised, or
// with stored shortening that row shortened as the stored rows, then
// normalised. Null (reported) when it cannot be normalised.
const float* ready_query(search_service& s) {
    if (!s.shortening) return normalize_features(1, &quad_array, 1) == 0 ? quad_array : nullptr;
    s.shortening->apply_noalloc(1, quad_array, s.short_query.data());
    faiss::fvec_renorm_L2(s.short_query.size(), 1, s.short_query.data());
    return s.short_query.data();
}

// Edges of the query row against index i, added to s.top_k.
int search_one_index(search_service& s, size_t i, const float* query, float& min_sim, float& max_sim) {
    faiss::Index* index = s.indexes.indexes[i].get();
    TL_CHECK_TEXT(index != nullptr, "s_indices[i]");
    index->search(1, query, s.k, s.distances.data(), s.labels.data());
    if (verbose) print_knn_results(1, s.k, s.distances.data(), s.labels.data());
    TL_CHECK_CMP(nearest_neighbors_k, >=, 2);
    number_labels_in_set(s.indexes, i, s.labels, s.k);
    const std::vector<bool> no_bad_images;
    process_knn_results(1, 0, no_bad_images, s.k, s.distances.data(), s.labels.data(), s.top_k, min_sim, max_sim,
                        result_bound(s));
    return 0;
}

// Searches every index with the normalised query row and writes one
// search.csv and one search_outliers.csv over the pairs of all of them.
// `from_vector`: vector_search's checks, else search's.
int search_indexes(search_service& s, const float* query, const char* query_image, bool from_vector) {
    float min_sim = 1.0f, max_sim = 0.0f;
    s.top_k.clear();
    for (size_t i = 0; i < s.indexes.indexes.size(); i++) {
        if (search_one_index(s, i, query, min_sim, max_sim) != 0) return 1;
    }
    if (from_vector) {
        TL_CHECK_CMP(s.top_k.size(), >, 0u);
    } else if (s.top_k.empty()) {
        log_message(LOG_ERROR, "Failed to find topk\n");
        return 1;
    }
    const uint64_t bound = result_bound(s);
    // The batch run's summary lines, written for every query, would cost
    // more than the search and grow error.msg without end: verbose only.
    return save_similarity_outliers(s.top_k, s.k, min_sim, max_sim, FILENAME_SEARCH, FILENAME_SEARCH_OUTLIERS,
                                    s.names, bound, bound, !verbose, false, query_image, false, &s.indexes.numbers);
}

// search after its checks: the host's pixels through the model, then the
// indexes.
int image_query(search_service& s, const unsigned char* data, unsigned int size, const char* query_image) {
    if (check_buffer_size(size) != 0) return 1;
    // Its normalisation and shortening run faiss too: no OpenMP team of the
    // host thread's own count.
    FaissThreads threads(num_threads);
    if (!threads.ready()) return 1;
    if (verbose) print_query_bytes(data, size);

    cv::Mat prepared;
    if (prepare_query_image(data, size, prepared) != 0) return 1;
    const int rc = extract_query_row(s, prepared);
    if (rc != 0) return rc;
    const float* query = ready_query(s);
    if (!query) {
        log_message(LOG_ERROR, "Failed to normalize feature vector for image\n");
        return 1;
    }
    return search_indexes(s, query, query_image, false);
}

// vector_search after its checks. With stored shortening the vector is a
// row of the model's length (shortened here) or one of the stored length
// (a stored row, taken as it is).
int vector_query(search_service& s, const float* vec, int count, const char* query_image) {
    FaissThreads threads(num_threads);  // as image_query's
    if (!threads.ready()) return 1;
    const uint64_t n = static_cast<uint64_t>(count);
    const bool stored_row = s.shortening && n == s.short_query.size();
    if ((n != FEATURE_LENGTH || FEATURE_LENGTH > s.query_floats) && !stored_row) {
        log_message(LOG_ERROR, "Failed with wrong vector length, got %d expected %llu\n", count,
                    static_cast<unsigned long long>(FEATURE_LENGTH));
        return 1;
    }
    if (verbose) print_query_vector(vec, count);

    const float* query = nullptr;
    if (stored_row) {
        std::copy(vec, vec + count, s.short_query.begin());
        faiss::fvec_renorm_L2(s.short_query.size(), 1, s.short_query.data());
        query = s.short_query.data();
    } else {
        std::copy(vec, vec + count, quad_array);
        query = ready_query(s);
    }
    TL_CHECK_TEXT(query != nullptr, "s == 0");
    return search_indexes(s, query, query_image, true);
}

}  // namespace

int init_search_impl(int k, const char* work_dir_arg, int d_arg, const char* model_path_arg, int verbose_arg,
                     const char* kelp_param_arg, float threshold_arg) {
    run_error_flag.store(0, std::memory_order_relaxed);
    // Its log goes to the folder it is given from the first line on; when
    // that is no folder, to standard output alone.
    work_dir = work_dir_arg ? safe_reconvert(work_dir_arg) : std::wstring();
    if (!is_directory(work_dir)) work_dir.clear();
    if (check_init_arguments(k, work_dir_arg, d_arg, model_path_arg, verbose_arg, threshold_arg) != 0) return 1;
    verbose = verbose_arg != 0;
    threshold = threshold_arg;
    forget_model_kind();
    // The rows per image come from the stored lists; a count held from an
    // earlier run or service is no count given to this one.
    max_augmentations = 1;
    // Its result is not tested: a refused key is reported there and the
    // set-up goes on with the keys before it.
    if (kelp_param_arg) parse_params(kelp_param_arg);
    s_service.reset();

    run_start_ticks = clock_ticks();
    FEATURE_LENGTH = static_cast<uint64_t>(d_arg);
    run_mode = RUN_SEARCH;
    nearest_neighbors_k = k;
    model_path = safe_reconvert(model_path_arg);
    run_stats = 0;
    if (work_dir.empty()) {
        log_message(LOG_FATAL, "%s is not a directory\n", work_dir_arg);
        return 1;
    }
    // The queries run faiss's products on this thread: their BLAS buffers
    // are mapped now, or the service is refused (see FaissThreads).
    const FaissThreads one_thread(1);
    if (!one_thread.ready()) return 1;
    if (settle_work_folder(work_dir) != 0) return 1;  // a killed run's commit is finished first
    auto service = std::make_unique<search_service>();
    service->k = k;
    if (load_service(*service) != 0) return 1;
    s_service = std::move(service);
    return 0;
}

int search_impl(const unsigned char* data, unsigned int size, int verbose_arg, const char* query_image) {
    run_error_flag.store(0, std::memory_order_relaxed);
    if (!s_service) return refuse_unloaded();
    search_service& s = *s_service;
    if (check_query_arguments(data, size, verbose_arg, query_image) != 0) return 1;
    start_query(verbose_arg);
    return end_query(image_query(s, data, size, query_image));
}

int vector_search_impl(const float* vec, int count, int verbose_arg, const char* query_image) {
    run_error_flag.store(0, std::memory_order_relaxed);
    if (!s_service) return refuse_unloaded();
    search_service& s = *s_service;
    if (check_query_arguments(vec, count, verbose_arg, query_image) != 0) return 1;
    start_query(verbose_arg);
    return end_query(vector_query(s, vec, count, query_image));
}

void drop_search_service() { s_service.reset(); }

}  // namespace tarnlow
