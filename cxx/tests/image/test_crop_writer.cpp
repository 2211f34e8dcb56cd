// The crop writer: crop names, the two box cutters, the numbered folders,
// box rows of crops.csv and crop thumbnails paired per box.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/log.h"
#include "image/crop_fixture.h"
#include "image/crop_geometry.h"
#include "image/crop_writer.h"
#include "image/name_claims.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using CropWriter = testing::CropRun;

// Fills data with the given values in order and leaves the other fields at their defaults.
crop_box make_box(std::initializer_list<int> values) {
    crop_box box;
    int k = 0;
    for (int v : values) box.data[k++] = static_cast<int16_t>(v);
    return box;
}

// Crop names join the box values with underscores and keep a minus sign. A rotated name carries
// all eight corners.
TEST(CropNames, FlatNamesAndBoxParts) {
    const crop_box box = make_box({10, 20, 30, 40});
    EXPECT_EQ(make_crop_filename(box, ".jpg"), L"10_20_30_40.jpg");
    EXPECT_EQ(make_crop_filename(make_box({-1, 2, 3, 4}), ".webp"), L"-1_2_3_4.webp");
    EXPECT_EQ(rotated_crop_filename(make_box({1, 2, 3, 4, 5, 6, 7, 8}), ".jpg"), L"1_2_3_4_5_6_7_8.jpg");

    struct Case {
        const wchar_t* path;
        const wchar_t* base;
        const wchar_t* flat;
    };
    // Flattening drops slashes and backslashes and keeps colons and commas. When the base folder
    // occurs in the path, that part is removed wherever it is: /in/w/crops/0/a.jpg becomes
    // ina.jpg. An empty base removes nothing.
    const Case cases[] = {
        {L"data/a/b.jpg", L"/w/crops/0/", L"dataab.jpg"},
        {L"data\\a\\b.jpg", L"/w/crops/0/", L"dataab.jpg"},
        {L"C:\\x\\y.jpg", L"/w/crops/0/", L"C:xy.jpg"},          // a colon stays
        {L"/w/crops/0/a.jpg", L"/w/crops/0/", L"a.jpg"},         // under the crops folder
        {L"/in/w/crops/0/a.jpg", L"/w/crops/0/", L"ina.jpg"},    // the folder's part, wherever it is
        {L"/x/a,b.jpg", L"", L"xa,b.jpg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flatten_path_for_crop_name(c.path, c.base), c.flat) << safe_convert(c.path);
    }
}

// The cutters log; the log goes into a folder of the test's own.
class CropCutters : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir.wpath();
    }
    void TearDown() override { set_defaults(); }
    testing::TempDir dir;
};

TEST_F(CropCutters, AxisAlignedBoxesWidenAndClip) {
    // Each row is filled with its own y value, so a crop cut from the wrong rows would not match
    // image(expected).
    cv::Mat image(100, 200, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) image.row(y).setTo(y);
    struct Case {
        int x, y, w, h;
        float horiz, vert;
        cv::Rect expected;  // empty when refused
    };
    // For the third case, widening by 15 columns puts the left edge at -10. It is clipped to 0,
    // and the right edge stays at 50. Ten rows are added above and below, giving y 10 and height
    // 60. A share of 1e30 is clamped to the full 200 columns.
    const Case cases[] = {
        {10, 20, 30, 40, 0.f, 0.f, {10, 20, 30, 40}},
        {50, 20, 30, 40, 0.5f, 0.f, {35, 20, 60, 40}},   // 15 more columns on each side
        {5, 20, 30, 40, 0.5f, 0.25f, {0, 10, 50, 60}},   // clipped at the left edge
        {180, 90, 30, 40, 0.f, 0.f, {180, 90, 20, 10}},  // clipped at the right and bottom
        {250, 20, 30, 40, 0.f, 0.f, {}},                 // outside
        {10, 20, -5, 40, 0.f, 0.f, {}},
        {10, 20, 30, 40, 1e30f, 0.f, {0, 20, 200, 40}},  // a huge share does not overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
        CaptureStdout();
        // A refused box gives an empty Mat and logs the negative-size message, both for a box
        // outside and for a negative width.
        const cv::Mat crop = check_bounding_box(image, c.x, c.y, c.w, c.h, c.horiz, c.vert);
        const std::string out = GetCapturedStdout();
        if (c.expected.empty()) {
            EXPECT_TRUE(crop.empty());
            EXPECT_NE(out.find("Found bad bounding box, negative size"), std::string::npos);
            continue;
        }
        ASSERT_EQ(crop.size(), c.expected.size());
        EXPECT_EQ(cv::norm(crop, image(c.expected), cv::NORM_INF), 0.0);
    }
}

