// Shared helpers of the model tests: a private work folder per test and the
// models that the build generates.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inference/ort.h"
#include "run/paths.h"
#include "run/settings.h"

namespace tarnlow::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnlow_model_XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string models_dir() { return TARNLOW_BINARY_DIR "/models"; }
inline std::string test_model(const std::string& name) { return models_dir() + "/" + name; }
inline std::string builtin_model() { return TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort"; }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Settings as a run starts them, logging into `dir`; `d` 576 becomes the
// feature length as the run driver makes it.
inline void start_run(const TempDir& dir) {
    set_defaults();
    work_dir = safe_reconvert(dir.path());
    FEATURE_LENGTH = 576;
}

inline std::string log_text(const TempDir& dir) { return read_text(dir.file("error.msg")); }

inline int open_model(const std::string& path) { return init_ort_model("cpu", safe_reconvert(path)); }

// Runs the open session on one float tensor; the output has `length` values per row.
inline std::vector<float> run_model(const std::vector<float>& input, const std::vector<int64_t>& shape,
                                    size_t length) {
    std::vector<float> output(static_cast<size_t>(shape[0]) * length);
    std::vector<float> data = input;
    run_session(psession.get(), model_input_name.c_str(), tensor_ref{data.data(), shape},
                {model_output_name.c_str()},
                {tensor_ref{output.data(), {shape[0], static_cast<int64_t>(length)}}});
    return output;
}

}  // namespace tarnlow::testing
