// Augmentations: roll copies and patch windows of each image, their rows at
// max_augmentations x p + i, the window columns of features.dat.csv, and the
// settings that are refused.
#include <gtest/gtest.h>
#include <filesystem>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/parser.h"
#include "core/threading.h"
#include "features/data_debug.h"
#include "image/image_to_blob.h"
#include "inference/augmentations.h"
#include "inference/model_fixtures.h"
#include "inference/scheduling.h"
#include "core/output_lists.h"

namespace tarnlow {
namespace {

using testing::log_text;
using testing::read_lines;
using testing::TempDir;

// Deterministic noise: the seed fixes the pattern, and the range 0..256 with an exclusive top
// covers every 8-bit value.
cv::Mat noise(int rows, int cols, int type, int seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(static_cast<uint64_t>(seed) + 7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Pixel (r, c) of the image at ((r + rs) mod rows, (c + cs) mod cols), pixel by pixel.
cv::Mat rolled(const cv::Mat& image, int rs, int cs) {
    // The shifts must be zero or positive, since % of a negative value would index outside the
    // image.
    cv::Mat out(image.size(), image.type());
    const size_t bytes = image.elemSize();
    for (int r = 0; r < image.rows; r++) {
        for (int c = 0; c < image.cols; c++) {
            std::memcpy(out.ptr((r + rs) % image.rows, (c + cs) % image.cols), image.ptr(r, c), bytes);
        }
    }
    return out;
}

// Size and type are compared first because cv::norm needs matching arrays; an infinity norm of 0
// means every element is equal.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class Augmentation : public ::testing::Test {
protected:
    void SetUp() override { testing::start_run(dir); }
    void TearDown() override {
        // The pool is stopped first, before the lists and feature array its jobs use are closed
        // and freed.
        stop_thread_pool(nullptr);
        lists.close_all();
        free_quad_array();
        augmentation_offsets_x.clear();  // do_main empties them, set_defaults does not
        augmentation_offsets_y.clear();
        set_defaults();
        BATCH_SIZE = 1;  // kept from run to run by design
    }

    // The model input size that the roll and patch functions take as their window.
    void network(int width, int height) {
        NETWORK_IMAGE_WIDTH = width;
        NETWORK_IMAGE_HEIGHT = height;
    }

    TempDir dir;
    OutputLists lists;
};

TEST_F(Augmentation, RollShiftsRowsOuterColumnsInner) {
    network(224, 224);
    augmentation_vert = 56;
    augmentation_horiz = 112;
    max_augmentations = 8;
    const std::vector<cv::Point> all = roll_offsets(224, 224);
    std::vector<int> rows, cols;
    for (const cv::Point& p : all) {
        rows.push_back(p.y);
        cols.push_back(p.x);
    }
    // Four row steps of 56 (224 / 56) and two column steps of 112 (224 / 112) give 8 offsets, with
    // columns varying fastest.
    EXPECT_EQ(rows, (std::vector<int>{0, 0, 56, 56, 112, 112, 168, 168}));
    EXPECT_EQ(cols, (std::vector<int>{0, 112, 0, 112, 0, 112, 0, 112}));
    max_augmentations = 3;
    // A smaller max_augmentations keeps the first offsets in this order.
    EXPECT_EQ(roll_offsets(224, 224).size(), 3u);
}

// Every copy holds the input's pixels at the shifted places, for colour and
// gray images and a fractional step (shifts 0, 2, 5, 7).
TEST_F(Augmentation, RollCopiesMovePixelsCyclically) {
    network(12, 10);
    augmentation_vert = 2.5f;
    augmentation_horiz = 5;
    max_augmentations = 8;
    for (int type : {CV_8UC3, CV_8UC1}) {
        // The seed is the type, so the colour and gray images differ.
        const cv::Mat image = noise(10, 12, type, type);
        const std::vector<cv::Mat> copies = roll_augmentation(image);
        ASSERT_EQ(copies.size(), 8u);
        // The steps are i x 2.5 truncated: 0, 2.5, 5 and 7.5 become 0, 2, 5 and 7. There are 10 /
        // 2.5 = 4 rows and floor(12 / 5) = 2 columns, which gives the 8 copies.
        const int row_shift[] = {0, 0, 2, 2, 5, 5, 7, 7};
        for (size_t i = 0; i < copies.size(); i++) {
            EXPECT_TRUE(same_pixels(copies[i], rolled(image, row_shift[i], i % 2 == 0 ? 0 : 5))) << i;
        }
    }
    // An image that is not exactly the network size gives no copies and logs both sizes.
    EXPECT_TRUE(roll_augmentation(noise(9, 12, CV_8UC3, 1)).empty());  // not the network size
    EXPECT_NE(log_text(dir).find("Wrong dimension of image: 9 x 12 should be 10 x 12"), std::string::npos);
}

TEST_F(Augmentation, PatchWindowsCoverTheImageInRows) {
    network(224, 224);
    augmentation_vert = 200;
    augmentation_horiz = 200;
    max_augmentations = 4;
    const cv::Mat image = noise(400, 500, CV_8UC3, 2);
    // Rects are {x, y, width, height}: x steps first, and the lower windows are cut to the 400 -
    // 200 = 200 rows that remain.
    EXPECT_EQ(patch_windows(400, 500), (std::vector<cv::Rect>{{0, 0, 224, 224},
                                                               {200, 0, 224, 224},
                                                               {0, 200, 224, 200},
                                                               {200, 200, 224, 200}}));
    const std::vector<cv::Mat> copies = patch_augmentation(image);
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_TRUE(same_pixels(copies[3], image(cv::Rect(200, 200, 224, 200))));
    EXPECT_EQ(copies[3].data, image.ptr(200, 200));  // windows share the image's pixels

    // Narrower than the network: one window per step, cut at the edge.
    max_augmentations = 8;
    augmentation_vert = augmentation_horiz = 50;
    // A 100-column image gives windows at x 0 and 50, cut at the right edge; a window at 100 would
    // be empty.
    EXPECT_EQ(patch_windows(80, 100), (std::vector<cv::Rect>{{0, 0, 100, 80}, {50, 0, 50, 80}}));
    // A fractional step moves the left edges (0, 1, 3, 5, 7, 9) faster than
    // the right ones (4, 5, 6, 7, 8, 9): the windows stop before an empty one.
    network(4, 4);
    augmentation_horiz = 1.9f;
    augmentation_vert = 20;
    max_augmentations = 20;
    EXPECT_EQ(patch_windows(10, 10).size(), 5u);
}

TEST_F(Augmentation, StepsBelowOneAndFaceAugmentationAreRefusedWhenRead) {
    struct Case {
        const char* params;
        int result;
        const char* message;
    };
    // Roll needs both steps; patch needs steps of at least 1, and NaN and negative values fail
    // that test.
    const Case cases[] = {
        {"augmentation_type=0,augmentation_vert=56,augmentation_horiz=112", 0, nullptr},
        {"augmentation_type=1,augmentation_vert=1,augmentation_horiz=1.5", 0, nullptr},
        {"augmentation_vert=0", 0, nullptr},  // no augmentation: the steps are unused
        {"augmentation_type=0,augmentation_vert=56", 1, "roll augmentation needs augmentation_vert"},
        {"augmentation_type=1,augmentation_vert=0.5,augmentation_horiz=8", 1, "patch augmentation needs"},
        {"augmentation_type=1,augmentation_vert=nan,augmentation_horiz=8", 1, "patch augmentation needs"},
        {"augmentation_type=1,augmentation_vert=-8,augmentation_horiz=8", 1, "patch augmentation needs"},
        {"augmentation_type=2", 1, "augmentation_type=2 (face detection augmentation) is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        testing::start_run(dir);
        // Each case begins with an empty log, so a message can only come from that case.
        std::remove((dir / "error.msg").c_str());
        // Each string parses; the refusal comes only from check_augmentation_settings.
        ASSERT_EQ(parse_params(c.params), 0);
        EXPECT_EQ(check_augmentation_settings(), c.result);
        if (c.message) {
            EXPECT_NE(log_text(dir).find(c.message), std::string::npos) << log_text(dir);
        }
    }
}

// Runs of the pooled model (96 x 96 input, exact cell means): every copy's
// row in its place, all rows of a bad image dropped, the window columns.
class AugmentedRun : public Augmentation {
protected:
    void SetUp() override {
        Augmentation::SetUp();
        num_threads = 2;
        // Bad images write their rows into the bad list, which is why it is opened here.
        ASSERT_EQ(lists.open_bad_list(), 0);
        ASSERT_EQ(testing::open_model(testing::test_model("pooled_nchw.onnx")), 0);
        run_stats = 0;
    }

    std::string add_image(const std::string& name, const cv::Mat& image) {
        const std::string path = dir / name;
        EXPECT_TRUE(cv::imwrite(path, image));
        return path;
    }

    // Fills the path list, starts two workers, allocates one feature block per copy, and returns
    // schedule_batches' result (0 when jobs ran). It waits for the queue to drain before stopping
    // the pool.
    int run(const std::vector<std::string>& files) {
        image_file_paths.clear();
        for (const std::string& f : files) image_file_paths.push_back(safe_reconvert(f));
        num_images = image_file_paths_size = image_file_paths.size();
        JobRecords jobs;
        ThreadPoolScope pool(&jobs);
        EXPECT_EQ(pool.start(0, true), 0);
        EXPECT_EQ(alloc_inference_state(num_images, 0), 0);
        const int scheduled = schedule_batches(jobs);
        wait_for_empty_queue();
        pool.stop();
        return scheduled;
    }

    // Row r sits at r x FEATURE_LENGTH floats in quad_array.
    std::vector<float> row(uint64_t r) const {
        return std::vector<float>(quad_array + r * FEATURE_LENGTH, quad_array + (r + 1) * FEATURE_LENGTH);
    }

    // What the model gives for one copy, prepared alone.
    std::vector<float> model_row(const cv::Mat& copy) {
        cv::Mat prepared;
        image_stats record;
        int error_code = 0;
        // The copy is handed in as the image itself, so no file named copy is read; the index 9 is
        // arbitrary.
        EXPECT_EQ(preprocess_image(L"copy", prepared, nullptr, 0, record, 9, &error_code, &copy, nullptr), 0);
        const cv::Mat blob = cv::dnn::blobFromImage(prepared);
        const float* data = blob.ptr<float>();
        return testing::run_model(std::vector<float>(data, data + blob.total()),
                                  {1, prepared.channels(), prepared.rows, prepared.cols}, FEATURE_LENGTH);
    }

    std::vector<std::string> bad_rows() const { return read_lines(dir / "atrain_features.bad.csv"); }
    std::vector<std::string> stored_list() {
        EXPECT_EQ(save_features_list(quad_array, image_file_paths, num_images, "", bad_files, false), 0);
        return read_lines(dir / "atrain_features.dat.csv");
    }
};

TEST_F(AugmentedRun, RollRowsLandAtMaxTimesPositionPlusCopy) {
    BATCH_SIZE = 4;  // set to 1 for the run
    ASSERT_EQ(parse_params("augmentation_type=0,max_augmentations=3,augmentation_vert=24,augmentation_horiz=48"), 0);
    // Three copies of 8 possible offsets: (0,0), column 48 and row 24; image p fills rows 3p to
    // 3p+2.
    const cv::Mat a = noise(96, 96, CV_8UC3, 1), c = noise(96, 96, CV_8UC3, 3);
    const std::string pa = add_image("a.png", a), pc = add_image("c.png", c);
    const std::string pb = dir / "b.jpg";
    testing::write_file(pb, "not a picture");
    ASSERT_EQ(run({pa, pb, pc}), 0);
    EXPECT_EQ(BATCH_SIZE, 1);
    EXPECT_NE(log_text(dir).find("BATCH_SIZE set to 1 (was 4)"), std::string::npos);

    const cv::Point shifts[] = {{0, 0}, {48, 0}, {0, 24}};  // (column, row)
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(row(static_cast<uint64_t>(i)), model_row(rolled(a, shifts[i].y, shifts[i].x))) << i;
        EXPECT_EQ(row(6 + static_cast<uint64_t>(i)), model_row(rolled(c, shifts[i].y, shifts[i].x))) << i;
        // The unreadable b.jpg leaves its three rows, 3 to 5, zero.
        EXPECT_EQ(row(3 + static_cast<uint64_t>(i)), std::vector<float>(FEATURE_LENGTH, 0.0f));
    }
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{"index,filename,error_code,filesize",
                                                    "1," + pb + ",ERROR_CORRUPT_IMAGE," +
                                                        std::to_string(std::filesystem::file_size(pb))}));
    // Each kept copy gets a row with its image's index: the two offsets and each plus 96, so the
    // 48-column shift gives 0,48,96,144.
    EXPECT_EQ(stored_list(), (std::vector<std::string>{"index,filename,x1,y1,x2,y2", "0," + pa + ",0,0,96,96",
                                                       "0," + pa + ",0,48,96,144", "0," + pa + ",24,0,120,96",
                                                       "2," + pc + ",0,0,96,96", "2," + pc + ",0,48,96,144",
                                                       "2," + pc + ",24,0,120,96"}));
    // Only the 6 rows of the two good images count as written.
    EXPECT_EQ(features_written_count, 6u);
}

// Patch windows of a 200 x 150 image with steps 64: the lists come from the
// first image that gives all windows; a smaller image and an image whose
// last window is black (a zero row) lose all their rows.
TEST_F(AugmentedRun, PatchImagesWithoutAllWindowsOrWithAZeroRowAreBad) {
    // On a 200 x 150 image with 96-wide windows and steps of 64, x runs 0, 64 and 128 (cut to 72
    // wide) and then y moves to 64 (cut to 86 high); max_augmentations keeps four.
    ASSERT_EQ(parse_params("augmentation_type=1,max_augmentations=4,augmentation_vert=64,augmentation_horiz=64"), 0);
    const cv::Mat big = noise(150, 200, CV_8UC3, 4);
    cv::Mat dark = noise(150, 200, CV_8UC3, 5);
    // Zeroing exactly window 3 makes its feature row all zero.
    dark(cv::Rect(0, 64, 96, 86)).setTo(cv::Scalar::all(0));  // all of window 3
    const std::string small = add_image("small.png", noise(70, 100, CV_8UC3, 6));
    const std::string pbig = add_image("big.png", big), pdark = add_image("dark.png", dark);
    ASSERT_EQ(run({small, pbig, pdark}), 0);

    const cv::Rect windows[] = {{0, 0, 96, 96}, {64, 0, 96, 96}, {128, 0, 72, 96}, {0, 64, 96, 86}};
    // big is image 1, so its copies fill rows 4 to 7.
    for (int i = 0; i < 4; i++) EXPECT_EQ(row(4 + static_cast<uint64_t>(i)), model_row(big(windows[i]))) << i;
    EXPECT_EQ(augmentation_offsets_x, (std::vector<int32_t>{0, 0, 0, 64}));
    EXPECT_EQ(augmentation_offsets_y, (std::vector<int32_t>{0, 64, 128, 0}));
    EXPECT_EQ(bad_rows(), (std::vector<std::string>{"index,filename,error_code,filesize",
                                                    "0," + small + ",ERROR_IMAGE_TOO_SMALL," +
                                                        std::to_string(std::filesystem::file_size(small)),
                                                    "2," + pdark + ",ERROR_ZERO_FEATURE_VECTOR,0"}));
    EXPECT_NE(log_text(dir).find("of 100 x 70 gives 1 augmented copies, max_augmentations is 4"), std::string::npos);
    EXPECT_EQ(stored_list(), (std::vector<std::string>{"index,filename,x1,y1,x2,y2", "1," + pbig + ",0,0,96,96",
                                                       "1," + pbig + ",0,64,96,160", "1," + pbig + ",0,128,96,224",
                                                       "1," + pbig + ",64,0,160,96"}));
}

TEST_F(AugmentedRun, RunsThatCannotFillEveryRowAreRefusedBeforeAnyJob) {
    struct Case {
        const char* params;
        // Captureless lambdas convert to this pointer and apply settings that parse_params does
        // not set.
        void (*set)();
        const char* message;
    };
    const Case cases[] = {
        {"max_augmentations=2", [] {}, "max_augmentations=2 needs augmentation_type=0 (roll)"},
        {"augmentation_type=0,max_augmentations=9,augmentation_vert=24,augmentation_horiz=48", [] {},
         "makes 8 copies of the 96 x 96 model input, fewer than max_augmentations=9"},
        {"augmentation_type=1,max_augmentations=2,augmentation_vert=8,augmentation_horiz=8",
         [] { enable_bbox_crop = BBOX_NORMAL; }, "augmentations cannot be combined with bounding boxes"},
        {"augmentation_type=1,max_augmentations=2,augmentation_vert=8,augmentation_horiz=8",
         [] { bounding_box = "ocr"; }, "augmentations cannot be combined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Each case restarts from defaults with a 96 x 96 network and one image.
        testing::start_run(dir);
        network(96, 96);
        image_file_paths = {L"/a.jpg"};
        num_images = 1;
        ASSERT_EQ(parse_params(c.params), 0);
        c.set();
        JobRecords jobs;
        // schedule_batches returns 1 and queues no job, and the refusal sets run_error_flag.
        EXPECT_EQ(schedule_batches(jobs), 1);
        EXPECT_EQ(jobs.size(), 0u);
        EXPECT_EQ(run_error_flag.load(), 1);
        EXPECT_NE(log_text(dir).find(c.message), std::string::npos) << log_text(dir);
    }
}

}  // namespace
}  // namespace tarnlow
