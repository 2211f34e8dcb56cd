// From image files to feature rows: batches on the pool, one model run per
// slice, bad images in features.bad.csv, the rows in features.dat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/threading.h"
#include "features/data_debug.h"
#include "image/image_to_blob.h"
#include "inference/inference.h"
#include "inference/model_fixtures.h"
#include "inference/scheduling.h"
#include "core/output_lists.h"
#include "platform/csv.h"

namespace tarnlow {
namespace {

using testing::log_text;
using testing::read_file;
using testing::read_lines;
using testing::TempDir;

// Header line of atrain_features.bad.csv; each bad_rows() comparison below expects it as the first
// element, before any image row.
const char* const kBadHeader = "index,filename,error_code,filesize";

// A smooth random picture (photo-like rather than noise), `seed` apart.
cv::Mat scene(int seed, int width = 120, int height = 100) {
    cv::Mat image(height, width, CV_8UC3);
    // Each seed gives a fixed picture, so an image written to disk and read back by alone() has
    // the same pixels the run saw.
    cv::RNG rng(static_cast<uint64_t>(seed) + 1);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    // The 9x9 blur with sigma 3 turns independent uniform pixels into smooth patches, and the same
    // Mat is both source and destination.
    cv::GaussianBlur(image, image, cv::Size(9, 9), 3);
    return image;
}

// Each test gets its own temporary run directory, two worker threads and an open bad-file list;
// TearDown puts back the globals that the tests change.
class Inference : public ::testing::Test {
protected:
    void SetUp() override {
        // The run must point at dir before the bad list is opened, because bad_rows() and
        // log_text() read their files from dir.
        testing::start_run(dir);
        num_threads = 2;
        // Every path that marks an image bad writes into this list, so a failed open stops the
        // test here rather than later.
        ASSERT_EQ(lists.open_bad_list(), 0);
    }
    void TearDown() override {
        // The pool stops first, then the lists close and the feature array is freed, so no job
        // outlives what it writes into.
        stop_thread_pool(nullptr);
        lists.close_all();
        free_quad_array();
        set_defaults();
        // Kept from run to run by design: put back for the tests that follow.
        BATCH_SIZE = 1;
        // The range that tests lower, for example MAX 255 in the range tests, goes back to plus or
        // minus 100000 for the next test.
        MIN_FEATURE_ALLOWED_VAL = -100000;
        MAX_FEATURE_ALLOWED_VAL = 100000;
    }

    // BATCH_SIZE is set after open_model, since opening can change it (a built-in model forces 1,
    // as the Ort tests check).
    void open(const char* model, int32_t batch_size) {
        ASSERT_EQ(testing::open_model(testing::test_model(model)), 0);
        BATCH_SIZE = batch_size;
    }

    // The extension picks the encoder; the returned path is exactly what the bad list and the
    // index list print for this image.
    std::string add_image(const std::string& name, const cv::Mat& image) {
        const std::string path = dir / name;
        EXPECT_TRUE(cv::imwrite(path, image));
        return path;
    }
    // The text content cannot be decoded as an image, so the run reports ERROR_CORRUPT_IMAGE for
    // it.
    std::string add_corrupt(const std::string& name) {
        const std::string path = dir / name;
        testing::write_file(path, "this is not a picture");
        return path;
    }

    // The files as the run's train images, through the pool and its jobs.
    int run(const std::vector<std::string>& files) {
        image_file_paths.clear();
        // Paths go to the run as wide strings, in list order, so list position i is image index i
        // everywhere below.
        for (const std::string& f : files) image_file_paths.push_back(safe_reconvert(f));
        num_images = image_file_paths.size();
        // Both counts are set to the same number of files.
        image_file_paths_size = num_images;
        JobRecords jobs;
        // The scope ties the pool to jobs; state is allocated after the pool starts and before
        // scheduling, so each queued job finds quad_array and bad_files sized for num_images.
        ThreadPoolScope pool(&jobs);
        EXPECT_EQ(pool.start(0, true), 0);
        EXPECT_EQ(alloc_inference_state(num_images, 0), 0);
        // Returns 0 when the batches were queued; wait_for_empty_queue then blocks until every job
        // has run, and only then does the pool stop.
        const int scheduled = schedule_batches(jobs);
        wait_for_empty_queue();
        pool.stop();
        return scheduled;
    }
    // Writes one row to atrain_features.dat and one index line to atrain_features.dat.csv for each
    // image whose bad bit is clear.
    int store() { return save_features_list(quad_array, image_file_paths, num_images, "", bad_files, false); }

