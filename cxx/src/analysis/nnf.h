// Normalisation of the feature matrix and the nearest-neighbour index: the
// analysis step of run modes 0, 2, 3 and 4, and the pieces that k-means and
// the search service reuse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <faiss/Index.h>

namespace tarnlow {

struct index_set;

// One slice of the parallel normalisation, handed to its job by value.
struct batch_norm_data {
    uint64_t offset = 0;         // first float of the slice: first row x FEATURE_LENGTH
    uint64_t howmany = 0;        // rows in the slice, 1 .. batch_size
    uint64_t total = 0;          // slices of the whole run (for the progress bar)
    int32_t batch_size = 0;      // rows per slice
    float* quad_array = nullptr; // the matrix being normalised (not owned)
};

// L2-normalises the first `rows` rows of *matrix (FEATURE_LENGTH floats
// each) in place, in slices of batch_size rows, on the caller's thread.
// 0, or 1 after a failed check (nothing is changed then).
int normalize_features(uint64_t batch_size, float** matrix, uint64_t rows);
// The same, one pool job per slice. Starts and stops the pool itself.
int normalize_features_parallel(uint64_t batch_size, float** matrix, uint64_t rows);
// The pool job of one slice; `id` is the worker's index.
int normalize_batch_worker(batch_norm_data data, int id);

// The breadth of an "HNSW32" index over `rows` indexed rows: how many
// candidates a search keeps (efSearch) and how many the build weighs for
// each new row's links (efConstruction). nnf_param values replace them.
int hnsw32_ef_search(uint64_t rows);
int hnsw32_ef_construction(uint64_t rows);

// The faiss metric code of distance_funcname, or -1 (reported) for a name
// without one.
int distance_to_metric();
// The faiss metric code of a distance name, or -1 (not reported).
int metric_code(const std::string& name);
// 0 when the index of nn_index_description can be built with the metric of
// distance_funcname; else -1 after an "Invalid Argument" report (a name
// without a metric, or a metric faiss aborts on for that index).
int check_index_metric();
// The distance name of a faiss metric code ("cosine" for inner product),
// "unknown" for a code without one.
const char* metric_name(int metric);

// Reads an index file into `index`; an empty path reads nnf.index of
// work_dir. In run modes 3, 4 and (without nnf_load_multiple) 7 it sets
// num_images and num_images_augs to the index's size. 0, or 1 (reported).
int load_index(std::unique_ptr<faiss::Index>& index, const std::wstring& path);

// 0 when the index holds vectors of FEATURE_LENGTH values; else reported
// under "Invalid Argument" (naming the index file `name`) and 1: a search
// would read the matrix rows misaligned (rows stored shorter by pca or
// compress, searched with full-length rows).
int check_index_length(const faiss::Index& index, const char* name);

// Writes the index beside its final name and renames it into place, so a
// failed write never leaves a truncated index file behind. 0, or 1 on a
// failure (a full disk, a folder in the way), reported as a "Filesystem
// Error".
int write_index_file(const faiss::Index* index, const std::wstring& path);

// n x k zero-filled labels and distances. 0, or 1 (fatal message) when the
// memory cannot be had.
int allocate_knn_results(int k, std::vector<faiss::Index::idx_t>& labels, std::vector<float>& distances,
                         uint64_t n);

// The whole analysis over quad_array: normalise, build and store (modes 0,
// 2) or load (modes 3, 4) the index, search k nearest neighbours, write the
// similarity, outlier and component files. Modes 3 and 4 with
// nnf_load_multiple search every index of the set that the run driver
// loaded and checked (`alternate_nnf_indices`, null otherwise), its rows
// numbered and named as the set's sequence. 0 on success, 1 on a failure
// (also a description that faiss would crash or hang on, and an index file
// that cannot be written), -1 for a distance the run cannot use. faiss
// reports a description it cannot parse by throwing. `numbers`: the
// numbers rows by index give the listed images (stored and test images of
// modes 3 and 4), null for their places.
int build_nn_model(int k, const index_set* alternate_nnf_indices, const std::vector<uint64_t>* numbers = nullptr);

}  // namespace tarnlow
