// Crops of list boxes and of the global box during preprocessing: the
// checks, the margins, what the model sees, and the files and rows written.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/log.h"
#include "image/box_crops.h"
#include "image/crop_fixture.h"
#include "image/image_to_blob.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Builds an axis-aligned box by writing x, y, width and height into their named slots of data.
// Each value is narrowed to int16_t.
crop_box normal_box(int x, int y, int w, int h) {
    crop_box box;
    box.data[COLS_X] = static_cast<int16_t>(x);
    box.data[ROWS_Y] = static_cast<int16_t>(y);
    box.data[WIDTH] = static_cast<int16_t>(w);
    box.data[HEIGHT] = static_cast<int16_t>(h);
    return box;
}

// Turns on debug logging so the tests can search the captured log for traces and refusals. Every
// crop is reported under `path`, whatever pixels the image passed in holds.
class BoxCrops : public testing::CropRun {
protected:
    void SetUp() override {
        CropRun::SetUp();
        global_log_error_level = LOG_DEBUG;
    }
    // crop_and_save with its log; `image` may be replaced.
    int crop(int index, const crop_box& box, cv::Mat& image, std::string* log = nullptr) {
        // Output is captured even when the caller passes no log pointer. Every CaptureStdout is
        // paired with a GetCapturedStdout before crop returns.
        CaptureStdout();
        const int rc = crop_and_save(index, box, image, safe_reconvert(path));
        const std::string out = GetCapturedStdout();
        if (log) *log = out;
        return rc;
    }
    // Its flattened form, dataimg.png, starts every crop file name in these tests.
    std::string path = "/data/img.png";
};

// Trace of the width: the margin moves the left edge 5 columns back and adds 5 to the width, so
// the right edge stays at 130. Widening then adds 17 columns on each side, giving 35 + 2 * 17 = 69
// columns. The height works the same way: 45 + 2 * 11 = 67 rows.
TEST_F(BoxCrops, MarginAndWideningGiveTheCropSize) {
    open_lists(true, false);
    enable_bbox_crop = BBOX_NORMAL;
    augmentation_additive_margin = 5;
    augmentation_horiz = 0.5f;
    augmentation_vert = 0.25f;
    cv::Mat image = testing::smooth_bgr(300, 300);
    ASSERT_EQ(crop(0, normal_box(100, 100, 30, 40), image), 0);
    // Margin box (95, 95, 35, 45); widened by int(35 * 0.5) = 17 columns and
    // int(45 * 0.25) = 11 rows on each side: columns 78..146, rows 84..150.
    const std::string file = dir / "crops/0/dataimg.png_78_84_69_67.jpg";
    // The file name carries the box actually cut (x, y, width, height), not the box from the list.
    EXPECT_EQ(cv::imread(file).size(), cv::Size(69, 67));
    EXPECT_EQ(image.size(), cv::Size(300, 300));  // the model sees the whole image
    // The row and the file name give the box actually cut.
    EXPECT_EQ(list("crops.csv"),
              (std::vector<std::string>{CROPS_HEADER_BOXES, "0," + path + "," + file + ",78,84,69,67"}));
}

// A refused box makes crop return 1. The case's message must then appear in the log, and no file
// is written with save_crops on or off. An accepted box writes a file only when save_crops is on.
TEST_F(BoxCrops, RefusedBoxesWriteNothing) {
    struct Case {
        const char* what;
        crop_box box;
        int margin;
        int rows, cols;
        const char* message;  // null: accepted
    };
    // The margin moves the "small with margin" box to (0, 0, 10, 25), and it is accepted. The "too
    // small" box is the same width without a margin and is refused. The accepted case is last, so
    // its file is the only one under crops when the file count is checked.
    const Case cases[] = {
        {"outside", normal_box(0, 0, 50, 50), 0, 40, 40, "Found bad bounding box0 for image /data/img.png 0 0 50 50"},
        {"negative x", normal_box(-1, 0, 10, 10), 0, 40, 40, "Found bad bounding box0"},
        {"too small", normal_box(0, 0, 5, 20), 0, 40, 40,
         "Found bad bounding box2 for image /data/img.png 0 0 0 5, bounding box is too small, 20 10 skipping."},
        {"small with margin", normal_box(5, 5, 5, 20), 5, 40, 40, nullptr},
    };
    for (int crops = 0; crops <= 1; ++crops) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << " save_crops " << crops);
            // Closing the lists and running SetUp again restores the defaults and reopens the
            // lists for each case. The counter check below relies on the counter starting again
            // from zero. Files already written stay in the same work folder.
            lists.close_all();
            SetUp();
            open_lists(crops, false);
            enable_bbox_crop = BBOX_NORMAL;
            augmentation_additive_margin = c.margin;
            cv::Mat image = testing::smooth_bgr(c.rows, c.cols);
            std::string log;
            EXPECT_EQ(crop(0, c.box, image, &log), c.message ? 1 : 0);
            if (c.message) {
                EXPECT_NE(log.find(c.message), std::string::npos) << log;
            }
            // One file is expected only when a box is accepted and crops are saved.
            const size_t written = c.message || !crops ? 0u : 1u;
            EXPECT_EQ(files_under("crops").size(), written);
            EXPECT_EQ(crop_counter.load(), static_cast<int>(written));
        }
    }
}

