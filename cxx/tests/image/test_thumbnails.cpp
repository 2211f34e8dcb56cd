// Thumbnails of whole images: names, letterbox sizing, the numbered and
// hierarchical folders, the rows of thumbnails.csv, and the refusals.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <sstream>

#include "core/log.h"
#include "image/crop_fixture.h"
#include "core/paths.h"
#include "image/image_to_blob.h"
#include "image/name_claims.h"
#include "image/thumbnails.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using Thumbnails = testing::CropRun;

// The suffix a thumbnail of `image` claims, its file being work_dir/thumbnails/0/thumbs_NAME.webp.
std::wstring claim_thumbnail_name(const std::wstring& image) {
    const std::wstring folder = path_join(work_dir, L"thumbnails/0");
    const std::wstring name = basename_w(image);
    std::wstring suffix;
    EXPECT_TRUE(tarnlow::claim_thumbnail_name(
        image, [&](const std::wstring& s) { return std::vector<std::wstring>{thumbnail_filename(name + s, folder)}; },
        suffix));
    return suffix;
}

TEST(ThumbnailNames, ExtensionRule) {
    EXPECT_EQ(thumbnail_filename(L"a.jpg", L"/w/thumbnails/0"), L"/w/thumbnails/0/thumbs_a.jpg.webp");
    EXPECT_EQ(thumbnail_filename(L"b.webp", L"/w/thumbnails/0/"), L"/w/thumbnails/0/thumbs_b.webp");
    EXPECT_EQ(thumbnail_filename(L"c.WEBP", L"t"), L"t/thumbs_c.WEBP.webp");  // the suffix test is exact
}

// Listed images claim in list order, whichever is written first; files
// extracted from archives claim as they are written, named after the
// archive's path and their own; a file written again keeps its name; a new
// run starts its claims anew.
TEST_F(Thumbnails, NamesAreClaimedWhenWritten) {
    save_thumbnails = 1;
    const std::wstring in = input_dir;
    claim_output_names({in + L"/x/a.png", in + L"/a.png", in + L"/b.png"});
    EXPECT_EQ(claim_thumbnail_name(in + L"/a.png"), path_hash_suffix(in + L"/a.png"));
    EXPECT_EQ(claim_thumbnail_name(in + L"/x/a.png"), L"");
    EXPECT_EQ(claim_thumbnail_name(in + L"/b.png"), L"");

    note_extraction_folder(L"/w/tmp/blue.tar-2", L"/d/blue.tar");
    note_extraction_folder(L"/w/tmp/red.tar-1", L"/d/red.tar");
    const std::wstring red = L"/w/tmp/red.tar-1/a.jpg", blue = L"/w/tmp/blue.tar-2/a.jpg";
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(claim_thumbnail_name(blue), L"");
        EXPECT_EQ(claim_thumbnail_name(red), path_hash_suffix(L"/d/red.tar/a.jpg"));
        EXPECT_EQ(claim_thumbnail_name(L"/w/tmp/red.tar-1/sub/b.jpg"), L"");
    }
    claim_output_names({});
    EXPECT_EQ(claim_thumbnail_name(in + L"/a.png"), L"");
    EXPECT_EQ(claim_thumbnail_name(red), L"");  // no longer an extracted file of this run
}

// A name never gives a file that a row the folder keeps names: it takes the
// hash of the image's path, then of the path and "#2", and so on. Rows of a
// folder copied from elsewhere, and an archive's saved rows, count by their
// path below the work folder.
TEST_F(Thumbnails, NamesPassOverTheFilesKeptRowsName) {
    save_thumbnails = 1;
    const std::wstring in = input_dir;
    const std::wstring a = in + L"/a.png", b = in + L"/b.png", c = in + L"/c.png";
    const std::string work = safe_convert(work_dir);
    testing::write_file(dir / "kept.csv", "index,filename,thumbnail_filename\r\n0,/e/a.png," + work +
                                              "/thumbnails/0/thumbs_a.png.webp\r\n1,/e/x/a.png,/moved/w/thumbnails/0/"
                                              "thumbs_a.png" + safe_convert(path_hash_suffix(a)) + ".webp\r\n");
    testing::write_file(dir / "atrain_xlist_rows.csv", "list,row\r\natrain_thumbnails.csv,\"index,filename,"
                                                        "thumbnail_filename\"\r\natrain_thumbnails.csv,\"2,/e/c.png," +
                                                            work + "/thumbnails/0/thumbs_c.png.webp\"\r\n");
    claim_output_names({a, b, c});
    keep_listed_files({safe_reconvert(dir / "kept.csv"), safe_reconvert(dir / "atrain_xlist_rows.csv")});
    EXPECT_EQ(claim_thumbnail_name(a), path_hash_suffix(a + L"#2"));
    EXPECT_EQ(claim_thumbnail_name(b), L"");
    EXPECT_EQ(claim_thumbnail_name(c), path_hash_suffix(c));
    claim_output_names({a});  // a new run starts its claims anew
    EXPECT_EQ(claim_thumbnail_name(a), L"");
}

