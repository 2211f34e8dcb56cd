// PillowResize against Debian's Pillow 9.4, run through /usr/bin/python3 on
// raw files in each test's own temporary folder.
#include "platform/pillow_resize.h"
#include "platform/process.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tarnlow::PillowResize;
using tarnlow::testing::TempDir;

namespace {

// The two filters every case below exercises; the filter values checked in
// RefusesUnsupportedArguments (-1, 1, 2, 4, 5, 6) throw instead.
constexpr int kNearest = PillowResize::INTERPOLATION_NEAREST;
constexpr int kBicubic = PillowResize::INTERPOLATION_BICUBIC;

// One resize case: a source image, the target size as width by height, and the filter to use.
struct Job {
    cv::Mat src;
    cv::Size out;
    int filter;
};

// Labels a failing case, e.g. "CV_8UC3 640x480 -> 224x224 filter " followed by the filter's
// number, with cols before rows to match cv::Size.
std::string describe(const Job& job) {
    return cv::typeToString(job.src.type()) + " " + std::to_string(job.src.cols) + "x" +
           std::to_string(job.src.rows) + " -> " + std::to_string(job.out.width) + "x" +
           std::to_string(job.out.height) + " filter " + std::to_string(job.filter);
}

// Writes bare pixel bytes with no header; a non-continuous region is cloned first so that
// data.data spans exactly total() * elemSize() bytes with no gaps between rows.
void write_raw(const std::string& path, const cv::Mat& mat) {
    const cv::Mat data = mat.isContinuous() ? mat : mat.clone();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data), static_cast<std::streamsize>(data.total() * data.elemSize()));
    ASSERT_TRUE(out.good()) << path;
}

// The file must hold exactly size times the pixel size in bytes, e.g. 224x224 CV_8UC3 needs
// 150528; any other length gives an empty Mat, which expect_matches_pillow reports as no Pillow
// result.
cv::Mat read_raw(const std::string& path, int type, const cv::Size& size) {
    const std::string bytes = tarnlow::testing::read_file(path);
    cv::Mat mat(size, type);
    if (bytes.size() != mat.total() * mat.elemSize()) {
        return cv::Mat();
    }
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(mat.data));
    return mat;
}

// Resizes every job with Pillow in one Python run; the results in job order.
std::vector<cv::Mat> pillow_resize_all(const TempDir& dir, const std::vector<Job>& jobs) {
    // One tab-separated line per job: input path, output path, "u8" or "f32", rows, cols,
    // channels, then target width, height and filter; rows come before cols, while the target is
    // width first.
    const std::string job_file = dir / "jobs.txt";
    {
        // The stream is closed at the end of this block, so the list is flushed before Python
        // reads it.
        std::ofstream list(job_file);
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Job& job = jobs[i];
            const std::string source = dir / ("in" + std::to_string(i));
            write_raw(source, job.src);
            list << source << '\t' << (dir / ("out" + std::to_string(i))) << '\t'
                 << (job.src.depth() == CV_8U ? "u8" : "f32") << '\t' << job.src.rows << '\t' << job.src.cols
                 << '\t' << job.src.channels() << '\t' << job.out.width << '\t' << job.out.height << '\t'
                 << job.filter << '\n';
        }
    }
    // A failed run is only recorded, not fatal, so the outputs are still read; any file Pillow did
    // not write comes back empty.
    const auto result = tarnlow::run_process(
        {"/usr/bin/python3", TARNLOW_SOURCE_DIR "/cxx/tests/platform/pillow_reference.py", job_file});
    EXPECT_TRUE(result.ok()) << result.output;
    std::vector<cv::Mat> outputs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        outputs.push_back(read_raw(dir / ("out" + std::to_string(i)), jobs[i].src.type(), jobs[i].out));
    }
    return outputs;
}

cv::Mat random_image(cv::RNG& rng, const cv::Size& size, int type) {
    cv::Mat mat(size, type);
    // The upper bound is exclusive, so 8-bit samples cover 0..255; float samples also go below 0
    // and above 255.
    if (CV_MAT_DEPTH(type) == CV_8U) {
        rng.fill(mat, cv::RNG::UNIFORM, 0, 256);
    } else {
        rng.fill(mat, cv::RNG::UNIFORM, -100.0, 400.0);
    }
    return mat;
}

