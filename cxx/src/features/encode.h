// Shortening the feature rows before they are stored: a PCA projection onto
// run_pca components, or the mean of every run_compress consecutive values.
// Both replace the matrix block (malloc'd, FEATURE_LENGTH floats a row) with
// a new block of the short rows and free the old one. Outside run mode 1
// FEATURE_LENGTH becomes the new row length; in run mode 1 it keeps the
// model's length for the next batches (stored_row_length() knows the rest).
//
// The shortening is stored beside the features as a faiss VectorTransform
// (FILENAME_FEATURES_TRANSFORM: the PCA matrix, or the group means as a
// linear map), so that later runs shorten test rows and queries exactly as
// the stored rows were shortened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <faiss/VectorTransform.h>

namespace tarnlow {

// Projects the n rows of *matrix onto run_pca principal components with the
// process-wide PCA transform. The transform is trained on the rows of the
// first call and reused by later calls (later runs, other archives) as long
// as FEATURE_LENGTH and run_pca stay the same; either changed, it is trained
// again on the rows of this call. Safe to call from several pool workers at
// once: the first trains, the others wait, the projection runs unlocked.
// faiss and BLAS use num_threads OpenMP threads of the calling thread.
// 0, or 1 after a failed check (the matrix and FEATURE_LENGTH are left as
// they were). faiss reports rows it cannot train on by throwing; the
// transform is then left as it was.
int pca_encode(float** matrix, uint64_t n);
// The same, trained only on the rows of images that did not fail among the
// first `train_rows` (rows_per_image() rows per image, bits of `bad`; a
// failed image's rows are zero): too few of them is a clear error and 1.
int pca_encode(float** matrix, uint64_t n, uint64_t train_rows, const std::vector<bool>& bad);

// Replaces every group of s = run_compress consecutive values of the n rows
// of *matrix by their mean: rows of FEATURE_LENGTH / s values; the last
// FEATURE_LENGTH mod s values of each row are dropped. s = 1 changes
// nothing. 0, or 1 after a failed check (nothing changed).
int compress_features(float** matrix, uint64_t n);

// The run's shortening of its n rows: pca_encode (trained as above) with
// run_pca, else compress_features with run_compress, else nothing. 0 or 1.
int shorten_matrix(float** matrix, uint64_t n, uint64_t train_rows, const std::vector<bool>& bad);

// Shortens the n rows of *matrix (FEATURE_LENGTH = t.d_in values each) by
// `t` into a new block, as pca_encode does with its transform. 0, or 1 after
// a failed check.
int project_rows(const faiss::VectorTransform& t, float** matrix, uint64_t n);

// The shortening this run applied to rows of d_in values: a copy of the
// process's PCA transform, or the map of the group means; null without one.
std::unique_ptr<faiss::VectorTransform> run_shortening(uint64_t d_in);

// Makes a stored PCA transform the process's own: later pca_encode calls of
// the same lengths project with it (archives added to a stored folder).
void use_stored_pca(const faiss::VectorTransform& t);

// The transform stored beside the features of `folder`: 0 with `out` null
// when there is none; 1 (reported) when the file is not one.
int read_row_transform(const std::wstring& folder, std::unique_ptr<faiss::VectorTransform>& out);
// The one transform of the stored rows of every folder (null: full-length
// rows): 0, or 1 (reported) when one cannot be read or they differ.
int read_common_transform(const std::vector<std::wstring>& folders, std::unique_ptr<faiss::VectorTransform>& out);
// Stores `t` beside the features of `folder` (written under a temporary
// name and renamed). 0, or 1 (reported).
int write_row_transform(const faiss::VectorTransform& t, const std::wstring& folder);

// "pca=64 (64 values of 576)", "run_compress=2 (288 values of 576)", or
// "full-length rows" for none.
std::string transform_text(const faiss::VectorTransform* t);
// The run's pca or run_compress setting names this transform.
bool transform_matches_options(const faiss::VectorTransform& t);
// Both null, or the same kind, lengths and coefficients.
bool same_transform(const faiss::VectorTransform* a, const faiss::VectorTransform* b);

}  // namespace tarnlow
