// The merge tree and the hierarchical pass.
//
// Merge tree: agg_hier_clustering on 250,000, 500,000 and 1,000,000 edges,
// as one long chain (each row merged under the previous one: the deepest
// tree there is) and as random pairs over a tenth as many rows, against a
// baseline of sorting the same edges (which any merge needs first); then the
// growth per doubling. The plain walk to the root is timed on short chains
// for comparison (it grows with the square of the chain).
//
// Hierarchical pass: run_hierarchical_clustering over M representatives of
// 576 values (M = 10,000 and 100,000 by default), against a bare BLAS
// product of the same M x M / 2 pairs in the same tiles; with --naive the
// one-pair-at-a-time rule is timed on the first size too.
//
// Usage: bench_hierarchical [--threads N] [--reps a,b,...] [--no-tree]
//                           [--no-pass] [--naive]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/connected_components.h"
#include "analysis/hierarchical.h"
#include "analysis/inner_product_pairs.h"
#include "analysis/merge_tree.h"
#include "bench_util.h"
#include "core/faiss_threads.h"
#include "core/settings.h"

extern "C" int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                      const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                      const float* beta, float* c, const int* ldc);

namespace {

using tarnlow::knn_edge;

constexpr uint64_t kDim = 576;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

knn_edge make_edge(uint64_t from, uint64_t to, float distance) {
    knn_edge e;
    e.from = from;
    e.to = to;
    e.distance = distance;
    return e;
}

// Rows i and i + 1 joined, the earlier pairs the more similar: every merge
// attaches the next row under the last one.
std::vector<knn_edge> chain_edges(uint64_t edges) {
    std::vector<knn_edge> out;
    out.reserve(edges);
    for (uint64_t i = 0; i < edges; i++) out.push_back(make_edge(i, i + 1, 1.0f - static_cast<float>(i) / edges));
    return out;
}

std::vector<knn_edge> random_edges(uint64_t edges, uint64_t rows, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<uint64_t> row(0, rows - 1);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<knn_edge> out;
    out.reserve(edges);
    for (uint64_t i = 0; i < edges; i++) out.push_back(make_edge(row(gen), row(gen), value(gen)));
    return out;
}

// Seconds of the merge and of sorting the same edges.
void time_tree(const std::vector<knn_edge>& edges, uint64_t rows, double& merge_s, double& sort_s) {
    std::vector<knn_edge> copy = edges;
    auto start = std::chrono::steady_clock::now();
    std::stable_sort(copy.begin(), copy.end(),
                     [](const knn_edge& x, const knn_edge& y) { return x.distance < y.distance; });
    sort_s = seconds_since(start);
    copy = edges;
    tarnlow::tree merged;
    start = std::chrono::steady_clock::now();
    if (tarnlow::agg_hier_clustering(rows, copy, merged) != 0) std::printf("merge failed\n");
    merge_s = seconds_since(start);
}

// The plain walk: parents followed one by one, as the tree was first written.
double time_plain_walk_chain(uint64_t edges) {
    std::vector<uint64_t> parent(2 * (edges + 1));
    for (uint64_t i = 0; i < parent.size(); i++) parent[i] = i;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < edges; i++) {
        uint64_t a = i, b = i + 1;
        while (parent[a] != a) a = parent[a];
        while (parent[b] != b) b = parent[b];
        if (a != b) parent[i + 1] = i;
    }
    return seconds_since(start);
}

void bench_tree() {
    std::printf("Merge tree (agg_hier_clustering), seconds; sort = stable sort of the same edges\n");
    std::printf("%-8s %10s %10s %10s %8s %10s\n", "shape", "edges", "rows", "merge", "/sort", "x doubling");
    for (const char* shape : {"chain", "random"}) {
        double previous = 0;
        for (uint64_t edges : {250000ull, 500000ull, 1000000ull}) {
            const bool chain = std::strcmp(shape, "chain") == 0;
            const uint64_t rows = chain ? edges + 1 : edges / 10;
            const std::vector<knn_edge> list = chain ? chain_edges(edges) : random_edges(edges, rows, 7);
            double merge_s = 0, sort_s = 0;
            time_tree(list, rows, merge_s, sort_s);
            std::printf("%-8s %10llu %10llu %10.3f %8.1f", shape, static_cast<unsigned long long>(edges),
                        static_cast<unsigned long long>(rows), merge_s, merge_s / sort_s);
            if (previous > 0) std::printf(" %10.2f", merge_s / previous);
            std::printf("\n");
            previous = merge_s;
        }
    }
    std::printf("Plain walk to the root on chains (for comparison), seconds:");
    for (uint64_t edges : {4000ull, 8000ull, 16000ull, 32000ull}) {
        std::printf(" %llu: %.3f", static_cast<unsigned long long>(edges), time_plain_walk_chain(edges));
    }
    std::printf("\n\n");
}

// Unit rows; every 50th row starts a group of near neighbours (dot about
// 0.8 with it), so the pass has pairs to write.
std::vector<float> make_rows(uint64_t count, unsigned seed) {
    std::vector<float> x(count * kDim);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : x) v = normal(gen);
    for (uint64_t r = 0; r + 3 < count; r += 50) {
        for (uint64_t c = 1; c <= 3; c++) {
            for (uint64_t j = 0; j < kDim; j++) x[(r + c) * kDim + j] = x[r * kDim + j] + 0.7f * normal(gen);
        }
    }
    for (uint64_t r = 0; r < count; r++) {
        double sum = 0;
        for (uint64_t j = 0; j < kDim; j++) sum += static_cast<double>(x[r * kDim + j]) * x[r * kDim + j];
        const float inv = static_cast<float>(1.0 / std::sqrt(sum));
        for (uint64_t j = 0; j < kDim; j++) x[r * kDim + j] *= inv;
    }
    return x;
}

