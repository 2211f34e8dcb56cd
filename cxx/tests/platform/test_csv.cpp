#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing_test_util.h"
#include "platform/csv.h"
#include "platform/text_file.h"

using namespace tarnlow;
using tarnlow::testing::TempDir;
using tarnlow::testing::write_file;

namespace {

std::vector<std::string> read_records(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "list.csv", bytes);
    File f(open_binary(dir / "list.csv", "r"));
    CsvReader reader(f.get());
    std::vector<std::string> records;
    std::string record;
    while (reader.next(record)) records.push_back(record);
    return records;
}

using Records = std::vector<std::string>;

// Records of a reader that keeps at most `max_record` bytes of one, each
// with "<cut>" after it when the reader cut it.
Records read_bounded(const std::string& bytes, size_t max_record) {
    TempDir dir;
    write_file(dir / "list.csv", bytes);
    File f(open_binary(dir / "list.csv", "r"));
    CsvReader reader(f.get(), max_record);
    Records records;
    std::string record;
    while (reader.next(record)) records.push_back(record + (reader.cut() ? "<cut>" : ""));
    return records;
}

TEST(Csv, RecordsJoinLinesInsideQuotes) {
    // Byte-order mark, CRLF and LF, a quoted field over two lines (kept as
    // written, CRLF inside it too), a last line without a line end.
    EXPECT_EQ(read_records("\xEF\xBB\xBFindex,filename\r\n0,\"a\nb.jpg\"\r\n1,\"c\r\nd.jpg\",x\n2,e.jpg"),
              (Records{"index,filename", "0,\"a\nb.jpg\"", "1,\"c\r\nd.jpg\",x", "2,e.jpg"}));
    // Doubled quotes do not close a field; a quote inside an unquoted field
    // is a plain character.
    EXPECT_EQ(read_records("0,\"say \"\"hi\"\"\nthere\"\n1,a\"b.jpg\n"),
              (Records{"0,\"say \"\"hi\"\"\nthere\"", "1,a\"b.jpg"}));
    EXPECT_EQ(read_records(""), Records{});
    EXPECT_EQ(read_records("\n\n"), (Records{"", ""}));
    EXPECT_EQ(read_records("a.jpg\r\r\n"), Records{"a.jpg"});
}

TEST(Csv, StrayQuoteDoesNotSwallowTheList) {
    // Closed by a later row's quote, with text right after it.
    EXPECT_EQ(read_records("0,\"a.jpg\n1,b.jpg\n2,\"c,d.jpg\"\n"),
              (Records{"0,\"a.jpg", "1,b.jpg", "2,\"c,d.jpg\""}));
    // Never closed.
    EXPECT_EQ(read_records("0,\"a.jpg\n1,b.jpg\n2,c.jpg\n"), (Records{"0,\"a.jpg", "1,b.jpg", "2,c.jpg"}));
    // On one line a stray quote stays in its record.
    EXPECT_EQ(read_records("0,\"a\"b.jpg\n1,c.jpg\n"), (Records{"0,\"a\"b.jpg", "1,c.jpg"}));
}

// One line or one quoted field holds at most the bound: a longer line is
// one record of its start, a field that would pass it is a stray quote.
TEST(Csv, RecordsStayWithinTheirBound) {
    // The bound counts the line end too.
    EXPECT_EQ(read_bounded(std::string(40, 'A') + "\nb.jpg\n" + std::string(14, 'C') + "\r\n", 16),
              (Records{std::string(16, 'A') + "<cut>", "b.jpg", std::string(14, 'C')}));
    EXPECT_EQ(read_bounded("0,\"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\",x\n1,b.jpg\n", 16),
              (Records{"0,\"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "\",x", "1,b.jpg"}));
    // Within the bound a quoted field keeps its line breaks.
    EXPECT_EQ(read_bounded("0,\"a\nb\nc.jpg\"\n1,d.jpg\n", 16), (Records{"0,\"a\nb\nc.jpg\"", "1,d.jpg"}));
    // A cut line inside a quoted field ends it as a stray quote.
    EXPECT_EQ(read_bounded("0,\"a\n" + std::string(40, 'B') + "\n1,c.jpg\"\n", 16),
              (Records{"0,\"a", std::string(16, 'B') + "<cut>", "1,c.jpg\""}));
}

// Lines read back after a stray quote are records of their own; the last
// may join the lines after it in the file.
TEST(Csv, LinesReadBackAfterAStrayQuote) {
    EXPECT_EQ(read_records("a\",\"\na\",\"\na\",\"\n"), (Records{"a\",\"", "a\",\"", "a\",\""}));
    EXPECT_EQ(read_records("0,\"bad\n1,\"c\nd.jpg\"\n"), (Records{"0,\"bad", "1,\"c\nd.jpg\""}));
}

TEST(Csv, FieldsAndUnquoting) {
    EXPECT_EQ(csv_split("0,\"a,b.jpg\",\"q\"\"x\",,end"), (Records{"0", "a,b.jpg", "q\"x", "", "end"}));
    EXPECT_EQ(csv_split(""), Records{""});
    EXPECT_EQ(csv_split("a,"), (Records{"a", ""}));

    EXPECT_EQ(csv_field_end("0,a.jpg"), 1u);
    EXPECT_EQ(csv_field_end("\"a,\"\",b\",1,2"), 8u);
    EXPECT_EQ(csv_field_end("\"a,b.jpg\""), std::string::npos);
    EXPECT_EQ(csv_field_end("\"unclosed,x"), std::string::npos);
    EXPECT_EQ(csv_field_end("a.jpg"), std::string::npos);
    EXPECT_EQ(csv_field_end("0,a.jpg,1", 2), 7u);

    EXPECT_EQ(csv_unquote("\"a\"\"b\""), "a\"b");
    EXPECT_EQ(csv_unquote("\"\"\"\""), "\"");
    EXPECT_EQ(csv_unquote("\"\""), "");
    EXPECT_EQ(csv_unquote("\""), "\"");
    EXPECT_EQ(csv_unquote("\"a\",b"), "\"a\",b");
    EXPECT_EQ(csv_unquote("plain"), "plain");
}

}  // namespace
