// The output lists: the header of crops.csv for every run kind, which lists
// a run opens, and what an unwritable work folder gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/input_rows.h"
#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::read_lines;
using testing::TempDir;

// Each test starts from default settings with the temporary folder as the work folder. The
// fixture's OutputLists writes its files there, so every name below is relative to `dir`.
class OutputListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir.wpath();
    }
    // Closes the lists before the settings are reset, so no open file is left in the temporary
    // folder. It also keeps the globals that a test changed from reaching the next test.
    void TearDown() override {
        lists.close_all();
        set_defaults();
    }
    TempDir dir;
    OutputLists lists;
};

// Every list's header describes the rows the run writes into it.
TEST_F(OutputListsTest, CropsHeaderByRunKind) {
    // Expected header lines of atrain_crops.csv, one per row shape. The run kind picks which of
    // these the file gets.
    const char* const boxes = "index,filename,crop_filename,col_x,row_y,width,height";
    const char* const detections = "index,filename,crop_filename,col_x,row_y,width,height,label,confidence";
    const char* const text_lines = "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4,confidence,label";
    const char* const frames = "filename,framename,filesize,timestamp";
    struct Case {
        const char* kind;
        std::function<void()> set;
        bool archive_input;
        const char* header;
        // When this is set, frame rows go to a separate atrain_frames.csv. When it is null, they
        // share the crops list.
        const char* frames_header;  // of frames.csv, or null when there is none
    };
    const Case cases[] = {
        {"list or global boxes", [] {}, false, boxes, nullptr},
        {"rotated list", [] { enable_bbox_crop = BBOX_ROTATED; }, false,
         "index,filename,crop_filename,x1,y1,x2,y2,x3,y3,x4,y4", nullptr},
        {"feature offsets of stored runs", [] { report_feature_offsets = 1; run_mode = RUN_NN; }, false,
         "filename,offset", nullptr},
        {"feature offsets, mode 4", [] { report_feature_offsets = 1; run_mode = RUN_NNF_SEARCH_STORED_FEATURES; },
         false, "filename,offset", nullptr},
        // A run from images writes no offset row.
        {"offsets asked of a run from images", [] { report_feature_offsets = 1; }, false, boxes, nullptr},
        {"yolo", [] { is_yolo_model = 1; }, false, detections, nullptr},
        {"faces", [] { is_ultraface_model = 1; }, false, detections, nullptr},
        {"faces and ocr", [] { is_ultraface_model = 1; bounding_box = "ocr"; }, false, detections, nullptr},
        {"ocr", [] { bounding_box = "ocr"; }, false, text_lines, nullptr},
        {"video frames", [] { run_video_extraction_only = 1; }, false, frames, nullptr},
        {"video frames and offsets", [] { run_video_extraction_only = report_feature_offsets = 1; }, false, frames,
         nullptr},
        {"features of archives or videos", [] { run_mode = RUN_FEATURES_ONLY; }, true, frames, nullptr},
        {"faces in videos", [] { is_ultraface_model = 1; }, true, detections, frames},
        {"text in archives", [] { bounding_box = "ocr"; }, true, text_lines, frames},
    };
    // Each case runs from a fresh start: close the lists, empty the folder, then rerun SetUp. This
    // undoes what the previous case's `set` changed. Closing comes first so no list is open while
    // the folder is removed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        lists.close_all();
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        SetUp();
        save_crops = 1;
        // `set` runs after SetUp, so its settings are layered on top of the defaults.
        c.set();
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(c.archive_input), 0);
        // frame_list() names the list that frame rows go to. For "faces in videos" it is
        // atrain_frames.csv with the frames header, while crops keep the detection header. For
        // "features of archives or videos" it is fcrops itself, whose header is then the frames
        // header.
        if (c.frames_header) {
            EXPECT_NE(frame_list(), fcrops);
        } else {
            EXPECT_EQ(frame_list(), fcrops);
        }
        lists.close_all();
        // The lists of a plain run take the "atrain_" prefix. Each list holds only its header,
        // because no row was written.
        EXPECT_EQ(read_lines(dir / "atrain_crops.csv"), std::vector<std::string>{c.header});
        if (c.frames_header) {
            EXPECT_EQ(read_lines(dir / "atrain_frames.csv"), std::vector<std::string>{c.frames_header});
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "atrain_frames.csv"));
        }
    }
}

