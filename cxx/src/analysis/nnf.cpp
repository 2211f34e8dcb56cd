// The nearest-neighbour index: metric, load, build (train, add, write) and
// the analysis driver build_nn_model.
#include "analysis/nnf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

#include <faiss/AutoTune.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/impl/FaissException.h>
#include <faiss/index_factory.h>
#include <faiss/index_io.h>

#include "analysis/connected_components.h"
#include "analysis/hierarchical.h"
#include "analysis/index_description.h"
#include "analysis/index_rows.h"
#include "analysis/index_set.h"
#include "analysis/knn_edges.h"
#include "analysis/merge_tree.h"
#include "analysis/similarity.h"
#include "analysis/unit_rows.h"
#include "core/check.h"
#include "core/commands.h"
#include "core/faiss_threads.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/progress.h"
#include "core/settings.h"
#include "features/memory.h"
#include "platform/stored_faiss_file.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

constexpr uint64_t kNormalizeSlice = 1000;  // rows per normalisation slice

// Start of the current analysis step, in clock ticks (100 ns).
int64_t analysis_start_ticks = 0;

// Milliseconds since the analysis step began (since the run began for a
// caller outside it, such as the search service).
long elapsed_ms() {
    const int64_t start = analysis_start_ticks != 0 ? analysis_start_ticks : run_start_ticks.load();
    return static_cast<long>((clock_ticks() - start) / 10000);
}

struct metric_name_code {
    const char* name;
    int code;
};

constexpr metric_name_code kMetrics[] = {
    {"cosine", faiss::METRIC_INNER_PRODUCT}, {"euclidean", faiss::METRIC_L2},
    {"l1", faiss::METRIC_L1},                {"linf", faiss::METRIC_Linf},
    {"canberra", faiss::METRIC_Canberra},    {"braycurtis", faiss::METRIC_BrayCurtis},
    {"jensen_shannon", faiss::METRIC_JensenShannon},
    // The name the run accepts: without it the metric could not be reached.
    {"jensenshannon", faiss::METRIC_JensenShannon},
};

std::wstring nnf_index_path() { return stored_file_path(FILENAME_NNF_INDEX); }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// faiss 1.7.3 aborts the whole process (std::terminate inside an OpenMP
// region) when an IVF or scalar-quantizer index, or a product quantizer, is
// used with a metric other than inner product and L2. Refused before faiss
// sees the description.
int refuse_unsupported_metric(int metric) {
    if (metric == faiss::METRIC_INNER_PRODUCT || metric == faiss::METRIC_L2) return 0;
    const std::string& desc = nn_index_description;
    if (!contains(desc, "IVF") && !contains(desc, "SQ") && !contains(desc, "PQ")) return 0;
    report_failure("Invalid Argument",
                   "Index description %s does not support the distance function %s; use Flat or HNSW, or the "
                   "cosine or euclidean distance\n",
                   desc.c_str(), distance_funcname.c_str());
    return -1;
}

void set_index_parameters(faiss::Index* index) {
    faiss::ParameterSpace params;
    if (nn_index_description == "HNSW32") {
        const int ef = hnsw32_ef_search(num_images_augs);
        const int construction = hnsw32_ef_construction(num_images_augs);
        log_message(LOG_DEBUG, "Running with HSNW M=32 efsearch=%d efconstruction=%d\n", ef, construction);
        params.set_index_parameter(index, "efSearch", ef);
        params.set_index_parameter(index, "efConstruction", construction);
    }
    // The user's own values come last, so they win.
    for (const nn_param_entry& entry : nnf_param_entries) {
        if (verbose) std::printf("Param=%s val= %f\n", entry.key.c_str(), static_cast<double>(entry.value));
        params.set_index_parameter(index, entry.key, static_cast<double>(entry.value));
    }
}

bool search_modes() { return run_mode == RUN_NNF_SEARCH_IMAGE_DIR || run_mode == RUN_NNF_SEARCH_STORED_FEATURES; }

