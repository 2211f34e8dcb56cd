/*
 * Maps matrix rows to index rows when bad images' rows are left out. select_good records the kept
 * rows. train and add copy those rows into contiguous blocks through gather before faiss sees
 * them. to_matrix_rows and label_bound turn index labels back into matrix rows. When nothing is
 * left out, good_ stays empty and faiss reads the matrix in place, which is also how a
 * default-constructed object behaves.
 */
#include "analysis/index_rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/settings.h"

namespace tarnlow {
namespace {

constexpr uint64_t kAddBlockRows = 16384;  // rows gathered per add call (38 MB at d = 576)
constexpr uint64_t kReleaseBlockRows = 4096;  // rows added before their memory is released (9 MB at d = 576)

// Gives the whole pages of [data, data + bytes) back to the system; they
// read as zeros afterwards.
void release_pages(float* data, uint64_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // begin rounds up and end rounds down, so pages shared with rows outside the range are kept;
    // e.g. page 4096, data at 5000, bytes 10000 gives 8192..12288, one page.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void index_rows::select_good(uint64_t rows, const std::vector<bool>& bad, int32_t per_image) {
    // per_image below 2 means one row per image; with 3, rows 6..8 are image 2's. Images past
    // bad's end are kept.
    const uint64_t m = per_image >= 2 ? static_cast<uint64_t>(per_image) : 1;
    rows_ = rows;
    good_.clear();
    compact_ = false;
    for (uint64_t r = 0; r < rows; r++) {
        const uint64_t image = r / m;
        if (image < bad.size() && bad[image]) {
            compact_ = true;
            continue;
        }
        good_.push_back(r);
    }
    // Emptied when nothing was dropped, so size() uses rows_ and the other methods pass the matrix
    // through.
    if (!compact_) good_ = {};
}

void index_rows::gather(const float* matrix, uint64_t first, uint64_t count, std::vector<float>& out) const {
    const uint64_t dim = FEATURE_LENGTH;
    out.resize(count * dim);
    for (uint64_t j = 0; j < count; j++) {
        // first + count must not exceed good_.size(), since good_ is indexed directly.
        std::memcpy(out.data() + j * dim, matrix + good_[first + j] * dim, dim * sizeof(float));
    }
}

void index_rows::train(faiss::Index* index, const float* matrix, uint64_t count) const {
    if (!compact_) {
        index->train(static_cast<faiss::Index::idx_t>(count), matrix);
        return;
    }
    std::vector<float> sample;
    gather(matrix, 0, count, sample);
    index->train(static_cast<faiss::Index::idx_t>(count), sample.data());
}

void index_rows::add(faiss::Index* index, const float* matrix, uint64_t count) const {
    if (!compact_) {
        index->add(static_cast<faiss::Index::idx_t>(count), matrix);
        return;
    }
    std::vector<float> block;
    for (uint64_t first = 0; first < count; first += kAddBlockRows) {
        // The last block is shorter: count 40000 gives 16384, 16384 and 7232.
        const uint64_t n = std::min(kAddBlockRows, count - first);
        gather(matrix, first, n, block);
        index->add(static_cast<faiss::Index::idx_t>(n), block.data());
    }
}

void index_rows::add_releasing(faiss::Index* index, float* matrix, uint64_t count) const {
    const uint64_t dim = FEATURE_LENGTH;
    for (uint64_t first = 0; first < count; first += kReleaseBlockRows) {
        const uint64_t n = std::min(kReleaseBlockRows, count - first);
        index->add(static_cast<faiss::Index::idx_t>(n), matrix + first * dim);
        // Released only after add returns, because released pages read as zeros afterwards.
        release_pages(matrix + first * dim, n * dim * sizeof(float));
    }
}

void index_rows::to_matrix_rows(std::vector<faiss::Index::idx_t>& labels) const {
    if (!compact_) return;
    for (auto& label : labels) {
        // -1 and labels beyond good_ are left unchanged.
        if (label >= 0 && static_cast<uint64_t>(label) < good_.size()) {
            label = static_cast<faiss::Index::idx_t>(good_[static_cast<size_t>(label)]);
        }
    }
}

uint64_t index_rows::label_bound(uint64_t ntotal) const {
    if (!compact_ || ntotal == 0) return ntotal;
    // The last matrix row named by the first ntotal index rows, plus one; e.g. good_ {0,1,4,5}
    // with ntotal 3 gives 5.
    return good_[std::min<uint64_t>(ntotal, good_.size()) - 1] + 1;
}

}  // namespace tarnlow
