// Reading CSV text as the list writers produce it: fields separated by
// commas; a field that begins with a double quote runs to its closing quote
// and may hold commas, doubled quotes ("") and line breaks.
//
//   CsvReader reader(f);                  // f stays owned by the caller
//   std::string record;
//   while (reader.next(record)) {
//       std::vector<std::string> fields = csv_split(record);
//       ...
//   }
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlow {

// Bytes a record may hold: far more than any row of a list names (a path
// is at most 4096 bytes), so that one line or one quoted field cannot make
// the reader hold a file's worth of text.
constexpr size_t kMaxCsvRecord = size_t{1} << 20;

// Reads one record at a time: one line, or several when a quoted field holds
// line breaks. Accepts "\n" and "\r\n", skips a leading UTF-8 byte-order
// mark. A quote that joined lines but proves stray (still open at the end of
// the file or past `max_record` bytes, or followed by text other than a
// comma or the line end once closed) is taken as a plain character: its
// lines are read back as records of their own, which join no other line
// read back (the last may join the lines after it), so that one bad row can
// neither swallow the rows after it nor make the reading quadratic. A line
// longer than `max_record` bytes is one record of its first `max_record`
// bytes (cut() says so); the rest of it is skipped unread. Memory: one
// record and the lines read back, both at most `max_record` bytes.
class CsvReader {
public:
    explicit CsvReader(std::FILE* f, size_t max_record = kMaxCsvRecord);
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // The next record without its line end (line breaks inside quoted
    // fields are kept as read). False at end of file.
    bool next(std::string& record);
    // The record next() gave was a longer line, cut to max_record bytes.
    bool cut() const { return cut_; }

private:
    struct line {
        std::string text;  // with its "\n" when it had one
        bool cut = false;
    };
    bool read_line(line& out);  // a line read back, else the file's next
    bool read_file_line(line& out);
    bool reading_back() const { return back_at_ < back_.size() || held_; }

    std::FILE* f_;
    size_t max_record_;
    std::vector<char> buf_;
    size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    bool first_ = true;
    bool cut_ = false;
    // Lines read back after a stray quote: the joined ones (one text, no
    // cut among them), then the line that ended the join.
    std::string back_;
    size_t back_at_ = 0;
    std::optional<line> held_;
};

// Index of the comma that ends the field starting at `start`: for a quoted
// field the first comma after its closing quote. npos when the field runs to
// the end of the record (or its quote is never closed).
size_t csv_field_end(std::string_view record, size_t start = 0);

// True when `c` occurs in the record outside a quoted field (a quoted field
// may hold any character but its own quote).
bool csv_has_bare(std::string_view record, char c);

// The record's fields, each unquoted as csv_unquote does.
std::vector<std::string> csv_split(std::string_view record);

// A text that begins and ends with a double quote loses both and has every
// doubled quote made single; any other text is returned unchanged.
std::string csv_unquote(std::string_view field);

}  // namespace tarnlow
