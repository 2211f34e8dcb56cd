// Peak memory per image of run mode 0 (features and analysis, the built-in
// model, k 10): two runs over N and 2N generated 64 x 48 images, each in a
// child process of its own; the difference of their peaks (VmHWM) divided
// by the N extra images, against the feature row (576 floats, 2.25 KiB).
// Usage: bench_memory [--images N] [--index DESC] [--threads T] [--log]
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "core/paths.h"
#include "run/main_code.h"

namespace {

constexpr double kRowKiB = 576 * 4 / 1024.0;

// `count` distinct small scenes in `folder`.
void make_images(const std::string& folder, int count, int first_seed) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; i++) {
        cv::RNG rng(static_cast<uint64_t>(first_seed + i) * 7919 + 3);
        cv::Mat image(48, 64, CV_8UC3, cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)));
        for (int c = 0; c < 3; c++) {
            cv::circle(image, cv::Point(rng.uniform(0, 64), rng.uniform(0, 48)), rng.uniform(4, 20),
                       cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
        }
        cv::imwrite(folder + "/img_" + std::to_string(first_seed + i) + ".png", image);
    }
}

struct Options {
    int images = 20000;
    int threads = 4;
    std::string index = "Flat";
    bool log = false;
};

// Peak resident memory (kB) of a mode-0 run over `input`, in a child.
long run_peak_kb(const Options& o, const std::string& input, const std::string& work) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return -1;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fd[0]);
        tarnlow::main_args args;
        args.input_dir = tarnlow::safe_reconvert(input);
        args.work_dir = tarnlow::safe_reconvert(work);
        args.model_path = tarnlow::safe_reconvert(TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort");
        args.execution_provider = "cpu";
        args.num_threads = o.threads;
        args.nn_index_description = o.index;
        args.kelp_param = o.log ? "" : "quiet=1";
        const int result = tarnlow::run_main(args);
        long peak = result == 0 ? tarnlow::bench::proc_status_kb("VmHWM:") : -1;
        if (write(pipe_fd[1], &peak, sizeof peak) != sizeof peak) _exit(1);
        _exit(0);
    }
    close(pipe_fd[1]);
    long peak = -1;
    if (read(pipe_fd[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return peak;
}

const char* const kUsage = "usage: bench_memory [--images N] [--index DESC] [--threads T] [--log]\n";

Options parse(int argc, char** argv) {
    Options o;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    while (args.more()) {
        if (args.flag("--log")) {
            o.log = true;
        } else if (!args.option("--images", o.images) && !args.option("--threads", o.threads) &&
                   !args.option("--index", o.index)) {
            args.finish();
        }
    }
    o.images = std::max(100, o.images);
    o.threads = std::max(1, o.threads);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    tarnlow::bench::use_the_library_wait_policy(argv);
    tarnlow::bench::WorkFolder folder("bench_memory");
    const std::string small = folder.path + "/small", large = folder.path + "/large";
    make_images(small, o.images, 0);
    make_images(large, 2 * o.images, 0);
    const long a = run_peak_kb(o, small, folder.path + "/work_small");
    const long b = run_peak_kb(o, large, folder.path + "/work_large");
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double per_image = static_cast<double>(b - a) / o.images;
    std::printf("mode 0, %s, %d threads: peak %.1f MiB with %d images, %.1f MiB with %d\n", o.index.c_str(),
                o.threads, a / 1024.0, o.images, b / 1024.0, 2 * o.images);
    std::printf("per extra image %.2f KiB = %.2f feature rows of %.2f KiB\n", per_image, per_image / kRowKiB, kRowKiB);
    return 0;
}
