// Paths, output names, text conversion and small file helpers.
//
// Paths are wide strings inside the library and UTF-8 at the system's file
// calls. The separator is "/". None of these functions throws for a missing
// or unreadable file; failures are reported as each function says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarnlow {

// Lossless wide <-> UTF-8 conversion (see platform/utf8.h).
std::string safe_convert(std::wstring_view text);
std::wstring safe_reconvert(std::string_view text);

std::wstring path_separator();
// a + "/" + b, with no doubled separator; a alone when b is empty, b alone when a is.
std::wstring path_join(const std::wstring& a, const std::wstring& b);
std::string path_join(const std::string& a, const std::string& b);

// Where a run writes its output ("test_" | "atrain_") + prefix + name:
// the staging folder while the run's commit is open (see run_commit.h),
// else work_dir; "connected_components.csv" takes no "test_"/"atrain_". In
// compressed_mode an empty prefix is a fatal message (the path is still
// built). Always 0.
int work_dir_file_path(bool is_test, const std::string& prefix, const std::string& name, std::wstring& out);
// The same output as it stands in work_dir, put there by an earlier run.
std::wstring stored_output_path(bool is_test, const std::string& prefix, const std::string& name);

// The text without "/", "\" and ":", so that a path becomes one file name.
std::string flatten_path_name(const std::string& path);
std::wstring flatten_path_name_w(const std::wstring& path);
std::string remove_char(const std::string& text, char c);
std::wstring remove_char_w(const std::wstring& text, wchar_t c);

// Text after the last "/" (the whole text when it has none).
std::string basename(const std::string& path);
std::wstring basename_w(const std::wstring& path);
// Text before the last "/": "" when it is the first character, the whole
// text when there is none.
std::string dirname(const std::string& path);
std::wstring dirname_w(const std::wstring& path);

// From the last "." on (".jpg"); ".tmp" when there is none or it is last.
std::string get_extension(const std::string& name);

// True when `path` lies inside `folder`: equal up to a whole path component
// ("tmp/x.jpg" is under "tmp", "tmp2/x.jpg" is not).
bool is_under_folder(const std::wstring& path, const std::wstring& folder);

bool ends_with(const std::string& value, const std::string& suffix);
bool ends_with(const std::wstring& value, const std::wstring& suffix);
// Its ASCII letters are lower-cased first, whatever the locale; pass the
// suffix in lower case.
bool ends_with_nocase(const std::string& value, const std::string& suffix);
bool ends_with_nocase_w(const std::wstring& value, const std::wstring& suffix);

bool is_regular_file(const std::string& path);
bool is_regular_file(const std::wstring& path);
bool is_directory(const std::wstring& path);
bool is_directory(const std::string& path);
// True when the path is not a regular file. With `report`, a path whose
// attributes cannot be read is reported under "Filesystem Error".
bool file_missing(const std::string& path, bool report);
bool file_missing_w(const std::wstring& path, bool report);
// Size in bytes, or -1 when the file cannot be opened (errno says why; only
// a regular file is opened, see open_binary).
int64_t get_file_size(const std::wstring& path);

// The mode with "b" appended when binary is set, and "e": files are opened
// close-on-exec, so a started tool never holds one.
std::string utf8_open_mode(const std::string& mode, bool binary);
// Open for writing ("w"/"wb": a new file, never through a link planted at
// the path; see open_binary) or reading; a failure is reported under
// "Filesystem Error" and gives null. Text writers add "\r\n" themselves.
std::FILE* open_file_for_write(const std::string& path, bool binary);
std::FILE* open_file_for_write_w(const std::wstring& path, bool binary);
std::FILE* open_file_for_read_w(const std::wstring& path, bool binary);

// 0 when the path is a folder afterwards (parents are created), 1 otherwise
// (a level-2 warning says why). Below work_dir each folder must be a real
// folder of this user: a symbolic link there is refused, never followed.
int create_directory(const std::string& path);
int create_directories(const std::wstring& path);
// Creates a missing output folder; a failure is a fatal message and 1.
int ensure_output_dir(const std::wstring& folder);

// The variable's value, or "" when unset.
std::wstring get_env_w(const std::wstring& name);
// USERPROFILE, else HOME, else ".".
std::wstring home_dir();
// folder/temp_<microseconds><extension of source>; unique within the process.
std::string temp_filename(const std::string& source, const std::string& folder);

// "-" and the 32-bit FNV-1a hash of the path's UTF-8 bytes in 8 hex digits:
// a stable suffix that keeps names made from two paths apart.
std::wstring path_hash_suffix(const std::wstring& path);

}  // namespace tarnlow
