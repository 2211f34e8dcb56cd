#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "inputs/archive_members.h"
#include "inputs/video_tools.h"
#include "platform/process.h"
#include "test_util.h"

using namespace tarnlow;

namespace {

struct MemberCase {
    std::vector<std::string> members;
    std::string unsafe;  // "" = every member is safe
};

TEST(ArchiveMembers, UnsafeMembersAreFound) {
    const MemberCase cases[] = {
        {{"a.jpg", "d/", "d/b.jpg", "./d/c.png", "d//e.png"}, ""},
        {{"a..b.jpg", "..x/y.png", "x../z.png"}, ""},
        {{"ok.jpg", "/etc/passwd"}, "/etc/passwd"},
        {{"../evil.jpg"}, "../evil.jpg"},
        {{"a/../../up.jpg"}, "a/../../up.jpg"},
        {{"a/.."}, "a/.."},
        // A member below a non-folder member: a link there would be followed.
        {{"d", "d/x.png"}, "d/x.png"},
        {{"d/x.png", "./d"}, "d/x.png"},
        {{"d/", "d/e", "d/e/f.png"}, "d/e/f.png"},
        {{"d/e/", "d/e/f", "h.png", ".//d/./e/f/g.png"}, ".//d/./e/f/g.png"},
        // The first in the listing's order, whichever its reason.
        {{"ok.png", "../a", "b", "b/c"}, "../a"},
        {{"b", "b/c", "../a"}, "b/c"},
        {{"b/c", "/abs", "b"}, "b/c"},
        {{}, ""},
    };
    for (const MemberCase& c : cases) {
        EXPECT_EQ(unsafe_member(c.members), c.unsafe) << (c.members.empty() ? "" : c.members.back());
    }
}

TEST(ArchiveMembers, TarListingLinesGiveKindAndName) {
    struct Line {
        const char* line;
        char type;
        std::string name;
    };
    const Line lines[] = {
        {"-rw-r--r-- 0/0               2 2024-01-01 10:00 \"./b.txt\"", '-', "./b.txt"},
        {"drwxr-xr-x 1000/1000         0 2024-01-01 10:00 \"d/\"", 'd', "d/"},
        {"lrwxrwxrwx 0/0               0 2024-01-01 10:00 \"l \\\" -> x\" -> \"/etc/passwd\"", 'l', "l \" -> x"},
        {"hrw-r--r-- 0/0               0 2024-01-01 10:00 \"h\" link to \"./b.txt\"", 'h', "h"},
        {"brw-rw-rw- 0/0             7,0 2024-01-01 10:00 \"dev\"", 'b', "dev"},
        {"prw-r--r-- 0/0               0 2024-01-01 10:00 \"a\\nb\\303\\251\\\\\"", 'p', "a\nb\xC3\xA9\\"},
    };
    for (const Line& l : lines) {
        archive_member m;
        ASSERT_TRUE(parse_tar_listing_line(l.line, m)) << l.line;
        EXPECT_EQ(m.type, l.type) << l.line;
        EXPECT_EQ(m.name, l.name) << l.line;
    }
    archive_member m;
    for (const char* bad : {"", "a.txt", "-rw-r--r-- 0/0 2 2024-01-01 10:00 \"open", "-rw-r--r-- 0/0 2 no name"}) {
        EXPECT_FALSE(parse_tar_listing_line(bad, m)) << bad;
    }
}

TEST(ArchiveMembers, SpecialFilesAreFound) {
    EXPECT_EQ(special_member({{"a.png", '-'}, {"d/", 'd'}, {"l", 'l'}, {"h", 'h'}}), "");
    EXPECT_EQ(special_member({{"a.png", '-'}, {"sda", 'b'}, {"p", 'p'}}), "sda (a block device)");
    EXPECT_EQ(special_member({{"null", 'c'}}), "null (a character device)");
    EXPECT_EQ(special_member({{"pipe", 'p'}}), "pipe (a FIFO)");
}

TEST(ArchiveMembers, PathsAreNeverReadAsOptions) {
    EXPECT_EQ(tool_path_argument("-z.zip"), "./-z.zip");
    EXPECT_EQ(tool_path_argument("/data/-z.zip"), "/data/-z.zip");
    EXPECT_EQ(tool_path_argument("a.zip"), "a.zip");
}

// unzip reads its archive argument as a wildcard pattern: each archive here
// has a decoy beside it that the pattern matches, whose member would climb
// out of the folder; listing the decoy instead refuses the archive.
TEST(ArchiveMembers, ArchivesAreListedByTheirOwnNames) {
    tarnlow::testing::TempDir dir;
    const struct {
        const char* name;
        const char* decoy;
    } cases[] = {
        {"photos[1].zip", "photos1.zip"}, {"p*.zip", "pX.zip"},  {"q?.zip", "qY.zip"},
        {"c\\d[3].zip", "cd3.zip"},       {"[x.zip", nullptr},   {"-dash.zip", nullptr},
    };
    const std::string make =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr(sys.argv[2], 'x')\n";
    for (const auto& c : cases) {
        ASSERT_TRUE(run_process({"/usr/bin/python3", "-c", make, dir / c.name, "own.png"}).ok());
        if (c.decoy) {
            ASSERT_TRUE(run_process({"/usr/bin/python3", "-c", make, dir / c.decoy, "../decoy.png"}).ok());
        }
    }
    for (const auto& c : cases) {
        std::string refusal;
        EXPECT_EQ(check_archive_members(dir / c.name, true, false, refusal), 0) << c.name << ": " << refusal;
        if (c.decoy) {
            EXPECT_EQ(check_archive_members(dir / c.decoy, true, false, refusal), 1) << c.decoy;
            EXPECT_EQ(refusal, "member ../decoy.png would be written outside the extraction folder");
        }
    }
}

TEST(FrameTimings, ParsesSecondsAndSkipsBlanksAndNotAvailable) {
    tarnlow::testing::TempDir dir;  // receives the log
    const std::wstring saved_work = work_dir;
    work_dir = dir.wpath();
    std::vector<float> times;
    int code = 0;
    EXPECT_EQ(parse_frame_timings("0.000000,\n\nN/A\n0.040000\r\n 1.5 \n", "v.mp4", times, code), 0);
    EXPECT_EQ(times, (std::vector<float>{0.0f, 0.04f, 1.5f}));
    EXPECT_EQ(code, 0);

    times.clear();
    EXPECT_EQ(parse_frame_timings("0.5\nabc\n1.0\n", "v.mp4", times, code), 1);
    EXPECT_EQ(code, ERROR_FAILED_READING_VIDEO_TIMING);
    EXPECT_EQ(times, (std::vector<float>{0.5f}));  // the values before the bad line stay
    work_dir = saved_work;
}

}  // namespace