// Normalises the first `rows` rows of quad_array, serially or on the pool.
int normalize_rows(uint64_t rows) {
    const int s = nnf_normalize_parallel == 1 ? normalize_features_parallel(kNormalizeSlice, &quad_array, rows)
                                              : normalize_features(kNormalizeSlice, &quad_array, rows);
    TL_CHECK(s == 0);
    return 0;
}

// Rows that enter the index: the first share (nnf_training_factor) of the
// train rows of good images. Taken in double: a float product drops rows
// above 16.7 million.
uint64_t rows_to_add(const index_rows& rows) {
    return static_cast<uint64_t>(static_cast<double>(rows.size()) * static_cast<double>(nnf_training_factor));
}

bool self_search() { return test_dir.empty() && !search_modes(); }

// The rows an index keeps as plain floats of its own (a flat index, or an
// HNSW graph over one), or null.
faiss::IndexFlat* flat_rows(faiss::Index* index) {
    if (auto* hnsw = dynamic_cast<faiss::IndexHNSW*>(index)) index = hnsw->storage;
    return dynamic_cast<faiss::IndexFlat*>(index);
}

// Whether the index takes the matrix over: a self-search whose index keeps
// every row as plain floats reads its queries back from the index, and
// (without the hierarchical pass, which reads the matrix) nothing else reads
// the matrix, so two copies of every row need not be held at once.
bool index_takes_matrix(faiss::Index* index, const index_rows& rows, uint64_t howmany) {
    return self_search() && run_hierarchical == 0 && nnf_load_multiple == 0 && rows.whole_rows() &&
           howmany == num_images_augs && flat_rows(index) != nullptr;
}

// Trains (when needed) and fills the index with `howmany` rows; frees the
// matrix when the index takes it over.
int train_and_add(faiss::Index* index, const index_rows& rows, uint64_t howmany) {
    log_message(LOG_DEBUG, "%ld) Going to train NN model. Train sample factor %f howmany %llu\n", elapsed_ms(),
                static_cast<double>(nnf_training_factor), static_cast<unsigned long long>(howmany));
    if (!index->is_trained && nnf_skip_train == 0) {
        rows.train(index, quad_array, howmany);
        log_message(LOG_DEBUG, "%ld) Finished train() NN model\n", elapsed_ms());
    }
    if (index_takes_matrix(index, rows, howmany)) {
        // Room for every row at once: a growing copy would be copied again
        // (old and new blocks held together) while the matrix is released.
        faiss::IndexFlat* flat = flat_rows(index);
        flat->codes.reserve(howmany * flat->code_size);
        rows.add_releasing(index, quad_array, howmany);
        free_quad_array();
    } else {
        rows.add(index, quad_array, howmany);
    }
    log_message(LOG_DEBUG, "%ld) Finished add() NN model\n", elapsed_ms());
    log_message(LOG_DEBUG, "Total data points added= %lld\n", static_cast<long long>(index->ntotal));
    return 0;
}

// An index over no row finds nothing, and training some kinds on no row
// crashes; descriptions that faiss would crash or hang on are refused.
int refuse_unbuildable(uint64_t howmany) {
    if (howmany == 0) {
        log_message(LOG_ERROR, "Error: No results found. Running with a single image?\n");
        return 1;
    }
    const std::string problem = index_description_problem(nn_index_description, howmany);
    if (problem.empty()) return 0;
    report_failure("Invalid Argument", "Index description %s cannot be used: %s\n", nn_index_description.c_str(),
                   problem.c_str());
    return 1;
}

// The description faiss builds: under the cosine distance what the index
// compares must be of length 1 after its transforms.
std::string built_description(int metric) {
    if (metric != faiss::METRIC_INNER_PRODUCT) return nn_index_description;
    std::string built = unit_rows_description(nn_index_description);
    if (built != nn_index_description) {
        log_message(LOG_INFO,
                    "Index description %s is built as %s: under the cosine distance the rows are made of length 1 "
                    "again after the transform\n",
                    nn_index_description.c_str(), built.c_str());
    }
    return built;
}

