// The query service through its exports, on work folders that a mode-0 run
// made from generated images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/paths.h"
#include "core/settings.h"
#include "core/threading.h"
#include "inference/model_fixtures.h"
#include "platform/pillow_resize.h"
#include "run/main_code.h"
#include "search/search.h"
#include "tarnlow.h"

namespace tarnlow {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::TempDir;

constexpr int kSide = 224;                     // the built-in model's input
constexpr size_t kColourBytes = kSide * kSide * 3;
constexpr int kImages = 6;

// Sanitizers hold freed memory back (quarantine): resident memory then grows
// with every allocation, leak or not.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A photo-like scene: a coloured background and blurred discs, `seed` apart.
cv::Mat scene(int seed) {
    cv::RNG rng(static_cast<uint64_t>(seed) * 7919 + 11);
    cv::Mat image(180, 240, CV_8UC3, cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)));
    for (int i = 0; i < 6; i++) {
        const cv::Point centre(rng.uniform(0, image.cols), rng.uniform(0, image.rows));
        const cv::Scalar colour(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
        cv::circle(image, centre, rng.uniform(15, 70), colour, cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2);
    return image;
}

// Resident memory of this process in kB.
long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A stored vector found by itself: "from,to,similarity" with similarity 1
// up to float32 rounding of the inner product ("1.000000" or "0.999999").
void expect_self_match(const std::string& line, const std::string& from, const std::string& to) {
    const std::string prefix = from + "," + to + ",";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_GE(std::stod(line.substr(prefix.size())), 0.999999) << line;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = safe_reconvert(dir.path());
        for (int i = 0; i < kImages; i++) {
            const std::string path = dir / ("images/scene" + std::to_string(i) + ".png");
            create_directories(safe_reconvert(dir / "images"));
            ASSERT_TRUE(cv::imwrite(path, scene(i)));
        }
    }
    void TearDown() override {
        drop_search_service();
        free_quad_array();
        buffer.release();
        set_defaults();
        // Kept from call to call by design: put back for the tests that follow.
        BATCH_SIZE = 1;
        MIN_FEATURE_ALLOWED_VAL = -100000;
        MAX_FEATURE_ALLOWED_VAL = 100000;
    }

    // A mode-0 run over the images into `work` (or `into`); its result.
    int build(const std::string& model = testing::builtin_model(), int32_t batch = 1,
              const std::string& images = "images", const std::string& into = "") {
        main_args args;
        args.input_dir = safe_reconvert(dir / images);
        args.work_dir = safe_reconvert(into.empty() ? work : into);
        args.model_path = safe_reconvert(model);
        args.execution_provider = "cpu";
        args.num_threads = 2;
        args.nn_index_description = "Flat";
        args.nearest_neighbors_k = 5;
        args.batch_size = batch;
        return run_main(args);
    }
    // build() through the exported do_main, as a host calls it.
    int build_through_export() {
        const std::wstring images = safe_reconvert(dir / "images"), out = safe_reconvert(work);
        const std::wstring model = safe_reconvert(testing::builtin_model());
        return ::do_main(images.c_str(), out.c_str(), L"", "cpu", false, 2, 0, "", "cosine", 0.85f, 0.7f, "",
                         model.c_str(), false, 5, 576, 0, 0, 0, 0, "Flat", "", "", 1, 0);
    }
    int init(const std::string& model = testing::builtin_model(), const char* kelp = nullptr, int k = 5,
             int d_arg = 576) {
        return ::init_search(k, work.c_str(), d_arg, model.c_str(), 0, "", kelp, 0.85f);
    }

    // Two stored runs below `work`: scenes 0-2 in work/a, 3-5 in work/b.
    void build_two_runs() {
        for (const char* run : {"a", "b"}) {
            const std::string images = std::string("images_") + run;
            create_directories(safe_reconvert(dir / images));
            for (int i = 0; i < kImages / 2; i++) {
                const int scene_number = run[0] == 'a' ? i : i + kImages / 2;
                ASSERT_TRUE(cv::imwrite(dir / (images + "/scene" + std::to_string(scene_number) + ".png"),
                                        scene(scene_number)));
            }
            ASSERT_EQ(build(testing::builtin_model(), 1, images, work + "/" + run), 0);
        }
    }

    // Stored names and rows of the run (of `folder`), in row order.
    std::vector<std::string> names(const std::string& folder = "") const {
        std::vector<std::string> out;
        const std::string from = folder.empty() ? work : folder;
        const std::vector<std::string> lines = read_lines(from + "/atrain_features.dat.csv");
        for (size_t i = 1; i < lines.size(); i++) out.push_back(lines[i].substr(lines[i].find(',') + 1));
        return out;
    }
    std::vector<float> stored_row(size_t row, const std::string& folder = "") const {
        const std::string bytes = read_file((folder.empty() ? work : folder) + "/atrain_features.dat");
        std::vector<float> values(576);
        const size_t offset = row * values.size() * sizeof(float);
        if (bytes.size() < offset + values.size() * sizeof(float)) {
            ADD_FAILURE() << "no row " << row << " in " << (folder.empty() ? work : folder);
            return values;
        }
        std::memcpy(values.data(), bytes.data() + offset, values.size() * sizeof(float));
        return values;
    }
    // The file's pixels as a host passes them: resized as the library
    // resizes image files (Pillow's NEAREST), BGR or gray bytes.
    static std::vector<unsigned char> pixels(const std::string& path, int width, int height, bool gray = false) {
        const cv::Mat decoded = cv::imread(path, gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        const cv::Mat resized = PillowResize::resize(decoded, width, height, 0);
        return std::vector<unsigned char>(resized.data, resized.data + resized.total() * resized.elemSize());
    }

    int search_file(const std::string& path, const char* name) {
        const std::vector<unsigned char> bytes = pixels(path, kSide, kSide);
        return ::search(bytes.data(), static_cast<unsigned int>(bytes.size()), 0, name);
    }
    int search_row(size_t row) {
        const std::vector<float> v = stored_row(row);
        return ::vector_search(v.data(), static_cast<int>(v.size()), 0, "query");
    }

    // Searches and vector searches, alternating, of the stored images; the
    // resident memory after 1,000 of them against that after 100.
    void expect_flat_memory(const std::vector<std::string>& stored, const std::vector<float>& row) {
        std::vector<std::vector<unsigned char>> images;
        for (const std::string& name : stored) images.push_back(pixels(name, kSide, kSide));
        auto one = [&](int i) {
            if (i % 2 == 0) {
                const std::vector<unsigned char>& bytes = images[static_cast<size_t>(i / 2) % images.size()];
                return ::search(bytes.data(), static_cast<unsigned int>(bytes.size()), 0, "q");
            }
            return ::vector_search(row.data(), 576, 0, "q");
        };
        for (int i = 0; i < 100; i++) ASSERT_EQ(one(i), 0);
        const long before = resident_kb();
        for (int i = 0; i < 1000; i++) ASSERT_EQ(one(i), 0) << i;
        const long after = resident_kb();
        ASSERT_GT(before, 0);
        RecordProperty("rss_growth_kb", static_cast<int>(after - before));
        if (kSanitized) GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
        EXPECT_LT(after - before, 2048) << "resident kB before " << before << " after " << after;
    }

    // 8 threads x 200 queries at once, with init_search and then do_main
    // overlapping them: every call answers and the result file is whole.
    bool overlapping_calls() {
        if (build() != 0 || init(testing::builtin_model(), "quiet=1") != 0) return false;
        std::vector<std::vector<unsigned char>> images;
        std::vector<std::vector<float>> rows;
        for (const std::string& name : names()) {
            images.push_back(pixels(name, kSide, kSide));
            rows.push_back(stored_row(rows.size()));
        }
        std::atomic<int> failed{0};
        auto query = [&](int t, int i) {
            const std::string name = "thread" + std::to_string(t);
            const size_t row = static_cast<size_t>(t + i) % rows.size();
            if (i % 4 == 0) {
                return ::search(images[row].data(), static_cast<unsigned int>(images[row].size()), 0, name.c_str());
            }
            return ::vector_search(rows[row].data(), static_cast<int>(rows[row].size()), 0, name.c_str());
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; i++) {
                    const bool reload = t == 0 && i % 50 == 25;
                    if ((reload ? init(testing::builtin_model(), "quiet=1") : query(t, i)) != 0) failed++;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        const std::vector<std::string> lines = results();
        if (failed.load() != 0 || lines.size() < 2 || lines[0] != "from,to,distance") return false;
        const std::string from = lines[1].substr(0, lines[1].find(',') + 1);
        for (size_t i = 2; i < lines.size(); i++) {
            if (lines[i].rfind(from, 0) != 0) return false;  // rows of two queries in one file
        }
        // A batch run among queries: they wait for it, then find the service gone.
        threads.clear();
        std::atomic<int> built{-1};
        threads.emplace_back([&] { built = build_through_export(); });
        for (int t = 1; t < 8; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; i++) {
                    if (query(t, i) > 1) failed++;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        return failed.load() == 0 && built.load() == 0 && init() == 0 && search_row(0) == 0;
    }

    std::vector<std::string> results() const { return read_lines(work + "/search.csv"); }
    bool has_results() const { return is_regular_file(work + "/search.csv"); }
    std::string log() const { return read_file(work + "/error.msg"); }
    std::string dir_log() const { return read_file(dir / "error.msg"); }

    TempDir dir;
    const std::string work = dir / "work";
};

TEST_F(Search, InitArgumentsAreCheckedInOrder) {
    struct refused {
        int k;
        const char* work;
        int d;
        const char* model;
        int verbose;
        float threshold;
        const char* text;
    };
    const std::string folder = dir.path();
    const std::string model = testing::builtin_model();
    const refused cases[] = {
        {1, folder.c_str(), 576, model.c_str(), 0, 0.9f, "Error: k (results per query) 1 is out of range"},
        {5, nullptr, 576, model.c_str(), 0, 0.9f, "Failed assertion _work_dir != NULL "},
        {5, folder.c_str(), 0, model.c_str(), 0, 0.9f, "Failed assertion d > 0 "},
        {5, folder.c_str(), 576, nullptr, 0, 0.9f, "Failed assertion _model_path "},
        {5, folder.c_str(), 576, model.c_str(), 2, 0.9f, "Failed assertion _verbose == 0 || _verbose==1 "},
        {5, folder.c_str(), 576, model.c_str(), 0, 1.5f, "Failed assertion _threshold >= 0 && _threshold <= 1 "},
    };
    for (const refused& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(::init_search(c.k, c.work, c.d, c.model, c.verbose, "", nullptr, c.threshold), 1) << c.text;
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Without a work folder the refusal is printed only.
        EXPECT_NE((c.work ? dir_log() : out).find(c.text), std::string::npos) << c.text;
    }
    const std::string missing = dir / "missing";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(::init_search(5, missing.c_str(), 576, model.c_str(), 0, "", nullptr, 0.9f), 1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(missing + " is not a directory"), std::string::npos);
}

TEST_F(Search, QueriesNeedASuccessfulInit) {
    const std::vector<float> v(576, 1.0f);
    const std::vector<unsigned char> bytes(kColourBytes, 128);
    EXPECT_EQ(::search(bytes.data(), kColourBytes, 0, "q"), 1);
    EXPECT_EQ(::vector_search(v.data(), 576, 0, "q"), 1);
    EXPECT_NE(dir_log().find("Need to call init_search() before search()"), std::string::npos);

    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(), 0);
    // The refused queries above left the failure flag set: a query of the
    // loaded service is a run of its own.
    EXPECT_EQ(search_file(dir / "images/scene0.png", "q"), 0) << log();
    EXPECT_EQ(search_row(1), 0);

    // A failed init_search leaves nothing usable: not the old index with the
    // new settings.
    EXPECT_EQ(init(dir / "no_model.onnx"), 1);
    EXPECT_NE(log().find("Failed assertion !is_regular_file(model_path.c_str())"), std::string::npos);
    EXPECT_EQ(search_file(dir / "images/scene0.png", "q"), 1);
    EXPECT_EQ(search_row(1), 1);
    EXPECT_NE(log().find("Need to call init_search() before search()"), std::string::npos);

    ASSERT_EQ(init(), 0);
    EXPECT_EQ(search_row(1), 0);
    // A batch run replaces the model, the matrix and the buffers.
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(search_row(1), 1);
    EXPECT_NE(log().find("Need to call init_search() before search()"), std::string::npos);
}

TEST_F(Search, VectorSearchWithAStoredRowFindsThatRow) {
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(), 0);
    const std::vector<std::string> stored = names();
    ASSERT_EQ(stored.size(), static_cast<size_t>(kImages));
    for (size_t row = 0; row < stored.size(); row++) {
        ASSERT_EQ(search_row(row), 0) << log();
        const std::vector<std::string> lines = results();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "from,to,distance");
        expect_self_match(lines[1], "query", stored[row]);
        const std::vector<std::string> outliers = read_lines(work + "/search_outliers.csv");
        ASSERT_FALSE(outliers.empty());
        EXPECT_EQ(outliers[0], "from,to,distance");
    }
}

