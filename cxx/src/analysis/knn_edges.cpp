#include "analysis/knn_edges.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

// The rules that do not change from one query to the next.
struct edge_rules {
    bool cosine = false;          // the cosine repairs apply
    bool self_search = false;     // the queries are rows of the index
    uint64_t from_shift = 0;      // test queries are numbered after the train rows
    uint64_t per_image = 1;       // feature rows per image
    uint64_t first_bit = 0;       // the image that bad bit 0 belongs to
};

edge_rules current_rules(int first_k) {
    edge_rules r;
    const bool kmeans = run_mode == RUN_KMEANS || run_mode == RUN_KMEANS_STORED_FEATURES;
    r.cosine = !kmeans && distance_funcname == "cosine";
    r.self_search = first_k == 1;
    r.from_shift = test_dir.empty() ? 0 : num_images_augs;
    r.per_image = rows_per_image();
    // Run mode 3 keeps bits for its test images only: the stored run's failed
    // images never entered its index.
    r.first_bit = run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? num_images : 0;
    return r;
}

// Images (train first, then test) before the first bit or past the bits are not bad.
bool is_bad_image(const std::vector<bool>& bad, uint64_t first_bit, uint64_t image) {
    return image >= first_bit && image - first_bit < bad.size() && bad[image - first_bit];
}

void add_edge(std::vector<knn_edge>& top_k, uint64_t from, uint64_t to, float value, float& min_sim,
              float& max_sim) {
    knn_edge e;
    e.from = from;
    e.to = to;
    e.distance = value;
    top_k.push_back(e);
    min_sim = std::min(min_sim, value);
    max_sim = std::max(max_sim, value);
}

// The value an edge gets, or false when the pair leaves no edge. NaN is
// skipped for every metric (it would make the sort undefined).
bool edge_value(const edge_rules& r, uint64_t i, int p, int64_t label, uint64_t nq, int k, float value,
                float& out) {
    if (std::isnan(value)) {
        log_message(LOG_WARNING, "Found nan distance on %llu %llu\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(p));
        return false;
    }
    const int pos = static_cast<int>(i * static_cast<uint64_t>(k) + static_cast<uint64_t>(p));
    if (!r.cosine) {
        if (value < 0) {
            log_message(LOG_DEBUG, "Bug on %llu %d I %d actual %d pos %d k %d dist %f\n",
                        static_cast<unsigned long long>(i), p, static_cast<int>(label), static_cast<int>(nq), pos, k,
                        static_cast<double>(value));
            value = 0;
        }
        out = value;
        return true;
    }
    // A cosine below 0 is a true value (PCA rows, models with negative
    // features): kept, so the least similar pairs are ordered as such.
    // Normalised rows give at most 1 up to rounding.
    out = std::max(-1.0f, std::min(value, 1.0f));
    return true;
}

// The result position a self-search leaves out of query row i: the query's
// own row wherever the index ranked it (an exact duplicate may come first),
// or, when the index missed it, the last position, so that every image
// keeps k - 1 neighbours and never loses its nearest one.
int own_position(const int64_t* row, int k, uint64_t i) {
    for (int p = 0; p < k; p++) {
        if (row[p] >= 0 && static_cast<uint64_t>(row[p]) == i) return p;
    }
    return k - 1;
}

// The rows of two augmented images meet many times: of the edges appended
// from `first`, one per image pair is kept, the closest (cosine: the
// largest value; other metrics: the smallest).
void keep_best_edge_per_pair(std::vector<knn_edge>& top_k, size_t first, bool similarity) {
    const auto begin = top_k.begin() + static_cast<std::ptrdiff_t>(first);
    std::stable_sort(begin, top_k.end(), [similarity](const knn_edge& a, const knn_edge& b) {
        if (a.from != b.from) return a.from < b.from;
        if (a.to != b.to) return a.to < b.to;
        return similarity ? a.distance > b.distance : a.distance < b.distance;
    });
    top_k.erase(std::unique(begin, top_k.end(),
                            [](const knn_edge& a, const knn_edge& b) { return a.from == b.from && a.to == b.to; }),
                top_k.end());
}

}  // namespace

int process_knn_results(uint64_t nq, int first_k, const std::vector<bool>& bad, int k, const float* distances,
                        const int64_t* labels, std::vector<knn_edge>& top_k, float& min_sim, float& max_sim,
                        uint64_t ntotal) {
    const uint64_t actual_num_images = nq;
    TL_CHECK_CMP(actual_num_images, >, 0u);
    const edge_rules r = current_rules(first_k);
    const uint64_t kk = static_cast<uint64_t>(std::max(k, 0));
    const size_t first_new = top_k.size();

    for (uint64_t i = 0; i < nq; i++) {
        // Edges join images: an augmented query row stands for its image
        // (a test query's image follows the train images), and the rows of
        // the query's own copies give no edge.
        const uint64_t from = (i + r.from_shift) / r.per_image;
        const bool augmented = r.per_image > 1;
        // The search service's query is none of the indexed images.
        const bool own_copies = augmented && run_mode != RUN_SEARCH;
        if (is_bad_image(bad, r.first_bit, from)) continue;
        // Augmented: the rows of the query's own image are left out below.
        const int own = r.self_search && !augmented && k > 0 ? own_position(labels + i * kk, k, i) : -1;
        for (int p = 0; p < k; p++) {
            if (p == own) continue;
            const uint64_t pos = i * kk + static_cast<uint64_t>(p);
            TL_CHECK_CMP(pos, <, kk * actual_num_images);
            const int64_t label = labels[pos];
            if (label < 0) continue;
            // Integer division: a float quotient rounds wrongly above 2^23 rows.
            const uint64_t g = static_cast<uint64_t>(label) / r.per_image;
            // Several indexes number their labels in one sequence, which
            // ntotal bounds as well.
            if (g >= ntotal) {
                log_message(LOG_WARNING, "Found bad to %llu %llu\n", static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(g));
                continue;
            }
            if (is_bad_image(bad, r.first_bit, g) || (own_copies && g == from)) continue;
            float value = 0;
            if (!edge_value(r, i, p, label, nq, k, distances[pos], value)) continue;
            add_edge(top_k, from, g, value, min_sim, max_sim);
        }
    }
    if (r.per_image > 1) keep_best_edge_per_pair(top_k, first_new, r.cosine);
    std::stable_sort(top_k.begin(), top_k.end(),
                     [](const knn_edge& a, const knn_edge& b) { return a.distance > b.distance; });
    return 0;
}

}  // namespace tarnlow
