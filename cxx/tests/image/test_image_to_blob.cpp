/*
 * Tests that check how preprocess_image and its helpers turn an image into model input. The
 * Preprocess fixture resets the global settings before each test and then calls set_model to
 * describe the model's tensor shape. Tests that loop over configurations call SetUp again, because
 * the flags and dimensions set for one case would otherwise carry into the next. Resized images
 * are compared with Pillow output, which a Python subprocess writes beside the source PNG.
 * preprocess_image returns 0 on success, 1 when the image fails with a code, and -1 when a file or
 * box error is passed through.
 */
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/image_fixtures.h"
#include "image/image_to_blob.h"
#include "platform/process.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::TempDir;

// Pillow's resize of a PNG, optionally cropped: the reference for the model input.
const char* const kPillowScript = R"(
import sys
from PIL import Image
src, dst, w, h, f = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
img = Image.open(src).resize((w, h), f)
if len(sys.argv) > 6:
    img = img.crop(tuple(int(v) for v in sys.argv[6:10]))
img.save(dst)
)";

// Model facts of the kinds the preprocessing tells apart.
void set_model(int d1, int d2, int d3, bool nchw, uint64_t feature_length = 576) {
    // The batch dimension is always 1; d1 to d3 fill the rest, and nchw decides which of them is
    // the channel count.
    NETWORK_DIMENSIONS[0] = 1;
    NETWORK_DIMENSIONS[1] = d1;
    NETWORK_DIMENSIONS[2] = d2;
    NETWORK_DIMENSIONS[3] = d3;
    is_nchw = nchw;
    // The channel count is d1 for channels-first and d3 otherwise, so set_model(1, 32, 48, true)
    // describes a one-channel model.
    is_bw = nchw ? d1 == 1 : d3 == 1;
    FEATURE_LENGTH = feature_length;
    // The two dimensions that are not channels give the input size: (3, 224, 224, true) and (224,
    // 224, 3, false) both give 224 x 224.
    NETWORK_IMAGE_HEIGHT = nchw ? d2 : d1;
    NETWORK_IMAGE_WIDTH = nchw ? d3 : d2;
}

class Preprocess : public ::testing::Test {
protected:
    // Settings are globals that outlive a test case, so this reset is also called by hand inside
    // the looping tests.
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
        // tmp_dir lies under the test directory; the deletion test relies on files in work_dir/tmp
        // being inside it.
        tmp_dir = work_dir + L"/tmp";
        // Both flags are cleared first, so the model shape alone decides them, through set_model.
        is_nchw = is_bw = 0;
        set_model(224, 224, 3, false);  // the built-in model's form
    }

    // A failed write is recorded without stopping the test, and the path is returned anyway.
    std::string write(const std::string& file, const cv::Mat& image) {
        const std::string path = dir_ / file;
        EXPECT_TRUE(cv::imwrite(path, image)) << path;
        return path;
    }

    // The script's arguments become sys.argv[1..]: the source, the output, the target width and
    // height, Pillow's resampling constant (3 bicubic, 0 nearest) and optionally a crop as left,
    // top, right, bottom.
    cv::Mat pillow(const std::string& png, int w, int h, int filter, const std::vector<int>& crop = {}) {
        const std::string out = png + ".pil.png";
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPillowScript, png, out, std::to_string(w),
                                         std::to_string(h), std::to_string(filter)};
        for (int v : crop) argv.push_back(std::to_string(v));
        // On failure the process output is shown; imread of a missing file gives an empty matrix,
        // so the comparison that follows also fails.
        const ProcessResult r = run_process(argv);
        EXPECT_TRUE(r.ok()) << r.output;
        return cv::imread(out, cv::IMREAD_UNCHANGED);
    }

    // preprocess_image of a given matrix (or of `path` when image is empty).
    int run(const cv::Mat& image, cv::Mat& out, int* code, image_stats* record = nullptr,
            const std::wstring& path = L"mem.png") {
        // A local record lets callers skip statistics; size receives the file size and is not
        // checked.
        image_stats local;
        int64_t size = 0;
        *code = 0;
        // The host buffer is null with length 0, so input comes from the matrix or from the path;
        // position 10 is the offset the bounding-box test indexes.
        return preprocess_image(path, out, nullptr, 0, record ? *record : local, 10, code,
                                image.empty() ? nullptr : &image, &size);
    }

    TempDir dir_;
};