TEST_F(Thumbnails, LetterboxOfA640x480Image) {
    // 640 x 480 into 132 x 122: a 132 x 99 picture, 11 black rows above and 12 below.
    const cv::Mat white(480, 640, CV_8UC3, cv::Scalar::all(255));
    cv::Mat box;
    ASSERT_EQ(letterbox_resize(white, box, L"w.png", 132, 122), 0);
    ASSERT_EQ(box.size(), cv::Size(132, 122));
    cv::Mat gray;
    cv::cvtColor(box, gray, cv::COLOR_BGR2GRAY);
    for (int row = 0; row < 122; ++row) {
        const bool picture = row >= 11 && row < 110;
        EXPECT_EQ(cv::countNonZero(gray.row(row)), picture ? 132 : 0) << "row " << row;
    }
}

TEST_F(Thumbnails, SizesNamesFoldersAndRows) {
    open_lists(false, true);
    const std::string small = add_image("a.jpg", testing::smooth_bgr(100, 100));
    const std::string large = add_image("cats/b.webp", testing::smooth_bgr(480, 640));
    ASSERT_EQ(save_thumbnail(safe_reconvert(small), cv::imread(small), 3), 0);
    crop_counter = 25000;  // after 25,000 crop rows thumbnails go to folder "2"
    ASSERT_EQ(save_thumbnail(safe_reconvert(large), cv::imread(large), 4), 0);

    const std::string t0 = dir / "thumbnails/0/thumbs_a.jpg.webp";
    const std::string t2 = dir / "thumbnails/2/thumbs_b.webp";
    EXPECT_EQ(cv::imread(t0).size(), cv::Size(100, 100));  // not enlarged, not padded
    EXPECT_EQ(cv::imread(t2).size(), cv::Size(132, 122));
    EXPECT_EQ(list("thumbnails.csv"),
              (std::vector<std::string>{"index,filename,thumbnail_filename", "3," + small + "," + t0,
                                        "4," + large + "," + t2}));
}

TEST_F(Thumbnails, KeepHierarchyStaysInsideTheWorkFolder) {
    open_lists(false, true);
    keep_thumbnail_hierarchy = 1;
    const cv::Mat image = testing::smooth_bgr(20, 20);
    const std::wstring in = input_dir + L"/";
    struct Case {
        std::wstring path;
        const char* expected;  // under thumbnails/0, or null when refused
    };
    const Case cases[] = {
        {in + L"cats/a.jpg", "thumbnails/0/cats/thumbs_a.jpg.webp"},
        {in + L"b.jpg", "thumbnails/0/thumbs_b.jpg.webp"},
        {in + L"x/./y/../c.jpg", "thumbnails/0/x/thumbs_c.jpg.webp"},
        {in + L"../d.jpg", nullptr},
        {in + L"x/../../../../e.jpg", nullptr},
        {in + L"x/../f.jpg", "thumbnails/0/thumbs_f.jpg.webp"},
        // Outside input_dir: the path's own folders, below the numbered folder.
        {L"/elsewhere/q/g.jpg", "thumbnails/0/elsewhere/q/thumbs_g.jpg.webp"},
        {L"/elsewhere/../../h.jpg", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(safe_convert(c.path));
        CaptureStdout();
        const int rc = save_thumbnail(c.path, image, 0);
        const std::string out = GetCapturedStdout();
        if (c.expected) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(is_regular_file(dir / c.expected));
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_NE(out.find("Refusing to write the thumbnail of"), std::string::npos);
        }
    }
    EXPECT_EQ(run_error_flag.load(), 0);  // the image fails, not the run
    EXPECT_EQ(files_under("thumbnails").size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(dir / "thumbs_d.jpg.webp"));
    EXPECT_EQ(list("thumbnails.csv").size(), 6u);
}

TEST_F(Thumbnails, OverLongPathIsListedUnderItsTemporaryName) {
    open_lists(false, true);
    max_allowed_filename = 60;
    const std::wstring path = input_dir + L"/" + std::wstring(80, L'n') + L".png";
    ASSERT_EQ(save_thumbnail(path, testing::smooth_bgr(10, 10), 7), 0);
    const std::vector<std::string> rows = list("thumbnails.csv");
    ASSERT_EQ(rows.size(), 2u);
    const std::string prefix = "7," + safe_convert(path) + "," + (dir / "thumbnails/0/temp_");
    EXPECT_EQ(rows[1].rfind(prefix, 0), 0u) << rows[1];
    EXPECT_TRUE(is_regular_file(rows[1].substr(rows[1].rfind(',') + 1)));
}

