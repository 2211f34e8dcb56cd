/*
 * Tests the console progress bar and the diagnostic printers by capturing stdout through gtest and
 * comparing it with exact expected text. Many inputs are process-wide globals, such as the step
 * size, log level, verbose, run mode, test dir and feature count, so each test sets the ones it
 * reads and puts some back afterwards. restart_bar returns the bar to zero under the pool mutex
 * before a test drives report_progress. The pure formatters progress_line and progress_minutes are
 * checked from tables of cases, and one test runs report_progress from a thread pool to check that
 * no percent is printed twice.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "core/threading.h"
#include "test_util.h"

using namespace tarnlow;
using tarnlow::testing::TempDir;

namespace {

// Elapsed times given to progress_minutes are counted in ticks of 100 ns, ten million per second,
// so 90 * kTicksPerSecond is 90 seconds.
constexpr int64_t kTicksPerSecond = 10000000;

// A bar is 53 characters: "[", 50 cells of stars padded with spaces, then "] ". The percent
// therefore starts at index 53, which percent_of and the worker test rely on.
std::string bar(int stars) { return "[" + std::string(stars, '*') + std::string(50 - stars, ' ') + "] "; }

// Returns the shared progress state to a fresh run: a zero fraction, the given step in images per
// report, a log level low enough to print, and no features written.
void restart_bar(int step) {
    {
        // Workers write progress_fraction under pool_mutex, so the reset takes the same lock.
        std::lock_guard<std::mutex> lock(pool_mutex);
        progress_fraction = 0.0f;
    }
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = step;
    global_log_error_level = 1;
    features_written_count = 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The percent of a bar line ("[***  ] 25% Estimated: ...").
int percent_of(const std::string& line) { return std::stoi(line.substr(53)); }

}  // namespace

TEST(Progress, LinesMatchTheExamples) {
    struct Case {
        float f;
        int minutes;
        uint64_t features;
        std::string line;
    };
    // The star counts match floor(f*50)+1 capped at 50: 0.25 gives 12+1 = 13, 0.02 gives 1+1 = 2,
    // and both 1.0 and 1.2 give 50. From 3600 minutes on, the estimate switches to hours with six
    // decimals, so 4530/60 gives 75.5. A nonzero feature count follows the estimate.
    const Case cases[] = {
        {0.5f, 1, 0, bar(26) + "50% Estimated: 1 Minutes\n"},
        {0.25f, 0, 0, bar(13) + "25% Estimated: 0 Minutes\n"},
        {1.0f, 0, 0, bar(50) + "100% Estimated: 0 Minutes\n"},
        {1.2f, 0, 0, bar(50) + "100% Estimated: 0 Minutes\n"},  // last step overshot
        {0.004f, 0, 0, bar(1) + "1% Estimated: 0 Minutes\n"},  // one star from the first step
        {0.5f, 3599, 0, bar(26) + "50% Estimated: 3599 Minutes\n"},
        {0.5f, 3600, 0, bar(26) + "50% Estimated: 60.000000 Hours\n"},
        {0.5f, 4530, 0, bar(26) + "50% Estimated: 75.500000 Hours\n"},
        {0.02f, 10, 1234, bar(2) + "2% Estimated: 10 Minutes 1234 Features\n"},
        {0.5f, 3600, 7, bar(26) + "50% Estimated: 60.000000 Hours 7 Features\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_line(c.f, c.minutes, c.features), c.line) << "f " << c.f;
    }
}

TEST(Progress, EstimateInWholeMinutes) {
    struct Case {
        int64_t elapsed;
        float f;
        int minutes;
    };
    // The cases follow remaining = elapsed*(1-f)/f, truncated to whole minutes. For example, 90 s
    // at 0.25 leaves 270 s, which is 4.5 minutes and becomes 4. At 0.01 the formula would give 990
    // minutes, but the expected value is 0. Fractions of 1 or more give 0, never a negative value.
    const Case cases[] = {
        {90 * kTicksPerSecond, 0.5f, 1},                     // 1.5 minutes, truncated
        {90 * kTicksPerSecond, 0.25f, 4},                    // 4.5 minutes left
        {static_cast<int64_t>(3600.5 * 60) * kTicksPerSecond, 0.5f, 3600},
        {600 * kTicksPerSecond, 0.01f, 0},                   // too early for an estimate
        {600 * kTicksPerSecond, 1.0f, 0},
        {600 * kTicksPerSecond, 1.25f, 0},                   // overshoot: never negative
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_minutes(c.elapsed, c.f), c.minutes) << "f " << c.f;
    }
}

TEST(Progress, HundredImagesInStepsOf25PrintEachQuarterOnce) {
    restart_bar(25);
    ::testing::internal::CaptureStdout();
    // Each call adds 25 of the 100 images. The fifth call takes the fraction past 1 and prints no
    // fifth line, so exactly four lines come out.
    for (int i = 0; i < 5; ++i) report_progress(100);  // the fifth overshoots
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], bar(13) + "25% Estimated: 0 Minutes");
    EXPECT_EQ(lines[1], bar(26) + "50% Estimated: 0 Minutes");
    EXPECT_EQ(lines[2], bar(38) + "75% Estimated: 0 Minutes");
    EXPECT_EQ(lines[3], bar(50) + "100% Estimated: 0 Minutes");
}

TEST(Progress, FeatureCountEndsTheLine) {
    restart_bar(50);
    // This is set after restart_bar because restart_bar clears the count. It is zeroed again at
    // the end because the count is global.
    features_written_count = 321;
    ::testing::internal::CaptureStdout();
    report_progress(100);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), bar(26) + "50% Estimated: 0 Minutes 321 Features\n");
    features_written_count = 0;
}

TEST(Progress, SilentAboveErrorLevel3AndForNoWork) {
    restart_bar(25);
    ::testing::internal::CaptureStdout();
    // Level 4 silences the bar. Back at level 1, totals of zero or less also print nothing.
    global_log_error_level = 4;
    report_progress(100);
    global_log_error_level = 1;
    report_progress(0);
    report_progress(-5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Progress, WorkersPrintEachPercentAtMostOnce) {
    num_threads = 4;
    num_images = 0;
    ASSERT_EQ(start_threads(0, false), 0);  // restarts the bar
    // The step is set after start_threads, so each of the 300 jobs reports one image of 300 while
    // four threads run at once.
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = 1;
    global_log_error_level = 1;
    ::testing::internal::CaptureStdout();
    for (int j = 0; j < 300; ++j) pool_push_job([](int) { report_progress(300); });
    wait_for_empty_queue();
    stop_thread_pool(nullptr);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_FALSE(lines.empty());
    std::set<int> seen;
    for (const std::string& line : lines) {
        // Every captured line must have the bar's shape: "[" at index 0, "]" at index 51, and text
        // after index 53 where the percent is read.
        ASSERT_EQ(line.size() > 53 && line[0] == '[' && line[51] == ']', true) << line;
        EXPECT_TRUE(seen.insert(percent_of(line)).second) << "printed twice: " << line;
    }
    // The final 100% must appear exactly once, however the threads interleave.
    EXPECT_EQ(seen.count(100), 1u);
    // The step is a global, so it goes back to 25 for the tests that follow.
    UPDATE_PROGRESS_BAR_EVERY_IMAGE = 25;
}

TEST(Diagnostics, MatInfoPrintsOnlyWhatTheImageHas) {
    struct Case {
        cv::Mat image;
        std::string text;
    };
    cv::Mat gray(1, 1, CV_8UC1, cv::Scalar(9));
    cv::Mat rgb(2, 4, CV_8UC3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(r, c, 7);
    cv::Mat rgba(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    cv::Mat deep(1, 2, CV_16UC1);
    deep.at<uint16_t>(0, 0) = 1000;
    deep.at<uint16_t>(0, 1) = 2;
    const std::string rgba_row = "[[1, 2, 3], [1, 2, 3], [1, 2, 3]]\n";
    // At most three rows, three columns and three channels are printed. The 2x4 image loses column
    // 3, and the 4x4 four-channel image prints three rows of three (1, 2, 3) pixels. An empty Mat
    // prints only the header.
    const Case cases[] = {
        {gray, "\nimg:\n[[9]]\n\n"},
        {rgb, "\nimg:\n[[0, 0, 7], [0, 1, 7], [0, 2, 7]]\n[[1, 0, 7], [1, 1, 7], [1, 2, 7]]\n\n"},
        {rgba, "\nimg:\n" + rgba_row + rgba_row + rgba_row + "\n"},
        {deep, "\nimg:\n[[1000], [2]]\n\n"},
        {cv::Mat(), "\nimg:\n\n"},
    };
    verbose = 1;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        print_mat_info(c.image, "img");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
    // With verbose at 0 the same call prints nothing.
    verbose = 0;
    ::testing::internal::CaptureStdout();
    print_mat_info(gray, "img");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Diagnostics, ValuePrinters) {
    const float floats[] = {0.5f, 1.23456f, -2.0f};
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    cv::Mat m = (cv::Mat_<float>(2, 3) << 1.0f, 2.5f, 3.0f, 4.0f, 5.0f, 6.0f);
    verbose = 1;
    ::testing::internal::CaptureStdout();
    print_float_vector(floats, "vec", 3, 3);
    print_byte_vector(bytes, "bytes", 2, 3);
    // The mean of the three floats is (0.5 + 1.23456 - 2) / 3 = -0.08848, printed to four decimals
    // as -0.0885.
    print_tensor_stats(floats, "t", 99, 3);
    // m has 2 rows and 3 columns. Asking for 5 rows and 2 columns prints both rows, each cut to
    // two values. The true flag in the next call switches to scientific notation with four
    // decimals.
    print_mat_values(m, "m", 5, 2, false);
    print_mat_values(m, "s", 1, 2, true);
    print_mat_values(m, "z", 2, 0, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "vec3 :[0.5, 1.235, -2]\n"
              "bytes2 :[3, 4, 5]\n"
              "t MAX tensor(1.2346) MIN tensor(-2.0000) MEAN tensor(-0.0885) \n"
              "\nm:\n[1, 2.5]\n[4, 5]\n\n"
              "\ns:\n[1.0000e+00, 2.5000e+00]\n\n"
              "\nz:\n[[\n");
    verbose = 0;
    ::testing::internal::CaptureStdout();
    print_float_vector(floats, "vec", 3, 3);
    print_byte_vector(bytes, "bytes", 2, 3);
    print_tensor_stats(floats, "t", 0, 3);
    print_mat_values(m, "m", 5, 2, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Diagnostics, KnnResultLines) {
    const float distances[] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
    const int64_t indices[] = {4, -1, 12345, 7, 8, -1};
    struct Case {
        int32_t mode;
        std::wstring test;
        uint64_t images;
        uint64_t images_test;
        std::string text;
    };
    // The results are 2 queries of 3 neighbours each. Entries with index -1 are skipped, and each
    // kept entry prints as a width-5 index and a five-decimal distance.
    const std::string line0 = "    4 : 0.90000 12345 : 0.70000 \n";
    const std::string line1 = "    7 : 0.60000     8 : 0.50000 \n";
    // The number of lines depends on run_mode and the image counts. RUN_ALL with 100 images would
    // allow ten lines, but only two queries exist.
    const Case cases[] = {
        {RUN_SEARCH, L"", 100, 0, line0},              // search: one line
        {RUN_ALL, L"", 1, 0, line0},                   // min(images, 10)
        {RUN_ALL, L"", 100, 0, line0 + line1},         // never beyond the results given
        {RUN_NNF_SEARCH_STORED_FEATURES, L"t", 100, 1, line0},
        {RUN_NNF_SEARCH_IMAGE_DIR, L"t", 100, 1, line0 + line1},
    };
    global_log_error_level = 1;
    max_augmentations = 1;
    for (const Case& c : cases) {
        run_mode = c.mode;
        test_dir = c.test;
        num_images = c.images;
        num_images_test = c.images_test;
        ::testing::internal::CaptureStdout();
        print_knn_results(2, 3, distances, indices);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text) << "mode " << c.mode;
    }
    // run_mode and test_dir are globals read elsewhere, so they go back to their defaults.
    run_mode = RUN_ALL;
    test_dir.clear();
}

TEST(Diagnostics, FileHeadPrintsAtMostNLines) {
    TempDir dir;
    work_dir = safe_reconvert(dir.path());
    global_log_error_level = 1;
    const std::string path = dir / "similarity.csv";
    // The file has CRLF endings, but the expected output has plain LF. A limit of 2 stops after
    // the header and one row.
    tarnlow::testing::write_file(path, "from,to,distance\r\n1,2,0.9\r\n3,4,0.8\r\n");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(print_file_head(safe_reconvert(path), 5), 0);
    EXPECT_EQ(print_file_head(safe_reconvert(path), 2), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "from,to,distance\n1,2,0.9\n3,4,0.8\nfrom,to,distance\n1,2,0.9\n");

    ::testing::internal::CaptureStdout();
    // A missing file returns 1 and logs an error that names its path.
    EXPECT_EQ(print_file_head(safe_reconvert(dir / "missing.csv"), 5), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] Failed to open file " + (dir / "missing.csv") + " for reading"), std::string::npos)
        << out;
}

TEST(Diagnostics, MemoryReportReadsThisProcess) {
    system_facts_record facts(system_facts_record::from_system);
    ::testing::internal::CaptureStdout();
    memory_performance_report(facts, "Failed allocation on init feature mat");
    const std::string out = ::testing::internal::GetCapturedStdout();

    const char* labels[] = {"Memory performance report for Failed allocation on init feature mat",
                            "Total system mem=      ",
                            "Total virtual mem=     ",
                            "Total physical mem=    ",
                            "Total disk space=      ",
                            "Total file descriptors=",
                            "File descriptor limit= ",
                            "Current virtual mem= ",
                            "Current physical mem="};
    // Each label is searched for from where the previous one was found, so the labels must appear
    // in this order.
    size_t at = 0;
    for (const char* label : labels) {
        const size_t found = out.find(label, at);
        ASSERT_NE(found, std::string::npos) << label << " missing or out of order in\n" << out;
        at = found;
    }
    // The report fills the record's current memory counters for this process. Both must be
    // nonzero, and virtual must be at least physical.
    EXPECT_GT(facts.current_virtual_mem.load(), 0u);
    EXPECT_GT(facts.current_physical_mem.load(), 0u);
    EXPECT_GE(facts.current_virtual_mem.load(), facts.current_physical_mem.load());
    // 23 is the length of "Total file descriptors=", so the count is parsed from just after the
    // label.
    const size_t fds = out.find("Total file descriptors=") + 23;
    EXPECT_GE(std::stoi(out.substr(fds)), 3) << out;  // at least stdin, stdout, stderr
    EXPECT_NE(out.find(" Gb\n"), std::string::npos);
}
