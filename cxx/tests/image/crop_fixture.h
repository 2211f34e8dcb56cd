// A run's set-up for the thumbnail and crop tests: fresh settings, a work
// folder, the output lists the flags ask for, and helpers to read what was
// written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/output_lists.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/image_fixtures.h"
#include "test_util.h"

namespace tarnlow::testing {

class CropRun : public ::testing::Test {
protected:
    void SetUp() override {
        set_defaults();
        work_dir = safe_reconvert(dir.path());
        input_dir = safe_reconvert(dir / "in");
        std::filesystem::create_directories(dir / "in");
    }
    void TearDown() override {
        lists.close_all();
        set_defaults();
    }

    // Sets the flags and opens the lists as the run driver does.
    void open_lists(bool crops, bool thumbnails) {
        save_crops = crops;
        save_thumbnails = thumbnails;
        ASSERT_EQ(lists.open_crop_and_thumbnail_lists(), 0);
    }
    void close_lists() { lists.close_all(); }

    // Lines of a list in the work folder, read after closing the lists.
    std::vector<std::string> list(const std::string& name) {
        close_lists();
        return read_lines(dir / ("atrain_" + name));
    }

    std::string add_image(const std::string& relative, const cv::Mat& image) {
        const std::string path = dir / ("in/" + relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(cv::imwrite(path, image)) << path;
        return path;
    }

    // Regular files below a folder of the work dir, by path relative to it.
    std::vector<std::string> files_under(const std::string& folder) {
        std::vector<std::string> out;
        const std::string root = dir / folder;
        if (!std::filesystem::exists(root)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir.path()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    OutputLists lists;
};

}  // namespace tarnlow::testing
