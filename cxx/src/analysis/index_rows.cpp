#include "analysis/index_rows.h"

#include <algorithm>
#include <cstring>

#include "core/settings.h"

namespace tarnlow {
namespace {

constexpr uint64_t kAddBlockRows = 16384;  // rows gathered per add call (38 MB at d = 576)

}  // namespace

void index_rows::select_good(uint64_t rows, const std::vector<bool>& bad, int32_t per_image) {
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
    if (!compact_) good_ = {};
}

void index_rows::gather(const float* matrix, uint64_t first, uint64_t count, std::vector<float>& out) const {
    const uint64_t dim = FEATURE_LENGTH;
    out.resize(count * dim);
    for (uint64_t j = 0; j < count; j++) {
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
        const uint64_t n = std::min(kAddBlockRows, count - first);
        gather(matrix, first, n, block);
        index->add(static_cast<faiss::Index::idx_t>(n), block.data());
    }
}

void index_rows::to_matrix_rows(std::vector<faiss::Index::idx_t>& labels) const {
    if (!compact_) return;
    for (auto& label : labels) {
        if (label >= 0 && static_cast<uint64_t>(label) < good_.size()) {
            label = static_cast<faiss::Index::idx_t>(good_[static_cast<size_t>(label)]);
        }
    }
}

uint64_t index_rows::label_bound(uint64_t ntotal) const {
    if (!compact_ || ntotal == 0) return ntotal;
    return good_[std::min<uint64_t>(ntotal, good_.size()) - 1] + 1;
}

}  // namespace tarnlow