// The white bar covers columns 60..99 and rows 50..149, which is 40 wide and 100 tall.
TEST_F(CropCutters, FourCornerBoxesAreCutUpright) {
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(60, 50, 40, 100)).setTo(255);  // a tall white bar
    cv::Mat out;
    // The bar's corners, clockwise from the top left: already upright.
    ASSERT_EQ(crop_box_geometry(0, make_box({60, 50, 100, 50, 100, 150, 60, 150}), image, L"x", out), 0);
    EXPECT_EQ(out.size(), cv::Size(40, 100));
    EXPECT_EQ(cv::countNonZero(out), 40 * 100);
    // Starting at the bottom left, the first edge runs upwards: the crop is the bar lying down.
    ASSERT_EQ(crop_box_geometry(0, make_box({60, 150, 60, 50, 100, 50, 100, 150}), image, L"x", out), 0);
    // The first edge sets the crop's width. Running 100 pixels upwards, it makes a 100 by 40 crop.
    // The check allows a 5% loss, since not every pixel of the crop is required to be white.
    EXPECT_EQ(out.size(), cv::Size(100, 40));
    EXPECT_GE(cv::countNonZero(out > 128), 100 * 40 * 95 / 100);

    global_log_error_level = LOG_DEBUG;
    CaptureStdout();
    // A box 5 wide is refused with 1, and the log gives its width and height.
    EXPECT_EQ(crop_box_geometry(0, make_box({60, 50, 65, 50, 65, 150, 60, 150}), image, L"x", out), 1);
    EXPECT_NE(GetCapturedStdout().find("Found crop too small 5 100"), std::string::npos);
    augmentation_additive_margin = 10;  // with a margin the size test is skipped
    EXPECT_EQ(crop_box_geometry(0, make_box({60, 50, 65, 50, 65, 150, 60, 150}), image, L"x", out), 0);
    // A margin of 10 adds 10 to each side length: 5 by 100 becomes 15 by 110.
    EXPECT_EQ(out.size(), cv::Size(15, 110));
    CaptureStdout();
    // A box wholly off the image returns 1.
    EXPECT_EQ(crop_box_geometry(0, make_box({400, 400, 500, 400, 500, 500, 400, 500}), image, L"x", out), 1);
    EXPECT_NE(GetCapturedStdout().find("Zero or negative size crop or overflow"), std::string::npos);
}

// With box rows, each row carries the index passed to write_crops (7), not the counter. The box
// outside gets an empty entry and no row.
TEST_F(CropWriter, BoxRowsFilesAndNumberedFolders) {
    open_lists(true, false);
    enable_bbox_crop = BBOX_NORMAL;
    const std::string image_path = add_image("a.png", testing::smooth_bgr(100, 100));
    const cv::Mat image = cv::imread(image_path);
    // Both crops land in crops/1. The folder holds for the whole image even though the counter
    // passes from 19999 to 20001.
    crop_counter = 19999;  // folder 1 until the first row of this image is written
    std::vector<std::wstring> crops;
    ASSERT_EQ(write_crops(crops_folder(), safe_reconvert(image_path), image,
                          {make_box({10, 20, 30, 40}), make_box({500, 500, 5, 5}), make_box({0, 0, 100, 100})}, nullptr,
                          7, &crops, nullptr),
              0);
    const std::string flat = flatten_path_name(image_path);
    const std::string c1 = dir / ("crops/1/" + flat + "_10_20_30_40.jpg");
    const std::string c3 = dir / ("crops/1/" + flat + "_0_0_100_100.jpg");
    ASSERT_EQ(crops.size(), 3u);  // one entry per box, "" for the box outside
    EXPECT_EQ(crops[0], safe_reconvert(c1));
    EXPECT_EQ(crops[1], L"");
    EXPECT_EQ(crops[2], safe_reconvert(c3));
    EXPECT_EQ(cv::imread(c1).size(), cv::Size(30, 40));
    EXPECT_EQ(cv::imread(c3).size(), cv::Size(100, 100));
    EXPECT_EQ(crop_counter.load(), 20001);
    EXPECT_EQ(list("crops.csv"), (std::vector<std::string>{CROPS_HEADER_BOXES, "7," + image_path + "," + c1 + ",10,20,30,40",
                                                           "7," + image_path + "," + c3 + ",0,0,100,100"}));
}

