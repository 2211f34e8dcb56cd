// What kind of input a file name stands for: tar, gzip-compressed tar, zip,
// single gzip file or video, told by its suffix (ASCII letter case ignored),
// plus the two header tests that video extraction runs.
//
// The suffix tests never touch the file system. The flag-setting forms
// record in found_tar / found_zip / found_video (relaxed atomics) that the
// run met such an input; the *_suffix forms only answer.
#pragma once

#include <string>

namespace tarnlow {

constexpr int KNOWN_FILE_SIGNATURE_COUNT = 52;
// First three bytes of accepted ".mp4" files, six lower-case hex digits each.
extern const char* const known_file_signatures[KNOWN_FILE_SIGNATURE_COUNT];

bool is_tar(const std::wstring& name);         // ".tar.gz", ".tgz", ".tar"; sets found_tar
bool is_tgz(const std::wstring& name);         // ".tar.gz", ".tgz"; sets found_tar
bool is_zip(const std::wstring& name);         // ".zip"; sets found_zip
bool is_gz(const std::wstring& name);          // ".gz"; sets found_zip
bool is_video(const std::wstring& name);       // the twelve video suffixes; sets found_video
// is_tar, else is_zip, else is_gz, else is_video (first match sets its flag).
bool is_compressed(const std::wstring& name);

// The name ends with `lower_suffix` (lower-case ASCII), ASCII letters of the
// name compared without regard to case; other characters must match exactly.
bool ends_with_ascii_nocase(const std::wstring& name, const char* lower_suffix);
bool ends_with_ascii_nocase(const std::string& name, const char* lower_suffix);

// The same answers without touching the run-wide flags.
bool has_video_suffix(const std::wstring& name);
bool has_compressed_suffix(const std::wstring& name);

// The file's first four bytes are "RIFF". A file that cannot be opened
// writes "Error opening file: <path>" to stderr; both answer false then.
bool has_riff_header(const std::string& utf8_path);
// The file's first three bytes are one of known_file_signatures.
bool has_known_signature(const std::string& utf8_path);

}  // namespace tarnlow
