// Thumbnails of whole images: names, letterbox sizing, the numbered and
// hierarchical folders, the rows of thumbnails.csv, and the refusals.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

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

TEST_F(Thumbnails, WithoutItsListTheImageFails) {
    save_thumbnails = 1;  // list not opened
    CaptureStdout();
    EXPECT_EQ(save_thumbnail(input_dir + L"/a.jpg", testing::smooth_bgr(10, 10), 0), 1);
    EXPECT_NE(GetCapturedStdout().find("Failed assertion fthumbnails"), std::string::npos);
}

}  // namespace
}  // namespace tarnlow
