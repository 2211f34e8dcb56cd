// PillowResize against cv::resize on the same images, one thread each (the
// pipeline runs one resize per worker). Prints milliseconds per image, the
// ratio PillowResize / cv::resize, and PillowResize's AVX2 forms alone (no
// AVX-512) and portable code alone (no vector forms), each with its ratio to
// the dispatched code. The two cases of the
// speed goal (a camera frame and a 12-megapixel photo to a model's input)
// also print how much faster they run than the code at commit 0df5921: by
// its time, and by its ratio to cv::resize, which other load on the machine
// changes less (cv::resize slows down with it).
// Usage: bench_resize [seconds per measurement, default 0.5]
#include "bench_util.h"
#include "platform/pillow_resize.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

using tarnlow::PillowResize;

namespace {

using tarnlow::bench::time_per_call;

struct Case {
    cv::Size in;
    cv::Size out;
    int type;
    int filter;  // Pillow's number; the OpenCV counterpart is chosen from it
    // Where the speed goal applies: the time at commit 0df5921 and its ratio to cv::resize.
    double filed_ms = 0;
    double filed_ratio = 0;
};

// The code at commit 0df5921 (transposing strips, 16-sample AVX2 row sums)
// measured with this benchmark on the 8-core AMD EPYC development machine
// at load 1 to 2: milliseconds per image (the best of five runs) and the
// median ratio to cv::resize. The goal is three times faster.
constexpr double kFiledMs640 = 0.41;
constexpr double kFiledRatio640 = 0.67;
constexpr double kFiledMs4032 = 15.0;
constexpr double kFiledRatio4032 = 12.7;
constexpr double kGoalSpeedup = 3.0;

void run_case(const Case& c, double seconds) {
    cv::Mat src(c.in, c.type);
    cv::RNG rng(1);
    rng.fill(src, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(src, src, cv::Size(5, 5), 1.5);  // photo-like rather than noise
    const int cv_filter = c.filter == PillowResize::INTERPOLATION_BICUBIC ? cv::INTER_CUBIC : cv::INTER_NEAREST;
    cv::Mat ours;
    cv::Mat theirs;
    const double ours_ms = time_per_call([&] { ours = PillowResize::resize(src, c.out, c.filter); }, seconds);
    const double cv_ms = time_per_call([&] { cv::resize(src, theirs, c.out, 0, 0, cv_filter); }, seconds);
    const bool bicubic = c.filter == PillowResize::INTERPOLATION_BICUBIC;
    std::printf("%-7s %-8s %5dx%-5d -> %4dx%-4d  PillowResize %8.3f ms  cv::resize %8.3f ms  ratio %5.2f",
                cv::typeToString(c.type).c_str(), bicubic ? "BICUBIC" : "NEAREST", c.in.width, c.in.height,
                c.out.width, c.out.height, ours_ms, cv_ms, ours_ms / cv_ms);
    // NEAREST has one form only.
    if (bicubic) {
        const double avx2_ms = time_per_call(
            [&] { ours = PillowResize::resize(src, c.out, c.filter, PillowResize::Code::avx2); }, seconds);
        const double portable_ms = time_per_call(
            [&] { ours = PillowResize::resize(src, c.out, c.filter, PillowResize::Code::portable); }, seconds);
        std::printf("  AVX2 only %8.3f ms (x%.2f)  portable %8.3f ms (x%.2f)", avx2_ms, avx2_ms / ours_ms,
                    portable_ms, portable_ms / ours_ms);
    }
    std::printf("\n");
    // No verdict here: the filed figures were measured at another time and
    // load, so the speed-up by time follows the machine's load today.
    if (c.filed_ms > 0) {
        const double by_time = c.filed_ms / ours_ms;
        const double by_ratio = c.filed_ratio / (ours_ms / cv_ms);
        std::printf("        against 0df5921 as filed on a quiet machine (%.3f ms, ratio %.2f): x%.2f by time, "
                    "x%.2f by ratio (goal x%.1f: judged by bench/bench_resize_against.sh)\n",
                    c.filed_ms, c.filed_ratio, by_time, by_ratio, kGoalSpeedup);
    }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_resize [SECONDS]\n"
    "  PillowResize against cv::resize on one thread, SECONDS (0.5) per measurement, and its AVX2 and\n"
    "  portable forms; takes about a minute. bench/bench_resize_against.sh times it against an earlier\n"
    "  commit's resize in the same process.\n";

int main(int argc, char** argv) {
    double seconds = 0.5;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    args.positional(seconds);
    args.finish();
    tarnlow::bench::use_the_library_wait_policy(argv);
    if (seconds <= 0) args.refuse("a time of 0");
    cv::setNumThreads(1);
    const int bicubic = PillowResize::INTERPOLATION_BICUBIC;
    const int nearest = PillowResize::INTERPOLATION_NEAREST;
    const Case cases[] = {
        {{640, 480}, {224, 224}, CV_8UC3, bicubic, kFiledMs640, kFiledRatio640},
        {{640, 480}, {298, 224}, CV_8UC3, bicubic},
        {{1920, 1080}, {224, 224}, CV_8UC3, bicubic},
        {{4032, 3024}, {224, 224}, CV_8UC3, bicubic, kFiledMs4032, kFiledRatio4032},
        {{160, 120}, {224, 224}, CV_8UC3, bicubic},   {{640, 480}, {224, 224}, CV_8UC1, bicubic},
        {{640, 480}, {224, 224}, CV_8UC4, bicubic},   {{640, 480}, {224, 224}, CV_32FC3, bicubic},
        {{640, 480}, {224, 224}, CV_8UC3, nearest},   {{1920, 1080}, {224, 224}, CV_8UC3, nearest},
    };
    std::printf("one thread; ratio = PillowResize time / cv::resize time (INTER_CUBIC or INTER_NEAREST)\n");
    for (const Case& c : cases) {
        run_case(c, seconds);
    }
    return 0;
}