// A resumed run over archives keeps the rows of the inputs it skips and
// drops those of the inputs it does again.
TEST_F(OutputListsTest, ResumedRunKeepsTheRowsOfFinishedInputs) {
    // The two `done` rows belong to "/in/a,1.tar", which is quoted because of its comma. `redone`
    // belongs to /in/b.mp4, and in the old file it sits between them.
    const std::string header = "filename,framename,filesize,timestamp";
    const std::vector<std::string> done = {"\"/in/a,1.tar\",/w/tmp/a/x.jpg,10,0.000000",
                                           "\"/in/a,1.tar\",/w/tmp/a/y.jpg,10,1.000000"};
    const std::string redone = "/in/b.mp4,/w/tmp/b/output_000001.jpg,99,0.040000";
    struct Case {
        const char* kind;
        int32_t resume;
        std::string old_header;
        std::vector<std::string> expected;
    };
    // With resume and a matching header, a's rows are kept and b's row is dropped; the new row
    // follows them. Without resume, or when the old header is of another kind, only the header and
    // the new row remain.
    const Case cases[] = {
        {"resumed", 1, header, {header, done[0], done[1], "/in/c.tar,/w/tmp/c/z.jpg,5,0.000000"}},
        {"not resumed", 0, header, {header, "/in/c.tar,/w/tmp/c/z.jpg,5,0.000000"}},
        {"earlier list of another kind", 1, "index,filename,crop_filename,col_x,row_y,width,height",
         {header, "/in/c.tar,/w/tmp/c/z.jpg,5,0.000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        lists.close_all();
        SetUp();
        run_mode = RUN_FEATURES_ONLY;
        save_crops = 1;
        resume_mode = c.resume;
        testing::write_file(dir / "atrain_crops.csv",
                            c.old_header + "\r\n" + done[0] + "\r\n" + redone + "\r\n" + done[1] + "\r\n");
        // Records each input the callback is asked about. The callback reports only "/in/a,1.tar"
        // as finished.
        std::vector<std::string> asked;
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(true,
                                                      [&](const std::string& input) {
                                                          asked.push_back(input);
                                                          return input == "/in/a,1.tar";
                                                      }),
                  0);
        ASSERT_NE(frame_list(), nullptr);
        // Written after the open, so this row must land after any rows that were kept.
        write_text_line(frame_list(), "/in/c.tar,/w/tmp/c/z.jpg,5,0.000000");
        lists.close_all();
        EXPECT_EQ(read_lines(dir / "atrain_crops.csv"), c.expected);
        // Although a has two rows, each input is asked about only once. The rows are therefore
        // grouped by input, not checked one by one.
        if (c.resume && c.old_header == header) {  // each input asked once
            EXPECT_EQ(asked, (std::vector<std::string>{"/in/a,1.tar", "/in/b.mp4"}));
        }
        // Once the lists are closed, no atrain_crops.csv.part may be left in the work folder.
        EXPECT_FALSE(std::filesystem::exists(dir / "atrain_crops.csv.part"));
    }
}

// A run opens the lists whose rows it writes, and no other: runs on stored
// features read no image, and run mode 3 writes its test images' rows
// beside the stored run's lists.
TEST_F(OutputListsTest, ListsOpenedByFlagsAndMode) {
    struct Case {
        RUN_MODE mode;
        bool crops, thumbnails, offsets;
        std::vector<std::string> files;
    };
    // An empty file list means no list was opened. RUN_NN and mode 4 open crops only for offsets,
    // with the "filename,offset" header. Search over an image folder uses the "test_" prefix.
    const Case cases[] = {
        {RUN_ALL, false, false, false, {}},
        {RUN_ALL, true, false, false, {"atrain_crops.csv"}},
        {RUN_ALL, false, true, false, {"atrain_thumbnails.csv"}},
        {RUN_ALL, true, true, false, {"atrain_crop_thumbnails.csv", "atrain_crops.csv", "atrain_thumbnails.csv"}},
        {RUN_NNF_SEARCH_IMAGE_DIR, true, true, false,
         {"test_crop_thumbnails.csv", "test_crops.csv", "test_thumbnails.csv"}},
        {RUN_NN, true, true, false, {}},
        {RUN_NNF_SEARCH_STORED_FEATURES, true, true, false, {}},
        {RUN_NN, true, true, true, {"atrain_crops.csv"}},
    };
    // Unlike the first test, SetUp is not rerun here. Each case sets all four settings that it
    // varies.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << c.crops << c.thumbnails << c.offsets);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        run_mode = c.mode;
        report_feature_offsets = c.offsets;
        save_crops = c.crops;
        save_thumbnails = c.thumbnails;
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(), 0);
        lists.close_all();
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.push_back(e.path().filename());
        // The order of directory entries is unspecified. Sorting makes the comparison with the
        // alphabetical expected lists meaningful.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.files);
    }
    // crops and thumbnails are still on from the last case. Returning to RUN_ALL without offsets
    // opens the thumbnail and crop-thumbnail lists, so their headers can be checked.
    run_mode = RUN_ALL;
    report_feature_offsets = 0;
    ASSERT_EQ(lists.open_crop_and_thumbnail_lists(), 0);
    lists.close_all();
    EXPECT_EQ(read_lines(dir / "atrain_thumbnails.csv"),
              std::vector<std::string>{"index,filename,thumbnail_filename"});
    EXPECT_EQ(read_lines(dir / "atrain_crop_thumbnails.csv"),
              std::vector<std::string>{"index,filename,crop_filename,thumbnail_crop_filename"});
}