TEST_F(Preprocess, Clip14MatchesPillowBicubicAndCentreCrop) {
    // The clip14 flag selects a bicubic resize of the shorter side followed by a centre crop.
    is_clip14_model = 1;
    const cv::Mat source = testing::noisy_bgr(480, 640);
    const std::string png = write("src.png", source);
    cv::Mat resized;
    ASSERT_EQ(image_resize(source, resized, L"src.png", 224, 224, 10, true), 0);
    // 640 x 480 -> 298 x 224 (640 * 224 / 480 truncated), cut at x 37.
    const cv::Mat expected = pillow(png, 298, 224, 3, {37, 0, 261, 224});
    ASSERT_EQ(expected.size(), cv::Size(224, 224));
    EXPECT_EQ(testing::max_abs_diff(resized, expected), 0.0);

    // Portrait: the shorter side is the width.
    const cv::Mat portrait = testing::noisy_bgr(300, 250, 3, 9);
    const std::string png2 = write("portrait.png", portrait);
    ASSERT_EQ(image_resize(portrait, resized, L"portrait.png", 224, 224, 10, true), 0);
    // 250 x 300 scales to 224 x 268 (300 * 224 / 250 = 268.8, truncated), and (268 - 224) / 2 = 22
    // rows are cut from the top.
    const cv::Mat expected2 = pillow(png2, 224, 268, 3, {0, 22, 224, 246});
    EXPECT_EQ(testing::max_abs_diff(resized, expected2), 0.0);
}

TEST_F(Preprocess, OtherModelsTakePillowNearest) {
    for (const cv::Size& size : {cv::Size(300, 200), cv::Size(97, 61), cv::Size(224, 500)}) {
        SCOPED_TRACE(size);
        const cv::Mat source = testing::noisy_bgr(size.height, size.width);
        const std::string png = write("src.png", source);
        cv::Mat resized;
        ASSERT_EQ(image_resize(source, resized, L"src.png", 224, 224, 10, true), 0);
        // Nearest-neighbour resizing with no crop: every shape is stretched straight to 224 x 224.
        EXPECT_EQ(testing::max_abs_diff(resized, pillow(png, 224, 224, 0)), 0.0);
    }
    const cv::Mat exact = testing::noisy_bgr(224, 224);
    cv::Mat copy;
    ASSERT_EQ(image_resize(exact, copy, L"exact.png", 224, 224, 10, true), 0);
    EXPECT_EQ(testing::max_abs_diff(copy, exact), 0.0);
    // Even when the size already matches, the result is a new buffer rather than the source.
    EXPECT_NE(copy.data, exact.data);
}

