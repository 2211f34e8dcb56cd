#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/utf8.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::TempDir;

// The text is a sequence of whole UTF-8 characters.
bool whole_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = dir_.wpath();
    }
    std::string log_file() const { return testing::read_file(dir_ / "error.msg"); }
    TempDir dir_;
};

TEST_F(Log, LevelsReachStdoutAndFile) {
    CaptureStdout();
    log_message(LOG_DEBUG, "dropped %d\n", 0);
    log_message(LOG_INFO, "info %d\n", 1);
    log_message(LOG_WARNING, "warn\n");
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] info 1\n)")))
        << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    EXPECT_NE(out.find("[WARNING] warn\n"), std::string::npos);
    EXPECT_NE(log_file().find("[INFO] info 1\r\n"), std::string::npos);
    EXPECT_EQ(run_error_flag.load(), 0);

    global_log_error_level = 0;
    CaptureStdout();
    log_message(LOG_DEBUG, "debug line\n");
    EXPECT_NE(GetCapturedStdout().find("[DEBUG] debug line"), std::string::npos);
    EXPECT_EQ(log_file().find("debug line"), std::string::npos);  // level 0 never reaches the file
}

TEST_F(Log, FatalFailsTheRunEvenWhenQuiet) {
    quiet = 1;
    CaptureStdout();
    log_message(LOG_FATAL, "fatal\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(run_error_flag.load(), 1);

    set_defaults();
    work_dir = dir_.wpath();
    global_log_error_level = 5;
    log_message(LOG_FATAL, "dropped\n");
    EXPECT_EQ(run_error_flag.load(), 0);
}

TEST_F(Log, ColourSequencesReachTheFile) {
    log_use_color = 1;
    CaptureStdout();
    log_message(LOG_ERROR, "red\n");
    log_message(LOG_INFO, "plain\n");
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("\x1b[31m"), std::string::npos);
    EXPECT_NE(out.find("[ERROR] red\n\x1b[0m"), std::string::npos);
    EXPECT_NE(log_file().find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[0m", out.find("plain")), std::string::npos);
}

TEST_F(Log, ReportFailureFormatsDataOnce) {
    const std::string name = "100%s %n %d \"$(rm -rf x)\" \\ ,.jpg";
    CaptureStdout();
    report_failure("Image Limits", "Failed reading %s\n", name.c_str());
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] Failed reading " + name + "\n"), std::string::npos) << out;
    const std::string log = log_file();
    EXPECT_NE(log.find("[ERROR] Failed reading " + name + "\r\n"), std::string::npos) << log;
    // The bare copy shows the text as a format-escaped copy.
    EXPECT_NE(log.find("\r\nFailed reading 100%%s %%n %%d"), std::string::npos) << log;
    EXPECT_EQ(run_error_flag.load(), 0);  // a report alone does not fail the run
}

// A name with ESC, CR or LF cannot forge a log line or reach the terminal
// raw, in either log call; the format's own line breaks stay.
TEST_F(Log, ControlCharactersOfDataAreShownEscaped) {
    const std::string name = "a\x1b[31mb\rc\n2026-01-01 00:00:00 [ERROR] forged\x7f.jpg";
    const std::string shown = "a\\x1b[31mb\\rc\\n2026-01-01 00:00:00 [ERROR] forged\\x7f.jpg";
    log_use_color = 0;
    CaptureStdout();
    log_message(LOG_WARNING, "Failed to read image %s\n", name.c_str());
    report_failure("Image Limits", "Failed to read image %s: %s\n", name.c_str(), "gone");
    log_message(LOG_WARNING, "Error computing stats: %s for image %s\n stack %s\n", "e", "n.jpg", "");
    log_message(LOG_WARNING, "tab\tkept %s %c|%5.2f|%zu|%lld|%-4d|%*s|\n", "x\ty\n", '\r', 2.5, size_t{7}, -8LL, 3, 3, "z");
    const std::string out = GetCapturedStdout();
    const std::string file = log_file();
    for (const auto& [text, eol] : {std::pair<std::string, std::string>{out, "\n"}, {file, "\r\n"}}) {
        EXPECT_NE(text.find("[WARNING] Failed to read image " + shown + eol), std::string::npos) << text;
        EXPECT_NE(text.find("[ERROR] Failed to read image " + shown + ": gone" + eol), std::string::npos) << text;
        EXPECT_NE(text.find("for image n.jpg" + eol + " stack " + eol), std::string::npos) << text;
        EXPECT_NE(text.find("tab\tkept x\ty\\n \\r| 2.50|7|-8|3   |  z|" + eol), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find(eol + "2026-01-01"), std::string::npos);
    }
    EXPECT_NE(file.find("Failed to read image " + shown + ": gone\r\n"), std::string::npos);  // the bare copy
}

// A message longer than a log line holds is cut before the character that
// does not fit, never inside it, and keeps its line end, so the next line
// starts on a line of its own; in both log calls, on standard output and in
// the file.
TEST_F(Log, LongLinesAreCutAtACharacterAndEnded) {
    log_use_color = 0;
    struct long_name {
        const char* what;
        std::string name;
    };
    std::string two_byte, three_byte, four_byte;
    for (int i = 0; i < 700; ++i) two_byte += "\xc3\xa9";             // é
    for (int i = 0; i < 487; ++i) three_byte += "\xe6\x97\xa5";       // 日: the 1,461 bytes of a failing path
    for (int i = 0; i < 520; ++i) four_byte += "\xf0\x9f\x93\xb7";    // a camera emoji
    const long_name cases[] = {{"two-byte", two_byte},         {"two-byte, shifted", "x" + two_byte},
                               {"three-byte", three_byte},     {"three-byte, shifted", "x" + three_byte},
                               {"four-byte", four_byte},       {"four-byte, shifted", "xy" + four_byte}};
    for (const long_name& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir_ / "error.msg");
        CaptureStdout();
        log_message(LOG_ERROR, "Failed to read image %s\n", c.name.c_str());
        report_failure("Image Limits", "Failed to read image /photos/%s/%s: %s\n", c.name.c_str(), c.name.c_str(),
                       "Permission denied");
        log_message(LOG_INFO, "next\n");
        const std::string out = GetCapturedStdout();
        const std::string file = log_file();
        for (const auto& [text, eol] : {std::pair<std::string, std::string>{out, "\n"}, {file, "\r\n"}}) {
            // Every line ended and whole (the report's bare copy goes to the
            // file only); the next message on a line of its own.
            std::vector<std::string> lines;
            size_t start = 0;
            for (size_t end = text.find(eol); end != std::string::npos; end = text.find(eol, start)) {
                lines.push_back(text.substr(start, end - start));
                start = end + eol.size();
            }
            EXPECT_EQ(start, text.size()) << "the last line has no end";
            ASSERT_EQ(lines.size(), eol == "\n" ? 3u : 4u);
            for (size_t i = 0; i + 1 < lines.size(); ++i) {
                EXPECT_TRUE(whole_utf8(lines[i])) << lines[i].substr(lines[i].size() - 6);
                EXPECT_GT(lines[i].size(), 1000u);  // cut, not dropped
            }
            EXPECT_EQ(lines.back().substr(lines.back().size() - 6), "] next");
        }
    }
}

