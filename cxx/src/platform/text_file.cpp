/*
 * Opens files for the program after checking what kind of file a path names, writes text with CRLF
 * line ends, and reads lines of bounded length. File owns a FILE* and closes it on move assignment
 * or close. Each opening function works on a raw descriptor opened with O_CLOEXEC and wraps it
 * through fdopen_or_close only after its checks pass, so the descriptor is closed whenever the
 * FILE is not made. A refusal leaves a chosen errno that open_failure_text turns into words.
 * LineReader refills a 64 KiB buffer, skips a UTF-8 byte order mark at the start, and cuts lines
 * at max_ bytes.
 */
#include "platform/text_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <utility>

namespace tarnlow {

// The old stream is closed first with its result ignored; a self-move changes nothing.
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
    // f_ is cleared even on failure: after fclose the stream is gone either way.
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
}

namespace {

std::FILE* fdopen_or_close(int fd, const char* mode) {
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        // Saved because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

// Opened without blocking (a FIFO with no writer would block open() itself),
// then kept only when it is a regular file, on which O_NONBLOCK changes
// nothing.
std::FILE* open_regular_for_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat itself failed, st stays zeroed and the error given is EINVAL.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return fdopen_or_close(fd, "rb");
}

// A name in the folder of `path` that no other writer of this process uses.
std::string hidden_sibling(const std::string& path) {
    // Shared by all threads, so concurrent writers get distinct numbers; the pid keeps processes
    // apart.
    static std::atomic<uint64_t> sequence{0};
    const size_t slash = path.rfind('/');
    // A path without a slash gets its sibling in the current folder.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + ".tarnlow-" + std::to_string(::getpid()) + "-" +
           std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)) + ".new";
}

// Only a file or a link is replaced: never a folder, a device or a FIFO.
std::FILE* open_replacing(const std::string& path) {
    struct stat st {};
    // A path that does not exist yet (lstat fails) is simply created. A link is replaced itself by
    // the rename, not its target.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    const std::string fresh = hidden_sibling(path);
    // O_EXCL and O_NOFOLLOW make this fail rather than reuse anything already at the hidden name.
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // The rename comes before any write, so from here the path names a new empty file; other hard
    // links of the old file keep its contents.
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return fdopen_or_close(fd, "wb");
}

std::FILE* open_appending(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP; O_NONBLOCK keeps a FIFO from blocking the
    // open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A file with more than one name is refused; if fstat failed, zeroed st gives EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        const int err = !S_ISREG(st.st_mode) ? EINVAL : EMLINK;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return fdopen_or_close(fd, "ab");
}

}  // namespace

std::FILE* open_binary(const std::string& path, const char* mode) {
    const std::string m(mode);
    // Only these six modes are known; any other, "r+" included, fails with EINVAL.
    if (m == "r" || m == "rb") return open_regular_for_read(path);
    if (m == "w" || m == "wb") return open_replacing(path);
    if (m == "a" || m == "ab") return open_appending(path);
    errno = EINVAL;
    return nullptr;
}

std::FILE* open_tool_output(const std::string& path) {
    // Besides being a regular file, it must have exactly one name and belong to the effective
    // user.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (st.st_nlink != 1) {
        err = EMLINK;
    } else if (st.st_uid != ::geteuid()) {
        err = EPERM;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return fdopen_or_close(fd, "rb");
}

std::string open_failure_text(int err) {
    if (err == EINVAL) return "not a regular file";
    if (err == ELOOP) return "a symbolic link";
    if (err == EMLINK) return "a file with other names (a hard link)";
    if (err == EPERM) return "a file of another user";
    char buf[256];
    // The GNU form returns a pointer that may be a static text rather than buf.
    return strerror_r(err, buf, sizeof buf);  // GNU: the text, possibly not in buf
}

bool write_text(std::FILE* f, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

bool write_text_crlf(std::FILE* f, std::string_view text) {
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
        // "a\r\nb\nc" becomes "a\r\n", "b\r\n", "c": a "\r" already before a newline is not
        // doubled, and a lone "\r" stays as it is.
        const bool has_cr = nl > start && text[nl - 1] == '\r';
        if (!write_text(f, text.substr(start, nl - start - (has_cr ? 1 : 0))) || !write_text(f, "\r\n")) return false;
        start = nl + 1;
    }
    return write_text(f, text.substr(start));
}

bool write_text_line(std::FILE* f, std::string_view text) {
    // Newlines inside text are not converted.
    return write_text(f, text) && write_text(f, "\r\n");
}

bool LineReader::fill() {
    constexpr size_t kChunk = 64 << 10;
    // The buffer is allocated once and reused by every later fill.
    if (buf_.empty()) buf_.resize(kChunk);
    at_ = 0;
    end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    // The mark is skipped only in the very first fill, and only if that read got at least 3 bytes.
    if (first_ && end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) at_ = 3;
    first_ = false;
    return end_ > 0;
}

bool LineReader::next(std::string& line) {
    line.clear();
    cut_ = false;
    bool read = false;  // a byte or a line end
    // Up to max_ + 1 bytes are held: the last may be the "\r" of a line
    // of exactly max_ bytes.
    for (;;) {
        if (at_ == end_ && !fill()) break;
        const char* start = buf_.data() + at_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
        const size_t take = nl ? static_cast<size_t>(nl - start) : end_ - at_;
        // With max_ 4, "abcd\r\n" keeps "abcd\r" and loses the "\r" below, uncut; "abcde\n" keeps
        // 5 bytes, is marked cut and ends as "abcd".
        const size_t room = max_ + 1 - std::min(line.size(), max_ + 1);
        if (take > room) cut_ = true;
        line.append(start, std::min(take, room));
        // Skips past the newline too, so the next call starts on the following line.
        at_ += take + (nl ? 1 : 0);
        read = true;
        if (nl) break;
    }
    if (!cut_ && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_) cut_ = true;
    if (cut_) line.resize(max_);
    // An empty line still returns true; false means the end came before any byte.
    return read;
}

int64_t read_regular_file_start(const std::string& path, size_t max_bytes, std::string& bytes) {
    bytes.clear();
    File f(open_binary(path, "r"));
    struct stat st {};
    if (!f || ::fstat(::fileno(f.get()), &st) != 0) return -1;
    // A reported size of 0 still reads up to max_bytes; the result is then trimmed to what fread
    // got, while the return is the file's size.
    bytes.resize(st.st_size > 0 ? std::min(max_bytes, static_cast<size_t>(st.st_size)) : max_bytes);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
    return static_cast<int64_t>(st.st_size);
}

}  // namespace tarnlow