// In the global mode, crops and thumbnails are written for every box, including the one running
// past the edge. No box rows are written, and the counter stays at 0.
TEST_F(CropWriter, CropThumbnailsStayPairedWithTheirCrops) {
    open_lists(true, true);
    enable_bbox_crop = BBOX_GLOBAL;  // no box rows
    const std::string image_path = add_image("b.png", testing::smooth_bgr(100, 100));
    const cv::Mat image = cv::imread(image_path);
    std::vector<std::wstring> crops, thumbs;
    ASSERT_EQ(write_crops(crops_folder(), safe_reconvert(image_path), image,
                          {make_box({0, 0, 10, 10}), make_box({50, 50, 500, 500}), make_box({20, 20, 30, 30})}, nullptr,
                          0, &crops, &thumbs),
              0);
    ASSERT_EQ(crops.size(), 3u);
    ASSERT_EQ(thumbs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(is_regular_file(crops[i]));
        EXPECT_TRUE(is_regular_file(thumbs[i]));
        // A thumbnail is named "thumbs_" plus its crop's base name, in the numbered thumbnails
        // folder.
        EXPECT_EQ(thumbs[i], safe_reconvert(dir / "thumbnails/0/thumbs_") + basename_w(crops[i]));
        EXPECT_EQ(cv::imread(safe_convert(crops[i])).size(), cv::imread(safe_convert(thumbs[i])).size());
    }
    EXPECT_EQ(crop_counter.load(), 0);
    EXPECT_EQ(list("crops.csv"), std::vector<std::string>{CROPS_HEADER_BOXES});
}

// A crop never takes the name of a file that a row the folder keeps names:
// the image's crops and their thumbnails all take the hash of its path.
TEST_F(CropWriter, CropsPassOverTheFilesKeptRowsName) {
    // A file already exists under the name the second crop would take, and kept.csv lists it. The
    // output names are claimed and keep_listed_files reads kept.csv before write_crops runs.
    const std::string image_path = add_image("k.png", testing::smooth_bgr(60, 60));
    const std::string flat = flatten_path_name(image_path);
    const std::string kept = dir / ("crops/0/" + flat + "_5_5_10_10.webp");
    std::filesystem::create_directories(dir / "crops/0");
    testing::write_file(kept, "kept crop");
    testing::write_file(dir / "kept.csv",
                        std::string(CROPS_HEADER_BOXES) + "\r\n0," + image_path + "," + kept + ",5,5,10,10\r\n");
    open_lists(true, true);
    enable_bbox_crop = BBOX_NORMAL;
    claim_output_names({safe_reconvert(image_path)});
    keep_listed_files({safe_reconvert(dir / "kept.csv")});
    std::vector<std::wstring> crops, thumbs;
    ASSERT_EQ(write_crops(crops_folder(), safe_reconvert(image_path), cv::imread(image_path),
                          {make_box({0, 0, 10, 10}), make_box({5, 5, 10, 10})}, nullptr, 0, &crops, &thumbs),
              0);
    // Every crop of this image takes the path-hash suffix, even the first box, whose plain name
    // was free.
    const std::string named = flat + safe_convert(path_hash_suffix(safe_reconvert(image_path)));
    ASSERT_EQ(crops.size(), 2u);
    EXPECT_EQ(crops[0], safe_reconvert(dir / ("crops/0/" + named + "_0_0_10_10.webp")));
    EXPECT_EQ(crops[1], safe_reconvert(dir / ("crops/0/" + named + "_5_5_10_10.webp")));
    EXPECT_EQ(thumbs[1], safe_reconvert(dir / ("thumbnails/0/thumbs_" + named + "_5_5_10_10.webp")));
    EXPECT_TRUE(is_regular_file(crops[1]));
    // The kept file's contents are unchanged.
    EXPECT_EQ(testing::read_file(kept), "kept crop");
}

