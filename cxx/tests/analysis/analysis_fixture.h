// Shared set-up of the analysis tests: fresh settings, a work folder of the
// test's own, and helpers that make a feature matrix and read result files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run/parser.h"
#include "run/paths.h"
#include "run/settings.h"

namespace tarnlow_test {

// A folder that lives as long as the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnlow_analysis_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Lines of a file without their "\r\n".
inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class AnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarnlow::set_defaults();
        tarnlow::run_sentry = 0;
        tarnlow::work_dir = tarnlow::safe_reconvert(folder_.path());
        tarnlow::nearest_neighbors_k = 10;
        tarnlow::nn_index_description = "Flat";
        tarnlow::nnf_param_entries.clear();
    }
    void TearDown() override {
        tarnlow::free_quad_array();
        tarnlow::set_defaults();
        tarnlow::work_dir.clear();
    }

    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
    std::vector<std::string> lines(const std::string& name) const { return read_lines(path(name)); }
    std::string log_text() const { return read_file(path("error.msg")); }

    // Puts `rows` (each FEATURE_LENGTH long) into quad_array and names each
    // row's image "img<i>.jpg"; num_images = rows, no test images.
    void set_matrix(const std::vector<std::vector<float>>& rows) {
        tarnlow::FEATURE_LENGTH = rows.empty() ? 1 : rows[0].size();
        tarnlow::free_quad_array();
        tarnlow::quad_array =
            static_cast<float*>(std::calloc(rows.size() * tarnlow::FEATURE_LENGTH + 1, sizeof(float)));
        for (size_t r = 0; r < rows.size(); r++) {
            for (size_t c = 0; c < rows[r].size(); c++) tarnlow::quad_array[r * tarnlow::FEATURE_LENGTH + c] = rows[r][c];
        }
        set_names(rows.size());
        tarnlow::num_images = rows.size();
        tarnlow::num_images_test = 0;
        tarnlow::bad_files.assign(rows.size(), false);
    }

    void set_names(size_t count) {
        tarnlow::image_file_paths.clear();
        for (size_t i = 0; i < count; i++) tarnlow::image_file_paths.push_back(L"img" + std::to_wstring(i) + L".jpg");
        tarnlow::image_file_paths_size = count;
    }

    TempFolder folder_;
};

}  // namespace tarnlow_test
