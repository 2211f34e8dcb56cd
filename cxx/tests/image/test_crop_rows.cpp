// Rows of detected faces and objects and of text lines: one row per crop
// written, clipped edges, labels and confidences, crop thumbnails paired
// with their crops, and the refusals of the row writers.
#include <gtest/gtest.h>

#include "core/log.h"
#include "image/crop_fixture.h"
#include "image/crop_rows.h"
#include "image/crop_writer.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using CropRows = testing::CropRun;

// Fills data in order from the given values and sets the label and confidence used by detection
// and text-line rows.
crop_box make_box(std::initializer_list<int> values, const std::string& label = "", float confidence = 0.f) {
    crop_box box;
    int k = 0;
    for (int v : values) box.data[k++] = static_cast<int16_t>(v);
    box.label = label;
    box.confidence = confidence;
    return box;
}

// Converts wide names to UTF-8 strings for comparison with the string paths. An unwritten crop
// stays an empty string.
std::vector<std::string> as_utf8(const std::vector<std::wstring>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(safe_convert(n));
    return out;
}

// Face rows give corners (x1, y1, x2, y2) of the clipped box. The first box is clipped from x -5
// to 0 and becomes 15 wide, so its row is 0,10,15,30. The third box is clipped to 10 by 10, so its
// row is 90,70,100,80.
TEST_F(CropRows, FaceRowsOnePerWrittenCropWithClippedEdges) {
    is_ultraface_model = 1;
    open_lists(true, true);
    const std::string image_path = add_image("f.png", testing::smooth_bgr(80, 100));
    const cv::Mat image = cv::imread(image_path);
    const std::wstring path = safe_reconvert(image_path);
    // Left of the image, wholly outside (no crop), over the right and bottom edges.
    const std::vector<crop_box> boxes = {make_box({-5, 10, 20, 20}), make_box({500, 500, 10, 10}),
                                         make_box({90, 70, 20, 20})};
    std::vector<std::wstring> crops, thumbs;
    CaptureStdout();
    // With the box index 3 passed, write_crops fills crops and thumbs with one entry per box and
    // an empty entry for the box outside.
    ASSERT_EQ(write_crops(crops_folder(), path, image, boxes, nullptr, 3, &crops, &thumbs), 0);
    // The confidence list has only two entries. The third box, written as the second row, shows
    // 1.00000 rather than 0.8, so confidences follow box positions.
    ASSERT_EQ(write_face_crop_rows(boxes, path, crops, thumbs, image.cols, image.rows, {0.9f, 0.8f}), 0);
    GetCapturedStdout();

    const auto c = as_utf8(crops), t = as_utf8(thumbs);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], "");
    EXPECT_EQ(cv::imread(c[0]).size(), cv::Size(15, 20));
    EXPECT_EQ(cv::imread(c[2]).size(), cv::Size(10, 10));
    // Rows are numbered from crop_counter, which counts the two written crops. They are not
    // numbered by box position or the passed index.
    EXPECT_EQ(crop_counter.load(), 2);
    EXPECT_EQ(list("crops.csv"), (std::vector<std::string>{CROPS_HEADER_DETECTIONS,
                                                           "0," + image_path + "," + c[0] + ",0,10,15,30,face,0.90000",
                                                           "1," + image_path + "," + c[2] + ",90,70,100,80,face,1.00000"}));
    // Thumbnail rows exist only for boxes whose crop was written. They carry the same counter
    // index as the crop row.
    EXPECT_EQ(list("crop_thumbnails.csv"),
              (std::vector<std::string>{CROP_THUMBNAILS_LIST_HEADER, "0," + image_path + "," + c[0] + "," + t[0],
                                        "1," + image_path + "," + c[2] + "," + t[2]}));
}

