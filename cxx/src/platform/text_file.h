// The one way text lists are written and read.
//
// Writers emit UTF-8 bytes with "\r\n" line ends and no byte-order mark,
// whatever the locale. Readers accept "\n" and "\r\n", skip a leading
// byte-order mark and hold lines up to a bound (1 MiB unless told).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlow {

// Owns a FILE*; closes it on destruction. Copying is not allowed.
class File {
public:
    File() = default;
    explicit File(std::FILE* f) : f_(f) {}
    File(File&& other) noexcept : f_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    std::FILE* release();
    // Returns false when flushing or closing failed (data may be lost).
    bool close();

private:
    std::FILE* f_ = nullptr;
};

// Opens a UTF-8 path in binary mode ("r", "w" or "a" plus "b"), close-on-exec
// (a started tool must not hold the run's files). Null on failure, with errno
// set. For reading only a regular file is opened, without
// blocking: a FIFO or a device could block a worker forever (errno EINVAL;
// EISDIR for a folder). Writing never goes through a link planted at `path`:
// "w" creates a new file under a hidden name in the same folder and renames
// it over `path` (a symbolic or hard link there is replaced, its target left
// as it was); "a" appends only to a regular file with no other name (ELOOP
// for a symbolic link, EMLINK for a hard link, EINVAL for anything else).
std::FILE* open_binary(const std::string& path, const char* mode);

// Opens for reading a file that a tool produced for the run (an extracted
// file, a frame, a download): never through a symbolic link at `path`
// (ELOOP), and only a regular file (EINVAL) with no other name (EMLINK: a
// hard link could be to any file of the system) that belongs to this
// process's user (EPERM). Null on failure, with errno set.
std::FILE* open_tool_output(const std::string& path);

// Why open_binary or open_tool_output failed, from its errno: "not a regular
// file", "a symbolic link", "a file with other names (a hard link)", "a
// file of another user", or the system's text.
std::string open_failure_text(int err);

// Reads at most `max_bytes` from the start of a regular file into `bytes`;
// anything else (a folder, a FIFO, a device) is refused without blocking.
// A file that reports no size (those of /proc) is read up to `max_bytes`.
// The file's whole size in bytes as it reports it; -1 when it cannot be read.
int64_t read_regular_file_start(const std::string& path, size_t max_bytes, std::string& bytes);

// Writes text followed by "\r\n". Returns false on a write error.
bool write_text_line(std::FILE* f, std::string_view text);
// Writes text as is (no line end added).
bool write_text(std::FILE* f, std::string_view text);
// Writes text with every "\n" written as "\r\n" (what a text-mode file does).
bool write_text_crlf(std::FILE* f, std::string_view text);

// Bytes of a line a LineReader holds unless its caller says otherwise: no
// row of a list, a statistics file or a log is that long.
constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Reads one line into `line` (without its line end). Returns false at end of
// file. A leading byte-order mark is skipped. A line longer than `max_bytes`
// is cut there: `line` holds its first max_bytes bytes, cut() says so, and
// the rest of it is read past without being held (a file of one huge line
// costs no more memory than the bound).
class LineReader {
public:
    explicit LineReader(std::FILE* f, size_t max_bytes = kMaxLineBytes) : f_(f), max_(max_bytes) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    bool next(std::string& line);
    // The last line next() gave was longer than the bound.
    bool cut() const { return cut_; }

private:
    bool fill();

    std::FILE* f_;
    size_t max_;
    std::vector<char> buf_;  // bytes read ahead, [at_, end_) not given yet
    size_t at_ = 0;
    size_t end_ = 0;
    bool first_ = true;
    bool cut_ = false;
};

}  // namespace tarnlow
