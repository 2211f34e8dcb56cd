#include "analysis/clustering.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include <faiss/IndexFlat.h>

#include "analysis/nnf.h"
#include "core/check.h"
#include "core/escaping.h"
#include "core/faiss_threads.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/progress.h"
#include "core/settings.h"
#include "features/memory.h"
#include "features/stored_features.h"
#include "inputs/bucket_object.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

long elapsed_ms(int64_t since) { return static_cast<long>((clock_ticks() - since) / 10000); }

std::wstring work_file(const char* name) { return output_file_path(name); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// A value as "%f" prints it in the C locale. snprintf took most of the time
// of writing these files: more than faiss's last iterations on small runs.
void append_fixed6(std::string& line, float value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 6);
    line.append(text, end.ptr);
}

// The loaded rows and their names. Mode 5 holds max_augmentations rows for
// every listed image, train then test; mode 6 holds only the test rows it
// loaded (as many per image as the stored lists say), named after the
// num_images stored train names.
int clustered_rows(kmeans_rows& rows) {
    rows.per_image = rows_per_image();
    if (run_mode == RUN_KMEANS) {
        rows.first_name = 0;
        rows.count = (num_images + num_images_test) * rows.per_image;
    } else {
        rows.first_name = num_images;
        rows.count = num_images_test * rows.per_image;
    }
    TL_CHECK_TEXT(quad_array != nullptr, "pquad_array");
    TL_CHECK_CMP_AS(rows.count, >, 0u, "rows", "0");
    TL_CHECK_CMP_AS(rows.first_name + rows.images(), <=, image_file_paths.size(), "rows",
                    "image_file_paths.size()");
    return check_matrix_rows(rows.count);
}

// Bad bits are per image, in name-list order (train, then test).
bool is_bad_image(const kmeans_rows& rows, uint64_t image) {
    const uint64_t bit = rows.first_name + image;
    return bit < bad_files.size() && bad_files[bit];
}

// Rows of bad images are zero rows: they get weight 0, so they neither
// pull a centroid towards the origin nor keep one for themselves. Empty when
// every row is good (faiss then takes its unweighted road).
std::vector<float> training_weights(const kmeans_rows& rows, uint64_t& good_images) {
    std::vector<float> weights;
    good_images = 0;
    for (uint64_t image = 0; image < rows.images(); image++) {
        if (!is_bad_image(rows, image)) good_images++;
    }
    if (good_images == rows.images()) return weights;
    weights.assign(rows.count, 1.0f);
    for (uint64_t r = 0; r < rows.count; r++) {
        if (is_bad_image(rows, r / rows.per_image)) weights[r] = 0.0f;
    }
    return weights;
}

// Mode 5: trains the centroids into a flat L2 index and stores them.
int train_centroids(const kmeans_rows& rows, std::unique_ptr<faiss::Index>& index, int64_t start) {
    uint64_t good_images = 0;
    const std::vector<float> weights = training_weights(rows, good_images);
    // faiss needs at least one good row per centroid (with weights, fewer
    // would make it look for a cluster to split for ever).
    if (good_images < num_clusters) {
        report_failure("Invalid Argument",
                       "Error: %llu of %llu images can be clustered, fewer than the %llu clusters asked for: run "
                       "with fewer clusters (--num-clusters N, the nnf_param key num_clusters=N) or more images\n",
                       static_cast<unsigned long long>(good_images), static_cast<unsigned long long>(rows.images()),
                       static_cast<unsigned long long>(num_clusters));
        return 1;
    }
    const int dim = static_cast<int>(FEATURE_LENGTH);
    faiss::Clustering clustering(dim, static_cast<int>(num_clusters), kmeans_parameters(rows.count));
    index = std::make_unique<faiss::IndexFlatL2>(dim);
    clustering.train(static_cast<faiss::Index::idx_t>(rows.count), quad_array, *index,
                     weights.empty() ? nullptr : weights.data());
    log_message(LOG_DEBUG, "%ld) Finished kmeans training\n", elapsed_ms(start));
    if (write_index_file(index.get(), work_file(FILENAME_KMEANS_INDEX)) != 0) return 1;
    return save_centroids(clustering.centroids, "");
}

