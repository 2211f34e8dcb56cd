// Helpers for tests of the parameter strings and the input listing: a run
// reset that keeps the log in a test folder, and that log read back.
#pragma once

#include <filesystem>
#include <string>

#include "core/paths.h"
#include "core/settings.h"
#include "test_util.h"

namespace tarnlow::testing {

// `dir`/`name` as a wide path.
inline std::wstring wide_file(const TempDir& dir, const std::string& name) { return safe_reconvert(dir / name); }

// Writes bytes to `path`, creating its parent folders.
inline void write_file_deep(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, bytes);
}

// set_defaults, with the log (error.msg) kept in `dir`.
inline void reset_run(const TempDir& dir) {
    set_defaults();
    work_dir = safe_reconvert(dir.path());
}

// error.msg of `dir` with "\r\n" read as "\n".
inline std::string logged(const TempDir& dir) {
    const std::string text = read_file(dir / "error.msg");
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tarnlow::testing
