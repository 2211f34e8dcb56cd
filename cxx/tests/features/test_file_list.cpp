/*
 * Tests read_file_list and parse_bbox_row. Each test writes a list.csv into a fresh temporary
 * folder and reads it through the fixture. It then checks the returned names together with the
 * run-wide values the reader leaves behind: bounding_box_vec, enable_bbox_crop, store_int,
 * run_error_flag and the found_* and skipped counters. reset_run runs before every test, and again
 * inside loops that read several lists, so values set by one read never carry into the next.
 * Errors are checked through the text logged into the folder, or through standard output captured
 * around the read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "features/file_list.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::logged;
using tarnlow::testing::TempDir;
using tarnlow::testing::wide_file;
using tarnlow::testing::write_file;

namespace {

using Names = std::vector<std::wstring>;

// Each test gets its own TempDir, and every list it writes goes into that folder.
class FileListTest : public ::testing::Test {
protected:
    // reset_run clears the run-wide settings the reader writes, and tests rely on starting from
    // defaults such as BBOX_NONE and store_int 0.
    void SetUp() override { tarnlow::testing::reset_run(dir_); }

    // Writes `content` as list.csv and reads it into `names`.
    int read(const std::string& content, Names& names, const file_list_options& opt = file_list_options()) {
        // The file is always named list.csv, so log checks can rebuild its full path as dir_ /
        // "list.csv".
        write_file(dir_ / "list.csv", content);
        // The third argument is the command text that the empty-list FATAL message quotes back, as
        // EmptyOrMissingListFails matches.
        return read_file_list(wide_file(dir_, "list.csv"), names, "Reading regular file", opt);
    }
    // A zero result does not mean nothing went wrong. BadHeaderIsFatalButRowsAreRead gets 0 here
    // while run_error_flag is 1, so tests check the flag separately.
    Names read_ok(const std::string& content) {
        Names names;
        EXPECT_EQ(read(content, names), 0) << content;
        return names;
    }
    // Returns everything logged into dir_ so far, which tests search for exact message text.
    std::string log() const { return logged(dir_); }

    TempDir dir_;
};

using FileList = FileListTest;

// Pads coords with zeros to eight values, so a four-value box must have zeros in slots 4 to 7. An
// empty vector checks that all eight are zero. The vector is taken by value because it is resized.
void expect_box(const crop_box& box, std::vector<int> coords) {
    coords.resize(8, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(box.data[i], coords[i]) << "coordinate " << i;
}

// One list in every box header form, with CRLF and LF, with and without a
// byte-order mark: the same names and boxes each time.
TEST_F(FileList, BoxHeaderFormsGiveTheSameNamesAndBoxes) {
    // csv_name is the name as written in the file, and name is the wide name expected after
    // unquoting. The box "10.9,20,30,40" is expected back as 10, 20, 30, 40, so the fraction is
    // dropped.
    struct Row {
        std::string csv_name;
        std::wstring name;
        std::string box;
        std::vector<int> coords;
    };
    // The rows cover a plain name, a quoted comma, a doubled quote that reads back as one quote,
    // UTF-8 bytes that must decode to the wide name beside them, and a quoted line break.
    const Row rows[] = {
        {"a.jpg", L"a.jpg", "10.9,20,30,40", {10, 20, 30, 40}},
        {"\"b,c.jpg\"", L"b,c.jpg", "1,2,3,4", {1, 2, 3, 4}},
        {"\"q\"\"x.png\"", L"q\"x.png", "-5,6,7,8", {-5, 6, 7, 8}},
        {"\xC3\xA9t\xC3\xA9 \xC3\xBC.png", L"\u00e9t\u00e9 \u00fc.png", "100,200,300,400", {100, 200, 300, 400}},
        {"\"multi\nline.jpg\"", L"multi\nline.jpg", "0,0,1,1", {0, 0, 1, 1}},
    };
    // tail is appended after each row's box values, and store is the store_int value expected once
    // the list is read.
    struct Form {
        const char* header;
        bool index;
        const char* tail;
        int store;
    };
    // The third form adds label and confidence columns, yet the checks below expect an empty label
    // and zero confidence for every row.
    const Form forms[] = {
        {"filename,col_x,row_y,width,height", false, "", 0},
        {"index,filename,col_x,row_y,width,height", true, "", 1},
        {"index,filename,col_x,row_y,width,height,label,confidence", true, ",cat,0.9", 1},
    };
    // Three forms, two line ends and two byte-order-mark choices give twelve reads of the same
    // rows.
    for (const Form& form : forms) {
        for (const char* eol : {"\n", "\r\n"}) {
            for (const bool bom : {false, true}) {
                SCOPED_TRACE(std::string(form.header) + (bom ? " bom" : "") + (eol[0] == '\r' ? " crlf" : " lf"));
                // Resetting inside the loop matters because bounding_box_vec would otherwise still
                // hold the previous read's boxes.
                tarnlow::testing::reset_run(dir_);
                // These three bytes are the UTF-8 byte-order mark placed before the header.
                std::string content = bom ? "\xEF\xBB\xBF" : "";
                content += std::string(form.header) + eol;
                int index = 0;
                for (const Row& r : rows) {
                    // Index values run 0, 1, 2 and so on, and are expected to be cut off rather
                    // than kept in the name.
                    if (form.index) content += std::to_string(index++) + ",";
                    content += r.csv_name + "," + r.box + form.tail + eol;
                }
                const Names names = read_ok(content);
                ASSERT_EQ(names.size(), std::size(rows));
                // There is exactly one box per name, and bounding_box_vec[i] belongs to names[i].
                ASSERT_EQ(bounding_box_vec.size(), std::size(rows));
                for (size_t i = 0; i < names.size(); ++i) {
                    EXPECT_EQ(names[i], rows[i].name);
                    expect_box(bounding_box_vec[i], rows[i].coords);
                    EXPECT_EQ(bounding_box_vec[i].label, "");
                    EXPECT_EQ(bounding_box_vec[i].confidence, 0.0f);
                }
                EXPECT_EQ(enable_bbox_crop, BBOX_NORMAL);
                // store_int is expected to be 1 only for the two forms whose header starts with
                // index.
                EXPECT_EQ(store_int, form.store);
            }
        }
    }
}

// The eight-coordinate header is expected to set BBOX_ROTATED. The second row ends in an empty
// label after its last comma and is still read.
TEST_F(FileList, RotatedBoxes) {
    const Names names =
        read_ok("index,filename,x1,y1,x2,y2,x3,y3,x4,y4,label\r\n0,a.jpg,1,2,3,4,5,6,7,8,dog\r\n1,b.jpg,8,7,6,5,4,3,2,1,\r\n");
    EXPECT_EQ(names, (Names{L"a.jpg", L"b.jpg"}));
    ASSERT_EQ(bounding_box_vec.size(), 2u);
    expect_box(bounding_box_vec[0], {1, 2, 3, 4, 5, 6, 7, 8});
    expect_box(bounding_box_vec[1], {8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(enable_bbox_crop, BBOX_ROTATED);
    EXPECT_EQ(store_int, 1);
}

// These are headers without box columns. Each case must leave no boxes, BBOX_NONE and no error
// flag.
TEST_F(FileList, PlainForms) {
    struct Case {
        const char* content;
        Names names;
    };
    // In the first case, "12,a,b.jpg" loses only the text up to its first comma, and a row with no
    // comma is kept whole. In the headerless case, "filename" on a later line is taken as a name.
    // "abcd" is dropped, while "abcde" is kept. Blank or whitespace-only rows are skipped, and
    // "0,missing_file" is expected to be left out. The last case has no final newline, and b.jpg
    // is still read.
    const Case cases[] = {
        {"index,filename\n12,a,b.jpg\nnocomma.jpg\n0,\"q,\"\"x.jpg\"\n", {L"a,b.jpg", L"nocomma.jpg", L"q,\"x.jpg"}},
        {"filename\r\na.jpg\r\nx,b.jpg\r\n\"c,d.jpg\"\r\n", {L"a.jpg", L"b.jpg", L"c,d.jpg"}},
        {",filename\n0,a.jpg\n", {L"a.jpg"}},
        {"my index,filename\n0,a.jpg\n", {L"a.jpg"}},
        {"x,y.jpg\nfilename\nz.png\n", {L"x,y.jpg", L"z.png"}},  // headerless: never cut
        {"abcd\nabcde\n", {L"abcde"}},                             // 4 characters are too short
        {"filename\n0,\xC3\xBC\xC3\xB1\xC3\xAF.jpg\n", {L"\u00fc\u00f1\u00ef.jpg"}},
        {"index,filename\n\n   \n0,missing_file\n0,a.jpg\n", {L"a.jpg"}},
        {"\n\nindex,filename\n0,a.jpg\n", {L"a.jpg"}},  // blank lines before the header
        {"index,filename\n0,\"two\nlines.jpg\"\n1,b.jpg", {L"two\nlines.jpg", L"b.jpg"}},
    };
    // Each case resets the run so that bounding_box_vec and enable_bbox_crop are checked fresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        tarnlow::testing::reset_run(dir_);
        EXPECT_EQ(read_ok(c.content), c.names);
        EXPECT_TRUE(bounding_box_vec.empty());
        EXPECT_EQ(enable_bbox_crop, BBOX_NONE);
        EXPECT_EQ(run_error_flag.load(), 0);
    }
}

// The read appends: the entry already in names stays first, and the list's rows follow it.
TEST_F(FileList, AppendsToTheList) {
    Names names = {L"existing.jpg"};
    ASSERT_EQ(read("a.jpg\n", names), 0);
    EXPECT_EQ(names, (Names{L"existing.jpg", L"a.jpg"}));
}

// "index,name" is not one of the allowed headers. The FATAL message is logged and the flag is set,
// yet the read returns 0, and both lines come back as names, uncut.
TEST_F(FileList, BadHeaderIsFatalButRowsAreRead) {
    const Names names = read_ok("index,name\n0,a.jpg\n");
    EXPECT_EQ(names, (Names{L"index,name", L"0,a.jpg"}));  // the line is also taken as a row
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(log().find("[FATAL] Found the following header: index,name in the file " + (dir_ / "list.csv") +
                         ", but it is not a valid header. Please remove the header or add a valid header.Allowed "
                         "headers are: index,filename | filename | ,filename | filename,col_x,row_y,width,height | "
                         "index,filename,x1,y1,x2,y2,x3,y3,x4,y4,label | index,filename,col_x,row_y,width,height | "
                         "index,filename,col_x,row_y,width,height,label,confidence\n"),
              std::string::npos)
        << log();
}

// A box header after a row would leave that row without a box.
TEST_F(FileList, BoxHeaderOnlyAsFirstLine) {
    // The return value is ignored here. Only the error flag, the log and the absence of any boxes
    // are checked.
    Names names;
    read("a.jpg\nfilename,col_x,row_y,width,height\nb.jpg,1,2,3,4\n", names);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_NE(log().find("a bounding box header must be the first line of the list"), std::string::npos);
    EXPECT_TRUE(bounding_box_vec.empty());
}

TEST_F(FileList, UnreadableBoxRowsAreDropped) {
    // Setting the level to 0 and capturing stdout lets the test see the per-row parse failures
    // that are printed there.
    global_log_error_level = 0;
    ::testing::internal::CaptureStdout();
    // Only a.jpg and g.jpg survive. -32768 and 32767 are the edges of 16 bits and pass, while
    // 40000 and -32769 fall outside. nan, inf and "x" are refused, as are rows with too few
    // values.
    const Names names = read_ok(
        "filename,col_x,row_y,width,height\n"
        "a.jpg,10,20,30,40\n"
        "b.jpg,1,2\n"              // too short
        "c.jpg,10,20,30\n"         // a comma missing
        "d.jpg,40000,1,1,1\n"      // beyond 16 bits
        "e.jpg,nan,1,1,1\n"        // not finite
        "f.jpg,1,2,3,inf\n"        // not finite
        "g.jpg,-32768,32767,1,1\n"
        "h.jpg,x,1,1,1\n"          // not a number
        "i.jpg,1,2,3,-32769\n");   // beyond 16 bits
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(names, (Names{L"a.jpg", L"g.jpg"}));
    ASSERT_EQ(bounding_box_vec.size(), 2u);
    expect_box(bounding_box_vec[0], {10, 20, 30, 40});
    expect_box(bounding_box_vec[1], {-32768, 32767, 1, 1});
    // The "lineN" text in these messages is matched exactly as printed.
    EXPECT_NE(out.find("Failed to parse line1 b.jpg,1,2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to parse line3 c.jpg,10,20,30 enable bbox offset? 0 command pos 5\n"),
              std::string::npos);
    EXPECT_NE(out.find("Failed to parse line3 d.jpg,40000,1,1,1"), std::string::npos);

    tarnlow::testing::reset_run(dir_);
    global_log_error_level = 0;
    ::testing::internal::CaptureStdout();
    // Under the index header, a row with no box values and a row with only two values are both
    // dropped, leaving c.jpg.
    EXPECT_EQ(read_ok("index,filename,col_x,row_y,width,height\n0,a.jpg\n1,b.jpg,1,2\n2,c.jpg,1,2,3,4\n"),
              Names{L"c.jpg"});
    const std::string out2 = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out2.find("Failed to parse line2 a.jpg\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find("Failed to parse line2 b.jpg,1,2\n"), std::string::npos);
}

TEST_F(FileList, EmptyOrMissingListFails) {
    Names names;
    // A list holding only a header yields no names, so the read returns 1 and logs the FATAL
    // message quoting the command text.
    EXPECT_EQ(read("index,filename\r\n", names), 1);
    EXPECT_NE(log().find("[FATAL] Failed to read filenames from " + (dir_ / "list.csv") +
                         ", file is empty or no line found to be image or tar file. Command that failed to generate "
                         "file list was: \nReading regular file. Please make sure the command works in terminal.\n"),
              std::string::npos)
        << log();

    tarnlow::testing::reset_run(dir_);
    // A list file that does not exist also returns 1, logged at ERROR level with the path.
    EXPECT_EQ(read_file_list(wide_file(dir_, "missing.csv"), names, "x"), 1);
    EXPECT_NE(log().find("[ERROR] Failed to read information from image list filename " + (dir_ / "missing.csv")),
              std::string::npos);
}

TEST_F(FileList, RowsWithANulOrABareCarriageReturnAreRefused) {
    // The explicit length of 16 keeps the embedded NUL byte; without it the std::string would end
    // at the NUL. Row 1 holds the NUL, row 2 has a bare CR between two names, and row 3 has a CR
    // inside quotes.
    const std::string rows = std::string("a.jpg\0junk.jpg\r\n", 16) + "c.jpg\rd.jpg\r\n\"e\rf.jpg\"\r\ng.jpg\r\n";
    EXPECT_EQ(read_ok(rows), (Names{L"e\rf.jpg", L"g.jpg"}));  // a quoted line break belongs to the name
    EXPECT_NE(log().find("Row 1 of the list " + (dir_ / "list.csv") + " holds a NUL byte; the row is skipped"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Row 2 of the list " + (dir_ / "list.csv") + " holds a carriage return outside quotes"),
              std::string::npos);

    // Lists with CR-only line ends or nothing but NUL bytes name nothing.
    for (const std::string& content : {std::string("a.jpg\rb.jpg\rc.jpg\r"), std::string(64, '\0')}) {
        Names names;
        EXPECT_EQ(read(content, names), 1);
        EXPECT_TRUE(names.empty());
    }
}

// Images mixed with archives run first, the archives and videos behind them
// (to be marked bad), and the boxes go with their rows.
TEST_F(FileList, MixedInputPutsImagesFirstWithTheirBoxes) {
    // The archive and the video move behind the images, and each box moves with its row. The
    // found_* counters stay 0, and a WARNING about the mix is logged.
    const Names names = read_ok(
        "filename,col_x,row_y,width,height\n"
        "b.tar,5,6,7,8\na.jpg,1,2,3,4\nd.mp4,1,1,1,1\nc.jpg,9,10,11,12\n");
    EXPECT_EQ(names, (Names{L"a.jpg", L"c.jpg", L"b.tar", L"d.mp4"}));
    ASSERT_EQ(bounding_box_vec.size(), 4u);
    expect_box(bounding_box_vec[0], {1, 2, 3, 4});
    expect_box(bounding_box_vec[1], {9, 10, 11, 12});
    expect_box(bounding_box_vec[2], {5, 6, 7, 8});
    expect_box(bounding_box_vec[3], {1, 1, 1, 1});
    EXPECT_EQ(found_tar.load() + found_zip.load() + found_video.load(), 0);
    EXPECT_NE(log().find("[WARNING] Found a combination of images and tar/zip/video files"), std::string::npos);

    // Once jobs have started (a list read during the run) nothing is reordered.
    tarnlow::testing::reset_run(dir_);
    // jobs_started set to 1 stands for a list read while the run is under way, and the order is
    // then kept as written.
    jobs_started = 1;
    EXPECT_EQ(read_ok("a.jpg\nb.tar\n"), (Names{L"a.jpg", L"b.tar"}));
}

TEST_F(FileList, TarOnlyAndVideoOnly) {
    // With tar_only set, a.jpg is left out while c.jpg, which comes after the tar, is kept.
    // found_tar is set to 1.
    tar_only = 1;
    EXPECT_EQ(read_ok("a.jpg\nb.tar\nc.jpg\n"), (Names{L"b.tar", L"c.jpg"}));
    EXPECT_EQ(found_tar.load(), 1);

    tarnlow::testing::reset_run(dir_);
    tar_only = 1;
    // In RUN_FEATURES_ONLY, tar_only is expected to leave every entry in place.
    run_mode = RUN_FEATURES_ONLY;
    EXPECT_EQ(read_ok("a.jpg\nb.tar\nc.jpg\n"), (Names{L"a.jpg", L"b.tar", L"c.jpg"}));

    tarnlow::testing::reset_run(dir_);
    tar_only = 1;
    run_mode = RUN_FEATURES_ONLY;
    // Adding video extraction keeps only the two videos, matching the extension in any case, and
    // counts the two left-out entries in skipped_image_count.
    run_video_extraction_only = 1;
    EXPECT_EQ(read_ok("a.jpg\nb.MP4\nc.avi\nd.tar\n"), (Names{L"b.MP4", L"c.avi"}));
    EXPECT_EQ(skipped_image_count.load(), 2u);
}

// A list that is not the run's own (text-recognition output read on a
// worker, the token file) writes no run-wide value.
TEST_F(FileList, OtherListsLeaveRunSettingsAlone) {
    tar_only = 1;
    run_mode = RUN_FEATURES_ONLY;
    run_video_extraction_only = 1;
    std::vector<crop_box> boxes;
    file_list_options opt;
    // With run_list false and opt.boxes set, boxes go into the local vector. The run-wide settings
    // pre-set above must come out unchanged.
    opt.run_list = false;
    opt.boxes = &boxes;
    Names names;
    ASSERT_EQ(read("index,filename,col_x,row_y,width,height\n0,a.jpg,1,2,3,4\n1,b.tar,5,6,7,8\n", names, opt), 0);
    EXPECT_EQ(names, (Names{L"a.jpg", L"b.tar"}));
    ASSERT_EQ(boxes.size(), 2u);
    expect_box(boxes[1], {5, 6, 7, 8});
    EXPECT_EQ(enable_bbox_crop, BBOX_NONE);
    EXPECT_EQ(store_int, 0);
    EXPECT_TRUE(bounding_box_vec.empty());
    EXPECT_EQ(found_tar.load(), 0);
    EXPECT_EQ(skipped_image_count.load(), 0u);
}

// The two names already in the list get all-zero boxes, so that bounding_box_vec[2] lines up with
// names[2].
TEST_F(FileList, BoxesLineUpWithEntriesListedBefore) {
    Names names = {L"train1.jpg", L"train2.jpg"};
    ASSERT_EQ(read("filename,col_x,row_y,width,height\nt.jpg,1,2,3,4\n", names), 0);
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(bounding_box_vec.size(), 3u);
    expect_box(bounding_box_vec[0], {});
    expect_box(bounding_box_vec[2], {1, 2, 3, 4});
}

TEST_F(FileList, BucketListOfArchivesIsDeletedAfterReading) {
    // A list in a bucket with delete_tar set is removed once read. With delete_tar 0, the second
    // read leaves it in place.
    minio.is_s3 = 1;
    delete_tar = 1;
    EXPECT_EQ(read_ok("a.tar\nb.tar\n"), (Names{L"a.tar", L"b.tar"}));
    EXPECT_FALSE(is_regular_file(dir_ / "list.csv"));

    delete_tar = 0;
    read_ok("a.tar\n");
    EXPECT_TRUE(is_regular_file(dir_ / "list.csv"));
}

TEST_F(FileList, BoxRowValues) {
    crop_box box;
    // The third argument is the number of coordinates expected. The result is 0 when a box is
    // read, -1 when the row has too few fields, and 1 on an assertion or a value that does not
    // parse.
    EXPECT_EQ(parse_bbox_row("1,2,3,4", box, 4), 1);  // no box layout and not "ocr"
    EXPECT_NE(log().find("Failed assertion enable_bbox_crop == BBOX_NORMAL || enable_bbox_crop == BBOX_ROTATED || "
                         "bounding_box == \"ocr\""),
              std::string::npos);
    enable_bbox_crop = BBOX_NORMAL;
    EXPECT_EQ(parse_bbox_row("1,2,3,4", box, 5), 1);
    EXPECT_NE(log().find("Failed assertion bbox_len ==4 || bbox_len == 8 "), std::string::npos);

    box = crop_box{};
    // Under BBOX_NORMAL, the trailing label and confidence are ignored, so the label stays empty.
    EXPECT_EQ(parse_bbox_row("1,2,3,4,cat,0.9", box, 4), 0);
    expect_box(box, {1, 2, 3, 4});
    EXPECT_EQ(box.label, "");
    EXPECT_EQ(parse_bbox_row("1,2,3", box, 4), -1);
    // A value that does not parse returns 1, logs the stof message and leaves every coordinate at
    // zero.
    EXPECT_EQ(parse_bbox_row(" 7, 8,x,4", box, 4), 1);
    expect_box(box, {});
    EXPECT_NE(log().find("[WARNING] Failed to parse bounding box values  7, 8,x,4: invalid stof argument"),
              std::string::npos)
        << log();

    enable_bbox_crop = BBOX_NONE;
    // The "ocr" form needs a label and a confidence after eight coordinates. The comma inside
    // "hello, world" comes back as a space, giving two spaces, and a confidence that is not a
    // number returns 1.
    bounding_box = "ocr";
    box = crop_box{};
    EXPECT_EQ(parse_bbox_row("1,2,3,4,5,6,7,8,hello, world,0.75", box, 8), 0);
    expect_box(box, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(box.label, "hello  world");
    EXPECT_EQ(box.confidence, 0.75f);
    EXPECT_EQ(parse_bbox_row("1,2,3,4,5,6,7,8", box, 8), -1);
    EXPECT_EQ(parse_bbox_row("1,2,3,4,5,6,7,8,label", box, 8), -1);
    EXPECT_EQ(parse_bbox_row("1,2,3,4,5,6,7,8,label,x", box, 8), 1);
}

}  // namespace
