// Near-duplicates at scale: the analysis of run mode 2 with "HNSW32" and its
// automatic parameters against a bare faiss program that builds and
// searches the same index, on generated unit vectors of 576 values: 10,000
// clustered centres, and 2 % of the rows planted as near-duplicates (cosine
// about 0.999) of another row. Each side runs in a child process of its own,
// so its peak memory is its own; the two sides alternate with --repeat.
// Printed per side: time, CPU time, peak resident memory, recall@10 against an exact
// (Flat) search of --queries sampled rows, and the share of planted pairs
// found (in similarity.csv for the library, above the threshold among the
// neighbours for bare faiss). Then the time of one query: vector_search
// against a bare faiss search of the same vector on the same index (one
// thread, medians).
// Usage: bench_hnsw [--rows N] [--seed S] [--threads T] [--queries Q]
//                   [--repeat R] [--ef-search N] [--ef-construction N]
//                   [--sweep a,b,...] [--only library|bare] [--no-query] [--log]
// --ef-search/--ef-construction are given to both sides (to the library as
// nnf_param values); --sweep prints recall and planted share of the
// library's index at other efSearch values (for tuning); --seed picks
// another set (tune on one seed, report on another).
#include <faiss/IndexHNSW.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/nnf.h"
#include "bench_util.h"
#include "core/parser.h"
#include "core/settings.h"
#include "features/memory.h"
#include "tarnlow.h"

