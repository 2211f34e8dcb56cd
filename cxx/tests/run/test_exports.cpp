// What each export does when its work fails in a way its own handler must
// survive: a result of 1 with one line, and the host's process alive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/settings.h"
#include "tarnlow.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::TempDir;

size_t lines(const std::string& text) {
    size_t n = 0;
    for (const char c : text) n += c == '\n';
    return n;
}

// A log folder whose name holds a value above U+10FFFF: no file name can be
// made of it, so no log line reaches a file. The handler of the first error
// once raised the same error again while it logged it, and the host ended
// with SIGABRT.
TEST(Exports, EachAnswersOneWithOneLineWhenNoLogFileCanBeNamed) {
    const std::wstring unnamable = std::wstring(L"/tmp/tarnlow_none_") + static_cast<wchar_t>(0x110000);
    const struct {
        const char* what;
        int (*call)();
    } exports[] = {
        {"search before init_search", [] { return ::search(nullptr, 0, 0, "q"); }},
        {"vector_search before init_search", [] { return ::vector_search(nullptr, 0, 0, "q"); }},
        {"init_search with k 1", [] { return ::init_search(1, "/nowhere", 576, "/nowhere.ort", 0, "", "", 0.8f); }},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.what);
        work_dir = unnamable;
        CaptureStdout();
        const int result = e.call();
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(lines(out), 1u) << out;
    }
}

// do_main's path arguments with a value that is no character: above
// U+10FFFF, or a surrogate other than U+DC80..U+DCFF (the bytes of a name
// that are not UTF-8). Refused naming the argument, before any work.
TEST(Exports, DoMainRefusesAPathThatIsNoText) {
    TempDir dir;
    const std::wstring images = dir.wpath() + L"/images";
    const std::wstring work = dir.wpath() + L"/work";
    const char* const names[] = {"input_dir", "work_dir", "test_dir", "model_path"};
    for (const wchar_t bad : {static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0xD800)}) {
        for (int argument = 0; argument < 4; ++argument) {
            SCOPED_TRACE(names[argument]);
            std::wstring paths[4] = {images, work, L"", dir.wpath() + L"/model.ort"};
            paths[argument] += bad;
            CaptureStdout();
            const int result = ::do_main(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), "cpu", false, 1, 0,
                                         "", "cosine", 0.85f, 0.7f, "", paths[3].c_str(), false, 5, 576, 0, 0, 0, 0,
                                         "Flat", "", "", 1, 0);
            const std::string out = GetCapturedStdout();
            EXPECT_EQ(result, 1);
            EXPECT_EQ(lines(out), 1u) << out;
            EXPECT_NE(out.find(std::string("Error: ") + names[argument] + " holds the value U+"), std::string::npos)
                << out;
            EXPECT_FALSE(std::filesystem::exists(dir / "images"));
        }
    }
}

}  // namespace
}  // namespace tarnlow
