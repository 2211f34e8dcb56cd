#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "inputs/archive_members.h"
#include "inputs/video_tools.h"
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
        {{}, ""},
    };
    for (const MemberCase& c : cases) {
        EXPECT_EQ(unsafe_member(c.members), c.unsafe) << (c.members.empty() ? "" : c.members.back());
    }
}

TEST(ArchiveMembers, PathsAreNeverReadAsOptions) {
    EXPECT_EQ(tool_path_argument("-z.zip"), "./-z.zip");
    EXPECT_EQ(tool_path_argument("/data/-z.zip"), "/data/-z.zip");
    EXPECT_EQ(tool_path_argument("a.zip"), "a.zip");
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
