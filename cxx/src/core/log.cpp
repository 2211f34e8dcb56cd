#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>

#include "core/escaping.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"
#include "platform/utf8.h"

namespace tarnlow {
namespace {

constexpr size_t kMessageBytes = 1024;  // a longer message is cut
constexpr size_t kReportBytes = 2056;
constexpr int kImageLimitsSilentAfter = 10;

std::atomic<failure_event_sink> failure_sink{nullptr};

struct LevelFormat {
    const char* tag;
    const char* color_on;  // empty: the level has no colour form
};

constexpr LevelFormat kLevels[] = {
    {"DEBUG", "\x1b[33m"},
    {"INFO", ""},
    {"WARNING", "\x1b[38;5;214m"},
    {"ERROR", "\x1b[31m"},
    {"FATAL", "\x1b[31m"},
};

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::string format_line(int level, const char* message) {
    const LevelFormat& f = kLevels[level];
    std::string line;
    const bool color = log_use_color != 0 && f.color_on[0] != '\0';
    if (color) line += f.color_on;
    line += time_stamp();
    line += " [";
    line += f.tag;
    line += "] ";
    line += message;
    if (color) line += "\x1b[0m";
    return line;
}

void emit(int level, const char* message) {
    const std::string line = format_line(level, message);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (level >= LOG_INFO) append_log_line(line);
}

bool level_passes(int level) {
    if (level < global_log_error_level) return false;
    if (level >= LOG_FATAL) run_error_flag.store(1, std::memory_order_relaxed);
    return !quiet;
}

// The text cut to fit `bytes` (the terminator included) before the first
// character that does not fit whole, never inside one (a byte that is no
// UTF-8 counts alone), and still ending its line: a cut line would otherwise
// lose its line end and take the next line onto it.
std::string fit_line(const std::string& text, size_t bytes) {
    if (text.size() < bytes) return text;
    const size_t room = bytes - 2;  // the line end and the terminator
    size_t end = 0;
    while (end < text.size()) {
        const size_t n = std::max<size_t>(utf8_sequence_length(text, end), 1);
        if (end + n > room) break;
        end += n;
    }
    return text.substr(0, end) + "\n";
}

// A formatted text whose controls are escaped already.
void log_escaped(int level, const std::string& text) {
    if (!level_passes(level)) return;
    emit(level, fit_line(text, kMessageBytes).c_str());
}

}  // namespace

void log_message(int level, const char* format, ...) {
    if (level < LOG_DEBUG || level > LOG_FATAL || !level_passes(level)) return;
    va_list args;
    va_start(args, format);
    const std::string message = format_escaping_text(format, args, kMessageBytes - 1);
    va_end(args);
    emit(level, fit_line(message, kMessageBytes).c_str());
}

void report_failure(const char* category, const char* format, ...) {
    va_list args;
    va_list line_args;
    va_start(args, format);
    va_copy(line_args, args);
    // The report as a whole, and the shorter form the log line has room for
    // (the same text when it is short).
    const std::string shown = fit_line(format_escaping_text(format, args, kReportBytes - 1), kReportBytes);
    va_end(args);
    const bool silenced = image_error_count.load(std::memory_order_relaxed) > kImageLimitsSilentAfter &&
                          std::string(category) == "Image Limits";
    if (!silenced) {
        log_escaped(LOG_ERROR,
                    shown.size() < kMessageBytes ? shown : format_escaping_text(format, line_args, kMessageBytes - 1));
        // The bare copy keeps the look of a format-escaped text ("%" doubled),
        // which readers of error.msg know; it is never formatted again.
        append_log_line(escape_percent(shown));
    }
    va_end(line_args);
    if (run_sentry == 0 || input_error_seen.load(std::memory_order_relaxed)) return;
    if (failure_event_sink sink = failure_sink.load(std::memory_order_acquire)) sink(category, shown.c_str(), 2);
}

void set_failure_event_sink(failure_event_sink sink) { failure_sink.store(sink, std::memory_order_release); }

std::FILE* open_log_fp(std::wstring& path) {
    path.clear();
    if (work_dir.empty()) return nullptr;
    path = path_join(work_dir, safe_reconvert(FILENAME_ERROR_MSG));
    std::string name;
    try {
        name = safe_convert(path);
    } catch (const std::range_error&) {  // a value above U+10FFFF: no file has that name
        return nullptr;
    }
    return open_binary(name, "a");
}

namespace {

// The path for the warning on standard error, whatever values it holds.
std::string printable_path(const std::wstring& path) {
    try {
        return escape_non_utf8(safe_convert(path));
    } catch (const std::range_error&) {
        return "(a path that names no file)";
    }
}

// A log that would grow past max_log_bytes moves to "error.msg.1" (replacing
// the one before) and starts again, so that a long-lived search service
// never fills the disk.
void rotate_log_if_full(std::wstring& path, File& f, size_t adding) {
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0 || st.st_size == 0) return;
    if (static_cast<uint64_t>(st.st_size) + adding <= static_cast<uint64_t>(std::max(max_log_bytes, 0))) return;
    f.close();
    const std::string narrow = safe_convert(path);
    std::rename(narrow.c_str(), (narrow + ".1").c_str());
    f = File(open_log_fp(path));
}

}  // namespace

void append_log_line(const std::string& text) {
    if (work_dir.empty()) return;  // no work folder: the log is standard output alone
    std::lock_guard<std::mutex> lock(log_mutex);
    std::wstring path;
    File f(open_log_fp(path));
    if (f) rotate_log_if_full(path, f, text.size() + 1);
    if (f) {
        write_text_crlf(f.get(), text);
    } else {
        std::fprintf(stderr, "Warning: Failed to open log file for writing %s\n", printable_path(path).c_str());
    }
}

namespace {

// The source path from the repository's root: a build that compiles sources
// by relative paths (a compiler cache rewrites them so) gives "../../cxx/..",
// which the build's prefix map of absolute paths does not shorten.
const char* source_path(const char* file) {
    while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) file += file[1] == '/' ? 2 : 3;
    return file;
}

}  // namespace

void assertion_failed(const char* condition, const char* file, int line) {
    report_failure("Assertion", "Failed assertion %s %s:%d\n", condition, source_path(file), line);
    run_error_flag.store(1, std::memory_order_relaxed);
}

void assertion_failed_cmp(const char* left, const char* op, const char* right, double left_value,
                          double right_value, const char* file, int line) {
    report_failure("Assertion", "Failed assertion %s %s %s %.4f %.4f %s:%d\n", left, op, right, left_value,
                   right_value, source_path(file), line);
    run_error_flag.store(1, std::memory_order_relaxed);
}

}  // namespace tarnlow
