#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <utility>

namespace tarnlow {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        f_ = other.release();
    }
    return *this;
}

std::FILE* File::release() { return std::exchange(f_, nullptr); }

bool File::close() {
    if (!f_) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
}

namespace {

// Opened without blocking (a FIFO with no writer would block open() itself),
// then kept only when it is a regular file, on which O_NONBLOCK changes
// nothing.
std::FILE* open_regular_for_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace

std::FILE* open_binary(const std::string& path, const char* mode) {
    std::string m(mode);
    if (m == "r" || m == "rb") return open_regular_for_read(path);
    if (m.find('b') == std::string::npos) m += 'b';
    return std::fopen(path.c_str(), m.c_str());
}

std::string open_failure_text(int err) {
    if (err == EINVAL) return "not a regular file";
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU: the text, possibly not in buf
}

bool write_text(std::FILE* f, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

bool write_text_crlf(std::FILE* f, std::string_view text) {
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
        const bool has_cr = nl > start && text[nl - 1] == '\r';
        if (!write_text(f, text.substr(start, nl - start - (has_cr ? 1 : 0))) || !write_text(f, "\r\n")) return false;
        start = nl + 1;
    }
    return write_text(f, text.substr(start));
}

bool write_text_line(std::FILE* f, std::string_view text) {
    return write_text(f, text) && write_text(f, "\r\n");
}

LineReader::~LineReader() { std::free(buf_); }

bool LineReader::next(std::string& line) {
    const ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0) {
        line.clear();
        return false;
    }
    size_t len = static_cast<size_t>(n);
    if (len > 0 && buf_[len - 1] == '\n') --len;
    if (len > 0 && buf_[len - 1] == '\r') --len;
    line.assign(buf_, len);
    if (first_) {
        first_ = false;
        if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    }
    return true;
}

int64_t read_regular_file_start(const std::string& path, size_t max_bytes, std::string& bytes) {
    bytes.clear();
    File f(open_binary(path, "r"));
    struct stat st {};
    if (!f || ::fstat(::fileno(f.get()), &st) != 0) return -1;
    bytes.resize(std::min(max_bytes, static_cast<size_t>(st.st_size)));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
    return static_cast<int64_t>(st.st_size);
}

}  // namespace tarnlow