// Modes 0 and 2: a new index over the train rows, stored as nnf.index.
int build_index(std::unique_ptr<faiss::Index>& slot, const index_rows& rows) {
    const int metric = distance_to_metric();
    if (check_index_metric() != 0) return -1;
    const uint64_t howmany = rows_to_add(rows);
    if (refuse_unbuildable(howmany) != 0) return 1;
    slot.reset(faiss::index_factory(static_cast<int>(FEATURE_LENGTH), built_description(metric).c_str(),
                                    static_cast<faiss::MetricType>(metric)));
    set_index_parameters(slot.get());
    if (train_and_add(slot.get(), rows, howmany) != 0) return 1;

    const std::wstring index_file = output_file_path(FILENAME_NNF_INDEX);
    if (write_index_file(slot.get(), index_file) != 0) return 1;
    log_message(LOG_INFO, "%ld) Finished write_index() NN model\n", elapsed_ms());
    TL_CHECK_TEXT(is_regular_file(index_file), "!is_regular_file(index_file.c_str())");
    log_message(LOG_INFO, "Stored nn model index file %s\n", safe_convert(index_file).c_str());
    return 0;
}

int check_counts() {
    TL_CHECK(store_int == 0 || store_int == 1);
    if (run_mode != RUN_NNF_SEARCH_STORED_FEATURES) TL_CHECK(num_images > 0);
    TL_CHECK(run_mode == RUN_MODE::RUN_NNF_SEARCH_IMAGE_DIR || run_mode == RUN_MODE::RUN_NNF_SEARCH_STORED_FEATURES ||
             run_mode == RUN_MODE::RUN_ALL || run_mode == RUN_MODE::RUN_NN);
    const uint64_t m = static_cast<uint64_t>(max_augmentations);
    num_images_augs = num_images * m;
    num_images_test_augs = num_images_test * m;
    if (test_dir.empty()) TL_CHECK(num_images_test_augs == 0);
    if (run_mode != RUN_NNF_SEARCH_STORED_FEATURES) TL_CHECK(num_images_augs > 0);
    // Modes 3 and 4 hold the test rows only.
    return check_matrix_rows(search_modes() ? num_images_test_augs : num_images_augs + num_images_test_augs);
}

// Modes 3 and 4: the test rows searched against the stored index (or the
// set of indexes the run driver loaded).
int load_slots(std::vector<std::unique_ptr<faiss::Index>>& vec_indices, const index_set* several) {
    TL_CHECK(num_images_test_augs > 0);
    if (normalize_rows(num_images_test_augs) != 0) return 1;
    if (several) return 0;
    for (auto& slot : vec_indices) {
        const int s = load_index(slot, std::wstring());
        if (s != 0) return s;
        if (check_index_length(*slot, FILENAME_NNF_INDEX) != 0) return 1;
    }
    TL_CHECK(vec_indices.size() >= 1);
    return 0;
}

// The first query row and the query count of the search.
int query_rows(uint64_t& first_row, uint64_t& nq) {
    first_row = 0;
    nq = num_images_test != 0 ? num_images_test_augs : num_images_augs;
    if (test_dir.empty()) return 0;
    log_message(LOG_DEBUG, "%ld) NN model testing on %llu images\n", elapsed_ms(),
                static_cast<unsigned long long>(num_images_test_augs));
    if (!search_modes() && max_augmentations <= 1) {
        TL_CHECK_CMP(num_images_test + num_images, ==, image_file_paths_size);
    }
    TL_CHECK_CMP(num_images_test, >, 0u);
    if (search_modes()) return 0;
    TL_CHECK(num_images_test * static_cast<uint64_t>(max_augmentations) == num_images_test_augs);
    first_row = num_images_augs;
    return 0;
}