// A message too long for its line keeps what its format says: the texts
// put into it (paths, mostly) give way in their middle, their start and end
// kept around "...", so that the reason after a path past PATH_MAX shows.
TEST_F(Log, LongPathsGiveWayInTheirMiddleAndTheReasonStays) {
    log_use_color = 0;
    std::string deep = "/photos";
    while (deep.size() < 5000) deep += "/" + std::string(200, 'd');
    deep += "/deep.png";
    std::string other = "/other";
    for (int i = 0; i < 300; ++i) other += "/\xe6\x97\xa5";  // 日
    other += "/end.jpg";
    const std::string whole = "Cannot read " + deep + ": Permission denied\n";

    CaptureStdout();
    log_message(LOG_ERROR, "Failed to read file %s - %s\n", deep.c_str(), "File name too long");
    log_message(LOG_WARNING, "%s", whole.c_str());
    report_failure("Filesystem Error", "Failed to copy %s to %s: %s\n", deep.c_str(), other.c_str(), "No space left");
    const std::string out = GetCapturedStdout();
    const std::string file = log_file();

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start + 1));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    const struct {
        const char* start;
        std::vector<std::string> kept;  // in this order, each whole
    } expected[] = {
        {"[ERROR] Failed to read file /photos/ddd", {"...", "d/deep.png - File name too long\n"}},
        {"[WARNING] Cannot read /photos/ddd", {"...", "d/deep.png: Permission denied\n"}},
        {"[ERROR] Failed to copy /photos/ddd",
         {"...", "d/deep.png to /other/\xe6\x97\xa5", "...", "\xe6\x97\xa5/end.jpg: No space left\n"}},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string message = line.substr(line.find(" [") + 1);
        const size_t text = line.size() - line.find("] ") - 2;
        EXPECT_LE(text, 1023u) << line;  // what a message may hold
        EXPECT_GT(text, 950u) << line;   // cut no more than needed
        EXPECT_TRUE(whole_utf8(line)) << line;
        EXPECT_EQ(message.rfind(expected[i].start, 0), 0u) << line;
        size_t at = 0;
        for (const std::string& kept : expected[i].kept) {
            at = message.find(kept, at);
            EXPECT_NE(at, std::string::npos) << kept << " in " << line;
            if (at == std::string::npos) break;
            at += kept.size();
        }
        EXPECT_EQ(at, message.size()) << line;
        EXPECT_NE(file.find(line.substr(0, line.size() - 1) + "\r\n"), std::string::npos) << "error.msg has the line";
    }
    // The report's bare copy (up to 2055 bytes) gives way likewise, less.
    const size_t bare = file.find("Failed to copy /photos/ddd", file.find("Failed to copy") + 1);
    ASSERT_NE(bare, std::string::npos) << file;
    const std::string copy = file.substr(bare, file.find("\r\n", bare) - bare);
    EXPECT_GT(copy.size(), 1800u);
    EXPECT_LT(copy.size(), 2056u);
    const std::string reason = "/end.jpg: No space left";
    EXPECT_EQ(copy.substr(copy.size() - reason.size()), reason) << copy;
    EXPECT_NE(copy.find("..."), std::string::npos) << copy;
}

