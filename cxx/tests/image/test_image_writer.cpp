// The image writer: encoder by extension, the existence check, temporary
// names for over-long names, and whole files when workers write one path.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/log.h"
#include "image/crop_fixture.h"
#include "image/image_writer.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using ImageWriter = testing::CropRun;

TEST_F(ImageWriter, WritesByExtensionUnderTheGivenName) {
    // Each name is written into dir and must come back in written unchanged, because these names
    // are short enough to keep. Reading the file back with IMREAD_UNCHANGED and matching its size
    // shows that the encoder picked from the extension produced a picture that decodes.
    const cv::Mat image = testing::smooth_bgr(30, 50);
    for (const char* name : {"a.jpg", "b.webp", "c.png"}) {
        SCOPED_TRACE(name);
        const std::wstring path = safe_reconvert(dir / name);
        std::string written;
        // A return of 0 is success here; written is an out-parameter that receives the path
        // actually used.
        ASSERT_EQ(write_image(image, path, written, dir.path()), 0);
        EXPECT_EQ(written, dir / name);
        const cv::Mat back = cv::imread(written, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.size(), image.size());
    }
    // Only the three files: nothing half-written is left behind.
    EXPECT_EQ(files_under("").size(), 3u);
}

// Every case must return -1 and print its message on stdout. CaptureStdout and GetCapturedStdout
// are paired inside each pass, so a message is matched only against the output of its own call.
TEST_F(ImageWriter, RefusesWhatItCannotWrite) {
    struct Case {
        const char* what;
        cv::Mat image;
        std::string path;
        const char* message;
    };
    // "folder in the way" targets dir/in, which is a directory, so the write must fail and the
    // directory must survive, as the last check confirms.
    const Case cases[] = {
        {"empty image", cv::Mat(), dir / "e.jpg", "Found empty image"},
        {"missing folder", testing::smooth_bgr(8, 8), dir / "no/such/f.jpg", "Failed to save image to"},
        {"no encoder", testing::smooth_bgr(8, 8), dir / "f.unknown", "Failed to save image to"},
        {"folder in the way", testing::smooth_bgr(8, 8), dir / "in", "Failed to save image to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string written;
        CaptureStdout();
        EXPECT_EQ(write_image(c.image, safe_reconvert(c.path), written, dir.path()), -1);
        EXPECT_NE(GetCapturedStdout().find(c.message), std::string::npos);
    }
    EXPECT_EQ(files_under(""), std::vector<std::string>{"error.msg"});  // the log, and no image or partial file
    EXPECT_TRUE(std::filesystem::is_directory(dir / "in"));
}

// With max_allowed_filename at 40, the 60-character name is over the setting, and the
// 300-character name is over NAME_MAX as well. Eight threads make 25 calls each, 200 in all. Every
// result must start with folder/temp_, keep .jpg, exist, and differ from every other; if two calls
// shared a temporary name, one file would overwrite the other and the counts below would fall
// short.
TEST_F(ImageWriter, OverLongNamesGetUniqueTemporaryNames) {
    const cv::Mat image = testing::smooth_bgr(8, 8);
    const std::string folder = dir / "t";
    std::filesystem::create_directories(folder);
    max_allowed_filename = 40;
    const std::wstring long_path = safe_reconvert(folder + "/" + std::string(60, 'x') + ".jpg");
    // A file name beyond NAME_MAX is shortened whatever the setting allows.
    const std::wstring long_name = safe_reconvert(folder + "/" + std::string(300, 'y') + ".jpg");

    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string written;
                // Odd i uses the 60-character name and even i the 300-character one, so both kinds
                // of shortening race against each other.
                if (write_image(image, i % 2 ? long_path : long_name, written, folder) == 0) {
                    names[t].push_back(written);
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::string> unique;
    for (const auto& list : names) {
        for (const std::string& n : list) {
            // rfind with a start position of 0 matches only at the front, so this tests that the
            // name starts with the prefix.
            EXPECT_EQ(n.rfind(folder + "/temp_", 0), 0u) << n;
            EXPECT_EQ(n.substr(n.size() - 4), ".jpg");
            EXPECT_TRUE(is_regular_file(n)) << n;
            unique.insert(n);
        }
    }
    // Failed calls are not recorded, so reaching 200 names also requires that every call
    // succeeded.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(files_under("t").size(), unique.size());
}

TEST_F(ImageWriter, WorkersWritingOnePathLeaveAWholeFile) {
    // Eight threads each write this one path 12 times, 96 overlapping writes in all.
    const std::wstring path = safe_reconvert(dir / "same.webp");
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Different pictures of different sizes: a torn file would not decode.
            const cv::Mat image = testing::noisy_bgr(40 + 10 * t, 60 + 10 * t, 3, static_cast<uint64_t>(t));
            for (int i = 0; i < kEach; ++i) {
                std::string written;
                if (write_image(image, path, written, dir.path()) != 0) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // The default imread flags decode to 3-channel colour, so the file only has to be a whole WebP
    // picture.
    const cv::Mat back = cv::imread(dir / "same.webp");
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.cols - 60, (back.rows - 40) * 1);  // one of the writers' pictures, whole
    // Only same.webp may remain, so no writer left a temporary file behind.
    EXPECT_EQ(files_under("").size(), 1u);           // no partial file left
}

}  // namespace
}  // namespace tarnlow
