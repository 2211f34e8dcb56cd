// Test helpers: a temporary folder removed with everything in it, small
// file writers, and a reset of the run settings that sends the log there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "run/paths.h"
#include "run/settings.h"

namespace tarnlow_test {

// A fresh folder under the system's temporary folder; removed on destruction.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnlow_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::wstring wpath() const { return tarnlow::safe_reconvert(path_); }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    std::wstring wfile(const std::string& relative) const { return tarnlow::safe_reconvert(file(relative)); }

private:
    std::string path_;
};

// Writes bytes exactly as given (parent folders created).
inline void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// set_defaults, with the log (error.msg) kept in `folder`.
inline void reset_run(const TempFolder& folder) {
    tarnlow::set_defaults();
    tarnlow::work_dir = folder.wpath();
}

// What the run has logged to error.msg so far, with "\r\n" read as "\n".
inline std::string logged(const TempFolder& folder) {
    std::string text = read_file(folder.file("error.msg"));
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tarnlow_test