// Image index 4 is traced and index 5 is not. The trace gives the box in y, x, height, width
// order: the box x=1, y=2, w=20, h=30 prints as "2 1 30 20".
TEST_F(BoxCrops, OnlyTheFirstFiveImagesAreTraced) {
    open_lists(false, false);
    enable_bbox_crop = BBOX_NORMAL;
    cv::Mat image = testing::smooth_bgr(40, 40);
    std::string log;
    ASSERT_EQ(crop(4, normal_box(1, 2, 20, 30), image, &log), 0);
    EXPECT_NE(log.find("Going to crop image of size 40 x 40 to dims 2 1 30 20"), std::string::npos);
    // crop overwrites `log`, so this search sees only the second call's output.
    ASSERT_EQ(crop(5, normal_box(1, 2, 20, 30), image, &log), 0);
    EXPECT_EQ(log.find("Going to crop image"), std::string::npos);
}

// open_lists reads enable_bbox_crop, which is why the mode is set first and the list gets the
// rotated header.
TEST_F(BoxCrops, RotatedBoxReplacesTheModelInput) {
    enable_bbox_crop = BBOX_ROTATED;  // learnt from the list, before the lists open
    open_lists(true, false);
    // Gives preprocess_image a model input shape of 224 by 224 with 3 channels to fit the crop to.
    NETWORK_DIMENSIONS[1] = NETWORK_DIMENSIONS[2] = 224;
    NETWORK_DIMENSIONS[3] = 3;
    NETWORK_IMAGE_WIDTH = NETWORK_IMAGE_HEIGHT = 224;
    FEATURE_LENGTH = 576;
    crop_box box;
    // The corners run clockwise from the top left: (60,50), (160,50), (160,90), (60,90). That
    // makes a box 100 wide and 40 tall, which matches the statistics and the crop checked below.
    const int16_t corners[8] = {60, 50, 160, 50, 160, 90, 60, 90};
    std::copy(corners, corners + 8, box.data);
    // Four copies are stored so that index 3, passed to preprocess_image, has a box. The row's
    // first field is that index.
    bounding_box_vec.assign(4, box);
    const cv::Mat image = testing::smooth_bgr(200, 200);
    cv::Mat out;
    image_stats record;
    int code = 0;
    CaptureStdout();
    ASSERT_EQ(preprocess_image(safe_reconvert(path), out, nullptr, 0, record, 3, &code, &image, nullptr), 0);
    GetCapturedStdout();
    EXPECT_EQ(record.width, 100);  // the statistics and the model see the upright crop
    EXPECT_EQ(record.height, 40);
    // A rotated crop's name carries all eight corner values.
    const std::string file = dir / "crops/0/dataimg.png_60_50_160_50_160_90_60_90.jpg";
    EXPECT_EQ(cv::imread(file).size(), cv::Size(100, 40));
    // A rotated list's header and rows carry the four corners.
    EXPECT_EQ(list("crops.csv"), (std::vector<std::string>{CROPS_HEADER_ROTATED_BOXES,
                                                           "3," + path + "," + file + ",60,50,160,50,160,90,60,90"}));
}