    // The whole file, header included, so sizes below count the header as one line.
    std::vector<std::string> bad_rows() const { return read_lines(dir / "atrain_features.bad.csv"); }
    // Reads the stored rows back as raw floats; a trailing partial float is dropped by the integer
    // division, and memcpy is skipped for an empty file.
    std::vector<float> stored() const {
        const std::string bytes = read_file(dir / "atrain_features.dat");
        std::vector<float> values(bytes.size() / sizeof(float));
        if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
    std::vector<float> row(uint64_t image) const {
        // Row i is FEATURE_LENGTH floats starting at i * FEATURE_LENGTH; with 576 values, image 2
        // covers floats 1152 to 1727.
        return std::vector<float>(quad_array + image * FEATURE_LENGTH, quad_array + (image + 1) * FEATURE_LENGTH);
    }

    // What the open model gives for this one image, prepared alone.
    std::vector<float> alone(const std::string& path) {
        cv::Mat prepared;
        image_stats record;
        int error_code = 0;
        int64_t size = 0;
        // A nonzero return fails the expectation; the prepared Mat, error code and file size are
        // filled by the call.
        EXPECT_EQ(preprocess_image(safe_reconvert(path), prepared, nullptr, 0, record, 9, &error_code, nullptr, &size),
                  0);
        // blobFromImage turns the prepared HWC 8-bit picture into a float blob of shape 1 x C x H
        // x W, which is the shape passed to run_model.
        const cv::Mat blob = cv::dnn::blobFromImage(prepared);
        const float* data = blob.ptr<float>();
        return testing::run_model(std::vector<float>(data, data + blob.total()),
                                  {1, prepared.channels(), prepared.rows, prepared.cols}, FEATURE_LENGTH);
    }

    TempDir dir;
    OutputLists lists;
};


// Three images, the middle one corrupt: one bad row, two stored rows, in
// one batch of 3 and in batches of 1.
class CorruptMiddle : public Inference, public ::testing::WithParamInterface<int32_t> {};

TEST_P(CorruptMiddle, OneBadRowAndTwoStoredRows) {
    // GetParam() is the batch size: 3 puts all images in one slice, 1 gives each image its own
    // slice.
    open("pooled_nchw.onnx", GetParam());
    run_stats = 0;  // no statistics: the bad row still gives the file size
    const std::vector<std::string> files = {add_image("a.png", scene(1)), add_corrupt("b.jpg"),
                                            add_image("c.png", scene(2))};
    ASSERT_EQ(run(files), 0);
    // The size is taken from the file on disk, as the bad row reports it even though statistics
    // are off.
    const std::string size = std::to_string(std::filesystem::file_size(files[1]));
    // The bad row is index in the list, path, error code and file size.
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{kBadHeader, "1," + files[1] + ",ERROR_CORRUPT_IMAGE," + size}));
    ASSERT_EQ(store(), 0);
    // Only indices 0 and 2 are listed: the stored rows skip the bad image rather than leaving a
    // gap.
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv"),
              (std::vector<std::string>{"index,filename", "0," + files[0], "2," + files[2]}));
    std::vector<float> expected = alone(files[0]);
    const std::vector<float> third = alone(files[2]);
    // Expected .dat content is the two single-image outputs back to back, which also shows
    // batching does not change a row.
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(features_written_count, 2u);
    // A bad image alone does not set the run's error flag.
    EXPECT_EQ(run_error_flag.load(), 0);
}

