/*
 * Splits a FILE's text into CSV records, then records into fields. CsvReader::next takes lines
 * from read_line, which serves lines read back first (back_, then held_) and otherwise
 * block-buffered reads from read_file_line. scan carries quote state across those lines to decide
 * whether a quoted field runs on into the next line. When a join proves stray, every joined line
 * after the first moves to back_ and the first line is returned alone. csv_field_end finds field
 * boundaries; csv_split and csv_has_bare walk them, and csv_unquote unquotes each field.
 */
#include "platform/csv.h"

#include <algorithm>
#include <cstring>

namespace tarnlow {
namespace {

// Where a scan of record text stands after a line.
struct quote_state {
    // Set at the start and after each comma, so only a '"' that is a field's first character opens
    // quotes; a quote in mid-field is plain text.
    bool at_field_start = true;
    bool in_quotes = false;
    bool quote_pending = false;  // a '"' inside quotes: closing, or the first of ""
    bool malformed = false;      // text right after a closing quote
};

// State carries across calls so a joined record is scanned piece by piece: `a,"b\n` leaves
// in_quotes set, then in `c",d\n` the quote sets quote_pending and the comma closes the field.
void scan(std::string_view text, quote_state& s) {
    for (const char c : text) {
        if (s.in_quotes) {
            if (s.quote_pending) {
                s.quote_pending = false;
                if (c == '"') continue;  // "" stands for one quote
                s.in_quotes = false;     // the quote closed the field
                // Once the field closes, only a comma or a line end may follow; anything else
                // flags the record so next() reads its joined lines back. The character then falls
                // through to the checks below.
                if (c != ',' && c != '\r' && c != '\n') s.malformed = true;
            } else {
                if (c == '"') s.quote_pending = true;
                continue;
            }
        }
        if (c == ',') {
            s.at_field_start = true;
        } else {
            if (s.at_field_start && c == '"') s.in_quotes = true;
            s.at_field_start = false;
        }
    }
}

// A quote still pending at the end of the text counts as closing, so `"a"` at end of file with no
// line end is a complete record.
bool open_quote(const quote_state& s) { return s.in_quotes && !s.quote_pending; }

// Drops one '\n' and then every '\r' before it, so both "\n" and "\r\n" go, as does a trailing
// '\r' on a last line with no '\n'.
void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
}

constexpr size_t kReadBlock = size_t{64} << 10;

}  // namespace

// f is neither opened nor closed here; buf_ is sized once and refilled in place.
CsvReader::CsvReader(std::FILE* f, size_t max_record) : f_(f), max_record_(max_record), buf_(kReadBlock) {}

// Appends chunks of buf_ up to and including the next '\n', refilling buf_ with fread as needed.
// Bytes past max_record_ are consumed but not kept: a 3 MiB line under the 1 MiB default yields
// its first 1 MiB with cut set, and reading resumes after its newline.
bool CsvReader::read_file_line(line& out) {
    out.text.clear();
    out.cut = false;
    bool any = false;
    for (;;) {
        if (at_ == end_) {
            // Once an fread has returned nothing, eof_ stops later calls from calling it again.
            if (eof_) break;
            end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
            at_ = 0;
            if (end_ == 0) {
                eof_ = true;
                break;
            }
        }
        any = true;
        const char* start = buf_.data() + at_;
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
        const size_t n = newline ? static_cast<size_t>(newline - start) + 1 : end_ - at_;
        // Bytes still allowed in this line; the min keeps the subtraction from wrapping once text
        // has reached max_record_.
        const size_t room = max_record_ - std::min(max_record_, out.text.size());
        if (n > room) out.cut = true;
        out.text.append(start, std::min(n, room));
        // Advances past the whole chunk, not just the part kept, so the cut bytes are skipped.
        at_ += n;
        if (newline) break;
    }
    // Stays false only when end of file came before any byte, so the empty stretch after a final
    // '\n' is no line.
    if (!any) return false;
    if (first_) {
        first_ = false;
        // Only the file's first line is checked, so the same bytes later in the file stay as text.
        if (out.text.compare(0, 3, "\xEF\xBB\xBF") == 0) out.text.erase(0, 3);
    }
    return true;
}

