#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_file.h"
#include "platform/utf8.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;

TEST(Utf8, RoundTripsEveryByteString) {
    const std::string cases[] = {
        "plain.jpg",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.png",   // valid multi-byte
        "emoji \xF0\x9F\x98\x80",                    // 4-byte sequence
        "latin1 \xE9t\xE9.jpg",                      // invalid bytes
        "overlong \xC0\xAF and \xE0\x80\xAF",        // overlong forms
        "surrogate \xED\xA0\x80",                    // encoded surrogate
        "cut \xE6\x97",                              // truncated sequence at the end
        std::string("nul\0inside", 10),
    };
    for (const std::string& bytes : cases) {
        const std::wstring wide = utf8_decode(bytes);
        EXPECT_EQ(utf8_encode(wide), bytes) << bytes;
    }
}

TEST(Utf8, DecodesValidTextToCodePoints) {
    EXPECT_EQ(utf8_decode("caf\xC3\xA9"), L"caf\u00e9");
    EXPECT_EQ(utf8_decode("\xF0\x9F\x98\x80"), std::wstring(1, static_cast<wchar_t>(0x1F600)));
    // An invalid byte becomes its escape code point, and back.
    EXPECT_EQ(utf8_decode("\xE9"), std::wstring(1, static_cast<wchar_t>(0xDCE9)));
}

TEST(Utf8, RefusesValuesBeyondUnicode) {
    EXPECT_THROW(utf8_encode(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);
}

TEST(TextFile, WritesCrlfAndReadsAnyLineEnd) {
    TempDir dir;
    const std::string path = dir / "list.csv";
    {
        File f(open_binary(path, "w"));
        ASSERT_TRUE(f);
        EXPECT_TRUE(write_text_line(f.get(), "index,filename"));
        EXPECT_TRUE(write_text_crlf(f.get(), "a\nb\r\n"));
    }
    EXPECT_EQ(testing::read_file(path), "index,filename\r\na\r\nb\r\n");

    const std::string long_line(100000, 'x');
    testing::write_file(path, "\xEF\xBB\xBF" "first\r\nsecond\nthird\r\n" + long_line + "\n\nlast");
    File f(open_binary(path, "r"));
    LineReader reader(f.get());
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    const std::vector<std::string> expected = {"first", "second", "third", long_line, "", "last"};
    EXPECT_EQ(lines, expected);
}

// A line holds at most the reader's bound: a longer one is cut there, the
// rest of it read past without being held, and the next line read whole.
TEST(TextFile, LinesAreHeldNoFurtherThanTheReadersBound) {
    TempDir dir;
    const std::string path = dir / "lines.txt";
    const std::string x(5000, 'x'), y(1000, 'y'), z(1001, 'z');
    testing::write_file(path, "\xEF\xBB\xBF" + y + "\r\n" + x + "\r\nafter\n" + y + "\r\n\n" + z);
    File f(open_binary(path, "r"));
    LineReader reader(f.get(), 1000);
    std::vector<std::pair<std::string, bool>> lines;
    std::string line;
    while (reader.next(line)) lines.emplace_back(line, reader.cut());
    const std::vector<std::pair<std::string, bool>> expected = {
        {y, false}, {x.substr(0, 1000), true}, {"after", false}, {y, false}, {"", false}, {z.substr(0, 1000), true}};
    EXPECT_EQ(lines, expected);

    // Without a bound of its own a reader holds 1 MiB of a line.
    testing::write_file(path, std::string(kMaxLineBytes + 1, 'w') + "\nnext\n");
    File g(open_binary(path, "r"));
    LineReader plain(g.get());
    ASSERT_TRUE(plain.next(line));
    EXPECT_EQ(line.size(), kMaxLineBytes);
    EXPECT_TRUE(plain.cut());
    ASSERT_TRUE(plain.next(line));
    EXPECT_EQ(line, "next");
    EXPECT_FALSE(plain.cut());
}

// A link planted at an output's name (a work folder others can write to)
// must not redirect the write: the output replaces the link, whose target
// stays as it was; an append refuses it.
TEST(TextFile, WritesNeverGoThroughAPlantedLink) {
    TempDir dir;
    const std::string target = dir / "private.txt";
    testing::write_file(target, "precious");
    const std::string symbolic = dir / "atrain_stats.csv";
    const std::string hard = dir / "atrain_features.dat";
    ASSERT_EQ(::symlink(target.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    for (const std::string& output : {symbolic, hard}) {
        File f(open_binary(output, "w"));
        ASSERT_TRUE(f) << output;
        EXPECT_TRUE(write_text_line(f.get(), "new rows"));
        ASSERT_TRUE(f.close());
        struct stat st {};
        ASSERT_EQ(::lstat(output.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << output;
        EXPECT_EQ(testing::read_file(output), "new rows\r\n");
    }
    EXPECT_EQ(testing::read_file(target), "precious");

    const std::string log = dir / "error.msg";
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(File(open_binary(log, "a")).get(), nullptr);
    EXPECT_EQ(errno, ELOOP);
    std::filesystem::remove(log);
    ASSERT_EQ(::link(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(File(open_binary(log, "a")).get(), nullptr);
    EXPECT_EQ(testing::read_file(target), "precious");
    // A folder in the output's place stays, and no hidden file is left.
    std::filesystem::create_directory(dir / "similarity.csv");
    EXPECT_EQ(File(open_binary(dir / "similarity.csv", "w")).get(), nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace
}  // namespace tarnlow
