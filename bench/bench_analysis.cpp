// The whole analysis of stored features (run mode 2, "Flat", cosine, k 10:
// normalise, index, search, edges, similarity, outliers, components, files)
// against a bare faiss self-search of the same normalised matrix, on 8 and 2
// threads. Prints both times and their ratio, then the analysis time with
// "HNSW32" on 10,000 rows (and 1,000,000 rows with --large) to show how the
// cost grows.
// Usage: bench_analysis [--rows N] [--large] [--threads a,b,...] [--repeat N]
//                       [--busy N] [--hnsw-only] [--log]
// With --repeat N each figure is the best of N runs (bare and library runs
// alternate), which keeps other load on the machine out of the ratio. With
// --busy N every figure is measured again while N cores are kept busy. Both
// run under the OpenMP wait policy that the library's loader sets.
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/nnf.h"
#include "bench_util.h"
#include "core/settings.h"

extern "C" int openblas_get_parallel(void);
extern "C" char* openblas_get_config(void);

namespace {

constexpr size_t kDim = 576;
constexpr int kNeighbours = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gaussian rows; every 20th row starts a group of 2 to 5 near-duplicates
// (the group's first row plus a little noise), so that the similarity and
// component files have work to do.
std::vector<float> make_features(size_t rows, unsigned seed) {
    std::vector<float> x(rows * kDim);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& v : x) v = normal(gen);
    for (size_t r = 0; r + 5 < rows; r += 20) {
        const size_t copies = 1 + r / 20 % 4;
        for (size_t c = 1; c <= copies; c++) {
            for (size_t j = 0; j < kDim; j++) x[(r + c) * kDim + j] = x[r * kDim + j] + 0.05f * normal(gen);
        }
    }
    return x;
}

std::vector<float> normalised(const std::vector<float>& x) {
    std::vector<float> y = x;
    for (size_t r = 0; r < y.size() / kDim; r++) {
        double s = 0;
        for (size_t j = 0; j < kDim; j++) s += static_cast<double>(y[r * kDim + j]) * y[r * kDim + j];
        const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
        for (size_t j = 0; j < kDim; j++) y[r * kDim + j] *= inv;
    }
    return y;
}

// The baseline: what any program using faiss must pay for the neighbours.
double bare_self_search(const std::vector<float>& xn, int threads) {
    omp_set_num_threads(threads);
    const auto start = std::chrono::steady_clock::now();
    const faiss::Index::idx_t n = static_cast<faiss::Index::idx_t>(xn.size() / kDim);
    faiss::IndexFlatIP index(kDim);
    index.add(n, xn.data());
    std::vector<float> distances(static_cast<size_t>(n) * (kNeighbours + 1));
    std::vector<faiss::Index::idx_t> labels(distances.size());
    index.search(n, xn.data(), kNeighbours + 1, distances.data(), labels.data());
    return seconds_since(start);
}


// The library's analysis over a copy of the raw rows; the copy is not timed.
bool show_log = false;

double library_analysis(const std::vector<float>& x, int threads, const char* description) {
    using namespace tarnlow;
    tarnlow::bench::WorkFolder folder("bench_analysis");
    tarnlow::bench::set_up_stored_run(x, kDim, folder.path, show_log);
    run_mode = RUN_NN;
    nn_index_description = description;
    nearest_neighbors_k = kNeighbours;
    num_threads = threads;

    const auto start = std::chrono::steady_clock::now();
    const int result = build_nn_model(nearest_neighbors_k, {});
    const double took = seconds_since(start);
    free_quad_array();
    if (result != 0) {
        std::fprintf(stderr, "analysis failed with %d\n", result);
        std::exit(1);
    }
    return took;
}

struct Options {
    size_t rows = 100000;
    bool large = false;
    bool log = false;  // show the library's timed log lines
    bool flat = true;  // the Flat comparison (off: only the HNSW32 figures)
    int repeat = 1;    // measurements per figure; the best one is printed
    int busy = 0;      // cores kept busy for the second set of figures
    std::vector<int> threads = {8, 2};
};

constexpr const char* kUsage =
    "usage: bench_analysis [--rows N] [--large] [--threads a,b,...] [--repeat N] [--busy N] [--hnsw-only] [--log]\n"
    "  The analysis of stored features (run mode 2) against a bare faiss self-search: --rows rows (100000)\n"
    "  on each of --threads (8,2), best of --repeat runs (1); then HNSW32 on 10,000 rows (and 1,000,000\n"
    "  with --large, which takes minutes); --hnsw-only skips the Flat comparison; --log shows the\n"
    "  library's log; with --busy N cores kept busy (0), every figure again. OMP_WAIT_POLICY or\n"
    "  GOMP_SPINCOUNT set measure that policy instead of the library's. Takes about a minute.\n";

Options parse(int argc, char** argv) {
    Options o;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    while (args.more()) {
        if (args.flag("--large")) {
            o.large = true;
        } else if (args.flag("--log")) {
            o.log = true;
        } else if (args.flag("--hnsw-only")) {
            o.flat = false;
        } else if (!args.option("--repeat", o.repeat) && !args.option("--rows", o.rows) &&
                   !args.option("--threads", o.threads) && !args.option("--busy", o.busy)) {
            args.finish();
        }
    }
    o.repeat = std::max(1, o.repeat);
    return o;
}

// Every figure, with `busy` cores kept busy (0: only what else runs on the
// machine).
void measure(const std::vector<float>& x, const std::vector<float>& xn, const Options& o, int busy) {
    for (int t : o.threads) {
        if (!o.flat) break;
        double bare = 1e30, lib = 1e30;
        for (int r = 0; r < o.repeat; r++) {
            bare = std::min(bare, bare_self_search(xn, t));
            lib = std::min(lib, library_analysis(x, t, "Flat"));
        }
        std::printf("busy %d, threads %d: bare faiss self-search %8.2f s, whole analysis %8.2f s, ratio %.3f\n", busy,
                    t, bare, lib, lib / bare);
        std::fflush(stdout);
    }

    std::vector<size_t> hnsw_rows = {10000};
    if (o.large) hnsw_rows.push_back(1000000);
    for (size_t rows : hnsw_rows) {
        const std::vector<float> y = make_features(rows, 11);
        const double lib = library_analysis(y, o.threads.front(), "HNSW32");
        std::printf("busy %d, HNSW32, %zu rows, %d threads: whole analysis %8.2f s (%.1f us per row)\n", busy, rows,
                    o.threads.front(), lib, lib * 1e6 / static_cast<double>(rows));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    show_log = o.log;
    std::printf("OpenBLAS: %s (parallel mode %d: 0 serial, 1 pthreads, 2 OpenMP); load average %s\n",
                openblas_get_config(), openblas_get_parallel(), tarnlow::bench::load_average().c_str());
    if (o.flat) std::printf("Flat, cosine, k %d on %zu x %zu generated vectors\n", kNeighbours, o.rows, kDim);
    const std::vector<float> x = o.flat ? make_features(o.rows, 7) : std::vector<float>();
    const std::vector<float> xn = normalised(x);
    measure(x, xn, o, 0);
    if (o.busy > 0) {
        tarnlow::bench::BusyCores busy(o.busy);
        measure(x, xn, o, o.busy);
    }
    return 0;
}