// Searches index `i` (of the set `several`, else the run's one index) and
// appends its edges to top_k.
int search_slot(faiss::Index* index, const index_set* several, size_t i, const index_rows& rows, int kk,
                std::vector<knn_edge>& top_k, float& min_sim, float& max_sim) {
    uint64_t first_row = 0, nq = 0;
    if (query_rows(first_row, nq) != 0) return 1;
    std::vector<faiss::Index::idx_t> labels;
    std::vector<float> distances;
    if (allocate_knn_results(kk, labels, distances, nq) != 0) return 1;
    // A matrix that the index took over is read back from it: the same rows.
    const float* matrix = quad_array ? quad_array : flat_rows(index)->get_xb();
    index->search(static_cast<faiss::Index::idx_t>(nq), matrix + first_row * FEATURE_LENGTH, kk, distances.data(),
                  labels.data());
    log_message(LOG_DEBUG, "%ld) Finished search() NN model\n", elapsed_ms());
    rows.to_matrix_rows(labels);
    if (verbose) {
        const uint64_t shown = std::min<uint64_t>(10, nq);  // the rows searched, no more
        print_knn_results(static_cast<int>(shown), kk, distances.data(), labels.data());
    }
    uint64_t bound = rows.label_bound(static_cast<uint64_t>(index->ntotal));
    if (several) {
        number_labels_in_set(*several, i, labels, kk);
        bound = several->rows / rows_per_image();
    }

    process_knn_results(nq, self_search() ? 1 : 0, bad_files, kk, distances.data(), labels.data(), top_k, min_sim,
                        max_sim, bound);
    log_message(LOG_DEBUG, "Found total results  %ld\n", static_cast<long>(top_k.size()));
    return 0;
}

int write_edges(const std::vector<knn_edge>& top_k, int kk, float min_sim, float max_sim,
                const std::vector<uint64_t>* numbers) {
    if (top_k.empty()) {
        log_message(LOG_ERROR, "Error: No results found. Running with a single image?\n");
        return 1;
    }
    return save_similarity_outliers(top_k, kk, min_sim, max_sim, FILENAME_SIMILARITY, FILENAME_OUTLIERS,
                                    image_file_paths, image_file_paths_size, num_images, false, false, nullptr,
                                    false, numbers);
}

// The hierarchical pass and the merge tree follow only a self-search of the
// train rows: run mode 0, or mode 2 on stored rows (the run driver refuses
// them elsewhere).
bool train_only_run() { return (run_mode == RUN_ALL || run_mode == RUN_NN) && test_dir.empty(); }

int run_components(std::vector<knn_edge>& top_k, int kk) {
    if (run_cc == 0) return 0;
    // Nothing after this point reads the vectors.
    if (run_hierarchical == 0) free_quad_array();
    threshold_followup hierarchical;
    if (run_hierarchical != 0 && train_only_run()) {
        hierarchical = [kk](size_t t, const std::vector<int32_t>& components, const component_stats_t& stats_of) {
            return run_hierarchical_pass(t, components, stats_of, num_images_augs, kk);
        };
    }
    const int s = run_connected_components(top_k, hierarchical);
    TL_CHECK(s == 0);
    return 0;
}

int run_tree_step(std::vector<knn_edge>& top_k) {
    if (run_tree == 0 || !train_only_run()) return 0;
    const int s = run_merge_tree(top_k);
    TL_CHECK(s == 0);
    return 0;
}