TEST_F(Preprocess, EachModelKindGetsItsInputForm) {
    const cv::Mat bgr = testing::noisy_bgr(32, 48);
    const cv::Vec3b px = bgr.at<cv::Vec3b>(5, 7);
    double lo, hi;
    cv::minMaxLoc(bgr.reshape(1), &lo, &hi);
    // The min-max stretch uses the lowest and highest values over all channels of the whole image.
    auto stretched = [&](int v) { return static_cast<float>((v - lo) / (hi - lo)); };

    struct Case {
        const char* kind;
        int d1, d2, d3;
        bool nchw;
        uint64_t feature_length;
        uint8_t* flag;
        int type;
        cv::Vec3f expected;  // pixel (5, 7), channels 0..2 of the input
    };
    const float m[3] = {mean_r, mean_g, mean_b};
    const float s[3] = {stdv_r, stdv_g, stdv_b};
    // Channel c follows RGB order, so channel 0 is normalised from the red byte px[2].
    auto normalised = [&](int c, int v) { return (stretched(v) - m[c]) / s[c]; };
    const cv::Vec3f rgb(px[2], px[1], px[0]);
    const cv::Vec3f minmax(normalised(0, px[2]), normalised(1, px[1]), normalised(2, px[0]));
    // Channels-last and channels-first models with length 576 take raw RGB; length 512 and dinov2
    // take the stretch plus mean and deviation; the face model keeps BGR order scaled as (v - 127)
    // / 128, so 255 becomes 1.0.
    const Case cases[] = {
        {"nhwc", 32, 48, 3, false, 576, nullptr, CV_32FC3, rgb},
        {"nchw 576", 3, 32, 48, true, 576, nullptr, CV_32FC3, rgb},
        {"nchw 512", 3, 32, 48, true, 512, nullptr, CV_32FC3, minmax},
        {"dinov2", 3, 32, 48, true, 384, &is_dino2_model, CV_32FC3, minmax},
        {"face", 3, 32, 48, true, 576, &is_ultraface_model, CV_32FC3,
         cv::Vec3f((px[0] - 127) / 128.0f, (px[1] - 127) / 128.0f, (px[2] - 127) / 128.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // This clears the flag the previous case set through c.flag.
        SetUp();
        set_model(c.d1, c.d2, c.d3, c.nchw, c.feature_length);
        if (c.flag) *c.flag = 1;
        cv::Mat out;
        int code = 0;
        ASSERT_EQ(run(bgr, out, &code), 0);
        ASSERT_EQ(out.type(), c.type);
        // Even for channels-first models the output is a height x width matrix with interleaved
        // channels.
        ASSERT_EQ(out.size(), bgr.size());
        const cv::Vec3f got = out.at<cv::Vec3f>(5, 7);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-5) << k;
    }

    SetUp();
    set_model(1, 32, 48, true);
    cv::Mat out;
    int code = 0;
    ASSERT_EQ(run(bgr, out, &code), 0);
    // A one-channel model gets the gray conversion unscaled, as single floats.
    ASSERT_EQ(out.type(), CV_32FC1);
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(out.at<float>(5, 7), gray.at<uchar>(5, 7));
}

TEST_F(Preprocess, GrayAndAlphaImagesReachColourModelsAsThreeChannels) {
    cv::Mat gray(32, 48, CV_8UC1);
    cv::randu(gray, 0, 256);
    cv::Mat bgra = testing::noisy_bgr(32, 48, 4);
    for (bool nchw : {false, true}) {
        for (uint64_t length : {576, 512}) {
            SetUp();
            // Both layouts and both feature lengths must widen gray and BGRA inputs to three
            // channels.
            nchw ? set_model(3, 32, 48, true, length) : set_model(32, 48, 3, false, length);
            for (const cv::Mat* image : {&gray, &bgra}) {
                SCOPED_TRACE(std::to_string(nchw) + " " + std::to_string(length) + " " +
                             std::to_string(image->channels()));
                cv::Mat out;
                int code = 0;
                ASSERT_EQ(run(*image, out, &code), 0);
                EXPECT_EQ(out.type(), CV_32FC3);
            }
        }
    }
    SetUp();
    set_model(32, 48, 3, false);
    cv::Mat out;
    int code = 0;
    ASSERT_EQ(run(gray, out, &code), 0);
    // Gray reaches a channels-last 576 model copied into all three channels with its byte value.
    const cv::Vec3f v = out.at<cv::Vec3f>(3, 4);
    EXPECT_EQ(v[0], gray.at<uchar>(3, 4));
    EXPECT_EQ(v[1], v[0]);
    EXPECT_EQ(v[2], v[0]);

    // normalize_image refuses anything but three float channels.
    for (int type : {CV_32FC1, CV_32FC4, CV_8UC3}) {
        cv::Mat m(2, 2, type, cv::Scalar::all(5));
        const cv::Mat before = m.clone();
        // The function returns 1 and leaves the matrix untouched for any type other than CV_32FC3.
        EXPECT_EQ(normalize_image(m, 0, 1, 1, 1, 2, 2, 2), 1);
        EXPECT_EQ(cv::norm(m, before, cv::NORM_INF), 0.0);
    }
}

TEST_F(Preprocess, UnknownModelFormFailsTheImageAndTheRun) {
    // A channel dimension of 5 is neither 1 nor 3; the image fails with 1, and the whole run is
    // flagged.
    set_model(32, 48, 5, false);
    cv::Mat out;
    int code = 0;
    CaptureStdout();
    EXPECT_EQ(run(testing::noisy_bgr(32, 48), out, &code), 1);
    EXPECT_NE(GetCapturedStdout().find("Unknown work mode received for image mem.png"), std::string::npos);
    EXPECT_EQ(code, ERROR_FAILED_PREPROCESSING);
    EXPECT_EQ(run_error_flag.load(), 1);
}

TEST_F(Preprocess, StatisticsComeFromTheSmallerImage) {
    // Smaller than the input in both directions: measured before resizing.
    const cv::Mat small = testing::noisy_bgr(80, 100);
    image_stats record;
    cv::Mat out;
    int code = 0;
    ASSERT_EQ(run(small, out, &code, &record), 0);
    image_stats direct;
    ASSERT_EQ(compute_image_stats(direct, small, "x", &code, 10), 0);
    EXPECT_EQ(record.width, 100);
    EXPECT_EQ(record.height, 80);
    EXPECT_EQ(record.blur, direct.blur);

    // Larger in one direction: measured on the model's 224 x 224 input.
    const cv::Mat large = testing::noisy_bgr(200, 300);
    image_stats record2;
    ASSERT_EQ(run(large, out, &code, &record2), 0);
    cv::Mat resized;
    ASSERT_EQ(image_resize(large, resized, L"x", 224, 224, 10, true), 0);
    image_stats direct2;
    ASSERT_EQ(compute_image_stats(direct2, resized, "x", &code, 10), 0);
    EXPECT_EQ(record2.width, 300);
    EXPECT_EQ(record2.height, 200);
    EXPECT_EQ(record2.blur, direct2.blur);

    // With statistics off, blur keeps its -1 default, yet width is still recorded.
    run_stats = 0;
    image_stats none;
    ASSERT_EQ(run(large, out, &code, &none), 0);
    EXPECT_EQ(none.blur, -1.0f);
    EXPECT_EQ(none.width, 300);
}

TEST_F(Preprocess, HostBufferMustHoldExactlyOneInputImage) {
    set_model(32, 48, 3, false);
    const cv::Mat bgr = testing::noisy_bgr(32, 48);
    // The host buffer holds raw BGR pixels: 32 * 48 * 3 = 4608 bytes.
    const std::vector<uint8_t> bytes(bgr.datastart, bgr.dataend);
    image_stats record;
    int64_t size = 0;
    int code = 0;
    cv::Mat out;
    ASSERT_EQ(preprocess_image(L"", out, bytes.data(), bytes.size(), record, 0, &code, nullptr, &size), 0);
    // Channel 0 of the output is the source's channel 2, a swap from BGR to RGB.
    EXPECT_EQ(out.at<cv::Vec3f>(1, 2)[0], bgr.at<cv::Vec3b>(1, 2)[2]);

    // Any length other than one whole image, including 0, fails with ERROR_ZERO_SIZE_FILE.
    for (size_t length : {bytes.size() - 1, bytes.size() / 3, size_t{0}}) {
        SCOPED_TRACE(length);
        code = 0;
        EXPECT_EQ(preprocess_image(L"", out, bytes.data(), length, record, 0, &code, nullptr, &size), 1);
        EXPECT_EQ(code, ERROR_ZERO_SIZE_FILE);
    }
    set_model(1, 32, 48, true);
    code = 0;
    // A one-channel model needs only 32 * 48 = 1536 bytes.
    EXPECT_EQ(preprocess_image(L"", out, bytes.data(), 32 * 48, record, 0, &code, nullptr, &size), 0);
    EXPECT_EQ(out.type(), CV_32FC1);
}

TEST_F(Preprocess, OcrRunsKeepTheImageAsRead) {
    // With bounding_box set to ocr, the 8-bit image is returned unresized, and the file survives
    // even with delete_img set.
    bounding_box = "ocr";
    delete_img = 1;
    ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0777), 0);
    const cv::Mat source = testing::noisy_bgr(50, 70);
    const std::string png = write("tmp/a.png", source);
    cv::Mat out;
    int code = 0;
    ASSERT_EQ(run(cv::Mat(), out, &code, nullptr, safe_reconvert(png)), 0);
    EXPECT_EQ(out.size(), source.size());
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(testing::max_abs_diff(out, source), 0.0);
    EXPECT_TRUE(is_regular_file(png));  // no deletion for text recognition
}

