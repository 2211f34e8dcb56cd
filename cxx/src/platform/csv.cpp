#include "platform/csv.h"

#include <cstdlib>
#include <stdio.h>

namespace tarnlow {
namespace {

// Where a scan of record text stands after a line.
struct quote_state {
    bool at_field_start = true;
    bool in_quotes = false;
    bool quote_pending = false;  // a '"' inside quotes: closing, or the first of ""
    bool malformed = false;      // text right after a closing quote
};

void scan(std::string_view text, quote_state& s) {
    for (const char c : text) {
        if (s.in_quotes) {
            if (s.quote_pending) {
                s.quote_pending = false;
                if (c == '"') continue;  // "" stands for one quote
                s.in_quotes = false;     // the quote closed the field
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

bool open_quote(const quote_state& s) { return s.in_quotes && !s.quote_pending; }

void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

CsvReader::~CsvReader() { std::free(buf_); }

bool CsvReader::read_line(std::string& line) {
    if (!pending_.empty()) {
        line = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }
    const ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    line.assign(buf_, static_cast<size_t>(n));
    if (first_) {
        first_ = false;
        if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    }
    return true;
}

bool CsvReader::next(std::string& record) {
    std::vector<std::string> lines(1);
    if (!read_line(lines[0])) {
        record.clear();
        return false;
    }
    quote_state state;
    scan(lines[0], state);
    while (open_quote(state)) {
        std::string more;
        if (!read_line(more)) break;
        scan(more, state);
        lines.push_back(std::move(more));
    }
    if ((open_quote(state) || state.malformed) && lines.size() > 1) {
        // The quote that joined the lines was a stray one: it is still open
        // at the end of the file, or text follows the quote that closed it.
        for (size_t i = lines.size(); i-- > 1;) pending_.push_front(std::move(lines[i]));
        lines.resize(1);
    }
    record.clear();
    for (const std::string& line : lines) record += line;
    strip_line_end(record);
    return true;
}

size_t csv_field_end(std::string_view record, size_t start) {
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

bool csv_has_bare(std::string_view record, char c) {
    size_t start = 0;
    while (start <= record.size()) {
        const size_t end = csv_field_end(record, start);
        const std::string_view field = record.substr(start, end == std::string_view::npos ? end : end - start);
        const bool quoted = field.size() >= 2 && field.front() == '"' && field.back() == '"';
        if (!quoted && field.find(c) != std::string_view::npos) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
    return false;
}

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