// Mode 6: the centroids stored by an earlier mode 5 run, which assigns by
// the squared euclidean distance; centroids of another distance would give
// values of another kind.
int read_centroids(std::unique_ptr<faiss::Index>& index) {
    if (load_index(index, stored_file_path(FILENAME_KMEANS_INDEX)) != 0) return 1;
    if (index->metric_type != faiss::METRIC_L2) {
        report_failure("Invalid Argument",
                       "Error: %s was built with the %s distance; k-means assigns by the squared euclidean distance "
                       "to the centroids run mode 5 stores\n",
                       FILENAME_KMEANS_INDEX, metric_name(static_cast<int>(index->metric_type)));
        return 1;
    }
    return check_index_length(*index, FILENAME_KMEANS_INDEX);
}

// One edge per result of a good image's row; sorted by distance, largest
// first. Labels are centroid ids: they are neither images nor rows, so no
// image rule (bad bit, augmentation) applies to them.
std::vector<knn_edge> assignment_edges(const kmeans_rows& rows, int k, const std::vector<float>& distances,
                                       const std::vector<faiss::Index::idx_t>& labels, uint64_t clusters) {
    std::vector<knn_edge> edges;
    const uint64_t kk = static_cast<uint64_t>(k);
    for (uint64_t r = 0; r < rows.count; r++) {
        const uint64_t image = r / rows.per_image;
        if (is_bad_image(rows, image)) continue;
        for (uint64_t p = 0; p < kk; p++) {
            const faiss::Index::idx_t label = labels[r * kk + p];
            const float value = distances[r * kk + p];
            if (label < 0 || static_cast<uint64_t>(label) >= clusters || std::isnan(value)) continue;
            knn_edge e;
            e.from = image;
            e.to = static_cast<uint64_t>(label);
            e.distance = std::max(value, 0.0f);
            edges.push_back(e);
        }
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const knn_edge& a, const knn_edge& b) { return a.distance > b.distance; });
    log_message(LOG_DEBUG, "Found total results  %ld\n", static_cast<long>(edges.size()));
    return edges;
}

int assign(const kmeans_rows& rows, const faiss::Index& index, int64_t start, const std::vector<uint64_t>* numbers) {
    const int k = nearest_neighbors_k;
    TL_CHECK(nearest_neighbors_k >= 1);
    std::vector<faiss::Index::idx_t> labels;
    std::vector<float> distances;
    if (allocate_knn_results(k, labels, distances, rows.count) != 0) return 1;
    index.search(static_cast<faiss::Index::idx_t>(rows.count), quad_array, k, distances.data(), labels.data());
    log_message(LOG_DEBUG, "%ld) Finished kmeans assignment\n", elapsed_ms(start));
    if (verbose) print_knn_results(static_cast<int>(std::min<uint64_t>(rows.count, 10)), k, distances.data(), labels.data());

    const uint64_t clusters = static_cast<uint64_t>(index.ntotal);
    const std::vector<knn_edge> edges = assignment_edges(rows, k, distances, labels, clusters);
    const float max_distance = edges.empty() ? 0.0f : edges.front().distance;
    const float min_distance = edges.empty() ? 0.0f : edges.back().distance;
    return save_kmeans_assignments(edges, min_distance, max_distance, rows, clusters, numbers);
}

void log_cluster_sizes(const std::vector<uint64_t>& sizes, uint64_t images, float min_distance, float max_distance) {
    uint64_t largest = 0, smallest = sizes.empty() ? 0 : UINT64_MAX, total = 0;
    for (uint64_t s : sizes) {
        largest = std::max(largest, s);
        smallest = std::min(smallest, s);
        total += s;
    }
    const double average = sizes.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(sizes.size());
    log_message(LOG_INFO, "Computed kmeans %d cluster assignments for %llu images\n", static_cast<int>(sizes.size()),
                ull(images));
    log_message(LOG_INFO, "Largest cluster has %llu data points, smallest cluster has %llu data points\n",
                ull(largest), ull(smallest));
    log_message(LOG_INFO, "Average cluster size %f\n", average);
    log_message(LOG_INFO, "Total time took %ld ms\n", elapsed_ms(run_start_ticks.load()));
    log_message(LOG_INFO, "Min similarity found %.3f max similarity %.3f\n", static_cast<double>(min_distance),
                static_cast<double>(max_distance));
}

