/*
 * Tests the statistics list writer save_stats and its reader read_stats_csv through files in a
 * temporary folder. The fixture restores default settings and points work_dir at that folder. With
 * an empty prefix and the last argument false, save_stats writes atrain_stats.csv there. The
 * writer tests compare the whole file byte for byte across the store_int and run_advanced_stats
 * layouts, and check the rows dropped for bad images and each failing return. The reader tests
 * feed hand-made files and the writer's own output and compare the rows kept, the parts cut off
 * and the messages printed.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/settings.h"
#include "image/stats_csv.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::TempDir;

class StatsCsv : public ::testing::Test {
protected:
    // Each test starts from default settings; work_dir is assigned after set_defaults so that
    // every list is written into this test's own folder.
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
    }
    // The name save_stats gives the list when the prefix is empty and its last argument is false.
    std::string stats_file() const { return testing::read_file(dir_ / "atrain_stats.csv"); }
    TempDir dir_;
};

// Every float is a sum of halves, quarters, eighths or sixteenths, so it prints exactly with four
// decimals; file_size 5000000000 exceeds 4294967296 and shows whether 64-bit sizes survive
// formatting.
image_stats sample_record() {
    image_stats s;
    s.width = 640;
    s.height = 480;
    s.unique = 200;
    s.blur = 12.5f;
    s.mean = 100.25f;
    s.min = 0;
    s.max = 255;
    s.stdv = 30.125f;
    s.file_size = 5000000000;  // beyond 32 bits
    s.contrast = 1;
    s.rms_contrast = 0.5f;
    s.mean_rel_intensity_r = 1;
    s.mean_rel_intensity_b = 1.25f;
    s.mean_rel_intensity_g = 0.75f;
    s.mean_hue = 10.5f;
    s.mean_saturation = 20.25f;
    s.mean_val = 30.125f;
    s.edge_density = 0.0625f;
    s.mean_r = 1.5f;
    s.mean_g = 2.5f;
    s.mean_b = 3.5f;
    return s;
}

TEST_F(StatsCsv, FourLayoutsByteForByte) {
    // The third record is default-constructed; values_c shows its defaults as written: -1.0000 for
    // blur, mean, min, max and stdv, and 0 or 0.0000 elsewhere.
    const std::vector<image_stats> records = {sample_record(), sample_record(), image_stats{}};
    // The first name holds a comma, a space and double quotes, so it must be quoted with its inner
    // quotes doubled, as in name_a.
    const std::vector<std::wstring> names = {L"/d/a,b \"q\".jpg", L"/d/bad.jpg", L"/d/c.jpg"};
    const std::vector<bool> bad = {false, true, false};

    // Width, height, unique and file_size are written as integers; blur, mean, min, max and stdv
    // have four decimals, so min 0 appears as 0.0000.
    const std::string values_a = "640,480,200,12.5000,100.2500,0.0000,255.0000,30.1250,5000000000";
    const std::string values_c = "0,0,0,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,0";
    const std::string basic_a = ",1.0000";
    // The order is the one the header names: the blue ratio 1.2500 comes before the green 0.7500,
    // and contrast sits fifth rather than last.
    const std::string advanced_a =
        ",0.5000,1.0000,1.2500,0.7500,1.0000,10.5000,20.2500,30.1250,0.0625,1.5000,2.5000,3.5000";
    const std::string basic_c = ",0.0000";
    std::string advanced_c;
    // The default record writes zero in all 12 advanced columns.
    for (int i = 0; i < 12; ++i) advanced_c += ",0.0000";
    const std::string name_a = "\"/d/a,b \"\"q\"\".jpg\",";
    const std::string name_c = "/d/c.jpg,";
    const std::string advanced_columns =
        "rms_contrast,mean_rel_intensity_r,mean_rel_intensity_b,mean_rel_intensity_g,contrast,mean_hue,"
        "mean_saturation,mean_val,edge_density,mean_r,mean_g,mean_b";

    struct Case {
        int store_int_value;
        int advanced;
        std::string header;
    };
    // store_int drops the filename column; run_advanced_stats replaces the single contrast column
    // with the 12 advanced ones, which gives four headers.
    const Case cases[] = {
        {0, 0, "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,contrast"},
        {0, 1, "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size," + advanced_columns},
        {1, 0, "index,width,height,unique,blur,mean,min,max,stdv,file_size,contrast"},
        {1, 1, "index,width,height,unique,blur,mean,min,max,stdv,file_size," + advanced_columns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        store_int = c.store_int_value;
        run_advanced_stats = c.advanced;
        ASSERT_EQ(save_stats(records, names, 3, "", bad, false), 0);
        // Rows end in CRLF; the bad record 1 has no row, and the others keep their own positions 0
        // and 2 in the index column.
        const std::string expected = c.header + "\r\n" + "0," + (c.store_int_value ? "" : name_a) + values_a +
                                     (c.advanced ? advanced_a : basic_a) + "\r\n" + "2," +
                                     (c.store_int_value ? "" : name_c) + values_c +
                                     (c.advanced ? advanced_c : basic_c) + "\r\n";
        EXPECT_EQ(stats_file(), expected);
    }
}

TEST_F(StatsCsv, BadImagesLeaveGapsInTheIndexColumn) {
    std::vector<image_stats> records(10);
    std::vector<std::wstring> names;
    for (int i = 0; i < 10; ++i) names.push_back(L"img" + std::to_wstring(i) + L".png");
    std::vector<bool> bad(10, false);
    // Two bad images out of 10 leave 8 data rows, so 9 lines with the header.
    bad[3] = bad[7] = true;
    work_dir = dir_.wpath();
    // With prefix arch_ and the last argument true, the list is named test_arch_stats.csv.
    ASSERT_EQ(save_stats(records, names, 10, "arch_", bad, true), 0);
    const auto lines = testing::read_lines(dir_ / "test_arch_stats.csv");
    ASSERT_EQ(lines.size(), 9u);
    std::string indexes;
    // Collects each data row's text before its first comma, which is the index.
    for (size_t i = 1; i < lines.size(); ++i) indexes += lines[i].substr(0, lines[i].find(',')) + " ";
    EXPECT_EQ(indexes, "0 1 2 4 5 6 8 9 ");
}

TEST_F(StatsCsv, NothingToWriteIsAFailure) {
    std::vector<image_stats> records(2);
    const std::vector<std::wstring> names = {L"a", L"b"};
    // With every image bad the header is still written but the call returns 1; this failure does
    // not set run_error_flag.
    EXPECT_EQ(save_stats(records, names, 2, "", {true, true}, false), 1);
    EXPECT_EQ(stats_file(), "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,contrast\r\n");
    EXPECT_EQ(run_error_flag.load(), 0);

    CaptureStdout();
    // Asking for 3 images with 2 records fails an assertion that is printed to stdout and does set
    // run_error_flag.
    EXPECT_EQ(save_stats(records, names, 3, "", {false, false, false}, false), 1);  // more than recorded
    EXPECT_NE(GetCapturedStdout().find("num_images <= stats.size()"), std::string::npos);
    EXPECT_EQ(run_error_flag.load(), 1);

    set_defaults();
    work_dir = dir_.wpath();
    // With statistics turned off, save_stats refuses through a failed assertion on run_stats.
    run_stats = 0;
    CaptureStdout();
    EXPECT_EQ(save_stats(records, names, 2, "", {false, false}, false), 1);
    EXPECT_NE(GetCapturedStdout().find("Failed assertion run_stats"), std::string::npos);
}

TEST_F(StatsCsv, ReaderKeepsWholeLinesAndDropsTheIndex) {
    const std::string long_name(5000, 'n');  // far beyond any fixed line buffer
    // The expected rows show the reader's rules. It skips a UTF-8 byte order mark and the first
    // line. It drops the index up to the first comma. It keeps a line that starts with a comma or
    // has no comma whole. It skips blank and whitespace-only lines. It accepts LF and CRLF. A
    // later index,label line counts as data, and quoted fields stay quoted.
    const std::string text = std::string("\xEF\xBB\xBF") +
                             "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,contrast\r\n" +
                             "12,a,b\r\n" + ",starts with comma\n" + "no comma\r\n" + "   \t\r\n" + "\r\n" + "7," +
                             long_name + ",1\r\n" + "8,\"x,y\",2\n" + "index,label\n";
    const std::string path = dir_ / "in.csv";
    testing::write_file(path, text);
    std::vector<std::wstring> rows;
    read_stats_csv(safe_reconvert(path), rows);
    const std::vector<std::wstring> expected = {L"a,b", L",starts with comma", L"no comma",
                                                safe_reconvert(long_name + ",1"), L"\"x,y\",2", L"label"};
    EXPECT_EQ(rows, expected);
}

// A row longer than 1 MiB is no row of the list: it is skipped with its
// number, and its list then has one row too few for its images.
TEST_F(StatsCsv, ARowLongerThanAMebibyteIsSkippedWithItsNumber) {
    const std::string path = dir_ / "atrain_labels.csv";
    // A 3 MiB middle row; the message calls it row 3 because the header counts as row 1 and 0,cat
    // as row 2.
    testing::write_file(path, "index,label\r\n0,cat\r\n1," + std::string(3 << 20, 'l') + "\r\n2,dog\r\n");
    std::vector<std::wstring> rows;
    CaptureStdout();
    read_stats_csv(safe_reconvert(path), rows);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(rows, (std::vector<std::wstring>{L"cat", L"dog"}));
    EXPECT_NE(out.find("Row 3 of " + path + " is longer than 1 MiB; the row is skipped"), std::string::npos) << out;
}

TEST_F(StatsCsv, WrittenFileReadsBack) {
    const std::vector<image_stats> records = {sample_record(), sample_record()};
    // The second name is not ASCII, so the written text must convert back to the same wide string.
    const std::vector<std::wstring> names = {L"/d/a,b.jpg", L"/d/\u00e9t\u00e9.jpg"};
    ASSERT_EQ(save_stats(records, names, 2, "", {false, false}, false), 0);
    std::vector<std::wstring> rows;
    read_stats_csv(dir_.wpath() + L"/atrain_stats.csv", rows);
    ASSERT_EQ(rows.size(), 2u);
    // rfind with position 0 tests that the row starts with the given text; the reader leaves the
    // writer's quotes in place.
    EXPECT_EQ(rows[0].rfind(L"\"/d/a,b.jpg\",640,", 0), 0u);
    EXPECT_EQ(rows[1].rfind(L"/d/\u00e9t\u00e9.jpg,640,", 0), 0u);
}

TEST_F(StatsCsv, ReaderFailures) {
    std::vector<std::wstring> rows;
    CaptureStdout();
    read_stats_csv(dir_.wpath() + L"/missing.csv", rows);
    std::string out = GetCapturedStdout();
    // A missing file prints only the failed read, not also the no-rows message.
    EXPECT_NE(out.find("Failed to read filename "), std::string::npos);
    EXPECT_EQ(out.find("Failed to read any rows"), std::string::npos);
    EXPECT_TRUE(rows.empty());

    const std::string header_only = dir_ / "header.csv";
    // A header followed by one empty line gives no rows, and the message names the file.
    testing::write_file(header_only, "index,label\r\n\r\n");
    CaptureStdout();
    read_stats_csv(safe_reconvert(header_only), rows);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("Failed to read any rows from file " + header_only), std::string::npos);
    EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace tarnlow