// Detection rows give x2 = x + w and y2 = y + h: 5,6,20,30 becomes 5,6,25,36. Confidences are
// printed with five decimals.
TEST_F(CropRows, ObjectRowsCarryTheirLabelAndConfidence) {
    is_yolo_model = 1;
    open_lists(true, false);
    const std::string image_path = add_image("dir,1/o.png", testing::smooth_bgr(60, 60));
    const std::wstring path = safe_reconvert(image_path);
    const std::vector<crop_box> boxes = {make_box({5, 6, 20, 30}, "person", 0.876543f),
                                         make_box({0, 0, 60, 60}, "traffic light", 0.3f)};
    std::vector<std::wstring> crops;
    // Starting the counter at 41 numbers the rows 41 and 42 and leaves the counter at 43. The
    // index 0 passed to write_crops does not appear in these rows.
    crop_counter = 41;
    ASSERT_EQ(write_crops(crops_folder(), path, cv::imread(image_path), boxes, nullptr, 0, &crops, nullptr), 0);
    // No thumbnail names are passed, and no thumbnail list is open.
    ASSERT_EQ(write_detection_crop_rows(boxes, path, crops, {}, 60, 60), 0);
    const auto c = as_utf8(crops);
    // The comma in the folder name quotes both paths.
    EXPECT_EQ(list("crops.csv"),
              (std::vector<std::string>{CROPS_HEADER_DETECTIONS,
                                        "41,\"" + image_path + "\",\"" + c[0] + "\",5,6,25,36,person,0.87654",
                                        "42,\"" + image_path + "\",\"" + c[1] + "\",0,0,60,60,traffic light,0.30000"}));
    EXPECT_EQ(crop_counter.load(), 43);
}

// The directory created at the second thumbnail's path makes only that thumbnail fail, while all
// three crops are written.
TEST_F(CropRows, AFailedCropThumbnailKeepsLaterRowsPaired) {
    is_yolo_model = 1;
    open_lists(true, true);
    const std::string image_path = add_image("p.png", testing::smooth_bgr(60, 60));
    const std::wstring path = safe_reconvert(image_path);
    const std::string flat = flatten_path_name(image_path);
    // A folder where the second crop's thumbnail should go: only that thumbnail fails.
    std::filesystem::create_directories(dir / ("thumbnails/0/thumbs_" + flat + "_5_5_10_10.webp"));
    const std::vector<crop_box> boxes = {make_box({0, 0, 10, 10}, "cat", 1.f), make_box({5, 5, 10, 10}, "dog", 1.f),
                                         make_box({9, 9, 10, 10}, "cow", 1.f)};
    std::vector<std::wstring> crops, thumbs;
    CaptureStdout();
    ASSERT_EQ(write_crops(crops_folder(), path, cv::imread(image_path), boxes, nullptr, 0, &crops, &thumbs), 0);
    ASSERT_EQ(write_detection_crop_rows(boxes, path, crops, thumbs, 60, 60), 0);
    GetCapturedStdout();
    const auto c = as_utf8(crops), t = as_utf8(thumbs);
    EXPECT_EQ(t[1], "");
    // All three crops have rows, so the counter reaches 3.
    EXPECT_EQ(crop_counter.load(), 3);
    const auto rows = list("crops.csv");
    ASSERT_EQ(rows.size(), 4u);
    // The third crop row keeps index 2. Its thumbnail row below also uses 2, so the thumbnail list
    // skips index 1 instead of shifting.
    EXPECT_EQ(rows[3].substr(0, 2), "2,");
    EXPECT_EQ(list("crop_thumbnails.csv"),
              (std::vector<std::string>{CROP_THUMBNAILS_LIST_HEADER, "0," + image_path + "," + c[0] + "," + t[0],
                                        "2," + image_path + "," + c[2] + "," + t[2]}));
}