TEST_F(Search, ImagePixelsFindTheStoredImageFirst) {
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(), 0);
    for (const std::string& name : names()) {
        ASSERT_EQ(search_file(name, "my query.jpg"), 0) << log();
        const std::vector<std::string> lines = results();
        ASSERT_GE(lines.size(), 2u);
        expect_self_match(lines[1], "my query.jpg", name);
    }
}

TEST_F(Search, WrongBufferSizesAndVectorLengthsAreRefused) {
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(), 0);
    // 512, 576 and 768 bytes once skipped the image steps altogether.
    for (const size_t size : {size_t{150000}, size_t{512}, size_t{576}, size_t{768}, size_t{kSide * kSide},
                              kColourBytes - 1, kColourBytes + 1}) {
        ASSERT_EQ(search_file(dir / "images/scene0.png", "q"), 0);
        const std::vector<unsigned char> bytes(size, 100);  // exactly `size`: nothing past it may be read
        EXPECT_EQ(::search(bytes.data(), static_cast<unsigned int>(size), 0, "q"), 1) << size;
        EXPECT_NE(log().find("Failed with wrong size, got size " + std::to_string(size) +
                             " minimal image size is 224x224x3"),
                  std::string::npos)
            << size;
        EXPECT_FALSE(has_results()) << "a refused query leaves no earlier result behind";
    }
    for (const int count : {1, 384, 575, 577, 1152}) {
        const std::vector<float> v(static_cast<size_t>(count), 0.5f);
        EXPECT_EQ(::vector_search(v.data(), count, 0, "q"), 1) << count;
        EXPECT_NE(log().find("Failed with wrong vector length, got " + std::to_string(count) + " expected 576"),
                  std::string::npos);
    }
    EXPECT_EQ(search_row(2), 0);
    expect_self_match(results()[1], "query", names()[2]);
}