int analyse(const index_set* several, int k, const std::vector<uint64_t>* numbers) {
    if (check_counts() != 0) return 1;
    analysis_start_ticks = clock_ticks();

    // The run's own index; a set of several stays owned by the run driver.
    std::vector<std::unique_ptr<faiss::Index>> own(1);
    index_rows rows;
    if (search_modes()) {
        if (load_slots(own, several) != 0) return 1;
    } else {
        if (normalize_rows(num_images_augs + num_images_test_augs) != 0) return 1;
        rows.select_good(num_images_augs, bad_files, max_augmentations);
        const int s = build_index(own[0], rows);
        if (s != 0) return s;
        pause_point("index");
    }
    const std::vector<std::unique_ptr<faiss::Index>>& vec_indices = several ? several->indexes : own;

    const int kk = static_cast<int>(std::min<uint64_t>(std::max(num_images, num_images_test),
                                                       static_cast<uint64_t>(std::max(k, 0)) + 1));
    TL_CHECK_TEXT(kk >= 2, "k >= 2");
    float min_sim = 1.0f, max_sim = 0.0f;
    std::vector<knn_edge> top_k;
    for (size_t i = 0; i < vec_indices.size(); i++) {
        TL_CHECK_TEXT(vec_indices[i], "vec_indices[i]");
        if (search_slot(vec_indices[i].get(), several, i, rows, kk, top_k, min_sim, max_sim) != 0) return 1;
    }
    // Written once, over the edges of every index: the outliers are the
    // weakest pairs of all of them.
    const int s = write_edges(top_k, kk, min_sim, max_sim, numbers);
    if (s != 0) return s;
    pause_point("analysis");
    if (run_components(top_k, kk) != 0) return 1;
    return run_tree_step(top_k);
}

}  // namespace

// Beyond 100,000 rows the table's 28 and 16 found two thirds of the true
// neighbours at a million rows and missed one planted copy in five; faiss's
// default build breadth of 40 makes a graph that even efSearch 256 searches
// to only 0.95 at 250,000 clustered rows (67 to 0.88 at 100,000), while a
// breadth of 100 with efSearch 48 finds 0.997 of them and every copy. At a
// million rows 64 still missed one planted copy in a hundred; 96 finds 0.993
// of the neighbours and all but a quarter of a percent of the copies.
int hnsw32_ef_search(uint64_t rows) {
    if (rows <= 10000) return 375;
    if (rows <= 100000) return 67;
    if (rows <= 250000) return 64;
    return 96;
}

int hnsw32_ef_construction(uint64_t rows) { return rows <= 10000 ? 40 : 100; }

int metric_code(const std::string& name) {
    for (const metric_name_code& m : kMetrics) {
        if (name == m.name) return m.code;
    }
    return -1;
}

int distance_to_metric() {
    const int code = metric_code(distance_funcname);
    if (code != -1) return code;
    report_failure("Invalid Argument",
                   "Unknown distance function %s: the index takes cosine, euclidean, l1, linf, canberra, braycurtis "
                   "or jensenshannon\n",
                   distance_funcname.c_str());
    return -1;
}

int check_index_metric() {
    const int metric = distance_to_metric();
    if (metric == -1) return -1;
    return refuse_unsupported_metric(metric);
}

const char* metric_name(int metric) {
    for (const metric_name_code& m : kMetrics) {
        if (m.code == metric) return m.name;
    }
    return "unknown";
}

int load_index(std::unique_ptr<faiss::Index>& index, const std::wstring& path) {
    const std::string file = safe_convert(path.empty() ? nnf_index_path() : path);
    // faiss would block for ever on a FIFO and fail obscurely on a folder.
    if (!is_regular_file(file)) {
        log_message(LOG_FATAL, "Failed to read index from file %s, Exception was %s\n", file.c_str(),
                    "no such regular file");
        return 1;
    }
    try {
        index = read_stored_index(file);
    } catch (const std::exception& e) {  // faiss's own exceptions included
        log_message(LOG_FATAL, "Failed to read index from file %s, Exception was %s\n", file.c_str(), e.what());
        return 1;
    } catch (...) {
        log_message(LOG_FATAL, "Failed to read index from file %s\n", file.c_str());
        return 1;
    }
    const faiss::Index* pindex = index.get();
    TL_CHECK(pindex != NULL);
    if (pindex->metric_type == faiss::METRIC_INNER_PRODUCT && !keeps_unit_rows(*index)) {
        report_failure("Invalid Argument",
                       "Error: the index %s takes inner products of rows that its transform leaves of other lengths "
                       "than 1, so its values are no cosines (it was built without an L2norm after the transform): "
                       "run mode 2 on its folder to build it anew\n",
                       file.c_str());
        index.reset();
        return 1;
    }
    log_message(LOG_INFO, "%ld) Finished load_index() NN model, num_images %llu\n", elapsed_ms(),
                static_cast<unsigned long long>(pindex->ntotal));
    log_message(LOG_INFO, "Read nnf index file from %s\n", file.c_str());
    // An index of several does not give the run's count.
    if (nnf_load_multiple == 0 && (search_modes() || run_mode == RUN_SEARCH)) {
        // An augmented index holds rows_per_image() rows of each image.
        const uint64_t rows = static_cast<uint64_t>(pindex->ntotal);
        if (rows % rows_per_image() != 0) {
            report_failure("Invalid Argument",
                           "Error: %s holds %llu rows, which are no whole number of images of %llu rows each "
                           "(max_augmentations)\n",
                           file.c_str(), static_cast<unsigned long long>(rows),
                           static_cast<unsigned long long>(rows_per_image()));
            return 1;
        }
        num_images = rows / rows_per_image();
        num_images_augs = rows;
    }
    return 0;
}

