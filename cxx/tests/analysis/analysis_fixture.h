// Shared set-up of the analysis tests: fresh settings, a work folder of the
// test's own, and helpers that make a feature matrix and read result files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/knn_edges.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/settings.h"
#include "test_util.h"

namespace tarnlow_test {

using tarnlow::testing::read_file;
using tarnlow::testing::read_lines;

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

inline tarnlow::knn_edge edge(uint64_t from, uint64_t to, float distance) {
    tarnlow::knn_edge e;
    e.from = from;
    e.to = to;
    e.distance = distance;
    return e;
}

class AnalysisTest : public ::testing::Test {
protected:
    // Each test starts from default settings, with its own temporary folder as work_dir, k of 10
    // and a flat index with no extra index parameters.
    void SetUp() override {
        tarnlow::set_defaults();
        tarnlow::run_sentry = 0;
        tarnlow::work_dir = tarnlow::safe_reconvert(folder_.path());
        tarnlow::nearest_neighbors_k = 10;
        tarnlow::nn_index_description = "Flat";
        tarnlow::nnf_param_entries.clear();
    }
    // Frees the matrix that set_matrix allocated, then restores the defaults and clears work_dir,
    // so the next test starts from nothing this one set.
    void TearDown() override {
        tarnlow::free_quad_array();
        tarnlow::set_defaults();
        tarnlow::work_dir.clear();
    }

    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
    std::vector<std::string> lines(const std::string& name) const { return read_lines(path(name)); }
    // Reads error.msg from the test's work folder.
    std::string log_text() const { return read_file(path("error.msg")); }

    // Puts `rows` (each FEATURE_LENGTH long) into quad_array and names each
    // row's image "img<i>.jpg"; num_images = rows, no test images.
    void set_matrix(const std::vector<std::vector<float>>& rows) {
        // The first row sets the row length, and an empty matrix gets a length of 1.
        tarnlow::FEATURE_LENGTH = rows.empty() ? 1 : rows[0].size();
        tarnlow::free_quad_array();
        // calloc zero-fills the buffer and adds one spare float, so an empty matrix still gets one
        // float. For example, 3 rows of 4 allocate 13 floats while quad_array_floats is 12. Rows
        // shorter than the first keep zeros in their tails.
        tarnlow::quad_array =
            static_cast<float*>(std::calloc(rows.size() * tarnlow::FEATURE_LENGTH + 1, sizeof(float)));
        tarnlow::quad_array_floats = rows.size() * tarnlow::FEATURE_LENGTH;
        for (size_t r = 0; r < rows.size(); r++) {
            for (size_t c = 0; c < rows[r].size(); c++) tarnlow::quad_array[r * tarnlow::FEATURE_LENGTH + c] = rows[r][c];
        }
        set_names(rows.size());
        tarnlow::num_images = rows.size();
        tarnlow::num_images_test = 0;
        tarnlow::bad_files.assign(rows.size(), false);
    }

    // Names images img0.jpg up to img<count-1>.jpg and keeps image_file_paths_size equal to count.
    void set_names(size_t count) {
        tarnlow::image_file_paths.clear();
        for (size_t i = 0; i < count; i++) tarnlow::image_file_paths.push_back(L"img" + std::to_wstring(i) + L".jpg");
        tarnlow::image_file_paths_size = count;
    }

    tarnlow::testing::TempDir folder_;
};

}  // namespace tarnlow_test
