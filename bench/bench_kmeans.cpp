// k-means of run mode 5 (train num_clusters centroids, store kmeans.index and
// kmeans_centroids.csv, assign every row to its nearest centroid, write
// kmeans_assignments.csv) against a bare faiss::kmeans_clustering plus one
// flat L2 search of the same rows. Both run faiss's 25 iterations on every
// row (no sampling at 100 rows per centroid). Prints both times and their
// ratio per thread count.
// Usage: bench_kmeans [--rows N] [--clusters K] [--threads a,b,...] [--repeat N] [--busy N] [--log]
// With --repeat N each figure is the best of N runs (bare and library runs
// alternate), which keeps other load on the machine out of the ratio. With
// --busy N the figures are measured again while N cores are kept busy.
// Both run under the OpenMP wait policy that the library's loader sets.
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/clustering.h"
#include "bench_util.h"
#include "core/settings.h"

namespace {

constexpr size_t kDim = 576;
constexpr int kIterations = 25;  // kmeans_clustering's default

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rows around `clusters` random centres, so that the clustering has
// structure to find.
std::vector<float> make_features(size_t rows, size_t clusters, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * kDim);
    for (auto& v : centres) v = normal(gen);
    std::vector<float> x(rows * kDim);
    for (size_t r = 0; r < rows; r++) {
        const size_t c = static_cast<size_t>(gen()) % clusters;
        for (size_t j = 0; j < kDim; j++) x[r * kDim + j] = centres[c * kDim + j] + 0.3f * normal(gen);
    }
    return x;
}

// The baseline: what any program using faiss pays for centroids and one
// nearest centroid per row.
double bare_kmeans(const std::vector<float>& x, size_t clusters, int threads) {
    omp_set_num_threads(threads);
    const size_t n = x.size() / kDim;
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> centroids(clusters * kDim);
    faiss::kmeans_clustering(kDim, n, clusters, x.data(), centroids.data());
    faiss::IndexFlatL2 index(kDim);
    index.add(static_cast<faiss::Index::idx_t>(clusters), centroids.data());
    std::vector<float> distances(n);
    std::vector<faiss::Index::idx_t> labels(n);
    index.search(static_cast<faiss::Index::idx_t>(n), x.data(), 1, distances.data(), labels.data());
    return seconds_since(start);
}

bool show_log = false;

// The library's k-means over a copy of the rows; the copy is not timed.
double library_kmeans(const std::vector<float>& x, size_t clusters, int threads) {
    using namespace tarnlow;
    tarnlow::bench::WorkFolder folder("bench_kmeans");
    tarnlow::bench::set_up_stored_run(x, kDim, folder.path, show_log);
    run_mode = RUN_KMEANS;
    nearest_neighbors_k = 1;
    num_clusters = clusters;
    num_em_iter = kIterations;
    num_threads = threads;

    const auto start = std::chrono::steady_clock::now();
    const int result = run_kmeans();
    const double took = seconds_since(start);
    free_quad_array();
    if (result != 0) {
        std::fprintf(stderr, "k-means failed with %d\n", result);
        std::exit(1);
    }
    return took;
}

struct Options {
    size_t rows = 100000;
    size_t clusters = 1000;
    int repeat = 1;
    int busy = 0;
    std::vector<int> threads = {8};
};

constexpr const char* kUsage =
    "usage: bench_kmeans [--rows N] [--clusters K] [--threads a,b,...] [--repeat N] [--busy N] [--log]\n"
    "  Run mode 5's k-means on --rows generated rows of 576 values (100000) with --clusters centroids\n"
    "  (1000) against a bare faiss::kmeans_clustering plus search, on each of --threads (8), best of\n"
    "  --repeat runs (1); again with --busy cores kept busy (0); --log shows the library's log.\n"
    "  OMP_WAIT_POLICY or GOMP_SPINCOUNT set measure that policy instead of the library's. Takes minutes.\n";

Options parse(int argc, char** argv) {
    Options o;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    while (args.more()) {
        if (args.flag("--log")) {
            show_log = true;
        } else if (!args.option("--repeat", o.repeat) && !args.option("--rows", o.rows) &&
                   !args.option("--clusters", o.clusters) && !args.option("--threads", o.threads) &&
                   !args.option("--busy", o.busy)) {
            args.finish();
        }
    }
    o.repeat = std::max(1, o.repeat);
    return o;
}

// Figures with `busy` cores kept busy (0: only what else runs on the machine).
void measure(const std::vector<float>& x, const Options& o, int busy) {
    for (int t : o.threads) {
        double bare = 1e30, lib = 1e30;
        for (int r = 0; r < o.repeat; r++) {
            bare = std::min(bare, bare_kmeans(x, o.clusters, t));
            lib = std::min(lib, library_kmeans(x, o.clusters, t));
        }
        std::printf("busy %d, threads %d: bare kmeans_clustering + search %8.2f s, run_kmeans %8.2f s, ratio %.3f\n",
                    busy, t, bare, lib, lib / bare);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    std::printf("k-means, %zu clusters, %d iterations, nearest centroid of each of %zu x %zu generated vectors; "
                "load average %s\n",
                o.clusters, kIterations, o.rows, kDim, tarnlow::bench::load_average().c_str());
    const std::vector<float> x = make_features(o.rows, o.clusters, 3);
    measure(x, o, 0);
    if (o.busy > 0) {
        tarnlow::bench::BusyCores busy(o.busy);
        measure(x, o, o.busy);
    }
    return 0;
}