namespace {

constexpr size_t kDim = 576;
constexpr int kNeighbours = 10;
constexpr size_t kCentres = 10000;
constexpr size_t kCopyEvery = 50;  // every 50th row is a planted copy: 2 %
constexpr float kThreshold = 0.85f;  // the run's default similarity threshold

using idx_t = faiss::Index::idx_t;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ---- the generated set ----

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Standard normal values from a per-row stream (Box-Muller), so that rows
// are made in parallel and every row depends only on the seed.
struct normal_stream {
    uint64_t state;
    bool has_spare = false;
    float spare = 0;
    explicit normal_stream(uint64_t seed) : state(seed) {}
    double uniform() { return (static_cast<double>(splitmix(state) >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    float next() {
        if (has_spare) {
            has_spare = false;
            return spare;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform())), a = 2.0 * M_PI * uniform();
        spare = static_cast<float>(r * std::sin(a));
        has_spare = true;
        return static_cast<float>(r * std::cos(a));
    }
};

void normalise(float* v) {
    double s = 0;
    for (size_t j = 0; j < kDim; j++) s += static_cast<double>(v[j]) * v[j];
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (size_t j = 0; j < kDim; j++) v[j] *= inv;
}

uint64_t row_seed(unsigned seed, uint64_t kind, uint64_t row) {
    uint64_t s = (static_cast<uint64_t>(seed) << 40) ^ (kind << 36) ^ row;
    return splitmix(s);
}

bool is_copy(size_t row) { return row % kCopyEvery == kCopyEvery - 1; }

// The row a planted copy was made from: any row that is not a copy.
size_t source_of(size_t row, size_t rows, unsigned seed) {
    size_t s = row_seed(seed, 3, row) % rows;
    if (is_copy(s)) s--;
    return s;
}

// rows x 576 unit vectors into x. Row r lies around centre (hash of r) with
// a spread of its centre (cosine to the centre 0.55 to 0.85); every 50th row
// is its source row plus noise of norm 0.045 (cosine about 0.999).
void make_rows(float* x, size_t rows, unsigned seed) {
    std::vector<float> centres(kCentres * kDim);
    std::vector<float> spread(kCentres);
#pragma omp parallel for schedule(static)
    for (size_t c = 0; c < kCentres; c++) {
        normal_stream n(row_seed(seed, 1, c));
        for (size_t j = 0; j < kDim; j++) centres[c * kDim + j] = n.next();
        normalise(&centres[c * kDim]);
        const double cosine = 0.55 + 0.3 * n.uniform();
        spread[c] = static_cast<float>(std::sqrt(1.0 / (cosine * cosine) - 1.0) / std::sqrt(double(kDim)));
    }
#pragma omp parallel for schedule(static)
    for (size_t r = 0; r < rows; r++) {
        if (is_copy(r)) continue;
        normal_stream n(row_seed(seed, 2, r));
        const size_t c = splitmix(n.state) % kCentres;
        float* v = x + r * kDim;
        for (size_t j = 0; j < kDim; j++) v[j] = centres[c * kDim + j] + spread[c] * n.next();
        normalise(v);
    }
    const float copy_noise = 0.045f / std::sqrt(float(kDim));
#pragma omp parallel for schedule(static)
    for (size_t r = 0; r < rows; r++) {
        if (!is_copy(r)) continue;
        normal_stream n(row_seed(seed, 4, r));
        const float* s = x + source_of(r, rows, seed) * kDim;
        float* v = x + r * kDim;
        for (size_t j = 0; j < kDim; j++) v[j] = s[j] + copy_noise * n.next();
        normalise(v);
    }
}

// ---- measures ----

struct truth {
    std::vector<size_t> queries;      // sampled rows
    std::vector<idx_t> neighbours;    // their exact 10 nearest other rows
};

std::vector<idx_t> without_self(const idx_t* labels, int k, size_t self) {
    std::vector<idx_t> out;
    for (int p = 0; p < k && out.size() < static_cast<size_t>(kNeighbours); p++) {
        if (labels[p] >= 0 && static_cast<size_t>(labels[p]) != self) out.push_back(labels[p]);
    }
    return out;
}

truth exact_neighbours(const float* x, size_t rows, size_t count, unsigned seed) {
    truth t;
    uint64_t state = row_seed(seed, 5, 0);
    for (size_t i = 0; i < count; i++) t.queries.push_back(splitmix(state) % rows);
    std::vector<float> q(count * kDim);
    for (size_t i = 0; i < count; i++) std::copy_n(x + t.queries[i] * kDim, kDim, &q[i * kDim]);
    const int k = kNeighbours + 1;
    std::vector<float> d(count * k);
    std::vector<idx_t> l(count * k);
    faiss::knn_inner_product(q.data(), x, kDim, count, rows, k, d.data(), l.data());
    for (size_t i = 0; i < count; i++) {
        const std::vector<idx_t> n = without_self(&l[i * k], k, t.queries[i]);
        t.neighbours.insert(t.neighbours.end(), n.begin(), n.end());
        t.neighbours.resize((i + 1) * kNeighbours, -1);
    }
    return t;
}

// Recall@10 of approximate neighbour lists (k per query, self included).
double recall_at_10(const truth& t, const std::vector<idx_t>& labels, int k) {
    size_t hits = 0;
    for (size_t i = 0; i < t.queries.size(); i++) {
        const std::vector<idx_t> got = without_self(&labels[i * k], k, t.queries[i]);
        for (int j = 0; j < kNeighbours; j++) {
            const idx_t want = t.neighbours[i * kNeighbours + j];
            hits += std::find(got.begin(), got.end(), want) != got.end() ? 1 : 0;
        }
    }
    return static_cast<double>(hits) / static_cast<double>(t.queries.size() * kNeighbours);
}

uint64_t pair_key(size_t a, size_t b) { return (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b); }

std::vector<size_t> planted_copies(size_t rows) {
    std::vector<size_t> copies;
    for (size_t r = 0; r < rows; r++) {
        if (is_copy(r)) copies.push_back(r);
    }
    return copies;
}

// Share of planted pairs among `found` pairs.
double planted_share(const std::unordered_set<uint64_t>& found, size_t rows, unsigned seed) {
    const std::vector<size_t> copies = planted_copies(rows);
    size_t hits = 0;
    for (size_t r : copies) hits += found.count(pair_key(r, source_of(r, rows, seed)));
    return copies.empty() ? 0.0 : static_cast<double>(hits) / static_cast<double>(copies.size());
}

// Pairs above the threshold among neighbour lists of `queries` (k each).
void add_pairs(const std::vector<size_t>& queries, const std::vector<idx_t>& labels, const std::vector<float>& sims,
               int k, float threshold, std::unordered_set<uint64_t>& found) {
    for (size_t i = 0; i < queries.size(); i++) {
        for (int p = 0; p < k; p++) {
            const idx_t l = labels[i * k + p];
            if (l >= 0 && static_cast<size_t>(l) != queries[i] && sims[i * k + p] > threshold) {
                found.insert(pair_key(queries[i], static_cast<size_t>(l)));
            }
        }
    }
}

// Pairs named by similarity.csv ("from,to,distance", names img_<i>.jpg).
std::unordered_set<uint64_t> pairs_in_similarity_file(const std::string& path) {
    std::unordered_set<uint64_t> found;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t a = line.find("img_"), b = line.find("img_", a + 4);
        if (a == std::string::npos || b == std::string::npos) continue;
        found.insert(pair_key(std::strtoull(line.c_str() + a + 4, nullptr, 10),
                              std::strtoull(line.c_str() + b + 4, nullptr, 10)));
    }
    return found;
}

struct Options {
    size_t rows = 250000;
    unsigned seed = 2;
    int threads = 8;
    size_t queries = 1000;
    int repeat = 1;
    int ef_search = 0;        // 0: the library's automatic value
    int ef_construction = 0;  // 0: likewise
    std::vector<int> sweep;
    std::string only;
    bool query = true;
    bool log = false;
};

struct side_result {
    double seconds = 0, cpu_seconds = 0, recall = 0, planted = 0;
    long peak_kb = 0;
};

// CPU seconds (user and system) of this process so far: other load on the
// machine changes them far less than the time.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void print(const char* side, const side_result& r) {
    std::printf("%-8s time %8.1f s  cpu %8.1f s  peak memory %6.2f GiB  recall@10 %.4f  planted pairs %.2f %%\n",
                side, r.seconds, r.cpu_seconds, r.peak_kb / 1048576.0, r.recall, 100.0 * r.planted);
    std::fflush(stdout);
}

int ef_search_of(const Options& o) { return o.ef_search ? o.ef_search : tarnlow::hnsw32_ef_search(o.rows); }
int ef_construction_of(const Options& o) {
    return o.ef_construction ? o.ef_construction : tarnlow::hnsw32_ef_construction(o.rows);
}

// Searches the sampled queries (rows of the index) with efSearch `ef`.
std::vector<idx_t> search_queries(faiss::IndexHNSW& index, const std::vector<size_t>& queries, int ef,
                                  std::vector<float>* sims = nullptr) {
    const int k = kNeighbours + 1;
    std::vector<float> q(queries.size() * kDim), d(queries.size() * k);
    std::vector<idx_t> l(queries.size() * k);
    for (size_t i = 0; i < queries.size(); i++) index.reconstruct(static_cast<idx_t>(queries[i]), &q[i * kDim]);
    index.hnsw.efSearch = ef;
    index.search(static_cast<idx_t>(queries.size()), q.data(), k, d.data(), l.data());
    if (sims) *sims = d;
    return l;
}

// Recall and planted share of the stored index at other efSearch values.
void sweep(faiss::IndexHNSW& index, const Options& o, const truth& t) {
    std::vector<size_t> planted;
    for (size_t r : planted_copies(o.rows)) {
        planted.push_back(r);
        planted.push_back(source_of(r, o.rows, o.seed));
    }
    for (int ef : o.sweep) {
        const auto start = clock_type::now();
        const double recall = recall_at_10(t, search_queries(index, t.queries, ef), kNeighbours + 1);
        std::vector<float> sims;
        const std::vector<idx_t> l = search_queries(index, planted, ef, &sims);
        std::unordered_set<uint64_t> found;
        add_pairs(planted, l, sims, kNeighbours + 1, kThreshold, found);
        std::printf("  efSearch %4d: recall@10 %.4f  planted pairs %.2f %%  (%.1f s)\n", ef, recall,
                    100.0 * planted_share(found, o.rows, o.seed), seconds_since(start));
        std::fflush(stdout);
    }
}

// One vector_search against one bare search of the same vector on the
// index as the library stored it; medians over the sampled queries.
void time_queries(const std::string& folder, faiss::IndexHNSW& index, const truth& t) {
    {
        std::ofstream names(folder + "/atrain_features.dat.csv", std::ios::binary);
        names << "index,filename\r\n";
        for (idx_t i = 0; i < index.ntotal; i++) names << i << ",/data/images/img_" << i << ".jpg\r\n";
    }
    const std::string model = TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort";
    if (init_search(kNeighbours, folder.c_str(), kDim, model.c_str(), 0, "", "quiet=1", 0.85f) != 0) {
        std::printf("init_search failed\n");
        return;
    }
    omp_set_num_threads(1);
    std::vector<float> q(kDim), d(kNeighbours);
    std::vector<idx_t> l(kNeighbours);
    std::vector<double> bare, lib;
    for (size_t i = 0; i < t.queries.size(); i++) {
        index.reconstruct(static_cast<idx_t>(t.queries[i]), q.data());
        auto start = clock_type::now();
        index.search(1, q.data(), kNeighbours, d.data(), l.data());
        const double b = seconds_since(start) * 1000;
        start = clock_type::now();
        if (vector_search(q.data(), kDim, 0, "query") != 0) {
            std::printf("vector_search failed\n");
            return;
        }
        const double v = seconds_since(start) * 1000;
        if (i < 10) continue;  // warm-up
        bare.push_back(b);
        lib.push_back(v);
    }
    const double bm = tarnlow::bench::median(bare), lm = tarnlow::bench::median(lib);
    std::printf("one query (medians of %zu): bare faiss %.3f ms, vector_search %.3f ms, ratio %.3f\n", bare.size(), bm,
                lm, lm / bm);
}

side_result run_library(const Options& o, const truth& t) {
    using namespace tarnlow;
    bench::WorkFolder folder("bench_hnsw");
    bench::set_up_stored_settings(o.rows, kDim, folder.path, o.log);
    if (init_quad_array(quad_array, o.rows) != 0) std::exit(1);
    make_rows(quad_array, o.rows, o.seed);
    run_mode = RUN_NN;
    nn_index_description = "HNSW32";
    nearest_neighbors_k = kNeighbours;
    num_threads = o.threads;
    if (o.ef_search) nnf_param_entries.push_back({"efSearch", static_cast<float>(o.ef_search), "", true, ""});
    if (o.ef_construction) {
        nnf_param_entries.push_back({"efConstruction", static_cast<float>(o.ef_construction), "", true, ""});
    }

    side_result r;
    const auto start = clock_type::now();
    const double cpu_start = cpu_seconds();
    const int result = build_nn_model(nearest_neighbors_k, {});
    r.seconds = seconds_since(start);
    r.cpu_seconds = cpu_seconds() - cpu_start;
    r.peak_kb = bench::proc_status_kb("VmHWM:");
    free_quad_array();
    if (result != 0) {
        std::printf("analysis failed with %d\n", result);
        std::exit(1);
    }
    r.planted = planted_share(pairs_in_similarity_file(folder.path + "/similarity.csv"), o.rows, o.seed);
    std::unique_ptr<faiss::Index> stored(faiss::read_index((folder.path + "/nnf.index").c_str()));
    auto* hnsw = dynamic_cast<faiss::IndexHNSW*>(stored.get());
    omp_set_num_threads(o.threads);
    const int ef = hnsw->hnsw.efSearch;
    r.recall = recall_at_10(t, search_queries(*hnsw, t.queries, ef), kNeighbours + 1);
    print("library", r);
    sweep(*hnsw, o, t);
    hnsw->hnsw.efSearch = ef;
    if (o.query) time_queries(folder.path, *hnsw, t);
    return r;
}

side_result run_bare(const Options& o, const truth& t) {
    omp_set_num_threads(o.threads);
    side_result r;
    std::vector<float> x(o.rows * kDim);
    make_rows(x.data(), o.rows, o.seed);
    const auto build_start = clock_type::now();
    const double cpu_start = cpu_seconds();
    faiss::IndexHNSWFlat index(kDim, 32, faiss::METRIC_INNER_PRODUCT);
    index.hnsw.efConstruction = ef_construction_of(o);
    index.hnsw.efSearch = ef_search_of(o);
    index.add(static_cast<idx_t>(o.rows), x.data());
    const int k = kNeighbours + 1;
    std::vector<float> d(o.rows * k);
    std::vector<idx_t> l(o.rows * k);
    index.search(static_cast<idx_t>(o.rows), x.data(), k, d.data(), l.data());
    r.seconds = seconds_since(build_start);
    r.cpu_seconds = cpu_seconds() - cpu_start;
    r.peak_kb = tarnlow::bench::proc_status_kb("VmHWM:");
    std::vector<idx_t> sampled;
    for (size_t q : t.queries) sampled.insert(sampled.end(), &l[q * k], &l[q * k] + k);
    r.recall = recall_at_10(t, sampled, k);
    std::vector<size_t> all(o.rows);
    for (size_t i = 0; i < o.rows; i++) all[i] = i;
    std::unordered_set<uint64_t> found;
    add_pairs(all, l, d, k, kThreshold, found);
    r.planted = planted_share(found, o.rows, o.seed);
    print("bare", r);
    return r;
}

// Runs one side in a child process, so that its peak memory is its own.
void in_child(const std::function<void()>& side) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        side();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("(side failed: status %d)\n", status);
}