// With bounding_box set to "ocr", rows use the text-line header. They carry eight corners, a
// six-decimal confidence and the text. A box too small to crop gets an empty name and no row.
TEST_F(CropRows, TextLineRowsQuoteTheirTextAndSkipUnwrittenLines) {
    bounding_box = "ocr";
    open_lists(true, false);
    const std::string image_path = add_image("t.png", testing::smooth_bgr(80, 100));
    const std::wstring path = safe_reconvert(image_path);
    const std::vector<crop_box> boxes = {make_box({10, 20, 50, 20, 50, 40, 10, 40}, "Hello, \"world\"", 0.98f),
                                         make_box({0, 0, 5, 0, 5, 5, 0, 5}, "tiny", 0.5f),  // too small: no crop
                                         make_box({20, 50, 80, 50, 80, 70, 20, 70}, "Grüße", 0.25f)};
    std::vector<std::wstring> crops;
    CaptureStdout();
    // Text-line crops go straight into crops/, with no numbered folder, as c[2] shows.
    ASSERT_EQ(write_crops(text_line_crops_folder(), path, cv::imread(image_path), boxes, nullptr, 0, &crops, nullptr),
              0);
    ASSERT_EQ(write_ocr_crop_rows(boxes, path, crops, {}), 0);
    GetCapturedStdout();
    const auto c = as_utf8(crops);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], "");
    // Corners (10,20) to (50,40) give a crop 40 wide and 20 tall.
    EXPECT_EQ(cv::imread(c[0]).size(), cv::Size(40, 20));
    EXPECT_EQ(c[2], dir / ("crops/" + flatten_path_name(image_path) + "_20_50_80_50_80_70_20_70.jpg"));
    // A text with a comma or quotes is quoted, with each inner quote doubled. Plain UTF-8 such as
    // Grüße is written as it stands.
    EXPECT_EQ(list("crops.csv"),
              (std::vector<std::string>{
                  CROPS_HEADER_TEXT_LINES,
                  "0," + image_path + "," + c[0] + ",10,20,50,20,50,40,10,40,0.980000,\"Hello, \"\"world\"\"\"",
                  "1," + image_path + "," + c[2] + ",20,50,80,50,80,70,20,70,0.250000,Grüße"}));
    EXPECT_EQ(crop_counter.load(), 2);
}

// A recognised text is the tool's, whatever bytes it holds: the row gets
// valid UTF-8 without control characters, and a line break stays quoted.
TEST_F(CropRows, TextLineRowsWriteValidTextWithoutControlCharacters) {
    bounding_box = "ocr";
    open_lists(true, false);
    const std::wstring path = safe_reconvert(dir / "t.png");
    const std::string crop = dir / "crops/c.jpg";
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"csi \xc2\x9b", "csi \\u009b"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut \xe6\x9d", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"tab\tand Grüße", "tab\tand Grüße"},
        {"two\nlines", "\"two\nlines\""},
    };
    std::vector<crop_box> boxes;
    // Rows end in CRLF. The whole file is compared, since splitting into lines would break the
    // quoted newline.
    std::string expected = std::string(CROPS_HEADER_TEXT_LINES) + "\r\n";
    for (const auto& [text, field] : cases) {
        boxes.push_back(make_box({1, 2, 3, 4, 5, 6, 7, 8}, text, 0.5f));
        // The counter starts at zero and every box has a crop name, so a row's index equals its
        // box position.
        expected += std::to_string(boxes.size() - 1) + "," + safe_convert(path) + "," + crop +
                    ",1,2,3,4,5,6,7,8,0.500000," + field + "\r\n";
    }
    // Every box is given the same crop name, for a file that is never written. Rows are written
    // from the names alone.
    ASSERT_EQ(write_ocr_crop_rows(boxes, path, std::vector<std::wstring>(boxes.size(), safe_reconvert(crop)), {}), 0);
    // Closing the lists writes their contents out before the file is read directly.
    close_lists();
    EXPECT_EQ(testing::read_file(dir / "atrain_crops.csv"), expected);
}

// With tarnlow_ocr_no_crop set, write_crops still returns one name per text line but writes no
// file. The line still gets its row, and the thumbnail list keeps only its header.
TEST_F(CropRows, TextLinesWithoutCropsAreListedOnly) {
    bounding_box = "ocr";
    tarnlow_ocr_no_crop = 1;
    open_lists(true, true);
    const std::string image_path = add_image("n.png", testing::smooth_bgr(80, 100));
    const std::wstring path = safe_reconvert(image_path);
    const std::vector<crop_box> boxes = {make_box({10, 20, 50, 20, 50, 40, 10, 40}, "a", 1.f)};
    std::vector<std::wstring> crops, thumbs;
    ASSERT_EQ(write_crops(text_line_crops_folder(), path, cv::imread(image_path), boxes, nullptr, 0, &crops, &thumbs),
              0);
    ASSERT_EQ(write_ocr_crop_rows(boxes, path, crops, thumbs), 0);
    ASSERT_EQ(crops.size(), 1u);
    EXPECT_FALSE(is_regular_file(crops[0]));
    EXPECT_EQ(list("crops.csv").size(), 2u);
    EXPECT_EQ(list("crop_thumbnails.csv").size(), 1u);  // header only
}

