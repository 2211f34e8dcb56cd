// Several stored runs against one: the same 100,000 generated vectors of 576
// values stored as one "Flat" cosine index and as 4 indexes of 25,000 rows
// in sub-folders (nnf_load_multiple=1), queried through vector_search (one
// vector) and search (one 224 x 224 image, built-in model), k 10. The two
// services are loaded in turn, rounds alternating, in one run; every figure
// is a median over the rounds' queries, with one OpenMP thread as in
// bench_search. Goal: the set of 4 at most 1.2 times the one index.
// Usage: bench_index_set [--rows N] [--parts N] [--queries N] [--rounds N]
#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "tarnlow.h"

namespace {

constexpr size_t kDim = 576;
constexpr int kNeighbours = 10;
constexpr size_t kSide = 224;  // the built-in model's input

using clock_type = std::chrono::steady_clock;

struct Options {
    size_t rows = 100000;
    size_t parts = 4;
    size_t queries = 30;  // per round and kind
    size_t rounds = 6;
};

const char* const kUsage = "usage: bench_index_set [--rows N] [--parts N] [--queries N] [--rounds N]\n";

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "bench_index_set: %s\n%s", problem, kUsage);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    const std::pair<const char*, size_t*> numbers[] = {
        {"--rows", &o.rows}, {"--parts", &o.parts}, {"--queries", &o.queries}, {"--rounds", &o.rounds}};
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--help")) {
            std::printf("%s", kUsage);
            std::exit(0);
        }
        size_t* target = nullptr;
        for (const auto& [name, field] : numbers) {
            if (!std::strcmp(argv[i], name)) target = field;
        }
        if (!target || i + 1 >= argc) usage("unknown option or missing value");
        *target = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (o.parts < 2 || o.rows < o.parts * kNeighbours) usage("needs --parts of at least 2 and 10 rows per part");
    if (o.queries == 0 || o.rounds == 0) usage("needs at least one query and one round");
    return o;
}

// Rows [first, first + count) of x as a stored run in `folder`: its
// nnf.index and its name list.
void write_stored_run(const std::string& folder, const std::vector<float>& x, size_t first, size_t count) {
    std::filesystem::create_directories(folder);
    faiss::IndexFlatIP index(kDim);
    index.add(static_cast<faiss::Index::idx_t>(count), x.data() + first * kDim);
    faiss::write_index(&index, (folder + "/nnf.index").c_str());
    std::ofstream names(folder + "/atrain_features.dat.csv", std::ios::binary);
    names << "index,filename\r\n";
    for (size_t i = 0; i < count; i++) names << i << ",/data/images/img_" << first + i << ".jpg\r\n";
}

// A photo-like scene of the model's input size, BGR.
std::vector<unsigned char> make_image() {
    std::vector<unsigned char> image(kSide * kSide * 3);
    for (size_t y = 0; y < kSide; y++) {
        for (size_t x = 0; x < kSide; x++) {
            unsigned char* p = &image[(y * kSide + x) * 3];
            p[0] = static_cast<unsigned char>(90 + 60 * std::sin(x * 0.05));
            p[1] = static_cast<unsigned char>(140 + 50 * std::cos(y * 0.07));
            p[2] = static_cast<unsigned char>((x * y) % 200);
        }
    }
    return image;
}

struct Timings {
    std::vector<double> vector_ms, image_ms;
};

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One round: the service of `folder` loaded, then `queries` of each kind
// (the first two of each only warm up).
bool round_of(const std::string& folder, const char* kelp, const Options& o, const std::vector<float>& x,
              const std::vector<unsigned char>& image, Timings& t) {
    const std::string model = TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort";
    if (init_search(kNeighbours, folder.c_str(), kDim, model.c_str(), 0, "", kelp, 0.85f) != 0) return false;
    for (long q = -2; q < static_cast<long>(o.queries); q++) {
        const size_t row = static_cast<size_t>(q + 2) * 7919 % o.rows;
        auto start = clock_type::now();
        if (vector_search(x.data() + row * kDim, kDim, 0, "query") != 0) return false;
        const double v_ms = ms_since(start);
        start = clock_type::now();
        if (search(image.data(), static_cast<unsigned>(image.size()), 0, "query.jpg") != 0) return false;
        const double i_ms = ms_since(start);
        if (q < 0) continue;
        t.vector_ms.push_back(v_ms);
        t.image_ms.push_back(i_ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    tarnlow::bench::WorkFolder folder("bench_index_set");
    const std::vector<float> x = tarnlow::bench::normalised_rows(o.rows, kDim, 7);
    const std::string one = folder.path + "/one", set = folder.path + "/set";
    write_stored_run(one, x, 0, o.rows);
    const size_t part = o.rows / o.parts;
    for (size_t p = 0; p < o.parts; p++) {
        const size_t count = p + 1 == o.parts ? o.rows - p * part : part;
        write_stored_run(set + "/part" + std::to_string(p), x, p * part, count);
    }
    const std::vector<unsigned char> image = make_image();
    // As bench_search: the normalisation of a query row would otherwise
    // start a team of every hardware thread, whose waiting costs more than
    // the search under load.
    omp_set_num_threads(1);

    Timings single, several;
    for (size_t r = 0; r < o.rounds; r++) {
        if (!round_of(one, "quiet=1,nnf_load_multiple=0", o, x, image, single) ||
            !round_of(set, "quiet=1,nnf_load_multiple=1", o, x, image, several)) {
            std::fprintf(stderr, "a query failed\n");
            return 1;
        }
    }
    using tarnlow::bench::median;
    const double v1 = median(single.vector_ms), vn = median(several.vector_ms);
    const double i1 = median(single.image_ms), in = median(several.image_ms);
    std::printf("Flat, cosine, k %d, %zu x %zu generated vectors; %zu rounds of %zu queries of each kind (medians)\n",
                kNeighbours, o.rows, kDim, o.rounds, o.queries);
    std::printf("load average at the end: %s\n", tarnlow::bench::load_average().c_str());
    std::printf("vector_search, 1 index of %zu rows        %8.3f ms\n", o.rows, v1);
    std::printf("vector_search, %zu indexes of %zu rows     %8.3f ms  ratio %.3f (goal at most 1.2)\n", o.parts, part,
                vn, vn / v1);
    std::printf("search (image), 1 index of %zu rows       %8.3f ms\n", o.rows, i1);
    std::printf("search (image), %zu indexes of %zu rows    %8.3f ms  ratio %.3f (goal at most 1.2)\n", o.parts,
                part, in, in / i1);
    return 0;
}