// error.msg moves to error.msg.1 once it would pass max_log_bytes; only one
// previous file is kept.
// A bucket path with credentials in a message shows no credential.
TEST_F(Log, CredentialsInUrlsAreHidden) {
    CaptureStdout();
    log_message(LOG_WARNING, "Failed to read %s\n", "s3://USER:SECRET@bucket/dir/a.jpg");
    report_failure("Filesystem Error", "Failed to copy %s\n", "aws s3 cp s3://USER:SECRET@bucket/k /t/x");
    const std::string out = GetCapturedStdout();
    for (const std::string& text : {out, log_file()}) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to read s3://***@bucket/dir/a.jpg"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to copy aws s3 cp s3://***@bucket/k /t/x"), std::string::npos) << text;
    }
}

TEST_F(Log, TheLogRotatesAtItsSizeLimit) {
    max_log_bytes = 4096;
    CaptureStdout();
    for (int i = 0; i < 300; i++) log_message(LOG_INFO, "query %03d %s\n", i, std::string(60, 'q').c_str());
    GetCapturedStdout();
    const std::string current = log_file();
    const std::string previous = testing::read_file(dir_ / "error.msg.1");
    EXPECT_LE(current.size(), 4096u);
    EXPECT_GT(previous.size(), 4096u - 120);
    EXPECT_LE(previous.size(), 4096u);
    EXPECT_NE(current.find("query 299"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "error.msg.2"));
    EXPECT_EQ(testing::read_file(dir_ / "error.msg.1").find("query 000"), std::string::npos);
}

TEST_F(Log, ImageLimitsFallSilentAfterTenSmallImages) {
    image_error_count = 10;
    report_failure("Image Limits", "tenth\n");
    image_error_count = 11;
    report_failure("Image Limits", "eleventh\n");
    report_failure("Filesystem Error", "other\n");
    const std::string log = log_file();
    EXPECT_NE(log.find("tenth"), std::string::npos);
    EXPECT_EQ(log.find("eleventh"), std::string::npos);
    EXPECT_NE(log.find("other"), std::string::npos);
}

TEST_F(Log, QuietReportStillAppendsBareText) {
    quiet = 1;
    CaptureStdout();
    report_failure("Assertion", "bare %d\n", 7);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(log_file(), "bare 7\r\n");
}