TEST_F(Preprocess, OnlyCopiesInsideTheTemporaryFolderAreDeleted) {
    delete_img = 1;
    // tmp2 starts with the same letters as tmp, so deleting its file would show a prefix test
    // rather than a folder test.
    for (const char* folder : {"tmp", "tmp2", "keep"}) ASSERT_EQ(::mkdir((dir_ / folder).c_str(), 0777), 0);
    const cv::Mat source = testing::noisy_bgr(50, 70);
    const std::string inside = write("tmp/a.png", source);
    const std::string sibling = write("tmp2/a.png", source);
    const std::string other = write("keep/a.png", source);
    for (const std::string& path : {inside, sibling, other}) {
        cv::Mat out;
        int code = 0;
        ASSERT_EQ(run(cv::Mat(), out, &code, nullptr, safe_reconvert(path)), 0) << path;
    }
    EXPECT_FALSE(is_regular_file(inside));
    EXPECT_TRUE(is_regular_file(sibling));
    EXPECT_TRUE(is_regular_file(other));

    // A failed image keeps its file.
    const std::string failing = write("tmp/b.png", source);
    set_model(32, 48, 5, false);
    cv::Mat out;
    int code = 0;
    CaptureStdout();
    EXPECT_NE(run(cv::Mat(), out, &code, nullptr, safe_reconvert(failing)), 0);
    GetCapturedStdout();
    EXPECT_TRUE(is_regular_file(failing));
}