int report_write_failure(const std::wstring& path) {
    log_message(LOG_ERROR, "Failed to write output file %s\n", safe_convert(path).c_str());
    return 1;
}

}  // namespace

faiss::ClusteringParameters kmeans_parameters(uint64_t rows) {
    faiss::ClusteringParameters cp;
    cp.niter = static_cast<int>(num_em_iter);
    cp.verbose = verbose != 0;
    cp.min_points_per_centroid = 1;
    const uint64_t clusters = std::max<uint64_t>(num_clusters, 1);
    cp.max_points_per_centroid = static_cast<int>(std::min<uint64_t>((rows + clusters - 1) / clusters, INT_MAX));
    return cp;
}

int run_kmeans(const std::vector<uint64_t>* numbers) {
    TL_CHECK_TEXT(run_mode == RUN_KMEANS || run_mode == RUN_KMEANS_STORED_FEATURES,
                  "run_mode == RUN_KMEANS || run_mode == RUN_KMEANS_STORED_FEATURES");
    const int64_t start = clock_ticks();
    FaissThreads threads(threads_for_idle_processors(num_threads));
    if (!threads.ready()) return 1;
    kmeans_rows rows;
    if (clustered_rows(rows) != 0) return 1;
    std::unique_ptr<faiss::Index> index;
    const int s = run_mode == RUN_KMEANS ? train_centroids(rows, index, start) : read_centroids(index);
    if (s != 0) return s;
    TL_CHECK_TEXT(index != nullptr, "pindex");
    return assign(rows, *index, start, numbers);
}

int save_centroids(const std::vector<float>& centroids, const std::string& text) {
    TL_CHECK_TEXT(!centroids.empty(), "centroids.size()");
    const uint64_t length = FEATURE_LENGTH;
    TL_CHECK_CMP_AS(centroids.size() % length, ==, 0u, "centroids.size() % d", "0");
    const std::wstring path = work_file(FILENAME_KMEANS_CENTROIDS);
    File f(open_file_for_write_w(path, false));
    if (!f) return 1;
    const uint64_t count = centroids.size() / length;
    std::string line;
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; i++) {
        line.clear();
        for (uint64_t j = 0; j < length; j++) {
            if (j > 0) line += ',';
            append_fixed6(line, centroids[i * length + j]);
        }
        ok = write_text_line(f.get(), line);
    }
    if (!f.close() || !ok) return report_write_failure(path);
    log_message(LOG_DEBUG, "Wrote total of %d centroids %s\n", static_cast<int>(count), text.c_str());
    return 0;
}

int save_kmeans_assignments(const std::vector<knn_edge>& edges, float min_distance, float max_distance,
                            const kmeans_rows& rows, uint64_t clusters, const std::vector<uint64_t>* numbers) {
    // Test images are numbered in their stores, from 0 after the stored ones.
    const uint64_t first_number = rows.first_name == 0 ? 0 : image_number(numbers, rows.first_name - 1) + 1;
    const std::wstring path = work_file(FILENAME_KMEANS_ASSIGNMENTS);
    File f(open_file_for_write_w(path, false));
    TL_CHECK_TEXT(f, "pout_similiarity");
    bool ok = write_text_line(f.get(), "index,filename,cluster,distance");
    std::vector<uint64_t> sizes(clusters, 0);
    std::string line;
    for (const knn_edge& e : edges) {
        if (!ok) break;
        TL_CHECK_CMP_AS(e.from, <, rows.images(), "from", "image_file_paths_size");
        TL_CHECK_CMP_AS(e.to, <, clusters, "to", "num_clusters");
        TL_CHECK_CMP_AS(e.distance, >=, 0.0f, "distance", "0");
        sizes[e.to]++;
        std::string name = safe_convert(output_image_name(image_file_paths[rows.first_name + e.from]));
        csv_quote(name);
        line = std::to_string(image_number(numbers, rows.first_name + e.from) - first_number);
        line += ',';
        line += name;
        line += ',';
        line += std::to_string(e.to);
        line += ',';
        append_fixed6(line, e.distance);
        ok = write_text_line(f.get(), line);
    }
    if (!f.close() || !ok) return report_write_failure(path);
    log_cluster_sizes(sizes, rows.images(), min_distance, max_distance);
    return 0;
}

}  // namespace tarnlow
