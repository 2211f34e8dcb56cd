// The feature matrix: one block of float32 rows, FEATURE_LENGTH values each.
#pragma once

#include <cstdint>

namespace tarnlow {

// Allocates rows x FEATURE_LENGTH floats, all 0, into `matrix` (calloc, so
// free_quad_array / std::free releases it). In run mode 7 a matrix already
// there is freed first; in every other mode it is a failed check. 0, or 1
// after a failed check or a failed allocation ("Out of resources",
// run_error_flag set).
int init_quad_array(float*& matrix, uint64_t rows);

// 0 when quad_array holds `rows` rows of FEATURE_LENGTH values; else a
// clear error (reported) and 1. Every step that reads or writes the matrix
// by a row count it did not allocate checks the count first.
int check_matrix_rows(uint64_t rows);

}  // namespace tarnlow
