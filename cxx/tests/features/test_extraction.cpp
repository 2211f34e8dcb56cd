/*
 * Tests the extraction helpers. flat_input_name turns an input path into one folder name.
 * extraction_folder puts that name under tmp_dir, or under work_dir when run_video_extraction_only
 * is set. tar_label reads a bounded first line of an image's .txt file. extraction_complete and
 * extraction_rows_path decide from a marker file beside the frame folder whether an earlier
 * extraction can be reused. Tests that change the global settings tmp_dir, work_dir and
 * run_video_extraction_only save them first and put them back at the end, so later tests see them
 * as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/settings.h"
#include "core/paths.h"
#include "features/extraction.h"
#include "test_util.h"

using namespace tarnlow;

namespace {

using tarnlow::testing::TempDir;
using tarnlow::testing::write_file;

// Both paths flatten to the same text "dabc.tar" once their separators are dropped. The last nine
// characters of the name still set them apart, so the two inputs never share a folder, while one
// input always gets the same name.
TEST(Extraction, FlatNamesDropSeparatorsAndQuotesAndStayApart) {
    const std::wstring a = flat_input_name(L"/d/a/bc.tar");
    const std::wstring b = flat_input_name(L"/d/ab/c.tar");
    EXPECT_EQ(a.substr(0, a.size() - 9), L"dabc.tar");
    EXPECT_EQ(b.substr(0, b.size() - 9), L"dabc.tar");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, flat_input_name(L"/d/a/bc.tar")) << "the same input always gets the same folder";

    // Colons, backslashes and both kinds of quote are dropped, but the space is kept: C:\data\x's
    // "q".tar becomes "Cdataxs q.tar" before the nine-character tail.
    const std::wstring quoted = flat_input_name(L"C:\\data\\x's \"q\".tar");
    EXPECT_EQ(quoted.substr(0, quoted.size() - 9), L"Cdataxs q.tar");

    // A deep path still gives a name the file system accepts.
    const std::wstring deep = flat_input_name(L"/" + std::wstring(600, L'\u00e9') + L".tar");
    // 600 characters that each take two bytes in the narrow form would need over 1200 bytes, yet
    // the name's narrow form stays within 209 bytes.
    EXPECT_LE(safe_convert(deep).size(), 209u);
}

// A label is the first line of the image's .txt, its first 1023
// characters: no more of the file is read, however long its line (a label
// file of one line of 48 MiB was read whole, and held four times over as
// wide text).
TEST(Extraction, ALabelIsReadNoFurtherThanItsFirst1023Characters) {
    // Each case is an image name, the text of its .txt, and the label expected back; an empty file
    // gives "N/A", and a line break (CR LF too) ends the label.
    TempDir dir;
    // One wide character that takes four bytes in the narrow form. Case f repeats such a four-byte
    // sequence 2000 times and expects 1023 of these characters, so the limit counts characters,
    // not bytes.
    const std::wstring four_bytes(1, static_cast<wchar_t>(0x1F600));
    const struct {
        const char* image;
        std::string text;
        std::wstring label;
    } cases[] = {
        {"a.png", "cat\r\nsecond\n", L"cat"},
        {"b.jpg", "dog", L"dog"},
        {"c.png", "", L"N/A"},
        {"d.png", std::string(48 << 20, 'x'), std::wstring(1023, L'x')},
        {"e.png", std::string(1022, 'y') + "\xC3\xA9" + std::string(4 << 20, 'y'), std::wstring(1022, L'y') + L"\u00e9"},
        {"f.png", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "\xF0\x9F\x98\x80"; return s; }(),
         [&] { std::wstring s; for (int i = 0; i < 1023; ++i) s += four_bytes; return s; }()},
    };
    // Case e puts a two-byte character in place 1023: it is kept whole, giving 1023 characters
    // from 1024 bytes.
    for (const auto& c : cases) {
        const std::string image = dir / c.image;
        write_file(image, "image");
        // The label file shares the image's stem: ".../a.png" pairs with ".../a.txt".
        write_file(image.substr(0, image.rfind('.')) + ".txt", c.text);
        // The peak is reset and the resident size taken first, so the check below measures only
        // what reading this one label costs.
        tarnlow::testing::reset_resident_peak();
        const long before = tarnlow::testing::status_kb("VmRSS:");
        // safe_reconvert gives back the wide path that tar_label takes.
        EXPECT_EQ(tar_label(safe_reconvert(image)), c.label) << c.image;
        // Sanitized builds add memory of their own to the process, so only plain builds check the
        // peak.
        if (!tarnlow::testing::kSanitized) {
            // Reading the 48 MiB line whole would raise the peak far past 4096 kB.
            EXPECT_LT(tarnlow::testing::status_kb("VmHWM:") - before, 4096) << c.image << ": kB taken to read the label";
        }
    }
}

// With run_video_extraction_only at 0 the flat name lies in tmp_dir. At 1 it lies straight in
// work_dir, where the frames are kept.
TEST(Extraction, FoldersLieInTmpOrTheWorkFolderForFrames) {
    // These are process-wide settings, saved here and restored below so other tests are
    // unaffected.
    const std::wstring saved_tmp = tmp_dir, saved_work = work_dir;
    const int32_t saved_only = run_video_extraction_only;
    tmp_dir = L"/w/tmp";
    work_dir = L"/w";
    run_video_extraction_only = 0;
    EXPECT_EQ(extraction_folder(L"/v/a.mp4"), L"/w/tmp/" + flat_input_name(L"/v/a.mp4"));
    run_video_extraction_only = 1;
    EXPECT_EQ(extraction_folder(L"/v/a.mp4"), L"/w/" + flat_input_name(L"/v/a.mp4"));
    tmp_dir = saved_tmp;
    work_dir = saved_work;
    run_video_extraction_only = saved_only;
}

// A frame folder is complete only by its marker in the folder of markers
// beside it, where no extraction writes, and only while the marker holds
// rows of its own input: the rows go into the resumed run's lists.
TEST(Extraction, OnlyAMarkerOfTheInputsOwnRowsBesideItsFolderMarksItComplete) {
    namespace fs = std::filesystem;
    const std::wstring saved_tmp = tmp_dir, saved_work = work_dir;
    const int32_t saved_only = run_video_extraction_only;
    TempDir dir;
    work_dir = dir.wpath();
    // tmp_dir is set too, but with run_video_extraction_only at 1 the frame folder lies directly
    // in work_dir.
    tmp_dir = path_join(work_dir, std::wstring(L"tmp"));
    run_video_extraction_only = 1;
    const std::wstring input = L"/v/a.mp4";
    const std::string folder = safe_convert(extraction_folder(input));
    // The folder of markers sits in work_dir beside the frame folder, and each marker there is
    // named by its frame folder's base name.
    const std::string markers = dir / EXTRACTION_COMPLETE_MARKER;
    const std::string marker = markers + "/" + basename(folder);
    // A marker body: a "list,row" header, then quoted rows that each name a list and hold one of
    // its rows. The data row names this input and a frame inside this input's folder.
    const std::string own = "list,row\r\n\"atrain_crops.csv\",\"filename,framename,filesize,timestamp\"\r\n"
                            "\"atrain_crops.csv\",\"/v/a.mp4," + folder + "/output_000001.jpg,10,0.000000\"\r\n";
    // Rows of another input, naming paths outside the frame folder, which must not be taken into
    // the resumed run's lists.
    const std::string other = "list,row\r\n\"atrain_crops.csv\",\"filename,framename,filesize,timestamp\"\r\n"
                              "\"atrain_crops.csv\",\"/etc/hostname,/etc/passwd,1,0.000000\"\r\n";
    const std::string elsewhere = dir / "elsewhere";
    // Each case plants one marker state and says whether the folder must count as complete.
    const struct {
        const char* label;
        std::function<void()> plant;
        bool complete;
    } cases[] = {
        {"its own rows", [&] { write_file(marker, own); }, true},
        {"no rows", [&] { write_file(marker, "list,row\r\n"); }, true},
        {"a marker inside the folder", [&] { write_file(folder + "/" + EXTRACTION_COMPLETE_MARKER, own); },
         false},
        {"a row of another input", [&] { write_file(marker, other); }, false},
        {"no saved rows", [&] { write_file(marker, "done\n"); }, false},
        {"a link to its own rows",
         [&] {
             // The marker is a symbolic link to a file holding the input's own rows, and it is
             // still refused.
             write_file(elsewhere, own);
             fs::create_symlink(elsewhere, marker);
         },
         false},
        {"a linked folder of markers",
         [&] {
             // The real markers folder is removed so the link can take its name.
             fs::remove_all(markers);
             fs::create_directory(elsewhere + "_markers");
             write_file(elsewhere + "_markers/" + basename(folder), own);
             fs::create_directory_symlink(elsewhere + "_markers", markers);
         },
         false},
    };
    // Every case starts from an empty frame folder and an empty markers folder. The "elsewhere"
    // paths are removed so that links and files from an earlier case are gone, and so that
    // create_directory in the last case does not fail.
    for (const auto& c : cases) {
        fs::remove_all(markers);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        fs::remove_all(elsewhere + "_markers");
        fs::create_directories(folder);
        fs::create_directories(markers);
        c.plant();
        EXPECT_EQ(extraction_complete(input), c.complete) << c.label;
        // The rows path is the marker itself only when the folder is complete, otherwise an empty
        // string.
        EXPECT_EQ(extraction_rows_path(input), c.complete ? safe_reconvert(marker) : std::wstring()) << c.label;
    }
    // Even a marker holding the input's own rows is not enough once the frame folder itself is
    // gone.
    fs::remove_all(folder);
    write_file(marker, own);
    EXPECT_FALSE(extraction_complete(input)) << "a marker without its folder";
    tmp_dir = saved_tmp;
    work_dir = saved_work;
    run_video_extraction_only = saved_only;
}

}  // namespace
