#include "reporting/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_file.h"

namespace tarnlow {

std::string token;

namespace {

// At most kMaxTokenFileBytes of a regular file; `whole` tells whether that
// was all of it.
bool read_start(const std::string& path, std::string& bytes, bool& whole) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    File f(::fdopen(fd, "rb"));
    if (!f) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bytes.resize(static_cast<size_t>(kMaxTokenFileBytes));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
    whole = st.st_size <= kMaxTokenFileBytes;
    return true;
}

void drop_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::optional<token_file_lines> read_token_file(const std::string& path) {
    std::string bytes;
    bool whole = false;
    if (!read_start(path, bytes, whole)) return std::nullopt;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);

    token_file_lines lines;
    size_t begin = 0;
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
