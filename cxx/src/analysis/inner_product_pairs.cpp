#include "analysis/inner_product_pairs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

// The Fortran BLAS entry (OpenBLAS, linked with faiss).
extern "C" int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                      const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                      const float* beta, float* c, const int* ldc);

namespace tarnlow {
namespace {

constexpr uint64_t kRowBlock = 2048;    // rows j per block
constexpr uint64_t kColumnTile = 4096;  // rows l per product tile

// Copies rows[first .. first + count) of the matrix into `out`, packed.
void gather(const float* matrix, uint64_t d, const std::vector<uint64_t>& rows, uint64_t first, uint64_t count,
            std::vector<float>& out) {
    out.resize(count * d);
    for (uint64_t i = 0; i < count; i++) {
        std::memcpy(out.data() + i * d, matrix + rows[first + i] * d, d * sizeof(float));
    }
}

// out[j * nt + l] = block row j . tile row l (both packed, d floats a row).
void products(const float* block, uint64_t nb, const float* tile, uint64_t nt, uint64_t d, float* out) {
    const int m = static_cast<int>(nt), n = static_cast<int>(nb), k = static_cast<int>(d);
    const float one = 1.0f, zero = 0.0f;
    sgemm_("T", "N", &m, &n, &k, &one, tile, &k, block, &k, &zero, out, &m);
}

// The listed rows that may be in a pair above the threshold, with the value
// below which their BLAS product certainly means dot_in_order <= threshold.
// A sum of d products differs from the exact value by at most
// gamma_d |a| |b| (gamma_d = d u / (1 - d u), u = 2^-24), whatever its
// order, so both sums differ by at most twice that; the margin doubles it
// once more for the rounding of the bound itself, and d x 2^-124 covers
// values below the normal range (flushed or not). A row whose norm times the
// largest norm stays below the threshold even so has no pair, nor has a row
// holding NaN. An infinite norm gives no bound: every pair of that row is
// checked in order.
struct preselection {
    std::vector<uint64_t> active;  // positions in the row list, ascending
    std::vector<double> limits;    // per active row
};

preselection preselect(const float* matrix, uint64_t d, const std::vector<uint64_t>& rows, float threshold) {
    std::vector<double> norms(rows.size());
    double max_norm = 0.0;
    for (size_t i = 0; i < rows.size(); i++) {
        const float* r = matrix + rows[i] * d;
        double sum = 0.0;
        for (uint64_t c = 0; c < d; c++) sum += static_cast<double>(r[c]) * static_cast<double>(r[c]);
        norms[i] = std::sqrt(sum);
        if (!std::isnan(norms[i])) max_norm = std::max(max_norm, norms[i]);
    }
    const double du = static_cast<double>(d) * std::ldexp(1.0, -24);
    const double gamma = du < 1.0 ? du / (1.0 - du) : std::numeric_limits<double>::infinity();
    const double tiny = static_cast<double>(d) * std::ldexp(1.0, -124);
    preselection p;
    for (size_t i = 0; i < rows.size(); i++) {
        const double reach = norms[i] * max_norm;
        const double margin = 4.0 * gamma * reach + tiny;
        if (std::isnan(norms[i])) continue;
        if (std::isfinite(margin) && !(reach + margin > static_cast<double>(threshold))) continue;
        p.active.push_back(i);
        p.limits.push_back(std::isfinite(margin) ? static_cast<double>(threshold) - margin
                                                 : -std::numeric_limits<double>::infinity());
    }
    return p;
}

}  // namespace

float dot_in_order(const float* a, const float* b, uint64_t d) {
    float s = 0.0f;
    for (uint64_t i = 0; i < d; i++) s += a[i] * b[i];
    return s;
}

void inner_product_pairs(const float* matrix, uint64_t d, const std::vector<uint64_t>& rows, float threshold,
                         const std::function<void(uint64_t j, uint64_t l, float s)>& found) {
    if (rows.size() < 2 || d == 0 || std::isnan(threshold)) return;  // nothing lies above NaN
    if (d > static_cast<uint64_t>(INT_MAX)) throw std::length_error("inner_product_pairs: row too long for BLAS");
    const preselection pre = preselect(matrix, d, rows, threshold);
    const std::vector<uint64_t>& active = pre.active;
    std::vector<uint64_t> active_rows(active.size());
    for (size_t i = 0; i < active.size(); i++) active_rows[i] = rows[active[i]];
    const uint64_t count = active_rows.size();

    std::vector<float> block, tile;
    // Written whole by each product before it is read.
    std::unique_ptr<float[]> product(new float[std::min(kRowBlock, count) * std::min(kColumnTile, count)]);
    std::vector<std::vector<uint64_t>> candidates(std::min(kRowBlock, count));  // per block row, ascending l
    for (uint64_t j0 = 1; j0 < count; j0 += kRowBlock) {
        const uint64_t nb = std::min(kRowBlock, count - j0);
        gather(matrix, d, active_rows, j0, nb, block);
        for (uint64_t jj = 0; jj < nb; jj++) candidates[jj].clear();
        const uint64_t l_end = j0 + nb - 1;  // l < j <= j0 + nb - 1
        for (uint64_t l0 = 0; l0 < l_end; l0 += kColumnTile) {
            const uint64_t nt = std::min(kColumnTile, l_end - l0);
            gather(matrix, d, active_rows, l0, nt, tile);
            products(block.data(), nb, tile.data(), nt, d, product.get());
            for (uint64_t jj = 0; jj < nb; jj++) {
                const uint64_t j = j0 + jj;
                if (j <= l0) continue;
                const uint64_t stop = std::min(nt, j - l0);
                const float* p = product.get() + jj * nt;
                const double limit = pre.limits[j];
                for (uint64_t x = 0; x < stop; x++) {
                    if (!(static_cast<double>(p[x]) <= limit)) candidates[jj].push_back(l0 + x);
                }
            }
        }
        for (uint64_t jj = 0; jj < nb; jj++) {
            const uint64_t j = j0 + jj;
            const float* a = matrix + active_rows[j] * d;
            for (const uint64_t l : candidates[jj]) {
                const float s = dot_in_order(a, matrix + active_rows[l] * d, d);
                if (s > threshold) found(active[j], active[l], s);
            }
        }
    }
}

}  // namespace tarnlow