TEST_F(Preprocess, FileErrorsPassThroughAsMinusOne) {
    cv::Mat out;
    int code = 0;
    CaptureStdout();
    // A missing file gives -1 with ERROR_MISSING_FILE rather than 1.
    EXPECT_EQ(run(cv::Mat(), out, &code, nullptr, dir_.wpath() + L"/missing.png"), -1);
    GetCapturedStdout();
    EXPECT_EQ(code, ERROR_MISSING_FILE);
}

TEST_F(Preprocess, BoxStepFailures) {
    const cv::Mat image = testing::noisy_bgr(40, 40);
    cv::Mat out;
    int code = 0;

    // A global box together with per-image boxes is a configuration conflict: -1, and the run is
    // flagged.
    bounding_box = "1,2,3,4";
    enable_bbox_crop = BBOX_NORMAL;
    CaptureStdout();
    EXPECT_EQ(run(image, out, &code), -1);
    EXPECT_NE(GetCapturedStdout().find("Error: found conflicting configuration, global bounding_box and bounding box "
                                       "per image. Please run without bounding_box param"),
              std::string::npos);
    EXPECT_EQ(code, ERROR_BAD_BOUNDING_BOX);
    EXPECT_EQ(run_error_flag.load(), 1);

    SetUp();
    enable_bbox_crop = BBOX_NORMAL;
    crop_box box;
    box.data[COLS_X] = 1;
    box.data[ROWS_Y] = 2;
    box.data[WIDTH] = 0;
    box.data[HEIGHT] = 4;
    // Eleven boxes so that position 10 exists; a width of 0 fails the image without flagging the
    // run.
    bounding_box_vec.assign(11, box);
    CaptureStdout();
    EXPECT_EQ(run(image, out, &code), 1);
    // The message prints the box as rows_y, cols_x, height and width, so x 1, y 2, w 0, h 4
    // appears as 2 1 4 0.
    EXPECT_NE(GetCapturedStdout().find("Found invalid bounding box for image mem.png. Please check bounding box file "
                                       "2 1 4 0"),
              std::string::npos);
    EXPECT_EQ(code, ERROR_BAD_BOUNDING_BOX);
    EXPECT_EQ(run_error_flag.load(), 0);

    // With five boxes, position 10 has none, and an assertion failure is reported.
    bounding_box_vec.resize(5);  // no box for offset 10
    CaptureStdout();
    EXPECT_EQ(run(image, out, &code), 1);
    EXPECT_NE(GetCapturedStdout().find("Failed assertion bounding_box_vec.size() > position"), std::string::npos);
}