// Float (0..1) and 16-bit images give the model, the statistics, the
// thumbnail and the crop the picture a viewer shows: the same as the 8-bit
// image they were made from, for 1, 3 and 4 channels.
TEST_F(Thumbnails, DeepAndFloatImagesLookAsTheirEightBitSource) {
    open_lists(true, true);
    run_stats = 1;
    NETWORK_DIMENSIONS[1] = NETWORK_DIMENSIONS[2] = 224;
    NETWORK_DIMENSIONS[3] = 3;
    NETWORK_IMAGE_WIDTH = NETWORK_IMAGE_HEIGHT = 224;
    FEATURE_LENGTH = 576;
    bounding_box = "width=100,height=80,row_y=30,col_x=40";
    enable_bbox_crop = BBOX_GLOBAL;
    global_crop_box.data[COLS_X] = 40;
    global_crop_box.data[ROWS_Y] = 30;
    global_crop_box.data[WIDTH] = 100;
    global_crop_box.data[HEIGHT] = 80;
    struct Depth {
        const char* name;
        int depth;
        double scale;  // from the 8-bit values
        const char* ext;
    };
    const Depth depths[] = {{"8u", CV_8U, 1.0, ".png"}, {"16u", CV_16U, 257.0, ".tiff"},
                            {"32f", CV_32F, 1.0 / 255.0, ".tiff"}};
    struct Seen {
        std::string label;
        int channels;
        cv::Mat model_input;
        float mean;
    };
    std::vector<Seen> seen;
    uint64_t offset = 0;
    for (int channels : {1, 3, 4}) {
        // Values from 0 to 255 exactly, so that a 16-bit image's stretch is
        // its division by 257.
        cv::Mat source = testing::smooth_bgr(200, 300);
        source.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
        source.at<cv::Vec3b>(199, 299) = cv::Vec3b(255, 255, 255);
        if (channels == 1) cv::cvtColor(source, source, cv::COLOR_BGR2GRAY);
        if (channels == 4) cv::cvtColor(source, source, cv::COLOR_BGR2BGRA);
        for (const Depth& d : depths) {
            const std::string label = std::string(d.name) + "c" + std::to_string(channels);
            cv::Mat deep;
            source.convertTo(deep, d.depth, d.scale);
            // Uncompressed: OpenCV writes float colour as lossy LogLuv otherwise.
            const std::string path = dir / ("in/" + label + d.ext);
            ASSERT_TRUE(cv::imwrite(path, deep, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
            cv::Mat out;
            image_stats record;
            int code = 0;
            CaptureStdout();
            const int rc =
                preprocess_image(safe_reconvert(path), out, nullptr, 0, record, offset++, &code, nullptr, nullptr);
            GetCapturedStdout();
            ASSERT_EQ(rc, 0) << label << " code " << code;
            seen.push_back({label, channels, out.clone(), record.mean});
        }
    }
    const std::vector<std::string> thumbs = list("thumbnails.csv");
    const std::vector<std::string> crops = testing::read_lines(dir / "atrain_crop_thumbnails.csv");
    ASSERT_EQ(thumbs.size(), seen.size() + 1);
    ASSERT_EQ(crops.size(), seen.size() + 1);
    auto last_field = [](const std::string& row, int from_end) {
        std::vector<std::string> f;
        std::stringstream in(row);
        for (std::string part; std::getline(in, part, ',');) f.push_back(part);
        return f[f.size() - 1 - from_end];
    };
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        const size_t ref = i - i % 3;  // the 8-bit image of the same channels
        SCOPED_TRACE(s.label);
        EXPECT_LE(testing::max_abs_diff(s.model_input, seen[ref].model_input), 1.0) << "model input";
        EXPECT_NEAR(s.mean, seen[ref].mean, 0.5) << "statistics";
        const cv::Mat thumb = cv::imread(last_field(thumbs[i + 1], 0), cv::IMREAD_COLOR);
        const cv::Mat ref_thumb = cv::imread(last_field(thumbs[ref + 1], 0), cv::IMREAD_COLOR);
        ASSERT_EQ(thumb.size(), cv::Size(132, 122));
        EXPECT_LT(testing::mean_abs_diff(thumb, ref_thumb), 1.0) << "thumbnail";
        const cv::Mat crop = cv::imread(last_field(crops[i + 1], 1), cv::IMREAD_COLOR);
        const cv::Mat ref_crop = cv::imread(last_field(crops[ref + 1], 1), cv::IMREAD_COLOR);
        ASSERT_EQ(crop.size(), cv::Size(100, 80));
        EXPECT_LT(testing::mean_abs_diff(crop, ref_crop), 1.0) << "crop";
        EXPECT_GT(cv::mean(crop)[0], 40.0) << "crop";
    }
}

TEST_F(Thumbnails, WithoutItsListTheImageFails) {
    save_thumbnails = 1;  // list not opened
    CaptureStdout();
    EXPECT_EQ(save_thumbnail(input_dir + L"/a.jpg", testing::smooth_bgr(10, 10), 0), 1);
    EXPECT_NE(GetCapturedStdout().find("Failed assertion fthumbnails"), std::string::npos);
}

}  // namespace
}  // namespace tarnlow
