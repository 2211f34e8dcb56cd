// The built-in model alone: milliseconds per image on one thread (one run of
// the session on a prepared 224 x 224 RGB input), against decoding one
// 640 x 480 JPEG with cv::imdecode on the same thread, measured in the same
// run. Prints both and their ratio; then, for each thread count of the sweep,
// milliseconds per run and thread with the one shared session run from that
// many threads at once (each thread its own input and output, as the workers
// do), with one session of its own per thread, and the JPEG decode on as many
// threads (what the machine itself gives up when all threads work).
// Usage: bench_model [--threads 1,2,4,8] [model path, default the built-in model]
//                    [seconds per measurement, default 1]
// The sweep defaults to 1, 2, 4 and all hardware threads.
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

void run_once(OrtSession* session, const cv::Mat& input, std::vector<float>& output) {
    tl::run_session(session, tl::model_input_name.c_str(),
                    tl::tensor_ref{const_cast<float*>(input.ptr<float>()), {1, kSide, kSide, 3}},
                    {tl::model_output_name.c_str()}, {tl::tensor_ref{output.data(), {1, kLength}}});
}

// A second session on the same model, with the library's thread settings
// and an arena of its own: the best a session per worker could do.
tl::OrtSessionPtr open_session(const std::string& model) {
    OrtSessionOptions* raw_options = nullptr;
    tl::ort_check(tl::ort_api->CreateSessionOptions(&raw_options));
    const tl::OrtSessionOptionsPtr options(raw_options);
    tl::ort_check(tl::ort_api->SetIntraOpNumThreads(options.get(), tl::num_onnx_intra_threads));
    tl::ort_check(tl::ort_api->SetInterOpNumThreads(options.get(), tl::num_onnx_inter_threads));
    OrtSession* raw = nullptr;
    tl::ort_check(tl::ort_api->CreateSession(tl::ort_env, model.c_str(), options.get(), &raw));
    return tl::OrtSessionPtr(raw);
}

// Median over `threads` threads, all running at once for about `seconds`, of
// the milliseconds per call of `work(t)`.
double concurrent_ms(int threads, double seconds, const std::function<std::function<void()>(int)>& work) {
    std::vector<double> per_thread(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] { per_thread[t] = time_per_call(work(t), seconds); });
    }
    for (auto& th : pool) th.join();
    return tarnlow::bench::median(per_thread);
}

constexpr const char* kUsage =
    "usage: bench_model [--threads 1,2,4,8] [MODEL [SECONDS]]\n"
    "  One run of MODEL (the built-in model) against decoding a 640 x 480 JPEG on one thread, then the\n"
    "  shared session run from each --threads count at once (1, 2, 4 and all) against a session per\n"
    "  thread and the decode on as many threads; SECONDS (1) per measurement.\n";

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::vector<int> sweep{1, 2, 4, all};
    std::string model = TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort";
    double seconds = 1.0;
    tl::bench::CommandLine args(argc, argv, kUsage);
    int positionals = 0;
    while (args.more()) {
        if (args.option("--threads", sweep)) continue;
        if (positionals == 0 ? args.positional(model) : positionals == 1 && args.positional(seconds)) {
            positionals++;
        } else {
            args.finish();
        }
    }
    if (std::count(sweep.begin(), sweep.end(), 0) > 0 || seconds <= 0) args.refuse("a thread count of 0 or no time");
    tarnlow::bench::use_the_library_wait_policy(argv);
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
    OrtSession* shared = tl::psession.get();
    const double model_ms = time_per_call([&] { run_once(shared, input, output); }, seconds);
    std::printf("model %s\n", tl::basename(model).c_str());
    std::printf("decode of one 640x480 JPEG   %8.3f ms\n", decode_ms);
    std::printf("one model run (224x224 RGB)  %8.3f ms\n", model_ms);
    std::printf("ratio model / decode         %8.3f\n", model_ms / decode_ms);
    std::printf("threads  shared session  session per thread  decode   (ms per call and thread)\n");
    for (const int threads : sweep) {
        std::vector<std::vector<float>> outputs(threads, std::vector<float>(kLength));
        const double shared_ms = concurrent_ms(threads, seconds, [&](int t) {
            return [&, t] { run_once(shared, input, outputs[t]); };
        });
        std::vector<tl::OrtSessionPtr> own;
        for (int t = 0; t < threads; ++t) own.push_back(open_session(model));
        const double own_ms = concurrent_ms(threads, seconds, [&](int t) {
            return [&, t] { run_once(own[t].get(), input, outputs[t]); };
        });
        const double decode_each_ms = concurrent_ms(threads, seconds, [&](int) {
            return [&] { cv::imdecode(jpeg, cv::IMREAD_COLOR); };
        });
        std::printf("%7d  %14.3f  %18.3f  %6.3f\n", threads, shared_ms, own_ms, decode_each_ms);
    }
    return 0;
}
