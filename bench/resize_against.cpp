// The bicubic resize of this tree against the same code at an earlier
// commit, which bench_resize_against.sh builds from that commit's sources
// into namespace tarnlow_then. Both run in this process on the same images,
// alternating in short rounds so that other load on a shared machine
// touches both alike; per case it prints the median times and the median of
// the rounds' speed-ups, and whether that reaches the goal. The outputs must
// be the same bytes (both are Pillow's).
// Usage: resize_against [rounds, default 7] [goal speed-up, default 3]
#include "bench_util.h"
#include "platform/pillow_resize.h"
#include "then/platform/pillow_resize.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using tarnlow::bench::median;
using tarnlow::bench::time_per_call;

// Returns false when the two outputs differ.
bool run_case(cv::Size in, int type, int rounds, double goal) {
    const cv::Size out(224, 224);
    cv::Mat src(in, type);
    cv::RNG rng(1);
    rng.fill(src, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(src, src, cv::Size(5, 5), 1.5);  // photo-like rather than noise
    const int bicubic = tarnlow::PillowResize::INTERPOLATION_BICUBIC;
    cv::Mat now;
    cv::Mat then;
    std::vector<double> now_ms, then_ms, speedups;
    for (int round = 0; round < rounds; ++round) {
        then_ms.push_back(time_per_call([&] { then = tarnlow_then::PillowResize::resize(src, out, bicubic); }, 0.2));
        now_ms.push_back(time_per_call([&] { now = tarnlow::PillowResize::resize(src, out, bicubic); }, 0.2));
        speedups.push_back(then_ms.back() / now_ms.back());
    }
    const bool same = cv::norm(now.reshape(1), then.reshape(1), cv::NORM_INF) == 0.0;
    const double speedup = median(speedups);
    std::printf("%-7s %5dx%-5d -> 224x224  then %8.3f ms  now %8.3f ms  speed-up x%.2f (rounds x%.2f-x%.2f)  "
                "goal x%.1f %s%s\n",
                cv::typeToString(type).c_str(), in.width, in.height, median(then_ms), median(now_ms), speedup,
                *std::min_element(speedups.begin(), speedups.end()),
                *std::max_element(speedups.begin(), speedups.end()), goal, speedup >= goal ? "met" : "not met",
                same ? "" : "  OUTPUTS DIFFER");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const double goal = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (rounds < 1 || goal <= 0) {
        std::fprintf(stderr, "usage: resize_against [rounds >= 1] [goal speed-up > 0]\n");
        return 2;
    }
    cv::setNumThreads(1);
    std::printf("bicubic resize, one thread, %d rounds: this tree (now) against the earlier commit (then)\n",
                rounds);
    bool same = true;
    same &= run_case({640, 480}, CV_8UC3, rounds, goal);
    same &= run_case({4032, 3024}, CV_8UC3, rounds, goal);
    same &= run_case({640, 480}, CV_8UC4, rounds, goal);
    return same ? 0 : 1;
}