TEST_F(Search, OneChannelModelTakesGrayPixels) {
    const std::string model = testing::test_model("gray_nchw.onnx");  // 1 x 1 x 64 x 64
    ASSERT_EQ(build(model), 0);
    ASSERT_EQ(init(model), 0);
    const std::vector<unsigned char> gray = pixels(dir / "images/scene3.png", 64, 64, true);
    ASSERT_EQ(gray.size(), 64u * 64u);
    EXPECT_EQ(::search(gray.data(), static_cast<unsigned int>(gray.size()), 0, "q"), 0) << log();
    EXPECT_EQ(results()[0], "from,to,distance");

    const std::vector<unsigned char> colour = pixels(dir / "images/scene3.png", 64, 64);
    EXPECT_EQ(::search(colour.data(), static_cast<unsigned int>(colour.size()), 0, "q"), 1);
    EXPECT_NE(log().find("Failed with wrong size, got size 12288 minimal image size is 64x64"), std::string::npos);
    EXPECT_EQ(log().find("64x64x3"), std::string::npos);
}

TEST_F(Search, AnAllZeroFeatureRowFailsWithItsReasonOnly) {
    const std::string model = testing::test_model("pooled_nchw.onnx");  // cell means: black gives zeros
    ASSERT_EQ(build(model), 0);
    ASSERT_EQ(init(model), 0);
    const std::vector<unsigned char> black(96 * 96 * 3, 0);
    EXPECT_EQ(::search(black.data(), static_cast<unsigned int>(black.size()), 0, "q"), 1);
    EXPECT_NE(log().find("Failed to extract feature vectors from image: the model's feature vector is all zero "
                         "(ERROR_ZERO_FEATURE_VECTOR)\r\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("Failed assertion"), std::string::npos) << log();
    const std::vector<unsigned char> scene = pixels(dir / "images/scene1.png", 96, 96);
    EXPECT_EQ(::search(scene.data(), static_cast<unsigned int>(scene.size()), 0, "q"), 0) << log();
}

// A run with batches of 16 before the service: the query matrix holds one
// row, and every search clears and fills only that row.
TEST_F(Search, EarlierBatchRunDoesNotSizeTheQuery) {
    const std::string model = testing::test_model("plain_nchw.onnx");  // batch x 3 x 256 x 192
    ASSERT_EQ(build(model, 16), 0);
    ASSERT_EQ(init(model), 0);
    EXPECT_EQ(BATCH_SIZE, 1);
    for (const std::string& name : names()) {
        const std::vector<unsigned char> bytes = pixels(name, 192, 256);
        ASSERT_EQ(::search(bytes.data(), static_cast<unsigned int>(bytes.size()), 0, "q"), 0) << log();
        expect_self_match(results()[1], "q", name);
    }
}

TEST_F(Search, NameListOfAnotherLengthIsRefused) {
    ASSERT_EQ(build(), 0);
    const std::vector<std::string> lines = read_lines(work + "/atrain_features.dat.csv");
    // A run killed after its feature files and before its index leaves a
    // name list of its own beside the old index: names would be shifted.
    const std::string shorter = lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n";
    const std::string longer = read_file(work + "/atrain_features.dat.csv") + "6," + dir.path() + "/new.png\r\n";
    for (const std::string& list : {shorter, longer}) {
        testing::write_file(work + "/atrain_features.dat.csv", list);
        EXPECT_EQ(init(), 1);
        EXPECT_NE(log().find("images but the index holds 6 rows; they come from different runs"), std::string::npos);
        EXPECT_EQ(search_row(0), 1);
    }
    // Rows by name need the list at all; without it rows are by index.
    EXPECT_EQ(init(testing::builtin_model(), "run_read_filenames=0,store_int=0"), 1);
    EXPECT_NE(log().find("needs their file list"), std::string::npos);
    EXPECT_EQ(init(testing::builtin_model(), "run_read_filenames=0"), 0);
    ASSERT_EQ(search_row(4), 0);
    expect_self_match(results()[1], "6", "4");
}

TEST_F(Search, ResultCountIsCappedByTheIndexRows) {
    ASSERT_EQ(build(), 0);
    // 2^31 - 1 results would reserve 24 GB before the first query.
    const long before = resident_kb();
    ASSERT_EQ(init(testing::builtin_model(), nullptr, 2147483647), 0) << log();
    EXPECT_LT(resident_kb() - before, 200 * 1024);
    ASSERT_EQ(search_row(3), 0) << log();
    EXPECT_LE(results().size(), 1u + kImages);
    expect_self_match(results()[1], "query", names()[3]);
}

TEST_F(Search, QueriesKeepTheBatchOutliers) {
    ASSERT_EQ(build(), 0);
    const std::string batch = read_file(work + "/outliers.csv");
    ASSERT_GT(read_lines(work + "/outliers.csv").size(), 1u);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(search_row(2), 0);
    ASSERT_EQ(search_file(dir / "images/scene1.png", "q"), 0);
    EXPECT_EQ(read_file(work + "/outliers.csv"), batch);
    const std::vector<std::string> query = read_lines(work + "/search_outliers.csv");
    ASSERT_GE(query.size(), 2u);
    EXPECT_EQ(query[0], "from,to,distance");
    EXPECT_EQ(query[1].rfind("q,", 0), 0u) << query[1];
}

// A query costs its search: it adds nothing to error.msg unless verbose,
// and a failed query still leaves no result of an earlier one.
TEST_F(Search, QueriesLogOnlyWhenVerbose) {
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(), 0) << log();
    const std::string before = log();
    for (int q = 0; q < 3; q++) {
        ASSERT_EQ(search_row(static_cast<size_t>(q)), 0);
        ASSERT_EQ(search_file(dir / "images/scene1.png", "q"), 0);
    }
    EXPECT_EQ(log(), before);
    EXPECT_TRUE(has_results());

    const std::vector<float> v = stored_row(1);
    ASSERT_EQ(::vector_search(v.data(), static_cast<int>(v.size()), 1, "query"), 0);
    EXPECT_NE(log().find("Found a total of"), std::string::npos) << log();

    const std::vector<float> short_row(100, 0.5f);
    EXPECT_EQ(::vector_search(short_row.data(), 100, 0, "q"), 1);
    EXPECT_FALSE(has_results());
    EXPECT_FALSE(is_regular_file(work + "/search_outliers.csv"));
    ASSERT_EQ(search_row(2), 0);
    expect_self_match(results()[1], "query", names()[2]);
}

TEST_F(Search, IndexAndModelOfDifferentLengthsAreRefused) {
    ASSERT_EQ(build(), 0);
    // The dinov2 kind gives 384 values, the index holds 576.
    EXPECT_EQ(init(testing::test_model("dinov2_vits14.onnx")), 1);
    EXPECT_NE(log().find("holds vectors of 576 values while the feature length is 384"), std::string::npos);
    EXPECT_EQ(search_row(0), 1);
    // The kind that the last model took from its file name does not carry
    // over; a kind that kelp_param gives does.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(search_row(0), 0);
    EXPECT_EQ(init(testing::builtin_model(), "is_dino2_model=1"), 1);
    EXPECT_EQ(search_row(0), 1);
    EXPECT_EQ(init(testing::builtin_model(), "is_dino2_model=0"), 0);
    EXPECT_EQ(search_row(0), 0);
}

// Every index below work_dir is searched, each named through its own
// folder's list; one search.csv and one search_outliers.csv hold the pairs
// of all of them, each file with one header.
TEST_F(Search, SeveralIndexesAreSearchedTogether) {
    build_two_runs();
    ASSERT_EQ(::init_search(5, work.c_str(), 576, testing::builtin_model().c_str(), 0, "", "nnf_load_multiple=1",
                            0.0f),
              0)
        << log();
    const std::vector<std::string> a = names(work + "/a"), b = names(work + "/b");
    ASSERT_EQ(a.size() + b.size(), static_cast<size_t>(kImages));
    for (const std::string& run : {work + "/a", work + "/b"}) {
        const std::vector<std::string> own = names(run);
        for (size_t row = 0; row < own.size(); row++) {
            const std::vector<float> v = stored_row(row, run);
            ASSERT_EQ(::vector_search(v.data(), 576, 0, "query"), 0) << log();
            const std::vector<std::string> lines = results();
            // Threshold 0: every pair of both indexes, self match first.
            ASSERT_EQ(lines.size(), 1u + kImages) << run << row;
            EXPECT_EQ(lines[0], "from,to,distance");
            expect_self_match(lines[1], "query", own[row]);
            std::vector<std::string> named;
            for (size_t i = 1; i < lines.size(); i++) named.push_back(lines[i].substr(6, lines[i].rfind(',') - 6));
            std::sort(named.begin(), named.end());
            std::vector<std::string> all = a;
            all.insert(all.end(), b.begin(), b.end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(named, all);
            // The weakest share of all pairs: the last rows of search.csv.
            const std::vector<std::string> outliers = read_lines(work + "/search_outliers.csv");
            ASSERT_GE(outliers.size(), 2u);
            EXPECT_EQ(outliers[0], "from,to,distance");
            EXPECT_EQ(std::count(outliers.begin(), outliers.end(), "from,to,distance"), 1);
            EXPECT_TRUE(std::equal(outliers.begin() + 1, outliers.end(), lines.end() - (outliers.size() - 1)));
        }
    }
    ASSERT_EQ(search_file(dir / "images_b/scene4.png", "q.png"), 0) << log();
    expect_self_match(results()[1], "q.png", dir / "images_b/scene4.png");
}

TEST_F(Search, SetsThatCannotBeSearchedTogetherAreRefused) {
    const std::string model = testing::builtin_model();
    auto init_set = [&] { return init(model, "nnf_load_multiple=1"); };
    // An empty folder: nothing to search.
    create_directories(safe_reconvert(work));
    EXPECT_EQ(init_set(), 1);
    EXPECT_NE(log().find("Failed to read any nnf.index files from " + work), std::string::npos) << log();

    build_two_runs();
    ASSERT_EQ(init_set(), 0);
    const std::string a_list = read_file(work + "/a/atrain_features.dat.csv");
    const std::vector<std::string> lines = read_lines(work + "/a/atrain_features.dat.csv");
    testing::write_file(work + "/a/atrain_features.dat.csv", lines[0] + "\r\n" + lines[1] + "\r\n");
    EXPECT_EQ(init_set(), 1);
    EXPECT_NE(log().find("the file list beside " + work + "/a/nnf.index names 1 images but the index holds 3 rows"),
              std::string::npos)
        << log();
    const std::vector<float> row = stored_row(0, work + "/a");
    EXPECT_EQ(::vector_search(row.data(), static_cast<int>(row.size()), 0, "query"), 1);
    testing::write_file(work + "/a/atrain_features.dat.csv", a_list);

    // A run of another model (384 values) beside them.
    create_directories(safe_reconvert(dir / "images_c"));
    ASSERT_TRUE(cv::imwrite(dir / "images_c/c0.png", scene(20)));
    ASSERT_TRUE(cv::imwrite(dir / "images_c/c1.png", scene(21)));
    ASSERT_EQ(build(testing::test_model("dinov2_vits14.onnx"), 1, "images_c", work + "/c"), 0);
    EXPECT_EQ(init_set(), 1);
    EXPECT_NE(log().find("the index " + work + "/c/nnf.index holds vectors of 384 values while the feature length "
                         "is 576"),
              std::string::npos)
        << log();
}

// A host that releases its own lock around the calls (Python does) calls
// from many threads at once. Runs in a child: overlapping calls once freed
// the service's edge list under a running query.
TEST_F(Search, OverlappingCallsTakeTurns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ok = overlapping_calls();
            std::filesystem::remove_all(dir.path());
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Search, ThousandSearchesKeepMemoryFlat) {
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(init(testing::builtin_model(), "quiet=1"), 0);
    expect_flat_memory(names(), stored_row(1));
}

TEST_F(Search, ThousandSearchesOfSeveralIndexesKeepMemoryFlat) {
    build_two_runs();
    ASSERT_EQ(init(testing::builtin_model(), "quiet=1,nnf_load_multiple=1"), 0);
    std::vector<std::string> stored = names(work + "/a");
    for (const std::string& name : names(work + "/b")) stored.push_back(name);
    expect_flat_memory(stored, stored_row(1, work + "/b"));
}

}  // namespace
}  // namespace tarnlow