// The global mode uses a single box from global_crop_box for the image. The bounding_box string is
// set to describe the same box.
TEST_F(BoxCrops, GlobalBoxWritesCropThumbnailRowsButNoCropRows) {
    open_lists(true, true);
    bounding_box = "width=20,height=10,row_y=5,col_x=4";
    enable_bbox_crop = BBOX_GLOBAL;
    global_crop_box = normal_box(4, 5, 20, 10);
    cv::Mat image = testing::smooth_bgr(50, 50);
    CaptureStdout();
    ASSERT_EQ(apply_bounding_box(9, image, safe_reconvert(path)), 0);
    GetCapturedStdout();
    // Here the crop and its thumbnail are WebP. The 20 by 10 thumbnail has the crop's own size.
    const std::string crop_file = dir / "crops/0/dataimg.png_4_5_20_10.webp";
    const std::string thumb_file = dir / "thumbnails/0/thumbs_dataimg.png_4_5_20_10.webp";
    EXPECT_EQ(cv::imread(crop_file).size(), cv::Size(20, 10));
    EXPECT_EQ(cv::imread(thumb_file).size(), cv::Size(20, 10));
    // list() closes the lists, so the second list is read directly with read_lines.
    EXPECT_EQ(list("crops.csv"), std::vector<std::string>{CROPS_HEADER_BOXES});
    EXPECT_EQ(testing::read_lines(dir / "atrain_crop_thumbnails.csv"),
              (std::vector<std::string>{CROP_THUMBNAILS_LIST_HEADER, "9," + path + "," + crop_file + "," + thumb_file}));
}

// Eight threads take indices 0..31 from a shared atomic counter. All of them crop the same box of
// the same image, so every call targets the same crop name and the same thumbnail name.
TEST_F(BoxCrops, OneImageListedManyTimesOnEightThreadsLeavesWholeFiles) {
    open_lists(true, true);
    enable_bbox_crop = BBOX_NORMAL;
    // Warning level keeps 32 calls' debug traces out of the uncaptured output.
    global_log_error_level = LOG_WARNING;
    const std::string image_path = add_image("same.png", testing::smooth_bgr(240, 320));
    const cv::Mat image = cv::imread(image_path);
    const crop_box box = normal_box(10, 20, 200, 150);
    constexpr int kListed = 32;
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            // Each next++ is an atomic fetch-and-add, so every index from 0 to 31 goes to exactly
            // one thread.
            for (int i = next++; i < kListed; i = next++) {
                // Copying a cv::Mat shares the pixels but gives each call its own header. If
                // crop_and_save replaces the image, other threads are not affected.
                cv::Mat copy = image;
                if (crop_and_save(i, box, copy, safe_reconvert(image_path)) != 0) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string flat = flatten_path_name(image_path);
    const std::string crop_file = dir / ("crops/0/" + flat + "_10_20_200_150.webp");
    const std::string thumb_file = dir / ("thumbnails/0/thumbs_" + flat + "_10_20_200_150.webp");
    // One whole file each, no encoder's scratch file left behind.
    EXPECT_EQ(files_under("crops"), std::vector<std::string>{"crops/0/" + flat + "_10_20_200_150.webp"});
    EXPECT_EQ(files_under("thumbnails"), std::vector<std::string>{"thumbnails/0/thumbs_" + flat + "_10_20_200_150.webp"});
    EXPECT_EQ(cv::imread(crop_file).size(), cv::Size(200, 150));
    EXPECT_EQ(cv::imread(thumb_file).size(), cv::Size(132, 122));
    // The counter counts every write, including writes that go to an existing name: 32, not 1.
    EXPECT_EQ(crop_counter.load(), kListed);
    // One row per written crop in each list, every index once.
    const auto crop_rows = list("crops.csv");
    const auto thumb_rows = list("crop_thumbnails.csv");
    // Each list holds a header line plus 32 rows.
    ASSERT_EQ(crop_rows.size(), kListed + 1u);
    ASSERT_EQ(thumb_rows.size(), kListed + 1u);
    // Threads finish in any order, so rows are compared as sets, without the header.
    std::set<std::string> crop_set(crop_rows.begin() + 1, crop_rows.end());
    std::set<std::string> thumb_set(thumb_rows.begin() + 1, thumb_rows.end());
    for (int i = 0; i < kListed; ++i) {
        EXPECT_EQ(crop_set.count(std::to_string(i) + "," + image_path + "," + crop_file + ",10,20,200,150"), 1u) << i;
        EXPECT_EQ(thumb_set.count(std::to_string(i) + "," + image_path + "," + crop_file + "," + thumb_file), 1u) << i;
    }
}

}  // namespace
}  // namespace tarnlow
