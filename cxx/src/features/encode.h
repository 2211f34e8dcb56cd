// Shortening the feature rows before they are stored: a PCA projection onto
// run_pca components, or the mean of every run_compress consecutive values.
// Both replace the matrix block (malloc'd, FEATURE_LENGTH floats a row) with
// a new block of the short rows and free the old one. Outside run mode 1
// FEATURE_LENGTH becomes the new row length; in run mode 1 it keeps the
// model's length for the next batches (stored_row_length() knows the rest).
#pragma once

#include <cstdint>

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

// Replaces every group of s = run_compress consecutive values of the n rows
// of *matrix by their mean: rows of FEATURE_LENGTH / s values; the last
// FEATURE_LENGTH mod s values of each row are dropped. s = 1 changes
// nothing. 0, or 1 after a failed check (nothing changed).
int compress_features(float** matrix, uint64_t n);

}  // namespace tarnlow