// Without a work folder the log is standard output alone: the host's
// current folder is no place of the library's.
TEST_F(Log, WithoutAWorkFolderNothingIsWrittenToAFile) {
    TempDir cwd;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    work_dir.clear();
    CaptureStdout();
    log_message(LOG_INFO, "here\n");
    report_failure("Filesystem Error", "there\n");
    const std::string out = GetCapturedStdout();
    std::filesystem::current_path(old);
    EXPECT_TRUE(work_dir.empty());
    EXPECT_NE(out.find("[INFO] here\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR] there\n"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A work folder no file name can be made of (a value above U+10FFFF): the
// line is printed and the log goes on; nothing is thrown.
TEST_F(Log, AWorkFolderThatNamesNoFileLeavesTheLineOnStandardOutput) {
    work_dir = dir_.wpath() + static_cast<wchar_t>(0x110000);
    CaptureStdout();
    log_message(LOG_WARNING, "kept\n");
    report_failure("Assertion", "also kept\n");
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[WARNING] kept\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR] also kept\n"), std::string::npos) << out;
}

// Bytes of a quoted text that are not UTF-8 (a name's, a distance or
// index description a host passed) are shown as "\xHH" like control
// characters, so the log stays UTF-8; valid characters stay as they are.
TEST_F(Log, BytesThatAreNotUtf8AreShownEscaped) {
    const std::string name = safe_convert(std::wstring(L"/photos/caf\u00e9 ") + static_cast<wchar_t>(0xDCFF) + L".jpg");
    const std::string surrogate = safe_convert(std::wstring(L"/in/") + static_cast<wchar_t>(0xD800));
    CaptureStdout();
    log_message(LOG_INFO, "Going to loop over dir %s\n", name.c_str());
    report_failure("Invalid Argument", "Error: distance %s is not a distance name; %s %c|\n", "cos\xff\xfeine",
                   surrogate.c_str(), '\xe9');
    log_message(LOG_WARNING, "cut %s\n", "\xe2\x82");  // a character's first two bytes
    const std::string out = GetCapturedStdout();
    const std::string file = log_file();
    for (const std::string& text : {out, file}) {
        EXPECT_TRUE(whole_utf8(text)) << text;
        EXPECT_NE(text.find("Going to loop over dir /photos/caf\u00e9 \\xff.jpg"), std::string::npos) << text;
        EXPECT_NE(text.find("distance cos\\xff\\xfeine is not a distance name; /in/\\xed\\xa0\\x80 \\xe9|"),
                  std::string::npos) << text;
        EXPECT_NE(text.find("cut \\xe2\\x82"), std::string::npos) << text;
    }
}

int check_plain(int v) {
    TL_CHECK(v > 0);
    return 0;
}

int check_compare(int v) {
    TL_CHECK_CMP(v, <=, 4);
    return 0;
}

TEST_F(Log, AssertionConvention) {
    EXPECT_EQ(check_plain(1), 0);
    EXPECT_EQ(run_error_flag.load(), 0);
    EXPECT_EQ(check_plain(0), 1);
    EXPECT_EQ(run_error_flag.load(), 1);
    EXPECT_EQ(check_compare(5), 1);
    const std::string log = log_file();
    // The source path as the compiler was given it, less the source folder:
    // a compiler cache may hand it over relative to the build folder.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Failed assertion v > 0 (\.\./)*cxx/tests/core/test_log.cpp:\d+)")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(Failed assertion v <= 4 5\.0000 4\.0000 (\.\./)*cxx/tests/core/test_log.cpp:\d+)")))
        << log;
}

TEST_F(Log, FailedDeleteWarnsAndMarksInputError) {
    EXPECT_EQ(delete_path_w(dir_.wpath() + L"/none", true), -1);
    EXPECT_EQ(input_error_seen.load(), 1);
    EXPECT_NE(log_file().find("Warning: failed to delete compressed file1"), std::string::npos);

    testing::write_file(dir_ / "f", "x");
    std::filesystem::create_directories(dir_ / "tree/sub");
    EXPECT_EQ(delete_path(dir_ / "f"), 0);
    EXPECT_EQ(delete_path_w(dir_.wpath() + L"/tree", true), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tree"));
}

}  // namespace
}  // namespace tarnlow
