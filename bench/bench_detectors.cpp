// The cost of the YOLO detector's road: features-only runs (do_main, run
// mode 1) over the same folder of photos with the built-in model, and with
// the YOLO stand-in model of scripts/make_detector_models.py (real input and
// output shapes: the 640 x 640 letterbox, 25,200 output rows of 85 values
// decoded per image, three detections each) without and with its crops
// written. The stand-in's own run is a few padded constants, so the
// difference to the built-in model is the detector's road: letterbox, the
// 4.9 MB input and 8.6 MB output, decoding and suppression (and the crops).
// The runs alternate for a number of rounds; medians of images per second
// and of the ratios to the built-in model's run are printed.
// Usage: bench_detectors [images, default 500] [threads, default all] [rounds, default 3]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/paths.h"
#include "platform/process.h"
#include "tarnlow.h"

namespace tl = tarnlow;

namespace {

// A bright photo-like picture (the stand-in detects on bright images only).
cv::Mat photo(size_t seed) {
    cv::Mat image(480, 640, CV_8UC3);
    cv::RNG rng(seed * 7919 + 3);
    rng.fill(image, cv::RNG::UNIFORM, 120, 255);
    cv::GaussianBlur(image, image, cv::Size(9, 9), 3);
    return image;
}

struct Road {
    const char* name;
    std::string model;
    const char* kelp;
};

// One features-only run of `input` into a fresh `work`; images per second, or -1.
double run(const Road& road, const std::string& input, const std::string& work, int threads, size_t images) {
    std::filesystem::remove_all(work);
    const std::wstring in = tl::safe_reconvert(input), out = tl::safe_reconvert(work), model = tl::safe_reconvert(road.model);
    const auto start = std::chrono::steady_clock::now();
    const int result = do_main(in.c_str(), out.c_str(), L"", "cpu", false, threads, 0, road.kelp, "cosine", 0.85f, 0.05f,
                               "", model.c_str(), false, 10, 576, 1, 0, 0, 0, "Flat", "", "", 16, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
        std::fprintf(stderr, "%s: run failed with %d (see %s/error.msg)\n", road.name, result, work.c_str());
        return -1;
    }
    return images / seconds;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_detectors [IMAGES [THREADS [ROUNDS]]]\n"
    "  Images per second of features-only runs over IMAGES photos (500) on THREADS threads (all) with\n"
    "  the YOLO stand-in model, without and with crops, against the built-in model; medians of ROUNDS (3).\n";

int main(int argc, char** argv) {
    size_t count = 500;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    int rounds = 3;
    tl::bench::CommandLine args(argc, argv, kUsage);
    if (args.positional(count) && args.positional(threads)) args.positional(rounds);
    args.finish();
    tarnlow::bench::use_the_library_wait_policy(argv);
    if (count == 0 || threads < 1 || rounds < 1) args.refuse("a count of 0");
    tl::bench::WorkFolder folder("tarnlow_bench_detectors");
    const std::string input = folder.path + "/images", models = folder.path + "/models", work = folder.path + "/work";
    std::filesystem::create_directories(input);
    const tl::ProcessResult made =
        tl::run_process({"/usr/bin/python3", TARNLOW_SOURCE_DIR "/scripts/make_detector_models.py", models});
    if (!made.ok()) {
        std::fprintf(stderr, "could not write the detector models: %s%s\n", made.output.c_str(), made.errors.c_str());
        return 1;
    }
    for (size_t i = 0; i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "/photo_%05zu.jpg", i);
        cv::imwrite(input + name, photo(i), {cv::IMWRITE_JPEG_QUALITY, 90});
    }
    const Road roads[] = {
        {"built-in model, features", TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort", "run_sentry=0,quiet=1"},
        {"YOLO stand-in, no crops", models + "/yolo.onnx", "run_sentry=0,quiet=1"},
        {"YOLO stand-in, 3 crops each", models + "/yolo.onnx", "run_sentry=0,quiet=1,save_crops=1"},
    };
    constexpr size_t kRoads = sizeof roads / sizeof roads[0];
    std::printf("%zu photos 640 x 480, %d threads, %d rounds\n", count, threads, rounds);
    for (const Road& road : roads) run(road, input, work, threads, count);  // warm-up
    std::vector<double> rates[kRoads], ratios[kRoads];
    for (int r = 0; r < rounds; r++) {
        double rate[kRoads];
        for (size_t k = 0; k < kRoads; k++) {
            rate[k] = run(roads[k], input, work, threads, count);
            if (rate[k] < 0) return 1;
            rates[k].push_back(rate[k]);
            ratios[k].push_back(rate[k] / rate[0]);
        }
    }
    for (size_t k = 0; k < kRoads; k++) {
        std::printf("%-30s %8.1f images/s  ratio to the features run %.2f\n", roads[k].name, tl::bench::median(rates[k]),
                    tl::bench::median(ratios[k]));
    }
    return 0;
}