TEST_F(OutputListsTest, AnOpenListGetsNoSecondHeader) {
    std::FILE* list = nullptr;
    // Opens atrain_x_l.csv, writes the header "a,b" and returns 0.
    ASSERT_EQ(init_files_pointer("x_", list, "l.csv", "a,b"), 0);
    std::FILE* const first = list;
    // The pointer is already open, so this call returns 0, leaves the same FILE in place and
    // writes neither a new file nor the "c,d" header.
    EXPECT_EQ(init_files_pointer("x_", list, "l.csv", "c,d"), 0);
    EXPECT_EQ(list, first);
    // This FILE was opened outside `lists`, so close_all would not close it.
    std::fclose(list);
    EXPECT_EQ(read_lines(dir / "atrain_x_l.csv"), std::vector<std::string>{"a,b"});
}

TEST_F(OutputListsTest, UnwritableListIsAFilesystemErrorThatFailsTheRun) {
    // Root may write anywhere: a folder in the list's place makes it unwritable.
    std::filesystem::create_directories(dir / "atrain_crops.csv");
    save_crops = 1;
    // run_sentry is on so that failures reach the sink set below.
    run_sentry = 1;
    // Static so that the capture-free lambda can push into it. It is cleared in case an earlier
    // run of this test filled it.
    static std::vector<std::string> categories;
    categories.clear();
    // Each failure passes its category. Expected here: the open's filesystem failure first, then
    // the failed assertion around init_files_pointer.
    set_failure_event_sink([](const char* category, const char*, int) { categories.push_back(category); });
    CaptureStdout();
    EXPECT_EQ(lists.open_crop_and_thumbnail_lists(), 1);
    const std::string out = GetCapturedStdout();
    // The sink is cleared before the checks, so a failing EXPECT cannot leave it set for later
    // tests.
    set_failure_event_sink(nullptr);
    EXPECT_EQ(categories, (std::vector<std::string>{"Filesystem Error", "Assertion"}));
    // A failed open leaves fcrops null, returns 1 from the open and fails the run.
    EXPECT_EQ(fcrops, nullptr);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(out.find("Failed to open file " + (dir / "atrain_crops.csv") + " for writing"), std::string::npos);
    EXPECT_NE(out.find("Failed assertion init_files_pointer(\"\", fcrops, FILENAME_CROPS_IMAGE_LIST, "
                       "header.c_str()) == 0"),
              std::string::npos);
}

