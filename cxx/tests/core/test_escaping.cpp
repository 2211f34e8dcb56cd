/*
 * Checks the text escaping helpers against tables of input and expected output. The helpers cover
 * CSV quoting (narrow and wide), csv_escape for paths, shell quoting, doubling percent signs,
 * hiding credentials in URLs and wide replace-all. Each table row is one rule that the helper must
 * keep.
 */
#include <gtest/gtest.h>

#include "core/escaping.h"

namespace tarnlow {
namespace {

TEST(Escaping, CsvQuote) {
    // Quoting is needed only for a comma, a quote, \n or \r; any inner quote is doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"a,b.jpg", "\"a,b.jpg\""},
        {"say \"hi\".jpg", "\"say \"\"hi\"\".jpg\""},  // a bare quote would be read as another name
        {"x,\"y\".jpg", "\"x,\"\"y\"\".jpg\""},
        {"two\nlines.jpg", "\"two\nlines.jpg\""},  // a line break would start a row
        {"cr\r.jpg", "\"cr\r.jpg\""},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        csv_quote(text);
        EXPECT_EQ(text, out) << in;
        // Each ASCII case is widened byte by byte, so the wide version must give the same result.
        std::wstring wide(in.begin(), in.end());
        csv_quote_w(wide);
        EXPECT_EQ(wide, std::wstring(out.begin(), out.end())) << in;
    }
}

TEST(Escaping, CsvEscape) {
    // csv_escape strips a leading "./" and quotes a name holding a comma, an apostrophe, a quote
    // or a line break; an inner "./" is kept.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"./img,1.jpg", L"\"img,1.jpg\""},
        {L"O'Neil.jpg", L"\"O'Neil.jpg\""},
        {L"a\"b.jpg", L"\"a\"\"b.jpg\""},
        {L"plain.jpg", L"plain.jpg"},
        {L"line\nbreak.jpg", L"\"line\nbreak.jpg\""},
        {L"dir/./x.jpg", L"dir/./x.jpg"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_escape(in), out);
}

TEST(Escaping, ShellQuote) {
    // Without the flag, backslash, double quote, backtick and dollar get a backslash and single
    // quotes are left alone; with it, the single quote is escaped.
    std::string text = "a\\b \"c\" 'd' `e` $HOME";
    shell_quote(text, false);
    EXPECT_EQ(text, "a\\\\b \\\"c\\\" 'd' \\`e\\` \\$HOME");
    text = "it's";
    shell_quote(text, true);
    EXPECT_EQ(text, "it\\'s");
}

TEST(Escaping, EscapePercent) {
    EXPECT_EQ(escape_percent("100%"), "100%%");
    EXPECT_EQ(escape_percent_w(L"%s%d"), L"%%s%%d");
}

TEST(Escaping, UrlCredentialsAreHidden) {
    // user:secret is masked up to the @ before the host, an @ in a path is not masked, and every
    // URL in a command line is masked, quoted or not.
    const std::pair<const char*, const char*> cases[] = {
        {"s3://USER:SECRET@bucket/dir", "s3://***@bucket/dir"},
        {"minio://a:b@c@alias/imgs", "minio://***@alias/imgs"},  // a secret may hold "@"
        {"aws s3 ls s3://u:p@imgs/ and --endpoint-url=http://k:s@127.0.0.1:9", "aws s3 ls s3://***@imgs/ and --endpoint-url=http://***@127.0.0.1:9"},
        {"'s3://u:p@b' \"s3://u:p@b\"", "'s3://***@b' \"s3://***@b\""},
        {"s3://bucket/dir/a@b.jpg", "s3://bucket/dir/a@b.jpg"},
        {"/data/mail@home.jpg", "/data/mail@home.jpg"},
        {"s3://", "s3://"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(hide_url_credentials(text), shown) << text;
}

TEST(Escaping, ReplaceAllWide) {
    struct Case {
        std::wstring text, find, replacement, expected;
    };
    // A replacement that holds the search text must not loop, an empty replacement removes only
    // the first hit, and an empty search text leaves the string as it is.
    const Case cases[] = {
        {L"aaa", L"a", L"aa", L"aaaaaa"},  // no endless loop
        {L"banana", L"a", L"", L"bnana"},  // empty replacement: first hit only
        {L"abc", L"", L"x", L"abc"},       // empty search text: nothing to do
        {L"/in/a/in/b", L"/in/", L"", L"a/in/b"},
        {L"x-y-z", L"-", L"+", L"x+y+z"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        replace_all_wide(text, c.find, c.replacement);
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
}  // namespace tarnlow