// Size pairs up and down, odd, 1-pixel, one axis only, extreme ratios, plus
// random pairs; 1, 3 and 4 channels with both filters.
std::vector<Job> make_jobs(int depth) {
    // Each pair is an (input, output) cv::Size, width first.
    const std::vector<std::pair<cv::Size, cv::Size>> fixed = {
        {{640, 480}, {298, 224}}, {{640, 480}, {224, 224}}, {{1, 1}, {5, 3}},     {{1, 1}, {1, 7}},
        {{7, 1}, {1, 1}},         {{3, 5}, {1, 1}},         {{13, 17}, {13, 9}},  {{13, 17}, {30, 17}},
        {{101, 3}, {7, 250}},     {{2, 2}, {3, 3}},         {{500, 20}, {3, 2}},  {{9, 11}, {100, 101}},
        {{31, 29}, {30, 30}},     {{255, 255}, {256, 254}}, {{37, 41}, {37, 41}}, {{1000, 7}, {333, 7}},
        {{1500, 12}, {224, 5}},
        // The vector kernels' edges: one output over its cache chunk, a
        // photo's ratio over many chunks and 17 rows (blocks of 8), rows
        // shorter than one 16-byte load, more vertical taps than the paired
        // sums take.
        {{3001, 9}, {1, 2}},      {{4032, 17}, {224, 3}},   {{8, 8}, {5, 8}},     {{6, 2}, {17, 9}},
        {{2, 1100}, {3, 1}},
    };
    // A fixed seed gives the same jobs, and so the same Pillow inputs, on every run.
    cv::RNG rng(20240611);
    std::vector<Job> jobs;
    // Each fixed pair becomes 3 channel counts times 2 filters, so the 22 pairs give 132 jobs per
    // depth.
    for (const auto& [in, out] : fixed) {
        for (const int channels : {1, 3, 4}) {
            for (const int filter : {kNearest, kBicubic}) {
                jobs.push_back({random_image(rng, in, CV_MAKETYPE(depth, channels)), out, filter});
            }
        }
    }
    // rng.uniform(1, 300) yields 1..299; the channel count follows i, so i = 4 uses 3 channels,
    // and each filter gets its own random image of the same size.
    const int channel_cycle[] = {1, 3, 4};
    for (int i = 0; i < 40; ++i) {
        const cv::Size in(rng.uniform(1, 300), rng.uniform(1, 300));
        const cv::Size out(rng.uniform(1, 300), rng.uniform(1, 300));
        for (const int filter : {kNearest, kBicubic}) {
            jobs.push_back({random_image(rng, in, CV_MAKETYPE(depth, channel_cycle[i % 3])), out, filter});
        }
    }
    return jobs;
}

// The tolerance bounds the largest single-sample difference; 0.0 for 8-bit means byte for byte.
void expect_matches_pillow(int depth, double tolerance) {
    TempDir dir;
    const std::vector<Job> jobs = make_jobs(depth);
    const std::vector<cv::Mat> expected = pillow_resize_all(dir, jobs);
    ASSERT_EQ(expected.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        // ASSERT stops the whole comparison at the first missing reference, since later cases
        // would fail the same way.
        ASSERT_FALSE(expected[i].empty()) << "no Pillow result for " << describe(jobs[i]);
        // Each vector form this CPU has, and the portable one.
        for (const PillowResize::Code code :
             {PillowResize::Code::best, PillowResize::Code::avx2, PillowResize::Code::portable}) {
            const std::string what =
                describe(jobs[i]) + (code == PillowResize::Code::best   ? " best"
                                     : code == PillowResize::Code::avx2 ? " avx2"
                                                                        : " portable");
            const cv::Mat got = PillowResize::resize(jobs[i].src, jobs[i].out, jobs[i].filter, code);
            ASSERT_EQ(got.type(), jobs[i].src.type()) << what;
            ASSERT_EQ(got.size(), jobs[i].out) << what;
            // reshape(1) folds the channels into columns, so NORM_INF is the worst difference in
            // any single channel of any pixel.
            const double worst = cv::norm(got.reshape(1), expected[i].reshape(1), cv::NORM_INF);
            EXPECT_LE(worst, tolerance) << what;
        }
    }
}

}  // namespace