// Runs CorruptMiddle once with batch size 3 and once with batch size 1.
INSTANTIATE_TEST_SUITE_P(BatchSizes, CorruptMiddle, ::testing::Values(3, 1));

// The slice's own result: a batch of 3 goes on past the bad image (0); a
// one-image batch ends at it without running the model (1).
TEST_F(Inference, SliceResultsAroundABadImage) {
    open("pooled_nchw.onnx", 3);
    // The slice runs on the test's own thread, so one thread's buffers, sized for BATCH_SIZE, are
    // allocated first.
    num_threads = 1;
    ASSERT_EQ(alloc_thread_buffers(BATCH_SIZE), 0);
    const std::vector<std::wstring> names = {safe_reconvert(add_image("a.png", scene(1))),
                                             safe_reconvert(add_corrupt("b.jpg")),
                                             safe_reconvert(add_image("c.png", scene(2)))};
    // The same positions serve as both offset lists; they are the rows of quad_array that each
    // image fills.
    const std::vector<int64_t> offsets = {0, 1, 2};
    num_images = 3;
    ASSERT_EQ(alloc_inference_state(3, 0), 0);
    EXPECT_EQ(run_inference_batch(0, names, names, offsets, offsets, quad_array, bad_files, 0, 0, 0, nullptr, &stats,
                                  false),
              0);
    // Only the corrupt image gets its bad bit.
    EXPECT_EQ(bad_files, (std::vector<bool>{false, true, false}));
    EXPECT_NE(row(0)[0], 0.0f);
    EXPECT_EQ(row(1), std::vector<float>(FEATURE_LENGTH, 0.0f));
    // Statistics exist for the image after the bad one, so the slice went on past it.
    EXPECT_GT(stats[2].width, 0);

    BATCH_SIZE = 1;
    // The array is cleared so the second call starts from zero rows.
    std::fill(quad_array, quad_array + 3 * FEATURE_LENGTH, 0.0f);
    const std::vector<std::wstring> one = {names[1]};
    const std::vector<int64_t> at = {1};
    // A one-image slice of the corrupt file returns 1 instead of 0.
    EXPECT_EQ(run_inference_batch(0, one, one, at, at, quad_array, bad_files, 0, 0, 0, nullptr, &stats, false), 1);
    // Image 1 is marked in both calls, so it appears twice beside the header.
    EXPECT_EQ(bad_rows().size(), 3u);  // header and one row per mark
}

TEST_F(Inference, BlackImageIsMarkedAsAZeroFeatureVector) {
    open("pooled_nchw.onnx", 2);
    // An all-black picture gives an all-zero feature vector from this model, and that vector is
    // refused.
    const std::string black = add_image("black.png", cv::Mat::zeros(100, 120, CV_8UC3));
    const std::string size = std::to_string(std::filesystem::file_size(black));
    ASSERT_EQ(run({add_image("a.png", scene(1)), black}), 0);
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{kBadHeader, "1," + black + ",ERROR_ZERO_FEATURE_VECTOR," + size}));
    ASSERT_EQ(store(), 0);
    // Header plus the one stored image.
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv").size(), 2u);
    EXPECT_EQ(run_error_flag.load(), 0);
}

