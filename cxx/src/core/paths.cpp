/*
 * Helpers for the file paths of a run: conversion between wide and UTF-8 narrow text, joining and
 * splitting on "/", names of output files, stat-based file tests, file opening that reports
 * failures, directory creation, environment lookup, unique temp names and a short hash suffix.
 * Wide paths are turned into UTF-8 with safe_convert before every system call. Folders strictly
 * below work_dir are made through make_real_folders from the work folder down. Other folders are
 * made one prefix at a time with mkdir.
 */
#include "core/paths.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "core/commands.h"
#include "core/log.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "platform/real_folder.h"
#include "platform/text_file.h"
#include "platform/utf8.h"

namespace tarnlow {

std::string safe_convert(std::wstring_view text) { return utf8_encode(text); }
std::wstring safe_reconvert(std::string_view text) { return utf8_decode(text); }

// Only "/" is used as the separator: the split and join helpers below search for '/' alone.
std::wstring path_separator() { return L"/"; }

namespace {

// Joins with exactly one "/" at the seam when neither side doubles it; an empty side gives the
// other side unchanged. Example: "out/" and "/x.bin" give "out/x.bin", and "out" and "x.bin" give
// the same.
template <typename S>
S join(const S& a, const S& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    S out = a;
    if (out.back() != '/') out.push_back('/');
    // Only one leading "/" of b is dropped, so "//x" after "out" gives "out//x".
    out.append(b, b.front() == '/' ? 1 : 0, S::npos);
    return out;
}

// Drops every character of text that appears anywhere in chars, keeping the order of the rest.
template <typename S>
S without_chars(const S& text, const S& chars) {
    S out;
    out.reserve(text.size());
    for (auto c : text) {
        if (chars.find(c) == S::npos) out.push_back(c);
    }
    return out;
}

// Text after the last "/", or the whole path when it has none; "a/b/" gives "".
template <typename S>
S base_of(const S& path) {
    const auto pos = path.rfind('/');
    return pos == S::npos ? path : path.substr(pos + 1);
}

// Text before the last "/", or the whole path (not ".") when it has none; "/x" gives "".
template <typename S>
S dir_of(const S& path) {
    const auto pos = path.rfind('/');
    return pos == S::npos ? path : path.substr(0, pos);
}

// stat follows symbolic links, so the callers judge what a link points to, not the link itself.
bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

std::wstring path_join(const std::wstring& a, const std::wstring& b) { return join(a, b); }
std::string path_join(const std::string& a, const std::string& b) { return join(a, b); }

namespace {

// Every name except FILENAME_CONNECTED_COMPONENTS gets "test_" or "atrain_" in front of the
// prefix. Example: test run, prefix "p1_", name "m.bin" gives "test_p1_m.bin".
std::string output_name(bool is_test, const std::string& prefix, const std::string& name) {
    std::string file;
    if (name != FILENAME_CONNECTED_COMPONENTS) file = is_test ? "test_" : "atrain_";
    file += prefix;
    file += name;
    return file;
}

}  // namespace

int work_dir_file_path(bool is_test, const std::string& prefix, const std::string& name, std::wstring& out) {
    // An empty prefix in compressed mode is logged as fatal before the path is built.
    if (compressed_mode.load(std::memory_order_relaxed) && prefix.empty()) {
        log_message(LOG_FATAL, "Found compressed_mode with filename %s prefix %s work_dir\n", name.c_str(),
                    prefix.c_str());
    }
    out = output_file_path(output_name(is_test, prefix, name));
    return 0;
}

std::wstring stored_output_path(bool is_test, const std::string& prefix, const std::string& name) {
    return stored_file_path(output_name(is_test, prefix, name));
}

std::string flatten_path_name(const std::string& path) { return without_chars(path, std::string("/\\:")); }
std::wstring flatten_path_name_w(const std::wstring& path) { return without_chars(path, std::wstring(L"/\\:")); }
std::string remove_char(const std::string& text, char c) { return without_chars(text, std::string(1, c)); }
std::wstring remove_char_w(const std::wstring& text, wchar_t c) { return without_chars(text, std::wstring(1, c)); }

std::string basename(const std::string& path) { return base_of(path); }
std::wstring basename_w(const std::wstring& path) { return base_of(path); }
std::string dirname(const std::string& path) { return dir_of(path); }
std::wstring dirname_w(const std::wstring& path) { return dir_of(path); }

std::string get_extension(const std::string& name) {
    const auto pos = name.rfind('.');
    // The result keeps its dot, and ".tmp" stands in when there is no dot or the dot is last.
    // Example: "a.tar.gz" gives ".gz" and "name." gives ".tmp".
    if (pos == std::string::npos || pos + 1 == name.size()) return ".tmp";
    return name.substr(pos);
}

bool ends_with(const std::string& value, const std::string& suffix) {
    return suffix.size() <= value.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ends_with(const std::wstring& value, const std::wstring& suffix) {
    return suffix.size() <= value.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_under_folder(const std::wstring& path, const std::wstring& folder) {
    // True only for paths strictly below folder at a "/" boundary. Example: folder "/w" matches
    // "/w/x" but not "/w2/x" and not "/w" itself.
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return folder.back() == L'/' || path[folder.size()] == L'/';
}

namespace {

// Whether `value` ends with the lower-case `suffix`, its ASCII letters in
// either case: tolower follows the locale, and under tr_TR "I" lowers to a
// dotless i (or stays), so ".TIF" would not be ".tif".
template <typename S>
bool ends_with_ascii_nocase(const S& value, const S& suffix) {
    // Only value is lowered, so a suffix passed with capital letters never matches.
    if (suffix.size() > value.size()) return false;
    const size_t at = value.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        auto c = value[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<typename S::value_type>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

bool ends_with_nocase(const std::string& value, const std::string& suffix) {
    return ends_with_ascii_nocase(value, suffix);
}

bool ends_with_nocase_w(const std::wstring& value, const std::wstring& suffix) {
    return ends_with_ascii_nocase(value, suffix);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    // A link to a regular file counts, because stat follows links.
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_regular_file(const std::wstring& path) { return is_regular_file(safe_convert(path)); }

bool is_directory(const std::string& path) {
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool is_directory(const std::wstring& path) { return is_directory(safe_convert(path)); }

bool file_missing(const std::string& path, bool report) {
    struct stat st;
    // A path that exists but is not a regular file, such as a folder, counts as missing without a
    // report. Only a failed stat is reported.
    if (stat_path(path, st)) return !S_ISREG(st.st_mode);
    if (report) {
        // errno is saved first because the calls that build the report may overwrite it.
        const int err = errno;
        report_failure("Filesystem Error", "Failed to open file %s with error %s\n", path.c_str(),
                       system_error_text(err).c_str());
    }
    return true;
}

bool file_missing_w(const std::wstring& path, bool report) { return file_missing(safe_convert(path), report); }

int64_t get_file_size(const std::wstring& path) {
    // The file is opened and then measured with fstat; -1 when either the open or fstat fails.
    File f(open_binary(safe_convert(path), "r"));
    if (!f) return -1;
    struct stat st;
    if (::fstat(::fileno(f.get()), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// "b" is added only for binary; "e" always ends the mode, which glibc reads as close-on-exec.
// Example: "r" with binary gives "rbe".
std::string utf8_open_mode(const std::string& mode, bool binary) { return (binary ? mode + "b" : mode) + "e"; }

std::FILE* open_file_for_write(const std::string& path, bool /*binary: the same bytes either way*/) {
    // The binary flag is ignored here; the file is always opened through open_binary with "w". On
    // failure the error is reported and null returned.
    std::FILE* f = open_binary(path, "w");
    if (!f) {
        const int err = errno;
        report_failure("Filesystem Error", "Failed to open file %s for writing: %s\n", path.c_str(),
                       system_error_text(err).c_str());
    }
    return f;
}

std::FILE* open_file_for_write_w(const std::wstring& path, bool binary) {
    return open_file_for_write(safe_convert(path), binary);
}

std::FILE* open_file_for_read_w(const std::wstring& path, bool binary) {
    const std::string narrow = safe_convert(path);
    std::FILE* f = std::fopen(narrow.c_str(), utf8_open_mode("r", binary).c_str());
    if (!f) {
        const int err = errno;
        report_failure("Filesystem Error", "Failed to open file %s for reading: %s\n", narrow.c_str(),
                       system_error_text(err).c_str());
    }
    return f;
}

namespace {

// mkdir that also succeeds when the folder is already there; a regular file
// (or anything else) in its place is a failure.
int make_one_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    const int err = errno;
    // EEXIST counts as success only when a folder is there, and a link to a folder also passes
    // because is_directory follows links.
    if (err == EEXIST && is_directory(path)) return 0;
    return err == EEXIST ? ENOTDIR : err;
}

int report_mkdir_failure(const std::string& path, int err) {
    const std::string text = system_error_text(err);
    if (text.empty()) {
        log_message(LOG_WARNING, "Error creating directory %s Error code: %d\n", path.c_str(), err);
    } else {
        log_message(LOG_WARNING, "Error creating directory %s Error code: %d Message: %s\n", path.c_str(), err,
                    text.c_str());
    }
    // Every call returns 1, so callers can pass the result on as their own failure.
    return 1;
}

// The work folder below which every folder is made as a real folder; "" for none.
std::string work_folder_above(const std::string& path) {
    if (work_dir.empty()) return std::string();
    const std::wstring wide = safe_reconvert(path);
    // A path equal to work_dir gives "", so the work folder itself is made by the plain mkdir loop
    // and creation does not recurse.
    return is_under_folder(wide, work_dir) ? safe_convert(work_dir) : std::string();
}

// Folders below the work folder are made relative to its descriptor, never
// through a link: outputs written through a linked folder would land
// wherever it points.
int create_below_work_dir(const std::string& work, const std::string& path) {
    // The work folder itself is made first. The remainder keeps its leading "/": work "/w" and
    // path "/w/a/b" pass "/a/b" to make_real_folders.
    if (create_directory(work) != 0) return 1;
    std::string where;
    const int err = make_real_folders(work, path.substr(work.size()), where);
    if (err == 0) return 0;
    log_message(LOG_WARNING, "Error creating directory %s: %s (output folders must be real folders of this user)\n",
                where.c_str(), real_folder_failure_text(err).c_str());
    return 1;
}

}  // namespace

int create_directory(const std::string& path) {
    // Paths of PATH_MAX bytes or more are refused before any folder is made.
    if (path.size() >= PATH_MAX) {
        log_message(LOG_WARNING, "Error: directory name too long: %s\n", path.c_str());
        return 1;
    }
    const std::string work = work_folder_above(path);
    if (!work.empty()) return create_below_work_dir(work, path);
    // The search starts at index 1 so a leading "/" never yields mkdir(""). Example: "/a/b/" makes
    // "/a" and "/a/b", then the final mkdir of "/a/b/" meets EEXIST on a folder and succeeds.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        log_message(LOG_DEBUG, "Going to create dir %s\n", prefix.c_str());
        const int err = make_one_dir(prefix);
        if (err != 0) return report_mkdir_failure(prefix, err);
    }
    log_message(LOG_DEBUG, "Going to create directory %s\n", path.c_str());
    const int err = make_one_dir(path);
    return err == 0 ? 0 : report_mkdir_failure(path, err);
}

int create_directories(const std::wstring& path) { return create_directory(safe_convert(path)); }

int ensure_output_dir(const std::wstring& folder) {
    const std::string narrow = safe_convert(folder);
    // The shortcut for an existing folder is skipped below the work folder, so those paths always
    // go through the real-folder check.
    if (work_folder_above(narrow).empty() && is_directory(folder)) return 0;
    log_message(LOG_DEBUG, "Going to create output dir %s\n", narrow.c_str());
    if (create_directories(folder) == 0) return 0;
    log_message(LOG_FATAL, "Failed to create output folder %s\n", narrow.c_str());
    return 1;
}

std::wstring get_env_w(const std::wstring& name) {
    const char* value = std::getenv(safe_convert(name).c_str());
    return value ? safe_reconvert(value) : std::wstring();
}

std::wstring home_dir() {
    // USERPROFILE is tried before HOME, and "." is used when both are unset or empty.
    std::wstring home = get_env_w(L"USERPROFILE");
    if (home.empty()) home = get_env_w(L"HOME");
    return home.empty() ? L"." : home;
}

std::string temp_filename(const std::string& source, const std::string& folder) {
    // The microsecond clock alone collides between workers: every name takes
    // a value above the last one handed out.
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    int64_t prev = last.load(std::memory_order_relaxed);
    int64_t value;
    do {
        // On a failed exchange prev is reloaded and the value computed again, so each name within
        // the process gets a value above every earlier one. Example: last 1000 and clock 1000 give
        // 1001.
        value = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, value, std::memory_order_relaxed));

    std::string out = folder;
    if (!out.empty() && out.back() != '/') out += '/';
    // Example: folder "tmp", source "a.png" and value 1001 give "tmp/temp_1001.png"; an empty
    // folder adds no "/".
    return out + "temp_" + std::to_string(value) + get_extension(source);
}

std::wstring path_hash_suffix(const std::wstring& path) {
    // 32-bit FNV-1a over the UTF-8 bytes of the path; an empty path gives "-811c9dc5".
    uint32_t h = 2166136261u;
    for (const unsigned char c : safe_convert(path)) {
        h ^= c;
        h *= 16777619u;
    }
    char text[16];
    // "-" and eight hex digits need 10 bytes with the terminator, within the 16 of the buffer.
    std::snprintf(text, sizeof text, "-%08x", h);
    return safe_reconvert(text);
}

}  // namespace tarnlow
