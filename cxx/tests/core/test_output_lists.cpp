// The output lists: the header of crops.csv for every run kind, which lists
// a run opens, and what an unwritable work folder gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "core/settings.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::read_lines;
using testing::TempDir;

class OutputListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir.wpath();
    }
    void TearDown() override {
        lists.close_all();
        set_defaults();
    }
    TempDir dir;
    OutputLists lists;
};

TEST_F(OutputListsTest, CropsHeaderByRunKind) {
    struct Case {
        const char* kind;
        std::function<void()> set;
        const char* header;
    };
    const Case cases[] = {
        {"list or global boxes", [] {}, "index,filename,crop_filename,col_x,row_y,width,height"},
        {"rotated list", [] { enable_bbox_crop = BBOX_ROTATED; },
         "index,filename,crop_filename,col_x,row_y,width,height"},
        {"feature offsets", [] { report_feature_offsets = 1; }, "filename,offset"},
        {"offsets and yolo", [] { report_feature_offsets = is_yolo_model = 1; }, "filename,offset"},
        {"yolo", [] { is_yolo_model = 1; },
         "index,filename,crop_filename,col_x,row_y,width,height,label,confidence"},
        {"faces", [] { is_ultraface_model = 1; },
         "index,filename,crop_filename,col_x,row_y,width,height,label,confidence"},
        {"faces and ocr", [] { is_ultraface_model = 1; bounding_box = "ocr"; },
         "index,filename,crop_filename,col_x,row_y,width,height,label,confidence"},
        {"ocr", [] { bounding_box = "ocr"; },
         "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4,confidence,label"},
        {"video frames", [] { run_video_extraction_only = 1; }, "filename,framename,filesize,timestamp"},
        {"video frames and offsets", [] { run_video_extraction_only = report_feature_offsets = 1; },
         "filename,framename,filesize,timestamp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        lists.close_all();
        SetUp();
        save_crops = 1;
        c.set();
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(), 0);
        lists.close_all();
        EXPECT_EQ(read_lines(dir / "atrain_crops.csv"), std::vector<std::string>{c.header});
    }
}

TEST_F(OutputListsTest, ListsOpenedByFlags) {
    struct Case {
        bool crops, thumbnails;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"atrain_crops.csv"}},
        {false, true, {"atrain_thumbnails.csv"}},
        {true, true, {"atrain_crop_thumbnails.csv", "atrain_crops.csv", "atrain_thumbnails.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.crops << c.thumbnails);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        save_crops = c.crops;
        save_thumbnails = c.thumbnails;
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(), 0);
        lists.close_all();
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.push_back(e.path().filename());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.files);
    }
    EXPECT_EQ(read_lines(dir / "atrain_thumbnails.csv"),
              std::vector<std::string>{"index,filename,thumbnail_filename"});
    EXPECT_EQ(read_lines(dir / "atrain_crop_thumbnails.csv"),
              std::vector<std::string>{"index,filename,crop_filename,thumbnail_crop_filename"});
}

TEST_F(OutputListsTest, AnOpenListGetsNoSecondHeader) {
    std::FILE* list = nullptr;
    ASSERT_EQ(init_files_pointer("x_", list, "l.csv", "a,b"), 0);
    std::FILE* const first = list;
    EXPECT_EQ(init_files_pointer("x_", list, "l.csv", "c,d"), 0);
    EXPECT_EQ(list, first);
    std::fclose(list);
    EXPECT_EQ(read_lines(dir / "atrain_x_l.csv"), std::vector<std::string>{"a,b"});
}

TEST_F(OutputListsTest, UnwritableListIsAFilesystemErrorThatFailsTheRun) {
    // Root may write anywhere: a folder in the list's place makes it unwritable.
    std::filesystem::create_directories(dir / "atrain_crops.csv");
    save_crops = 1;
    run_sentry = 1;
    static std::vector<std::string> categories;
    categories.clear();
    set_failure_event_sink([](const char* category, const char*, int) { categories.push_back(category); });
    CaptureStdout();
    EXPECT_EQ(lists.open_crop_and_thumbnail_lists(), 1);
    const std::string out = GetCapturedStdout();
    set_failure_event_sink(nullptr);
    EXPECT_EQ(categories, (std::vector<std::string>{"Filesystem Error", "Assertion"}));
    EXPECT_EQ(fcrops, nullptr);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(out.find("Failed to open file " + (dir / "atrain_crops.csv") + " for writing"), std::string::npos);
    EXPECT_NE(out.find("Failed assertion init_files_pointer(\"\", fcrops, FILENAME_CROPS_IMAGE_LIST, "
                       "header.c_str()) == 0"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnlow
