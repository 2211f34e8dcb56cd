// From a folder of JPEG photos to features.dat with the built-in model, as a
// features-only run does it (listing, pool, one model run per image,
// statistics on, feature store and stats.csv), against a plain loop that
// only reads and decodes the same files with cv::imdecode on the same number
// of threads, each thread decoding into the pixels of its previous image as
// the library's workers do. After a warm-up of each, the two alternate for a number of
// rounds, so that other load on a shared machine touches both alike; the
// medians of both rates and of their ratio are printed, with the minor page
// faults per image of each, the run's peak memory (VmHWM) beside the feature
// matrix, and the runs without statistics and with save_thumbnails (a WebP
// thumbnail of every image, listed in thumbnails.csv), to show their cost.
// With --busy N the decode loop and the run alternate again while N cores
// are kept busy. Runs under the OpenMP wait policy that the library's loader
// sets.
// Usage: bench_features [--busy N] [images, default 2000] [threads, default all] [rounds, default 3]
//                       [photo size WIDTHxHEIGHT, default 640x480]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/threading.h"
#include "features/data_debug.h"
#include "features/listing.h"
#include "image/image_reader.h"
#include "image/image_stats.h"
#include "image/image_to_blob.h"
#include "image/jpeg_decoder.h"
#include "image/stats_csv.h"
#include "inference/ort.h"
#include "inference/scheduling.h"
#include "core/output_lists.h"

namespace tl = tarnlow;

namespace {

int photo_width = 640;
int photo_height = 480;

// Runs body(i) for i in [0, count) on `threads` threads.
void parallel_for(int threads, size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) body(i);
        });
    }
    for (auto& th : pool) th.join();
}

