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
