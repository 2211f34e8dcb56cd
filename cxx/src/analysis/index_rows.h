// Which matrix rows enter the index. Bad images' rows are left out, so that
// index row j is the j-th stored feature row (features.dat.csv leaves bad
// images out too) and a later search names the right image.
#pragma once

#include <cstdint>
#include <vector>

#include <faiss/Index.h>

namespace tarnlow {

class index_rows {
public:
    // Identity mapping (every row of a loaded index is a stored row).
    index_rows() = default;

    // The first `rows` matrix rows, less those of images whose bit is set
    // (`per_image` rows per image).
    void select_good(uint64_t rows, const std::vector<bool>& bad, int32_t per_image);

    // Rows that may enter the index.
    uint64_t size() const { return compact_ ? good_.size() : rows_; }

    // Trains on, or adds, the first `count` selected rows of `matrix`.
    // Without bad rows faiss reads the matrix in place; otherwise the rows
    // are gathered in blocks, never into a second full matrix (training
    // needs its sample in one block).
    void train(faiss::Index* index, const float* matrix, uint64_t count) const;
    void add(faiss::Index* index, const float* matrix, uint64_t count) const;
    // The same, for a matrix that nothing reads afterwards: rows are added in
    // blocks and each block's memory goes back to the system once the index
    // holds its copy, so the two copies never coexist whole. Only without
    // left-out rows (whole_rows()).
    void add_releasing(faiss::Index* index, float* matrix, uint64_t count) const;
    // Every matrix row is an index row, in order.
    bool whole_rows() const { return !compact_; }

    // Index labels (index rows) turned into matrix rows; -1 stays -1.
    void to_matrix_rows(std::vector<faiss::Index::idx_t>& labels) const;
    // The bound of the matrix rows that labels of an index of `ntotal` rows
    // can name.
    uint64_t label_bound(uint64_t ntotal) const;

private:
    void gather(const float* matrix, uint64_t first, uint64_t count, std::vector<float>& out) const;

    bool compact_ = false;        // some rows are left out
    uint64_t rows_ = 0;
    std::vector<uint64_t> good_;  // matrix row of each index row, when compact_
};

}  // namespace tarnlow