TEST_F(Inference, OutputAtTheRangeTopIsRefused) {
    open("pooled_nchw.onnx", 2);
    MAX_FEATURE_ALLOWED_VAL = 255;  // a white image gives 255 in every value
    num_threads = 1;
    ASSERT_EQ(alloc_thread_buffers(BATCH_SIZE), 0);
    const std::string white = add_image("white.png", cv::Mat(100, 120, CV_8UC3, cv::Scalar::all(255)));
    const std::vector<std::wstring> names = {safe_reconvert(add_image("a.png", scene(1))), safe_reconvert(white)};
    const std::vector<int64_t> offsets = {0, 1};
    num_images = 2;
    ASSERT_EQ(alloc_inference_state(2, 0), 0);
    // An out-of-range feature makes the slice return 1, unlike a corrupt image in a larger slice,
    // which returns 0.
    EXPECT_EQ(run_inference_batch(0, names, names, offsets, offsets, quad_array, bad_files, 0, 0, 0, nullptr, &stats,
                                  false),
              1);
    const std::string size = std::to_string(std::filesystem::file_size(white));
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{kBadHeader, "1," + white + ",ERROR_FEATURE_VAL_OUT_OF_RANGE," + size}));
    // The lower bound printed is -1e10 because open_model sets the range to plus or minus 1e10 and
    // only the upper bound was lowered afterwards.
    EXPECT_NE(log_text(dir).find("Image feature outside range 255.000000 [-10000000000.000000 = 255.000000] " + white),
              std::string::npos);
    EXPECT_EQ(row(1), std::vector<float>(FEATURE_LENGTH, 0.0f));  // not copied
    EXPECT_NE(row(0)[0], 0.0f);
}

TEST_F(Inference, NonFiniteFeaturesMarkTheImageBad) {
    // The model gives NaN for a black picture and infinity for a white one.
    open("nonfinite_nhwc.onnx", 1);
    const std::vector<std::string> files = {add_image("a.png", scene(1)),
                                            add_image("nan.png", cv::Mat(100, 120, CV_8UC3, cv::Scalar::all(0))),
                                            add_image("inf.png", cv::Mat(100, 120, CV_8UC3, cv::Scalar::all(255)))};
    ASSERT_EQ(run(files), 0);
    std::vector<std::string> rows = bad_rows();
    ASSERT_EQ(rows.size(), 3u);
    std::sort(rows.begin() + 1, rows.end());  // workers write in any order
    // rfind at position 0 is a prefix test: index, path and code must match, while the file size
    // is not checked.
    EXPECT_EQ(rows[1].rfind("1," + files[1] + ",ERROR_FEATURE_VAL_OUT_OF_RANGE,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("2," + files[2] + ",ERROR_FEATURE_VAL_OUT_OF_RANGE,", 0), 0u) << rows[2];
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv").size(), 2u);
    // Only a.png is stored: exactly one row of FEATURE_LENGTH floats.
    EXPECT_EQ(stored().size(), FEATURE_LENGTH);
}

TEST_F(Inference, BatchesCoverTheListInOrder) {
    std::vector<std::wstring> list;
    for (int i = 0; i < 10; i++) list.push_back(L"/img" + std::to_wstring(i) + L".jpg");
    // Ten names at four per batch give 4 + 4 + 2, with positions equal to list positions.
    const std::vector<file_location> batches = cut_into_batches(list, 0, 4, 10);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].pos, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(batches[1].pos, (std::vector<int64_t>{4, 5, 6, 7}));
    EXPECT_EQ(batches[2].pos, (std::vector<int64_t>{8, 9}));
    EXPECT_EQ(batches[2].filenames, (std::vector<std::wstring>{L"/img8.jpg", L"/img9.jpg"}));
    EXPECT_EQ(batches[2].is_test, 0);

    // Run mode 3: the test part only, positions from 0.
    const std::vector<file_location> test = cut_into_batches(list, 7, 4, 7);
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0].pos, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(test[0].filenames[0], L"/img7.jpg");
    EXPECT_EQ(test[0].is_test, 1);

    // An archive or video among images is a batch of its own.
    list[1] = L"/set.tar";
    list[6] = L"/clip.mp4";
    std::vector<std::vector<int64_t>> positions;
    for (const file_location& batch : cut_into_batches(list, 0, 4, 10)) positions.push_back(batch.pos);
    // Image 0 closes early because an archive follows; after each archive or video, batching
    // resumes with full batches of four.
    EXPECT_EQ(positions, (std::vector<std::vector<int64_t>>{{0}, {1}, {2, 3, 4, 5}, {6}, {7, 8, 9}}));
}