// YOLO input is 640 x 640 whatever the model dimensions, and the record keeps the loaded 80 x 40
// size.
TEST_F(Preprocess, YoloModelsGetTheLetterboxedRgbInput) {
    const cv::Mat image = testing::noisy_bgr(40, 80);
    is_yolo_model = 1;
    cv::Mat out;
    int code = 0;
    image_stats record;
    ASSERT_EQ(run(image, out, &code, &record), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.size(), cv::Size(640, 640));
    EXPECT_EQ(out.type(), CV_32FC3);
    EXPECT_EQ(record.width, 80);  // the loaded size, which detections map back to
    EXPECT_EQ(record.height, 40);
}

TEST_F(Preprocess, LetterboxKeepsAspectAndAtLeastOnePixel) {
    const cv::Mat wide(10, 2000, CV_8UC3, cv::Scalar(200, 100, 50));
    cv::Mat dst;
    // 2000 x 10 into 100 x 100 scales by 0.05 to a half-row height, which rounds up to one row
    // centred at (100 - 1) / 2 = 49.
    ASSERT_EQ(letterbox_resize(wide, dst, L"wide.png", 100, 100), 0);
    ASSERT_EQ(dst.size(), cv::Size(100, 100));
    EXPECT_EQ(dst.at<cv::Vec3b>(49, 50), cv::Vec3b(200, 100, 50));  // the one row kept
    EXPECT_EQ(dst.at<cv::Vec3b>(0, 50), cv::Vec3b(0, 0, 0));

    const cv::Mat tall(3000, 10, CV_8UC1, cv::Scalar(90));
    // 3000 x 10 into a 100 x 60 box scales by 60 / 3000 = 0.02, leaving one column, at x 49.
    ASSERT_EQ(letterbox_resize(tall, dst, L"tall.png", 100, 60), 0);
    ASSERT_EQ(dst.size(), cv::Size(100, 60));
    EXPECT_EQ(dst.at<uchar>(30, 49), 90);  // one column, at (100 - 1) / 2
    EXPECT_EQ(dst.at<uchar>(30, 50), 0);
    EXPECT_EQ(dst.at<uchar>(30, 48), 0);

    const cv::Mat landscape(100, 200, CV_8UC3, cv::Scalar::all(255));
    // 200 x 100 into 100 x 100 becomes 100 x 50, with (100 - 50) / 2 = 25 padding rows on each
    // side.
    ASSERT_EQ(letterbox_resize(landscape, dst, L"l.png", 100, 100), 0);
    EXPECT_EQ(dst.at<cv::Vec3b>(24, 50), cv::Vec3b(0, 0, 0));  // 25 black rows above 50 rows of image
    EXPECT_EQ(dst.at<cv::Vec3b>(25, 50), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(dst.at<cv::Vec3b>(74, 50), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(dst.at<cv::Vec3b>(75, 50), cv::Vec3b(0, 0, 0));

    CaptureStdout();
    // An empty matrix gives -1 and a message naming the file.
    EXPECT_EQ(letterbox_resize(cv::Mat(), dst, L"e.png", 100, 100), -1);
    EXPECT_NE(GetCapturedStdout().find("Got empty image for e.png"), std::string::npos);
}

TEST_F(Preprocess, ResizeFailuresAreCodeTen) {
    cv::Mat s8(40, 40, CV_8SC3, cv::Scalar::all(-3));  // no Pillow mode for signed bytes
    // Statistics are off so the resize step, not the statistics step, is the one that meets signed
    // bytes.
    run_stats = 0;
    cv::Mat out;
    int code = 0;
    CaptureStdout();
    EXPECT_NE(run(s8, out, &code), 0);
    EXPECT_NE(GetCapturedStdout().find("Error mem.png : "), std::string::npos);
    EXPECT_EQ(code, ERROR_FAILED_TO_RESIZE);

    // A clip14 model with a non-square input cannot get its centre square.
    is_clip14_model = 1;
    global_log_error_level = LOG_DEBUG;
    // With a height of 200, the clip14 square crop's 224 x 224 result no longer matches the 224 x
    // 200 target.
    NETWORK_IMAGE_HEIGHT = 200;
    CaptureStdout();
    EXPECT_NE(run(testing::noisy_bgr(40, 40), out, &code), 0);
    EXPECT_NE(GetCapturedStdout().find("Error: failed to resize image to size 224 x 200 Got instead 224 x 224"),
              std::string::npos);
    EXPECT_EQ(code, ERROR_FAILED_TO_RESIZE);
}

TEST_F(Preprocess, InputOfTheWrongSizeIsRefused) {
    // The model's dimensions disagree with the settings' input size, and the check reports all
    // four values.
    NETWORK_DIMENSIONS[1] = 100;  // the model wants 100 rows, the settings say 224
    cv::Mat out;
    int code = 0;
    CaptureStdout();
    EXPECT_EQ(run(testing::noisy_bgr(30, 30), out, &code), 1);
    EXPECT_NE(GetCapturedStdout().find("Failed to resize image mem.png 224 224 100 224"), std::string::npos);
    EXPECT_EQ(code, ERROR_FAILED_CONVERT_RGB);
}

// Labelled diagnostics are printed at offset 0 but not at offset 5; clip normalized is skipped
// because it is printed for every image.
TEST_F(Preprocess, VerboseDiagnosticsOnlyForTheFirstImages) {
    verbose = 1;
    const std::string png = write("photo.png", testing::noisy_bgr(70, 90));
    cv::Mat gray(20, 30, CV_8UC1, cv::Scalar(7));
    struct Case {
        const char* kind;
        std::function<void()> configure;
        std::vector<const char*> labels;
    };
    const Case cases[] = {
        {"built-in", [] {}, {"original  90x70", "resized 224", "RGB:"}},
        {"dinov2",
         [] {
             set_model(3, 224, 224, true, 384);
             is_dino2_model = 1;
         },
         {"\nnormalized:", "blob MAX tensor(", "BGR2RGB0 :[", "1st normalization0 :[", "clip normalized:"}},
        {"face",
         [] {
             set_model(3, 224, 224, true);
             is_ultraface_model = 1;
         },
         {"RGB:", "minmax MAX tensor(", "1st normalization0 :["}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SetUp();
        verbose = 1;
        c.configure();
        for (uint64_t offset : {uint64_t{0}, uint64_t{5}}) {
            cv::Mat out;
            image_stats record;
            int code = 0;
            int64_t size = 0;
            CaptureStdout();
            // Offsets 0 and 5 take one file through the same configuration, differing only in
            // which diagnostics are printed.
            ASSERT_EQ(preprocess_image(safe_reconvert(png), out, nullptr, 0, record, offset, &code, nullptr, &size), 0);
            const std::string printed = GetCapturedStdout();
            for (const char* label : c.labels) {
                if (std::string(label) == "clip normalized:") continue;  // printed for every image
                EXPECT_EQ(printed.find(label) != std::string::npos, offset == 0) << label << "\n" << printed;
            }
        }
        // A gray image shown by the printers that read three channels.
        cv::Mat out;
        int code = 0;
        CaptureStdout();
        image_stats record;
        int64_t size = 0;
        // The gray matrix goes through the printers that read three channels; only the return
        // value is checked.
        EXPECT_EQ(preprocess_image(L"gray", out, nullptr, 0, record, 0, &code, &gray, &size), 0);
        GetCapturedStdout();
    }
}

}  // namespace
}  // namespace tarnlow