// The directory created at the second thumbnail's path fails only that write. Its entry is left
// empty, and the entries on either side keep their names.
TEST_F(CropWriter, ThumbnailFailureLeavesAnEmptyEntry) {
    open_lists(true, true);
    enable_bbox_crop = BBOX_NORMAL;
    const std::string image_path = add_image("c.png", testing::smooth_bgr(60, 60));
    const std::string flat = flatten_path_name(image_path);
    // A folder where the second crop's thumbnail should go: its write fails.
    std::filesystem::create_directories(dir / ("thumbnails/0/thumbs_" + flat + "_5_5_10_10.webp"));
    std::vector<std::wstring> crops, thumbs;
    CaptureStdout();
    ASSERT_EQ(write_crops(crops_folder(), safe_reconvert(image_path), cv::imread(image_path),
                          {make_box({0, 0, 10, 10}), make_box({5, 5, 10, 10}), make_box({9, 9, 10, 10})}, nullptr, 2,
                          &crops, &thumbs),
              0);
    GetCapturedStdout();
    ASSERT_EQ(crops.size(), 3u);
    ASSERT_EQ(thumbs.size(), 3u);
    EXPECT_FALSE(thumbs[0].empty());
    EXPECT_TRUE(thumbs[1].empty());
    EXPECT_EQ(thumbs[2], safe_reconvert(dir / ("thumbnails/0/thumbs_" + flat + "_9_9_10_10.webp")));
    EXPECT_EQ(crop_counter.load(), 3);  // every written crop has its row
}

TEST_F(CropWriter, OverLongCropNamesAreListedUnderUniqueTemporaryNames) {
    open_lists(true, true);
    enable_bbox_crop = BBOX_NORMAL;
    // The limit is the work folder's length plus 40, so a 60-character image name pushes every
    // crop name past it.
    max_allowed_filename = static_cast<int32_t>(dir.path().size()) + 40;
    const std::string image_path = add_image(std::string(60, 'n') + ".png", testing::smooth_bgr(40, 40));
    std::vector<std::wstring> crops, thumbs;
    ASSERT_EQ(write_crops(crops_folder(), safe_reconvert(image_path), cv::imread(image_path),
                          {make_box({0, 0, 10, 10}), make_box({5, 5, 10, 10})}, nullptr, 4, &crops, &thumbs),
              0);
    // Over-long names fall back to temp_ names in the same numbered folders. Each crop gets a
    // different name, and its row lists the temporary name with the box values.
    const std::string crop_prefix = dir / "crops/0/temp_";
    const std::string thumb_prefix = dir / "thumbnails/0/temp_";
    ASSERT_EQ(crops.size(), 2u);
    EXPECT_NE(crops[0], crops[1]);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(safe_convert(crops[i]).rfind(crop_prefix, 0), 0u);
        EXPECT_EQ(safe_convert(thumbs[i]).rfind(thumb_prefix, 0), 0u);
        EXPECT_EQ(cv::imread(safe_convert(crops[i])).size(), cv::Size(10, 10));
        EXPECT_TRUE(is_regular_file(thumbs[i]));
    }
    EXPECT_EQ(list("crops.csv"), (std::vector<std::string>{CROPS_HEADER_BOXES,
                                                           "4," + image_path + "," + safe_convert(crops[0]) + ",0,0,10,10",
                                                           "4," + image_path + "," + safe_convert(crops[1]) + ",5,5,10,10"}));
}

// write_crops returns 1 for each refusal below, and the counter stays at 0.
TEST_F(CropWriter, Refusals) {
    open_lists(true, false);
    const cv::Mat image = testing::smooth_bgr(20, 20);
    CaptureStdout();
    // The lists were opened with crops on, so this checks write_crops's own test of save_crops.
    save_crops = 0;
    EXPECT_EQ(write_crops(crops_folder(), L"a.png", image, {make_box({0, 0, 5, 5})}, nullptr, 0, nullptr, nullptr), 1);
    save_crops = 1;
    global_log_error_level = LOG_DEBUG;
    EXPECT_EQ(write_crops(crops_folder(), L"a.png", cv::Mat(), {make_box({0, 0, 5, 5})}, nullptr, 0, nullptr, nullptr),
              1);
    // In the rotated mode a null box argument is refused, and the log reports the pbox assertion.
    enable_bbox_crop = BBOX_ROTATED;
    EXPECT_EQ(write_crops(crops_folder(), L"a.png", image, {make_box({0, 0, 5, 5})}, nullptr, 0, nullptr, nullptr), 1);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Failed assertion save_crops"), std::string::npos);
    EXPECT_NE(out.find("Found empty image to crop a.png"), std::string::npos);
    EXPECT_NE(out.find("Failed assertion pbox"), std::string::npos);
    EXPECT_EQ(crop_counter.load(), 0);
}

}  // namespace
}  // namespace tarnlow
