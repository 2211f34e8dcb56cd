/*
 * Reads at most kMaxTokenFileBytes of a token file and splits them at newlines into up to three
 * lines. The first two lines are kept without a trailing carriage return.
 */
#include "reporting/token_file.h"

#include "platform/text_file.h"

namespace tarnlow {

std::string token;

namespace {

void drop_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::optional<token_file_lines> read_token_file(const std::string& path) {
    std::string bytes;
    // A size above the limit means that only the start of the file was read.
    const int64_t size = read_regular_file_start(path, kMaxTokenFileBytes, bytes);
    if (size < 0) return std::nullopt;
    const bool whole = size <= kMaxTokenFileBytes;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);

    token_file_lines lines;
    size_t begin = 0;
    // "abc\r\nxyz" gives first "abc", second "xyz" and count 2; a final newline adds no empty
    // line.
    while (begin < bytes.size() && lines.count < 3) {
        size_t end = bytes.find('\n', begin);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(begin, end - begin);
        drop_line_end(line);
        if (lines.count == 0) lines.first = line;
        if (lines.count == 1) lines.second = line;
        lines.count++;
        begin = end + 1;
    }
    if (!whole && lines.count < 3) lines.count = 3;  // more follows than was read
    if (lines.first.empty()) return std::nullopt;
    return lines;
}

}  // namespace tarnlow