// The same tiles as the pass, products only.
double time_bare_products(const float* x, uint64_t count) {
    const uint64_t block = 2048, tile = 4096;
    std::vector<float> product(block * tile);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t j0 = 1; j0 < count; j0 += block) {
        const uint64_t nb = std::min(block, count - j0);
        const uint64_t l_end = j0 + nb - 1;
        for (uint64_t l0 = 0; l0 < l_end; l0 += tile) {
            const int m = static_cast<int>(std::min(tile, l_end - l0)), n = static_cast<int>(nb);
            const int k = static_cast<int>(kDim);
            const float one = 1.0f, zero = 0.0f;
            sgemm_("T", "N", &m, &n, &k, &one, x + l0 * kDim, &k, x + j0 * kDim, &k, &zero, product.data(), &m);
        }
    }
    return seconds_since(start);
}

double time_naive(const float* x, uint64_t count, float threshold, uint64_t& pairs) {
    pairs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t j = 1; j < count; j++) {
        for (uint64_t l = 0; l < j; l++) {
            if (tarnlow::dot_in_order(x + j * kDim, x + l * kDim, kDim) > threshold) pairs++;
        }
    }
    return seconds_since(start);
}

// Every row its own component; min nodes 1 makes each a representative.
double time_pass(uint64_t count, uint64_t& pairs) {
    tarnlow::bench::WorkFolder folder("bench_hierarchical");
    tarnlow::bench::set_up_stored_run(make_rows(count, 11), kDim, folder.path, false);
    tarnlow::num_images_augs = count;
    tarnlow::hierarchical_min_nodes = 1;
    tarnlow::ccthreshold = {0.96f};
    std::vector<int32_t> components(count);
    for (uint64_t i = 0; i < count; i++) components[i] = static_cast<int32_t>(i);
    tarnlow::component_stats_t stats(count);
    tarnlow::component_id = static_cast<int32_t>(count);

    std::vector<knn_edge> edges;
    uint64_t representatives = 0;
    const auto start = std::chrono::steady_clock::now();
    const int s = tarnlow::run_hierarchical_clustering(components, stats, count, 11, 0, edges, representatives);
    const double elapsed = seconds_since(start);
    if (s != 0) std::printf("pass failed\n");
    pairs = edges.size();
    tarnlow::free_quad_array();
    return elapsed;
}

void bench_pass(const std::vector<uint64_t>& sizes, bool naive) {
    std::printf("Hierarchical pass (run_hierarchical_clustering, threshold 0.7, %llu values), seconds\n",
                static_cast<unsigned long long>(kDim));
    std::printf("%12s %14s %10s %10s %8s %10s\n", "reps", "pairs tried", "found", "pass", "/BLAS", "GFLOP/s");
    for (size_t i = 0; i < sizes.size(); i++) {
        const uint64_t m = sizes[i];
        uint64_t found = 0;
        const double pass_s = time_pass(m, found);
        const std::vector<float> rows = make_rows(m, 11);
        const double bare_s = time_bare_products(rows.data(), m);
        const double flops = static_cast<double>(m) * static_cast<double>(m - 1) / 2 * 2 * kDim;
        std::printf("%12llu %14llu %10llu %10.2f %8.2f %10.1f\n", static_cast<unsigned long long>(m),
                    static_cast<unsigned long long>(m * (m - 1) / 2), static_cast<unsigned long long>(found), pass_s,
                    pass_s / bare_s, flops / pass_s / 1e9);
        if (naive && i == 0) {
            uint64_t pairs = 0;
            const double naive_s = time_naive(rows.data(), m, 0.7f, pairs);
            std::printf("%12s %14s %10llu %10.2f   (one pair at a time, one thread; same pairs: %s)\n", "naive", "",
                        static_cast<unsigned long long>(pairs), naive_s, pairs == found ? "yes" : "NO");
        }
    }
}

constexpr const char* kUsage =
    "usage: bench_hierarchical [--threads N] [--reps a,b,...] [--no-tree] [--no-pass] [--naive]\n"
    "  The merge tree on up to 1,000,000 edges (chains and random pairs) against sorting them, and the\n"
    "  hierarchical pass on --reps representatives (10000,100000) on --threads BLAS threads (8) against a\n"
    "  bare BLAS product; --no-tree or --no-pass skip a part, --naive also times the pair-at-a-time\n"
    "  rule. Takes minutes.\n";

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::vector<uint64_t> reps = {10000, 100000};
    bool tree = true, pass = true, naive = false;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    std::vector<int> rep_list;
    while (args.more()) {
        if (args.flag("--no-tree")) {
            tree = false;
        } else if (args.flag("--no-pass")) {
            pass = false;
        } else if (args.flag("--naive")) {
            naive = true;
        } else if (args.option("--reps", rep_list)) {
            reps.assign(rep_list.begin(), rep_list.end());
        } else if (!args.option("--threads", threads)) {
            args.finish();
        }
    }
    tarnlow::bench::use_the_library_wait_policy(argv);
    tarnlow::set_defaults();
    tarnlow::quiet = 1;
    if (tree) bench_tree();
    if (pass) {
        tarnlow::FaissThreads scope(threads);
        std::printf("BLAS threads: %d\n", omp_get_max_threads());
        bench_pass(reps, naive);
    }
    return 0;
}