// An archive's store saves its rows of the run's lists as they are written
// (names with commas, quotes and line breaks included); a resumed run that
// skips the archive puts them back, and only into lists of the same header.
TEST_F(OutputListsTest, AnArchiveStoreKeepsItsRowsOfTheLists) {
    run_mode = RUN_FEATURES_ONLY;
    save_crops = 1;
    save_thumbnails = 1;
    ASSERT_EQ(lists.open_crop_and_thumbnail_lists(true), 0);
    ASSERT_EQ(lists.open_bad_list(), 0);
    // Maps a row's file name to the input that owns it: names under /w/tmp/a/ and "/in/a.tar"
    // itself go to a, names under /w/tmp/b/ go to b. Any other name returns an empty string and
    // belongs to no input.
    start_input_rows([](const std::string& name) {
        if (name.compare(0, 9, "/w/tmp/a/") == 0 || name == "/in/a.tar") return std::string("/in/a.tar");
        return name.compare(0, 9, "/w/tmp/b/") == 0 ? std::string("/in/b.tar") : std::string();
    });
    watch_input_rows("/in/a.tar");
    watch_input_rows("/in/b.tar");
    // A CSV field in quotes, with a comma, doubled quotes and a line break inside. It must survive
    // the save whole.
    const std::string odd = "\"/w/tmp/a/x, \"\"y\"\"\nz.jpg\"";
    const std::vector<std::string> thumbnails = {"0," + odd + ",/w/thumbnails/0/x.webp",
                                                 "1,/w/tmp/a/w.jpg,/w/thumbnails/0/w.webp"};
    write_text_line(fthumbnails, thumbnails[0]);
    write_text_line(fthumbnails, "0,/w/tmp/b/v.jpg,/w/thumbnails/0/v.webp");
    write_text_line(frame_list(), "/in/a.tar," + odd + ",10,0.000000");
    const std::string saved = dir / "a_list_rows.csv";
    // Saves only the rows watched for a that were written before this call. The b thumbnail row is
    // left out.
    ASSERT_EQ(save_input_rows("/in/a.tar", std::filesystem::path(saved).wstring()), 0);
    // Rows of another archive and those written after the save stay out.
    write_text_line(fthumbnails, thumbnails[1]);
    write_text_line(fbad, "2,/w/tmp/a/broken.jpg,ERROR_CORRUPT_IMAGE,12");
    forget_input_rows("/in/a.tar");
    lists.close_all();

    std::vector<std::string> rows;
    // Reads back the rows saved for one list, provided the list's saved header matches the one
    // given.
    ASSERT_TRUE(read_saved_rows(std::filesystem::path(saved).wstring(), "atrain_thumbnails.csv",
                                THUMBNAILS_LIST_HEADER, rows));
    EXPECT_EQ(rows, std::vector<std::string>{thumbnails[0]});
    rows.clear();
    // In this run crops carried frame rows under the frames header. Asking with the boxes header
    // therefore finds nothing to restore.
    ASSERT_TRUE(read_saved_rows(std::filesystem::path(saved).wstring(), "atrain_crops.csv", CROPS_HEADER_BOXES,
                                rows));
    EXPECT_TRUE(rows.empty());  // a list of another kind now

    // The resumed run keeps them, once.
    resume_mode = 1;
    // The callback says no input is finished. The rows come back only from the saved store, whose
    // path is passed as the third argument.
    ASSERT_EQ(lists.open_crop_and_thumbnail_lists(true, [](const std::string&) { return false; },
                                                  {std::filesystem::path(saved).wstring()}),
              0);
    lists.close_all();
    EXPECT_EQ(testing::read_file(dir / "atrain_thumbnails.csv"),
              std::string(THUMBNAILS_LIST_HEADER) + "\r\n" + thumbnails[0] + "\r\n");
    // The crops list takes the frames header in this mode. It ends with a's frame row, odd name
    // intact, restored once.
    EXPECT_EQ(testing::read_file(dir / "atrain_crops.csv"),
              std::string(CROPS_HEADER_FRAMES) + "\r\n/in/a.tar," + odd + ",10,0.000000\r\n");
}

}  // namespace
}  // namespace tarnlow