// A photo-like scene: soft gradient sky, shapes, texture, camera noise. Drawn
// at 640 x 480 and enlarged to the photo size before the noise.
cv::Mat scene(size_t seed) {
    const int width = 640, height = 480;
    cv::RNG rng(seed * 7919 + 17);
    cv::Mat image(height, width, CV_8UC3);
    const cv::Scalar top(rng.uniform(80, 255), rng.uniform(80, 255), rng.uniform(80, 255));
    const cv::Scalar bottom(rng.uniform(0, 120), rng.uniform(0, 120), rng.uniform(0, 120));
    for (int y = 0; y < height; y++) {
        const double t = static_cast<double>(y) / height;
        image.row(y).setTo(top * (1 - t) + bottom * t);
    }
    for (int k = 0; k < 12; k++) {
        const cv::Point c(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
        if (k % 2) {
            cv::circle(image, c, rng.uniform(10, 120), color, cv::FILLED, cv::LINE_AA);
        } else {
            cv::rectangle(image, c, c + cv::Point(rng.uniform(20, 200), rng.uniform(20, 150)), color, cv::FILLED);
        }
    }
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2);
    if (image.size() != cv::Size(photo_width, photo_height)) {
        cv::resize(image, image, cv::Size(photo_width, photo_height), 0, 0, cv::INTER_CUBIC);
    }
    cv::Mat noise(image.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    cv::add(image, noise, image);
    return image;
}

std::vector<std::string> make_images(const std::string& folder, size_t count, int threads) {
    std::vector<std::string> files(count);
    parallel_for(threads, count, [&](size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo_%05zu.jpg", i);
        files[i] = folder + "/" + name;
        cv::imwrite(files[i], scene(i), {cv::IMWRITE_JPEG_QUALITY, 90});
    });
    return files;
}

// Minor page faults of the process so far (all threads).
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// CPU seconds of the process so far (all threads, user and system): other
// load on the machine stretches a pass's wall time, hardly its CPU time.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One timed pass: images per second, minor page faults and CPU milliseconds
// per image.
struct Pass {
    double rate = -1;
    double faults = 0;
    double cpu_ms = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole file, read as the library reads it (one fread): a slower reader
// would flatter the ratio.
std::vector<uchar> file_bytes(const std::string& path) {
    std::vector<uchar> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    if (::fseeko(f, 0, SEEK_END) == 0) {
        const off_t length = ::ftello(f);
        std::rewind(f);
        bytes.resize(length > 0 ? static_cast<size_t>(length) : 0);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    }
    std::fclose(f);
    return bytes;
}

// The baseline: read and decode every file with cv::imdecode, nothing
// else; each thread decodes into its previous image's pixels (the library
// does so too). With `as_library`, the library's own JPEG decoder instead
// (libjpeg straight into BGR): the ratio to that loop is what the rest of
// the features road costs.
Pass decode_loop(const std::vector<std::string>& files, int threads, bool as_library = false) {
    std::atomic<size_t> decoded{0};
    const long faults = minor_faults();
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    parallel_for(threads, files.size(), [&](size_t i) {
        thread_local cv::Mat pixels;
        const std::vector<uchar> bytes = file_bytes(files[i]);
        bool damaged = false;
        if (!as_library || !tl::decode_jpeg(bytes.data(), bytes.size(), pixels, damaged)) {
            cv::imdecode(bytes, cv::IMREAD_COLOR, &pixels);
        }
        if (!pixels.empty()) decoded++;
    });
    const double seconds = seconds_since(start);
    if (decoded != files.size()) std::fprintf(stderr, "decode loop: only %zu images decoded\n", decoded.load());
    return {files.size() / seconds, static_cast<double>(minor_faults() - faults) / files.size(),
            (cpu_seconds() - cpu) * 1e3 / files.size()};
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A features-only run of the folder; a rate of -1 on failure.
Pass feature_run(const std::string& input, const std::string& work, int threads, bool statistics,
                 bool thumbnails = false) {
    Pass failed;
    tl::set_defaults();
    tl::run_stats = statistics ? 1 : 0;
    tl::save_thumbnails = thumbnails ? 1 : 0;
    tl::global_log_error_level = 4;  // no progress bar, no debug lines
    tl::work_dir = tl::safe_reconvert(work);
    tl::input_dir = tl::safe_reconvert(input);
    tl::run_mode = tl::RUN_FEATURES_ONLY;
    tl::num_threads = threads;
    tl::FEATURE_LENGTH = 576;
    tl::free_quad_array();
    tl::OutputLists lists;
    if (lists.open_bad_list() != 0 || lists.open_crop_and_thumbnail_lists() != 0) return failed;
    const long faults = minor_faults();
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (tl::init_ort_model("cpu", tl::safe_reconvert(TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort")) != 0) {
        return failed;
    }
    if (tl::collect_input_files(tl::input_dir, tl::image_file_paths, false, false) != 0) return failed;
    tl::num_images = tl::image_file_paths_size = tl::image_file_paths.size();
    {
        tl::JobRecords jobs;
        tl::ThreadPoolScope pool(&jobs);
        if (pool.start(0, true) != 0 || tl::alloc_inference_state(tl::num_images, 0) != 0) return failed;
        tl::schedule_batches(jobs);
        tl::wait_for_empty_queue();
    }
    if (tl::run_error_flag) return failed;
    if (tl::save_features_list(tl::quad_array, tl::image_file_paths, tl::num_images, "", tl::bad_files, false) != 0 ||
        (statistics &&
         tl::save_stats(tl::stats, tl::image_file_paths, tl::num_images, "", tl::bad_files, false) != 0)) {
        return failed;
    }
    const double seconds = seconds_since(start);
    if (tl::features_written_count != tl::num_images) {
        std::fprintf(stderr, "stored %llu rows of %llu images\n",
                     static_cast<unsigned long long>(tl::features_written_count),
                     static_cast<unsigned long long>(tl::num_images));
    }
    return {tl::num_images / seconds, static_cast<double>(minor_faults() - faults) / tl::num_images,
            (cpu_seconds() - cpu) * 1e3 / tl::num_images};
}

// Where an image's time goes, stage by stage in the pipeline's order (so
// each stage meets the caches the one before left): read and decode,
// NEAREST resize, statistics, conversion to the model's floats, model run.
// Milliseconds per image and thread, `count` images on `threads` threads.
void print_breakdown(const std::string& input, const std::string& work, const std::vector<std::string>& files,
                     size_t count, int threads, const char* label) {
    tl::set_defaults();
    tl::global_log_error_level = 4;
    tl::work_dir = tl::safe_reconvert(work);
    tl::input_dir = tl::safe_reconvert(input);
    tl::FEATURE_LENGTH = 576;
    if (tl::init_ort_model("cpu", tl::safe_reconvert(TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort")) != 0) return;
    constexpr int kStages = 5;
    const int width = tl::NETWORK_IMAGE_WIDTH, height = tl::NETWORK_IMAGE_HEIGHT;
    std::vector<std::array<double, kStages>> stages(static_cast<size_t>(threads));
    std::atomic<int> next_thread{0};
    count = std::min(count, files.size());
    parallel_for(threads, count, [&](size_t i) {
        thread_local int me = next_thread++;
        std::array<double, kStages>& stage = stages[static_cast<size_t>(me)];
        const std::wstring path = tl::safe_reconvert(files[i]);
        std::wstring name;
        int64_t size = 0;
        int code = 0;
        cv::Mat image, resized, floats;
        tl::image_stats record;
        std::vector<float> features(576);
        auto t = std::chrono::steady_clock::now();
        auto lap = [&](int k) {
            const auto now = std::chrono::steady_clock::now();
            stage[static_cast<size_t>(k)] += std::chrono::duration<double, std::milli>(now - t).count();
            t = now;
        };
        tl::read_image(path, image, name, 10, &size, &code);
        lap(0);
        tl::image_resize(image, resized, path, width, height, 10, true);
        lap(1);
        tl::compute_image_stats(record, resized, files[i], &code, 10);
        lap(2);
        tl::convert_and_normalize(resized, floats, 10, false, files[i]);
        lap(3);
        tl::run_session(tl::psession.get(), tl::model_input_name.c_str(),
                        tl::tensor_ref{floats.ptr<float>(), {1, height, width, 3}}, {tl::model_output_name.c_str()},
                        {tl::tensor_ref{features.data(), {1, 576}}});
        lap(4);
        image.release();
        tl::release_decoded_image();
    });
    const char* names[kStages] = {"read and decode", "NEAREST resize", "statistics", "conversion to floats",
                                  "model run"};
    double total = 0;
    std::printf("stages, %s: %d thread%s, ms per image and thread (%zu images):", label, threads,
                threads > 1 ? "s" : "", count);
    for (int k = 0; k < kStages; k++) {
        double sum = 0;
        for (const auto& s : stages) sum += s[static_cast<size_t>(k)];
        total += sum;
        std::printf("%s %s %.3f", k ? "," : "", names[k], sum / count);
    }
    std::printf("; all %.3f\n", total / count);
}

constexpr const char* kUsage =
    "usage: bench_features [--busy N] [IMAGES [THREADS [ROUNDS [WIDTHxHEIGHT]]]]\n"
    "  Images per second of a features-only run over IMAGES JPEG photos (2000) of WIDTHxHEIGHT (640x480,\n"
    "  at least 64x64) on THREADS threads (all) against a cv::imdecode loop and the library's decoder\n"
    "  loop, medians of ROUNDS (3); first where an image's time goes, stage by stage. With --busy N,\n"
    "  the run against the cv::imdecode loop again while N cores are kept busy.\n";

// The features run against the cv::imdecode loop, alternating for `rounds`
// rounds; medians of both rates and of their ratio, printed after "busy N".
void print_against_decode_loop(const std::string& input, const std::string& work,
                               const std::vector<std::string>& files, int threads, int rounds, int busy) {
    std::vector<double> decode_rates, run_rates, ratios;
    for (int round = 0; round < rounds; round++) {
        const Pass decode = decode_loop(files, threads);
        const Pass run = feature_run(input, work, threads, true);
        decode_rates.push_back(decode.rate);
        run_rates.push_back(run.rate);
        ratios.push_back(run.rate / decode.rate);
    }
    std::printf("busy %d: decode loop %.1f images/s, features run %.1f images/s, ratio %.2f (median of %d rounds)\n",
                busy, tarnlow::bench::median(decode_rates), tarnlow::bench::median(run_rates),
                tarnlow::bench::median(ratios), rounds);
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 2000;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    int rounds = 3;
    int busy = 0;
    std::string photo;
    tarnlow::bench::CommandLine args(argc, argv, kUsage);
    args.option("--busy", busy);
    if (args.positional(count) && args.positional(threads) && args.positional(rounds)) args.positional(photo);
    args.finish();
    tarnlow::bench::use_the_library_wait_policy(argv);
    if (count == 0 || threads < 1 || rounds < 1) args.refuse("a count of 0");
    if (!photo.empty() && (std::sscanf(photo.c_str(), "%dx%d", &photo_width, &photo_height) != 2 ||
                           photo_width < 64 || photo_height < 64)) {
        args.refuse("the photo size " + photo);
    }
    char folder_template[] = "/tmp/bench_features_XXXXXX";
    if (!::mkdtemp(folder_template)) return 1;
    const std::string root = folder_template;
    const std::string input = root + "/images";
    const std::string work = root + "/work";
    std::filesystem::create_directories(input);
    std::filesystem::create_directories(work);

    const std::vector<std::string> files = make_images(input, count, threads);
    // Warm-ups: the page cache, and the runtime's one-time start (its first
    // session costs some 70 ms, once per process).
    decode_loop(files, threads);
    if (feature_run(input, work, threads, true).rate < 0) {
        std::fprintf(stderr, "the feature run failed\n");
        return 1;
    }
    print_breakdown(input, work, files, count, threads, "warm-up pass (page cache and allocations)");
    print_breakdown(input, work, files, count, threads, "measured pass");
    std::vector<double> decode_rates, library_decode_rates, library_ratios, run_rates, ratios, no_stats_rates, thumbnail_rates, thumbnail_ratios;
    std::vector<double> decode_faults_all, run_faults_all, decode_cpu, library_cpu, run_cpu;
    double peak = 0;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; round++) {
        const Pass decode = decode_loop(files, threads);
        const Pass library_decode = decode_loop(files, threads, true);
        if (round == 0) reset_peak();
        const Pass run = feature_run(input, work, threads, true);
        if (round == 0) peak = tarnlow::bench::proc_status_kb("VmHWM:") / 1024.0;
        const Pass no_stats = feature_run(input, work, threads, false);
        const Pass thumbnails = feature_run(input, work, threads, true, true);
        failed = run.rate < 0 || no_stats.rate < 0 || thumbnails.rate < 0;
        decode_rates.push_back(decode.rate);
        run_rates.push_back(run.rate);
        ratios.push_back(run.rate / decode.rate);
        library_decode_rates.push_back(library_decode.rate);
        library_ratios.push_back(run.rate / library_decode.rate);
        no_stats_rates.push_back(no_stats.rate / decode.rate);
        thumbnail_rates.push_back(thumbnails.rate);
        thumbnail_ratios.push_back(thumbnails.rate / run.rate);
        decode_faults_all.push_back(decode.faults);
        decode_cpu.push_back(decode.cpu_ms);
        library_cpu.push_back(library_decode.cpu_ms);
        run_cpu.push_back(run.cpu_ms);
        run_faults_all.push_back(run.faults);
    }
    const double matrix = count * 576.0 * sizeof(float) / (1024.0 * 1024.0);
    if (failed) {
        std::filesystem::remove_all(root);
        std::fprintf(stderr, "the feature run failed\n");
        return 1;
    }
    std::printf("%zu JPEG images of %dx%d, %d threads, statistics on, median of %d rounds\n", count, photo_width, photo_height,
                threads, rounds);
    std::printf("decode loop (cv::imdecode)    %8.1f images/s   %6.1f page faults per image\n", tarnlow::bench::median(decode_rates),
                tarnlow::bench::median(decode_faults_all));
    std::printf("features run (built-in model) %8.1f images/s   %6.1f page faults per image\n", tarnlow::bench::median(run_rates),
                tarnlow::bench::median(run_faults_all));
    std::printf("busy 0: decode loop %.1f images/s, features run %.1f images/s, ratio %.2f (median of %d rounds; "
                "load average %s)\n",
                tarnlow::bench::median(decode_rates), tarnlow::bench::median(run_rates),
                tarnlow::bench::median(ratios), rounds, tarnlow::bench::load_average().c_str());
    std::printf("ratio features / decode       %8.2f   (goal >= 0.90; rounds", tarnlow::bench::median(ratios));
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
    std::printf("decode loop (library's decoder) %6.1f images/s   ratio features / this loop %.2f\n",
                tarnlow::bench::median(library_decode_rates), tarnlow::bench::median(library_ratios));
    {
        const double d = tarnlow::bench::median(decode_cpu), l = tarnlow::bench::median(library_cpu),
                     r = tarnlow::bench::median(run_cpu);
        std::printf("CPU ms per image: decode loop %.3f, library's decode loop %.3f, features run %.3f; "
                    "ratios %.2f and %.2f (unlike wall time, hardly touched by other load)\n",
                    d, l, r, d / r, l / r);
    }
    std::printf("without statistics, ratio     %8.2f\n", tarnlow::bench::median(no_stats_rates));
    std::printf("with save_thumbnails          %8.1f images/s   ratio to without %.2f (thumbnails %dx%d)\n",
                tarnlow::bench::median(thumbnail_rates), tarnlow::bench::median(thumbnail_ratios),
                tl::thumbnail_width, tl::thumbnail_height);
    std::printf("peak memory of the run        %8.1f MiB (feature matrix %.1f MiB, budget %.1f MiB)\n", peak, matrix,
                matrix + 300.0);
    if (busy > 0) {
        std::fflush(stdout);
        tarnlow::bench::BusyCores cores(busy);
        print_against_decode_loop(input, work, files, threads, rounds, busy);
    }
    std::filesystem::remove_all(root);
    return 0;
}