TEST_F(Inference, BatchSizeOutsideOneTo200IsRefused) {
    image_file_paths = {L"/a.jpg", L"/b.jpg"};
    num_images = 2;
    // Both values just outside 1 to 200 are refused before any job is created.
    for (int32_t size : {0, 201}) {
        BATCH_SIZE = size;
        JobRecords jobs;
        EXPECT_EQ(schedule_batches(jobs), 1);
        EXPECT_EQ(jobs.size(), 0u);
        // Nothing was queued either, so a refused schedule leaves the pool idle.
        EXPECT_EQ(queued_job_count(), 0u);
    }
    EXPECT_NE(log_text(dir).find("Failed assertion BATCH_SIZE >= 1 && BATCH_SIZE <= 200"), std::string::npos);
}

TEST_F(Inference, NamesAreQuotedAndShortenedInBothLists) {
    open("pooled_nchw.onnx", 2);
    // A comma in a name forces CSV quoting in both the bad list and the index list.
    const std::string good = add_image("a,b.png", scene(1));
    const std::string bad = add_corrupt("c,d.jpg");
    ASSERT_EQ(run({good, bad}), 0);
    ASSERT_EQ(store(), 0);
    const std::string size = std::to_string(std::filesystem::file_size(bad));
    EXPECT_EQ(bad_rows()[1], "1,\"" + bad + "\",ERROR_CORRUPT_IMAGE," + size);
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv")[1], "0,\"" + good + "\"");

    // Everything from the first run is dropped and the bad list reopened; the single expected row
    // below shows the reopened list starts empty.
    lists.close_all();
    free_quad_array();
    bad_files.clear();
    stats.clear();
    ASSERT_EQ(lists.open_bad_list(), 0);
    input_dir = safe_reconvert(dir.path());
    // With shorten_filenames set, names are written relative to input_dir, and the quotes are
    // still needed for the comma.
    shorten_filenames = 1;
    ASSERT_EQ(run({good, bad}), 0);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{kBadHeader, "1,\"c,d.jpg\",ERROR_CORRUPT_IMAGE," + size}));
    EXPECT_EQ(read_lines(dir / "atrain_features.dat.csv")[1], "0,\"a,b.png\"");
}

TEST_F(Inference, BadListNamesReadBackWhole) {
    open("pooled_nchw.onnx", 2);
    // Names with double quotes must survive escaping and read back intact through csv_split.
    const std::vector<std::string> files = {add_image("a.png", scene(1)), add_corrupt("say \"hi\".jpg"),
                                            add_corrupt("\"q\".jpg")};
    ASSERT_EQ(run(files), 0);
    const std::vector<std::string> rows = bad_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 1; i < rows.size(); i++) {
        const std::vector<std::string> fields = csv_split(rows[i]);
        ASSERT_EQ(fields.size(), 4u) << rows[i];
        const size_t image = std::stoul(fields[0]);
        // Workers may write rows in either order, so each row is matched by its own index.
        ASSERT_TRUE(image == 1 || image == 2) << rows[i];
        EXPECT_EQ(fields[1], files[image]);
    }
}

// Batching changes no row: seven images in batches of 3 give what the model
// gives for each image alone.
TEST_F(Inference, RowsEqualTheModelOnEachImageAlone) {
    open("pooled_nchw.onnx", 3);
    std::vector<std::string> files;
    // Seven images in batches of three make slices of 3, 3 and 1, so the last slice is partial.
    for (int i = 0; i < 7; i++) files.push_back(add_image("img" + std::to_string(i) + ".jpg", scene(10 + i, 150, 90)));
    ASSERT_EQ(run(files), 0);
    // Rows must equal the single-image output exactly, not just within a tolerance.
    for (uint64_t i = 0; i < files.size(); i++) EXPECT_EQ(row(i), alone(files[i])) << files[i];
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(stored().size(), 7 * FEATURE_LENGTH);
}

