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
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlow {

// Reads one record at a time: one line, or several when a quoted field holds
// line breaks. Accepts "\n" and "\r\n", skips a leading UTF-8 byte-order
// mark, reads records of any length. A quote that joined lines but proves
// stray (still open at the end of the file, or followed by text other than
// a comma or the line end once closed) is taken as a plain character: its
// lines are read back as records of their own, so one bad row cannot
// swallow the rows after it.
class CsvReader {
public:
    explicit CsvReader(std::FILE* f) : f_(f) {}
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader();

    // The next record without its line end (line breaks inside quoted
    // fields are kept as read). False at end of file.
    bool next(std::string& record);

private:
    bool read_line(std::string& line);  // with its "\n" when it had one

    std::FILE* f_;
    char* buf_ = nullptr;  // getline's buffer, grown as needed
    size_t cap_ = 0;
    bool first_ = true;
    std::deque<std::string> pending_;  // lines read back after a stray quote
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
