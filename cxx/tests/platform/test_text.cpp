#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace tarnlow
