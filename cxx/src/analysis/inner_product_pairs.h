// All pairs of listed matrix rows whose inner product lies above a
// threshold, computed as blocked matrix products (BLAS) instead of one dot
// product at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnlow {

// The float32 dot product of a and b (d values) summed in index order: the
// value every pair is judged and reported by.
float dot_in_order(const float* a, const float* b, uint64_t d);

// Calls found(j, l, s) for every pair l < j of the rows listed in `rows`
// (row indexes into `matrix`, d floats a row) whose dot_in_order value s is
// above `threshold`; j ascending, then l ascending. BLAS products only
// preselect: a pair within their rounding error of the threshold is decided
// by dot_in_order, so the pairs and values are exactly those of comparing
// every pair in turn. BLAS uses the calling thread's OpenMP thread count.
// Extra memory: a few tiles of at most 4096 rows plus the preselected pairs
// of 2048 rows. Throws std::bad_alloc when that memory cannot be had.
void inner_product_pairs(const float* matrix, uint64_t d, const std::vector<uint64_t>& rows, float threshold,
                         const std::function<void(uint64_t j, uint64_t l, float s)>& found);

}  // namespace tarnlow