TEST(PillowResize, Uint8MatchesPillowByteForByte) { expect_matches_pillow(CV_8U, 0.0); }

TEST(PillowResize, FloatMatchesPillowPerBand) { expect_matches_pillow(CV_32F, 1e-4); }

TEST(PillowResize, RegionOfLargerImageResizesLikeItsCopy) {
    cv::RNG rng(7);
    for (const int type : {CV_8UC1, CV_8UC3, CV_32FC4}) {
        const cv::Mat big = random_image(rng, {120, 90}, type);
        // A 61x70 window at (17, 5) inside a 120x90 image keeps the parent's row stride, so the
        // resize must follow the step rather than assume packed rows.
        const cv::Mat region = big(cv::Rect(17, 5, 61, 70));
        ASSERT_FALSE(region.isContinuous());
        for (const int filter : {kNearest, kBicubic}) {
            // Both axes shrunk, height doubled with width kept, and width enlarged with height
            // kept.
            for (const cv::Size out : {cv::Size(23, 31), cv::Size(61, 140), cv::Size(200, 70)}) {
                const cv::Mat got = PillowResize::resize(region, out, filter);
                const cv::Mat want = PillowResize::resize(region.clone(), out, filter);
                EXPECT_EQ(cv::norm(got.reshape(1), want.reshape(1), cv::NORM_INF), 0.0)
                    << cv::typeToString(type) << " filter " << filter;
            }
        }
    }
}

// Even at the same size the result must own its own data, so writing to it leaves the source
// untouched.
TEST(PillowResize, SameSizeReturnsIndependentCopy) {
    cv::Mat src(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    for (const int filter : {kNearest, kBicubic}) {
        cv::Mat out = PillowResize::resize(src, src.size(), filter);
        ASSERT_EQ(cv::norm(out, src, cv::NORM_INF), 0.0);
        EXPECT_NE(out.data, src.data);
    }
}

TEST(PillowResize, RefusesUnsupportedArguments) {
    const cv::Mat gray(8, 8, CV_8UC1, cv::Scalar(9));
    for (const int filter : {-1, 1, 2, 4, 5, 6}) {
        EXPECT_THROW(PillowResize::resize(gray, {4, 4}, filter), std::invalid_argument) << filter;
    }
    for (const cv::Size out : {cv::Size(0, 4), cv::Size(4, 0), cv::Size(-3, 4)}) {
        EXPECT_THROW(PillowResize::resize(gray, out, kBicubic), std::invalid_argument) << out;
    }
    for (const int type : {CV_8UC2, CV_16UC1, CV_8SC1, CV_64FC3, CV_32SC1}) {
        EXPECT_THROW(PillowResize::resize(cv::Mat(8, 8, type, cv::Scalar(1)), {4, 4}, kNearest),
                     std::invalid_argument)
            << cv::typeToString(type);
    }
    EXPECT_THROW(PillowResize::resize(cv::Mat(), {4, 4}, kBicubic), std::invalid_argument);
    // Besides the exception type, the message must name the rejected value as "filter 1".
    try {
        PillowResize::resize(gray, {4, 4}, 1);
        ADD_FAILURE() << "filter 1 accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("filter 1"), std::string::npos) << error.what();
    }
}

// Four threads each resize ten times and compare against a single-threaded result; each thread
// counts into its own slot of mismatches, so no counter is shared.
TEST(PillowResize, ConcurrentCallsAgree) {
    cv::RNG rng(3);
    const cv::Mat src = random_image(rng, {320, 240}, CV_8UC3);
    const cv::Mat want = PillowResize::resize(src, {224, 224}, kBicubic);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const cv::Mat got = PillowResize::resize(src, {224, 224}, kBicubic);
                // The comparison is a bool, which adds 1 for each result that differs.
                mismatches[t] += cv::norm(got, want, cv::NORM_INF) != 0.0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
