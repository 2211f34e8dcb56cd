// The built-in model alone: milliseconds per image on one thread (one run of
// the session on a prepared 224 x 224 RGB input), against decoding one
// 640 x 480 JPEG with cv::imdecode on the same thread, measured in the same
// run. Prints both and their ratio; then the one shared session run from 2
// and from all hardware threads at once (each thread its own input and
// output, as the workers do), as milliseconds per run and thread.
// Usage: bench_model [model path, default the built-in model] [seconds per measurement, default 1]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/paths.h"
#include "core/settings.h"
#include "inference/ort.h"

namespace tl = tarnlow;

namespace {

using tarnlow::bench::time_per_call;

constexpr int kSide = 224;
constexpr int64_t kLength = 576;

// A photo-like 640 x 480 picture: gradient, shapes, blur, grain.
cv::Mat scene() {
    cv::RNG rng(3);
    cv::Mat image(480, 640, CV_8UC3);
    for (int y = 0; y < image.rows; y++) image.row(y).setTo(cv::Scalar(200 - y / 3, 120, 40 + y / 4));
    for (int k = 0; k < 12; k++) {
        const cv::Point c(rng.uniform(0, image.cols), rng.uniform(0, image.rows));
        cv::circle(image, c, rng.uniform(10, 120),
                   cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2);
    cv::Mat noise(image.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    cv::add(image, noise, image);
    return image;
}

void run_once(const cv::Mat& input, std::vector<float>& output) {
    tl::run_session(tl::psession.get(), tl::model_input_name.c_str(),
                    tl::tensor_ref{const_cast<float*>(input.ptr<float>()), {1, kSide, kSide, 3}},
                    {tl::model_output_name.c_str()}, {tl::tensor_ref{output.data(), {1, kLength}}});
}

// Milliseconds per run on each of `threads` threads running the one session
// at once for about `seconds`.
double concurrent_ms(const cv::Mat& input, int threads, double seconds) {
    std::vector<double> per_thread(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<float> output(kLength);
            per_thread[t] = time_per_call([&] { run_once(input, output); }, seconds);
        });
    }
    for (auto& th : pool) th.join();
    return tarnlow::bench::median(per_thread);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model = argc > 1 ? argv[1] : TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    tl::set_defaults();
    tl::global_log_error_level = 4;
    tl::FEATURE_LENGTH = kLength;
    if (tl::init_ort_model("cpu", tl::safe_reconvert(model)) != 0) {
        std::fprintf(stderr, "cannot open %s\n", model.c_str());
        return 1;
    }
    const cv::Mat picture = scene();
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    cv::Mat resized, rgb, input;
    cv::resize(picture, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_NEAREST);
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(input, CV_32FC3);
    std::vector<float> output(kLength);

    const double decode_ms = time_per_call([&] { cv::imdecode(jpeg, cv::IMREAD_COLOR); }, seconds);
    const double model_ms = time_per_call([&] { run_once(input, output); }, seconds);
    std::printf("model %s\n", tl::basename(model).c_str());
    std::printf("decode of one 640x480 JPEG   %8.3f ms\n", decode_ms);
    std::printf("one model run (224x224 RGB)  %8.3f ms\n", model_ms);
    std::printf("ratio model / decode         %8.3f\n", model_ms / decode_ms);
    const int all = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (const int threads : {2, all}) {
        std::printf("one session, %d threads at once %8.3f ms per run and thread\n", threads,
                    concurrent_ms(input, threads, seconds));
    }
    return 0;
}