// A slice whose model run throws stores none of its rows: every image of
// it is marked (an image already marked keeps its one row).
TEST_F(Inference, ASliceWhoseModelRunFailsMarksEveryImage) {
    open("gray_nchw.onnx", 3);  // takes batches of exactly one image
    run_stats = 0;
    const std::vector<std::string> files = {add_image("a.png", scene(1)), add_corrupt("b.jpg"),
                                            add_image("c.png", scene(2))};
    // A model failure inside a job still lets scheduling and the run finish with 0.
    ASSERT_EQ(run(files), 0);
    // The corrupt image is marked first while its slice is prepared; the failed model run then
    // marks the other two with ERROR_UNKNOWN_ERROR and size 0, without marking image 1 again.
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{kBadHeader,
                                                    "1," + files[1] + ",ERROR_CORRUPT_IMAGE," +
                                                        std::to_string(std::filesystem::file_size(files[1])),
                                                    "0," + files[0] + ",ERROR_UNKNOWN_ERROR,0",
                                                    "2," + files[2] + ",ERROR_UNKNOWN_ERROR,0"}));
    EXPECT_NE(log_text(dir).find("Failed on inference with"), std::string::npos);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(stored().size(), 0u);
    EXPECT_EQ(features_written_count, 0u);  // a features-only run of this fails
}

// The stand-in for a bad image matches a one-channel model's input, so the
// rest of its batch is still stored.
TEST_F(Inference, BadImageInAOneChannelBatch) {
    open("pooled_gray_nchw.onnx", 3);
    const std::vector<std::string> files = {add_image("a.png", scene(1)), add_corrupt("b.jpg"),
                                            add_image("c.png", scene(2))};
    ASSERT_EQ(run(files), 0);
    // Header plus the corrupt image only.
    EXPECT_EQ(bad_rows().size(), 2u);
    ASSERT_EQ(store(), 0);
    std::vector<float> expected = alone(files[0]);
    const std::vector<float> third = alone(files[2]);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(stored(), expected);
}

// Every stored row belongs to an image without its bad bit, and every image
// whose row stayed all zero is in the bad-file list with its code.
TEST_F(Inference, StoredRowsAndBadRowsPartitionTheImages) {
    open("pooled_nchw.onnx", 4);
    // With the upper bound at 255, white pictures are refused just as in
    // OutputAtTheRangeTopIsRefused.
    MAX_FEATURE_ALLOWED_VAL = 255;
    std::vector<std::string> files;
    for (int i = 0; i < 11; i++) {
        const std::string name = "img" + std::to_string(i);
        // Indices cycle through black (zero vector), corrupt, white (out of range) and a normal
        // scene; of 0 to 10, only 3 and 7 are normal.
        switch (i % 4) {
            case 0: files.push_back(add_image(name + ".png", cv::Mat::zeros(80, 90, CV_8UC3))); break;
            case 1: files.push_back(add_corrupt(name + ".jpg")); break;
            case 2: files.push_back(add_image(name + ".png", cv::Mat(80, 90, CV_8UC3, cv::Scalar::all(255)))); break;
            default: files.push_back(add_image(name + ".jpg", scene(i)));
        }
    }
    ASSERT_EQ(run(files), 0);
    ASSERT_EQ(store(), 0);
    std::vector<std::string> marked(files.size());
    const std::vector<std::string> rows = bad_rows();
    for (size_t k = 1; k < rows.size(); k++) {
        // stoul stops at the first comma, giving the image index of the row.
        const size_t index = std::stoul(rows[k]);
        ASSERT_LT(index, files.size());
        EXPECT_TRUE(marked[index].empty()) << "two rows for image " << index;
        // Keeps the code and size part of the row, starting at ERROR, so a nonempty entry means
        // the image was marked.
        marked[index] = rows[k].substr(rows[k].rfind(",ERROR") + 1);
    }
    const std::vector<std::string> listed = read_lines(dir / "atrain_features.dat.csv");
    // The .dat file holds exactly one row per index line after the header.
    EXPECT_EQ(stored().size(), (listed.size() - 1) * FEATURE_LENGTH);
    for (size_t k = 1; k < listed.size(); k++) EXPECT_TRUE(marked[std::stoul(listed[k])].empty()) << listed[k];
    for (size_t i = 0; i < files.size(); i++) {
        const std::vector<float> r = row(i);
        // A row left all zero must be marked; a marked image need not have a zero row.
        const bool zero = std::all_of(r.begin(), r.end(), [](float v) { return v == 0.0f; });
        if (zero) {
            EXPECT_FALSE(marked[i].empty()) << files[i];
        }
        // The bad bit and the presence of a bad row must agree for every image.
        EXPECT_EQ(bad_files[i], !marked[i].empty());
    }
    EXPECT_EQ(listed.size() - 1, 2u);  // img3, img7
}