int allocate_knn_results(int k, std::vector<faiss::Index::idx_t>& labels, std::vector<float>& distances,
                         uint64_t n) {
    const uint64_t actual_num_images = n;
    TL_CHECK(actual_num_images > 0);
    const uint64_t count = n * static_cast<uint64_t>(std::max(k, 0));
    try {
        labels.assign(count, 0);
        distances.assign(count, 0.0f);
    } catch (const std::bad_alloc&) {
        labels = {};
        distances = {};
        log_message(LOG_FATAL, "Failed to allocate memory of size %llu\n", static_cast<unsigned long long>(count));
        return 1;
    }
    return 0;
}

int check_index_length(const faiss::Index& index, const char* name) {
    if (static_cast<uint64_t>(index.d) == FEATURE_LENGTH) return 0;
    report_failure("Invalid Argument", "Error: %s holds vectors of length %d, the features have length %llu\n", name,
                   static_cast<int>(index.d), static_cast<unsigned long long>(FEATURE_LENGTH));
    return 1;
}

int write_index_file(const faiss::Index* index, const std::wstring& path) {
    const std::string final_path = safe_convert(path);
    const std::string tmp_path = final_path + ".tmp";
    try {
        File f(open_binary(tmp_path, "w"));
        if (!f) throw std::runtime_error(system_error_text(errno));
        faiss::write_index(index, f.get());
        if (!f.close()) throw std::runtime_error(system_error_text(errno));
        if (std::rename(tmp_path.c_str(), final_path.c_str()) != 0) throw std::runtime_error(system_error_text(errno));
    } catch (const std::exception& e) {
        std::remove(tmp_path.c_str());
        report_failure("Filesystem Error", "Failed to write index file %s Exception was %s\n", final_path.c_str(),
                       e.what());
        return 1;
    } catch (...) {
        std::remove(tmp_path.c_str());
        report_failure("Filesystem Error", "Failed to write index file %s\n", final_path.c_str());
        return 1;
    }
    return 0;
}

namespace {

// An exhaustive search waits at a barrier after every block of rows, so a
// team larger than the idle processors waits for its slowest thread at each
// one; a graph (HNSW, NSG) is built and searched in a few long parallel
// regions, where every processor's thread gets the larger share of a busy
// machine (HNSW32 on 8000 rows took 1.3 times as long on the idle ones).
int analysis_threads() {
    const std::string& d = nn_index_description;
    const bool graph = d.find("HNSW") != std::string::npos || d.find("NSG") != std::string::npos;
    return graph ? num_threads : threads_for_idle_processors(num_threads);
}

}  // namespace

int build_nn_model(int k, const index_set* alternate_nnf_indices, const std::vector<uint64_t>* numbers) {
    FaissThreads threads(analysis_threads());
    if (!threads.ready()) return 1;
    return analyse(alternate_nnf_indices, k, numbers);
}

}  // namespace tarnlow