const char* const kUsage =
    "usage: bench_hnsw [--rows N] [--seed S] [--threads T] [--queries Q] [--repeat R]\n"
    "                  [--ef-search N] [--ef-construction N] [--sweep a,b,...]\n"
    "                  [--only library|bare] [--no-query] [--log]\n";

Options parse(int argc, char** argv) {
    Options o;
    int seed = static_cast<int>(o.seed);
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    while (args.more()) {
        if (args.flag("--no-query")) {
            o.query = false;
        } else if (args.flag("--log")) {
            o.log = true;
        } else if (!args.option("--rows", o.rows) && !args.option("--seed", seed) &&
                   !args.option("--threads", o.threads) && !args.option("--queries", o.queries) &&
                   !args.option("--repeat", o.repeat) && !args.option("--ef-search", o.ef_search) &&
                   !args.option("--ef-construction", o.ef_construction) && !args.option("--sweep", o.sweep) &&
                   !args.option("--only", o.only)) {
            args.finish();
        }
    }
    o.seed = static_cast<unsigned>(seed);
    o.threads = std::max(1, o.threads);
    o.queries = std::max<size_t>(20, o.queries);
    o.repeat = std::max(1, o.repeat);
    if (o.rows < 1000) o.rows = 1000;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    // The exact neighbours come from a child as well: OpenMP's threads do
    // not survive a fork, so this process never starts them.
    const size_t words = o.queries * (1 + kNeighbours);
    void* shared = mmap(nullptr, words * sizeof(idx_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    idx_t* exchange = static_cast<idx_t*>(shared);
    in_child([&] {
        omp_set_num_threads(o.threads);
        std::vector<float> x(o.rows * kDim);
        make_rows(x.data(), o.rows, o.seed);
        const truth exact = exact_neighbours(x.data(), o.rows, o.queries, o.seed);
        for (size_t i = 0; i < o.queries; i++) exchange[i] = static_cast<idx_t>(exact.queries[i]);
        std::copy(exact.neighbours.begin(), exact.neighbours.end(), exchange + o.queries);
    });
    truth t;
    t.queries.assign(exchange, exchange + o.queries);
    t.neighbours.assign(exchange + o.queries, exchange + words);
    munmap(shared, words * sizeof(idx_t));

    std::printf("HNSW32, cosine, k %d, %zu x %zu generated vectors (seed %u, %zu centres, %.0f %% planted copies), "
                "%d threads, efSearch %d, efConstruction %d\n",
                kNeighbours, o.rows, kDim, o.seed, kCentres, 100.0 / kCopyEvery, o.threads, ef_search_of(o),
                ef_construction_of(o));
    std::printf("load average at start: %s\n", tarnlow::bench::load_average().c_str());
    for (int r = 0; r < o.repeat; r++) {
        if (o.only != "bare") in_child([&] { run_library(o, t); });
        if (o.only != "library") in_child([&] { run_bare(o, t); });
    }
    std::printf("load average at end: %s\n", tarnlow::bench::load_average().c_str());
    return 0;
}