// Archives and videos are cut one per job; in run mode 1 the job mode and
// the progress step are set before any job runs.
TEST_F(Inference, ArchivesAreScheduledOnePerJobAndExtractedInModeOneOnly) {
    open("pooled_nchw.onnx", 4);
    for (int32_t mode : {RUN_FEATURES_ONLY, RUN_ALL}) {
        run_mode = mode;
        // Each mode starts from the same flags, progress step and empty state, so the checks below
        // see only that mode's effect.
        run_error_flag = 0;
        compressed_mode = 0;
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = 25;
        bad_files.clear();
        free_quad_array();
        // None of these files exist; what is checked is how each mode handles archives and videos.
        image_file_paths = {safe_reconvert(dir / "a.tar"), safe_reconvert(dir / "b.mp4"), safe_reconvert(dir / "c.zip")};
        num_images = 3;
        JobRecords jobs;
        ASSERT_EQ(alloc_inference_state(3, 0), 0);
        ASSERT_EQ(schedule_batches(jobs), 0);  // no worker yet: the jobs wait
        EXPECT_EQ(jobs.size(), 3u);
        // Scheduling in features-only mode turns on compressed mode and sets the progress step to
        // 1; in RUN_ALL both keep their prior values.
        EXPECT_EQ(compressed_mode.load(), mode == RUN_FEATURES_ONLY ? 1 : 0);
        EXPECT_EQ(UPDATE_PROGRESS_BAR_EVERY_IMAGE, mode == RUN_FEATURES_ONLY ? 1 : 25);
        // Workers start only now, so the checks above show the settings were made before any job
        // ran.
        ASSERT_EQ(start_threads(0, true), 0);
        wait_for_empty_queue();
        stop_thread_pool(&jobs);
        // In both modes every archive or video ends up marked bad.
        EXPECT_EQ(bad_files, std::vector<bool>(3, true));
        EXPECT_EQ(run_error_flag.load(), 0);  // the run fails for storing nothing
    }
    EXPECT_NE(log_text(dir).find("For working with tar files need to extract features first using run_mode=1"),
              std::string::npos);
    // Mode 1 extracts them (these files are missing); mode 0 refuses them.
    const std::vector<std::string> rows = bad_rows();
    const auto count = [&rows](const char* tail) {
        return std::count_if(rows.begin(), rows.end(),
                             [tail](const std::string& r) { return r.find(tail) != std::string::npos; });
    };
    // The bad list is not reopened between modes, so rows from both iterations are in one file:
    // three of each kind.
    EXPECT_EQ(count(",ERROR_MISSING_FILE,-1"), 3);
    EXPECT_EQ(count(",ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO,0"), 3);
}

// Text lines are written as crops: a text-recognition run without crops is
// refused before any job.
TEST_F(Inference, TextRecognitionWithoutCropsIsRefusedBeforeAnyJob) {
    image_file_paths = {L"/a.jpg"};
    num_images = 1;
    bounding_box = "ocr";
    JobRecords jobs;
    // The check runs before batching: no job is created and the run's error flag is set.
    EXPECT_EQ(schedule_batches(jobs), 1);
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(log_text(dir).find("set save_crops=1"), std::string::npos);
}

}  // namespace
}  // namespace tarnlow