// Row writers return 1 when no list is open or when the names are not one per box. A thumbnail
// mismatch returns -1, after the rows already written for that image.
TEST_F(CropRows, Refusals) {
    const std::vector<crop_box> boxes = {make_box({0, 0, 10, 10})};
    const std::vector<std::wstring> one = {L"/w/crops/0/a.jpg"};
    global_log_error_level = LOG_DEBUG;
    CaptureStdout();
    // No list open.
    EXPECT_EQ(write_face_crop_rows(boxes, L"/in/a.jpg", one, {}, 10, 10, {}), 1);
    EXPECT_EQ(write_ocr_crop_rows(boxes, L"/in/a.jpg", one, {}), 1);
    open_lists(true, true);
    // Names not one per box: no row.
    EXPECT_EQ(write_face_crop_rows(boxes, L"/in/a.jpg", {}, {}, 10, 10, {}), 1);
    EXPECT_EQ(write_detection_crop_rows({}, L"/in/a.jpg", one, one, 10, 10), 1);
    // Fewer names than text lines: the rows stop.
    bounding_box = "ocr";
    // Two text lines with one crop name: the first line gets its row and its thumbnail row, then
    // the rows stop with a return of 0.
    EXPECT_EQ(write_ocr_crop_rows({boxes[0], boxes[0]}, L"/in/a.jpg", one, {L"/w/thumbnails/0/thumbs_a.jpg.webp"}), 0);
    EXPECT_EQ(crop_counter.load(), 1);
    // Thumbnail rows: counts, index, a crop named like its thumbnail or like its image.
    {
        // write_crop_thumbnail_rows is called directly here, with crop_list_mutex held around the
        // calls.
        std::lock_guard<std::mutex> lock(crop_list_mutex);
        // A thumbnail count or an index that does not fit returns -1. A crop named like its
        // thumbnail, or like its own image, returns 1. An empty thumbnail name returns 0 and
        // writes no row.
        EXPECT_EQ(write_crop_thumbnail_rows(one, {}, 0, "/in/a.jpg"), -1);
        EXPECT_EQ(write_crop_thumbnail_rows(one, one, 1, "/in/a.jpg"), -1);
        EXPECT_EQ(write_crop_thumbnail_rows(one, one, 0, "/in/a.jpg"), 1);
        EXPECT_EQ(write_crop_thumbnail_rows(one, {L"/t.webp"}, 0, "/w/crops/0/a.jpg"), 1);
        EXPECT_EQ(write_crop_thumbnail_rows(one, {L""}, 0, "/in/a.jpg"), 0);  // no thumbnail, no row
    }
    // A thumbnail mismatch stops the image's rows after the ones written.
    EXPECT_EQ(write_face_crop_rows(boxes, L"/in/a.jpg", one, {}, 10, 10, {}), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Failed assertion fcrops"), std::string::npos);
    EXPECT_NE(out.find("Failed to save and report crops for filename /in/a.jpg"), std::string::npos);
    EXPECT_NE(out.find("Found missing crop filenames on /in/a.jpg"), std::string::npos);
    EXPECT_NE(out.find("Failed to count thumbnail index for image /in/a.jpg = 1 0"), std::string::npos);
    EXPECT_NE(out.find("Failed to save thumbnail index for image /in/a.jpg"), std::string::npos);
    EXPECT_NE(out.find("Failed assertion crop_filenames[i] != crop_thumbs_filenames[i]"), std::string::npos);
    EXPECT_NE(out.find("Failed assertion filename != safe_convert(crop_filenames[i])"), std::string::npos);
    // crops.csv holds the header, the text-line row and the face row. The thumbnail list holds the
    // header and the text line's thumbnail row.
    EXPECT_EQ(list("crops.csv").size(), 3u);  // the text line and the face row before its mismatch
    EXPECT_EQ(list("crop_thumbnails.csv").size(), 2u);
}

}  // namespace
}  // namespace tarnlow