// back_ holds lines that came before held_ in the file, so it is drained first.
bool CsvReader::read_line(line& out) {
    if (back_at_ < back_.size()) {
        // Ends after the next '\n' or, for a last piece of back_ with none, at its end; the min
        // clamps find's npos.
        const size_t end = std::min(back_.find('\n', back_at_), back_.size() - 1) + 1;
        out.text.assign(back_, back_at_, end - back_at_);
        out.cut = false;
        back_at_ = end;
        // Emptying back_ once drained makes reading_back() false again.
        if (back_at_ == back_.size()) {
            back_.clear();
            back_at_ = 0;
        }
        return true;
    }
    if (!held_) return read_file_line(out);
    // held_ keeps its own cut flag, so a cut line that ended a join still reports cut().
    out = std::move(*held_);
    held_.reset();
    return true;
}

bool CsvReader::next(std::string& record) {
    cut_ = false;
    // Taken before the read: whether this line comes from the read-back store.
    const bool read_back_line = reading_back();
    line first;
    if (!read_line(first)) {
        record.clear();
        return false;
    }
    record = std::move(first.text);
    // A cut line is a record of its own; so is a line read back with more
    // waiting behind it (a quote in it is as stray as the one before).
    if (first.cut || (read_back_line && reading_back())) {
        cut_ = first.cut;
        strip_line_end(record);
        return true;
    }
    // Fresh state for every record, so quotes never carry from one record into the next.
    quote_state state;
    scan(record, state);
    // Marks the end of the first line, so a failed join can be undone back to it.
    const size_t first_size = record.size();
    bool stray = false;
    while (open_quote(state)) {
        line more;
        if (!read_line(more)) break;
        // A join that would pass max_record_ stops here; the line is kept in held_, not dropped,
        // and the quote counts as stray.
        if (more.cut || record.size() + more.text.size() > max_record_) {
            held_ = std::move(more);  // nothing else waits: a join reads the file
            stray = true;
            break;
        }
        scan(more.text, state);
        record += more.text;
    }
    // A stray, still-open or malformed quote undoes the join: the later lines go to back_ and come
    // back through later next() calls. Only the last one read back may join the lines after it.
    // With nothing joined, the record is kept as it is.
    if ((stray || open_quote(state) || state.malformed) && record.size() > first_size) {
        back_.assign(record, first_size, std::string::npos);
        back_at_ = 0;
        record.resize(first_size);
    }
    strip_line_end(record);
    return true;
}

// An unquoted field ends at the next comma. A quoted one skips doubled quotes and closes at the
// first single quote; any text between that quote and the next comma stays in the field. E.g. for
// `"a""b",c` from 0, the pair at 2–3 is skipped, the quote at 5 closes, and the result is 6.
size_t csv_field_end(std::string_view record, size_t start) {
    // A start at or past the end, as after a trailing comma, means an empty last field.
    if (start >= record.size()) return std::string_view::npos;
    if (record[start] != '"') return record.find(',', start);
    for (size_t i = start + 1; i < record.size(); ++i) {
        if (record[i] != '"') continue;
        if (i + 1 < record.size() && record[i + 1] == '"') {
            ++i;  // doubled quote
            continue;
        }
        return record.find(',', i + 1);
    }
    return std::string_view::npos;
}

// A field counts as quoted only if it both begins and ends with '"', so a field with text after
// its closing quote is searched whole.
bool csv_has_bare(std::string_view record, char c) {
    size_t start = 0;
    // Uses <= so the empty field after a trailing comma is examined too.
    while (start <= record.size()) {
        const size_t end = csv_field_end(record, start);
        // With npos as the length, substr takes the rest of the record.
        const std::string_view field = record.substr(start, end == std::string_view::npos ? end : end - start);
        const bool quoted = field.size() >= 2 && field.front() == '"' && field.back() == '"';
        if (!quoted && field.find(c) != std::string_view::npos) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
    return false;
}

// n field-ending commas give n+1 fields: an empty record yields one empty field, and `a,` yields
// "a" and "".
std::vector<std::string> csv_split(std::string_view record) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t end = csv_field_end(record, start);
        if (end == std::string_view::npos) {
            fields.push_back(csv_unquote(start < record.size() ? record.substr(start) : std::string_view()));
            return fields;
        }
        fields.push_back(csv_unquote(record.substr(start, end - start)));
        start = end + 1;
    }
}

// Strips the outer quotes and turns each "" into one quote; the i + 2 test stops the closing quote
// from pairing with the one before it, so `""""` gives one quote.
std::string csv_unquote(std::string_view field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
    std::string out;
    out.reserve(field.size() - 2);
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        out.push_back(field[i]);
        if (field[i] == '"' && field[i + 1] == '"' && i + 2 < field.size()) ++i;
    }
    return out;
}

}  // namespace tarnlow
