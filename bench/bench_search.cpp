// Query latency of the search service: one image (search) and one vector
// (vector_search) against a "Flat" cosine index of 100,000 generated
// vectors of 576 values, k 10, with the built-in model. Baselines measured
// in the same run: a bare faiss search of one normalised vector on the same
// index (one thread, as the service searches), and that plus one bare run of
// the model on the image's input tensor. Queries of the four kinds
// alternate; every figure is a median. Resident memory is read before and
// after the queries.
// Usage: bench_search [--rows N] [--queries N] [--log]
#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_util.h"
#include "core/settings.h"
#include "inference/ort.h"
#include "tarnlow.h"

namespace {

constexpr size_t kDim = 576;
constexpr int kNeighbours = 10;
constexpr int kSide = 224;  // the built-in model's input

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A photo-like 224 x 224 BGR scene: background and blurred discs.
std::vector<unsigned char> make_image() {
    cv::RNG rng(5);
    cv::Mat image(kSide, kSide, CV_8UC3, cv::Scalar(90, 140, 200));
    for (int i = 0; i < 8; i++) {
        cv::circle(image, cv::Point(rng.uniform(0, kSide), rng.uniform(0, kSide)), rng.uniform(10, 60),
                   cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return std::vector<unsigned char>(image.data, image.data + image.total() * image.elemSize());
}

// The model's own input for that image: NHWC float RGB 0..255.
std::vector<float> model_input(const std::vector<unsigned char>& bgr) {
    std::vector<float> input(bgr.size());
    for (size_t p = 0; p < bgr.size(); p += 3) {
        input[p] = bgr[p + 2];
        input[p + 1] = bgr[p + 1];
        input[p + 2] = bgr[p];
    }
    return input;
}


// nnf.index and its name list, as a mode-0 run leaves them.
void write_work_folder(const std::string& folder, const faiss::IndexFlatIP& index) {
    faiss::write_index(&index, (folder + "/nnf.index").c_str());
    std::ofstream names(folder + "/atrain_features.dat.csv", std::ios::binary);
    names << "index,filename\r\n";
    for (faiss::Index::idx_t i = 0; i < index.ntotal; i++) names << i << ",/data/images/img_" << i << ".jpg\r\n";
}

struct Options {
    size_t rows = 100000;
    int queries = 100;
    bool log = false;
};

constexpr const char* kUsage =
    "usage: bench_search [--rows N] [--queries N] [--log]\n"
    "  Query latency of search and vector_search on a Flat index of --rows rows (100000) against a bare\n"
    "  faiss search and model run, median of --queries queries of each kind; --log shows the library's\n"
    "  log.\n";

Options parse(int argc, char** argv) {
    Options o;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    while (args.more()) {
        if (args.flag("--log")) {
            o.log = true;
        } else if (!args.option("--rows", o.rows) && !args.option("--queries", o.queries)) {
            args.finish();
        }
    }
    o.queries = std::max(1, o.queries);
    return o;
}

int fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    tarnlow::bench::WorkFolder folder("bench_search");
    const std::vector<float> x = tarnlow::bench::normalised_rows(o.rows, kDim, 7);
    faiss::IndexFlatIP index(kDim);
    index.add(static_cast<faiss::Index::idx_t>(o.rows), x.data());
    write_work_folder(folder.path, index);

    const std::string model = TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort";
    const char* kelp = o.log ? nullptr : "quiet=1";
    if (init_search(kNeighbours, folder.path.c_str(), kDim, model.c_str(), 0, "", kelp, 0.85f) != 0) {
        return fail("init_search");
    }
    const std::vector<unsigned char> image = make_image();
    std::vector<float> input = model_input(image);
    std::vector<float> output(kDim);
    const std::vector<float> query(x.begin() + 123 * kDim, x.begin() + 124 * kDim);
    std::vector<float> distances(kNeighbours);
    std::vector<faiss::Index::idx_t> labels(kNeighbours);

    std::vector<double> bare_faiss, bare_model, vector_ms, image_ms;
    omp_set_num_threads(1);
    long before = 0;
    for (int q = -10; q < o.queries; q++) {  // 10 rounds of warm-up
        if (q == 0) before = tarnlow::bench::proc_status_kb("VmRSS:");
        auto start = clock_type::now();
        index.search(1, query.data(), kNeighbours, distances.data(), labels.data());
        const double faiss_ms = ms_since(start);

        start = clock_type::now();
        tarnlow::run_session(tarnlow::psession.get(), tarnlow::model_input_name.c_str(),
                             tarnlow::tensor_ref{input.data(), {1, kSide, kSide, 3}},
                             {tarnlow::model_output_name.c_str()},
                             {tarnlow::tensor_ref{output.data(), {1, static_cast<int64_t>(kDim)}}});
        const double model_ms = ms_since(start);

        start = clock_type::now();
        if (vector_search(query.data(), kDim, 0, "query") != 0) return fail("vector_search");
        const double v_ms = ms_since(start);

        start = clock_type::now();
        if (search(image.data(), static_cast<unsigned>(image.size()), 0, "query.jpg") != 0) return fail("search");
        const double i_ms = ms_since(start);
        if (q < 0) continue;
        bare_faiss.push_back(faiss_ms);
        bare_model.push_back(model_ms);
        vector_ms.push_back(v_ms);
        image_ms.push_back(i_ms);
    }
    const long after = tarnlow::bench::proc_status_kb("VmRSS:");

    const double faiss_med = tarnlow::bench::median(bare_faiss), model_med = tarnlow::bench::median(bare_model);
    const double vector_med = tarnlow::bench::median(vector_ms), image_med = tarnlow::bench::median(image_ms);
    std::printf("Flat, cosine, k %d, %zu x %zu generated vectors, %d queries of each kind (medians)\n", kNeighbours,
                o.rows, kDim, o.queries);
    std::printf("bare faiss search, 1 vector         %8.3f ms\n", faiss_med);
    std::printf("vector_search                       %8.3f ms  ratio to bare faiss %.3f\n", vector_med,
                vector_med / faiss_med);
    std::printf("bare model run, 1 image             %8.3f ms\n", model_med);
    std::printf("search (224 x 224 x 3 pixels)       %8.3f ms  ratio to bare model + faiss %.3f\n", image_med,
                image_med / (model_med + faiss_med));
    std::printf("resident memory over %d queries: %ld kB before, %ld kB after (%+ld kB)\n", 2 * o.queries, before,
                after, after - before);
    return 0;
}
