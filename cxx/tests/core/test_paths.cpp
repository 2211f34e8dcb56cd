/*
 * Exercises the path and file helpers: splitting names into their base, folder and extension,
 * suffix checks, flattening and joining, building file names in work_dir, file checks that log
 * failures into work_dir's error.msg, close-on-exec openers, nested directory creation, temp names
 * that stay unique across threads, and the lookup of environment variables and the home folder.
 * Tests that can log or open files first point the global work_dir at their temp folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <set>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/text_file.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;

TEST(Paths, NamePartsTable) {
    EXPECT_EQ(basename("a/b/c.jpg"), "c.jpg");
    EXPECT_EQ(basename("name.jpg"), "name.jpg");
    EXPECT_EQ(basename("a/back\\slash.jpg"), "back\\slash.jpg");  // a backslash is part of a Linux name
    // A name with no '/' is its own dirname, while "/name" gives an empty folder.
    EXPECT_EQ(dirname("name.jpg"), "name.jpg");
    EXPECT_EQ(dirname("/name"), "");
    EXPECT_EQ(dirname("a/b/c"), "a/b");
    EXPECT_EQ(basename_w(L"x/y.png"), L"y.png");
    EXPECT_EQ(dirname_w(L"x/y.png"), L"x");

    // Only the text from the last dot is taken; when there is no dot, or the dot ends the name,
    // ".tmp" is returned.
    EXPECT_EQ(get_extension("archive.tar.gz"), ".gz");
    EXPECT_EQ(get_extension("noext"), ".tmp");
    EXPECT_EQ(get_extension("dot."), ".tmp");

    // Only the name's case is folded, so the suffix must already be lowercase to match.
    EXPECT_TRUE(ends_with_nocase("PHOTO.JPG", ".jpg"));
    EXPECT_FALSE(ends_with_nocase("PHOTO.JPG", ".JPG"));
    EXPECT_TRUE(ends_with_nocase_w(L"CLIP.MP4", L".mp4"));
    EXPECT_FALSE(ends_with(std::string("a"), std::string("long suffix")));

    // The '/', ':' and '\' characters are removed, giving one flat file name.
    EXPECT_EQ(flatten_path_name("/data/a:b\\c.jpg"), "dataabc.jpg");
    EXPECT_EQ(path_join(std::wstring(L"w/"), std::wstring(L"f")), L"w/f");
    EXPECT_EQ(path_join(std::string(""), std::string("f")), "f");
}

TEST(Paths, WorkDirFilePath) {
    work_dir = L"/w";
    std::wstring out;
    // Without a prefix the name gets "atrain_" for training or "test_" for test, and a given
    // prefix follows it. connected_components.csv is the exception and gets neither.
    work_dir_file_path(false, "", "features.dat", out);
    EXPECT_EQ(out, L"/w/atrain_features.dat");
    work_dir_file_path(true, "", "features.dat", out);
    EXPECT_EQ(out, L"/w/test_features.dat");
    work_dir_file_path(false, "a1_", "features.dat", out);
    EXPECT_EQ(out, L"/w/atrain_a1_features.dat");
    work_dir_file_path(false, "", "connected_components.csv", out);
    EXPECT_EQ(out, L"/w/connected_components.csv");
}

TEST(Paths, FileTests) {
    TempDir dir;
    testing::write_file(dir / "f.txt", "12345");
    EXPECT_FALSE(file_missing(dir / "f.txt", true));
    // With true, a folder counts as missing as a file and logs nothing, while a missing file below
    // logs its strerror text into error.msg.
    EXPECT_TRUE(file_missing(dir.path(), true));  // a folder: missing as a file, no report
    EXPECT_TRUE(is_directory(dir.path()));
    EXPECT_EQ(get_file_size(safe_reconvert(dir / "f.txt")), 5);
    // get_file_size returns -1 for a path that does not exist.
    EXPECT_EQ(get_file_size(safe_reconvert(dir / "none")), -1);

    work_dir = dir.wpath();
    EXPECT_TRUE(file_missing(dir / "none", true));
    const std::string log = testing::read_file(dir / "error.msg");
    EXPECT_NE(log.find("Failed to open file " + (dir / "none") + " with error No such file or directory"),
              std::string::npos)
        << log;
}

// Every opener gives a close-on-exec file: a tool that a worker starts
// meanwhile must not hold the run's lists.
TEST(Paths, FilesAreOpenedCloseOnExec) {
    TempDir dir;
    work_dir = dir.wpath();
    testing::write_file(dir / "in.txt", "x");
    const std::wstring out = safe_reconvert(dir / "out.txt");
    const std::pair<const char*, std::FILE*> files[] = {
        {"open_binary w", open_binary(dir / "a", "w")},
        {"open_binary a", open_binary(dir / "b", "a")},
        {"open_binary r", open_binary(dir / "in.txt", "r")},
        {"open_file_for_write", open_file_for_write(dir / "c", false)},
        {"open_file_for_write binary", open_file_for_write(dir / "d", true)},
        {"open_file_for_write_w", open_file_for_write_w(out, false)},
        {"open_file_for_read_w", open_file_for_read_w(safe_reconvert(dir / "in.txt"), false)},
    };
    // Each file must open and have FD_CLOEXEC set on its descriptor.
    for (const auto& [name, f] : files) {
        ASSERT_NE(f, nullptr) << name;
        EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC) << name;
        std::fclose(f);
    }
}

TEST(Paths, CreateDirectory) {
    TempDir dir;
    work_dir = dir.wpath();
    // Intermediate folders are created, and a folder that already exists still returns 0.
    EXPECT_EQ(create_directory(dir / "a/b/c"), 0);
    EXPECT_TRUE(is_directory(dir / "a/b/c"));
    EXPECT_EQ(create_directory(dir / "a/b/c"), 0);  // already there

    testing::write_file(dir / "file", "x");
    EXPECT_EQ(create_directory(dir / "file"), 1);  // a regular file in the way is no folder
    EXPECT_EQ(create_directory(dir / "file/sub"), 1);
    // A single 5000-character name cannot be created, and the call returns 1.
    EXPECT_EQ(create_directory(dir.path() + "/" + std::string(5000, 'x')), 1);
}

TEST(Paths, TempFilenamesAreUniqueAcrossThreads) {
    // 8 threads × 500 calls give 4000 names, which must all differ.
    std::vector<std::string> names(8 * 500);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&names, t] {
            for (int i = 0; i < 500; ++i) names[t * 500 + i] = temp_filename("src.jpg", "/tmp/x");
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Names start with the given folder and "temp_" and keep the source file's ".jpg" extension.
    EXPECT_EQ(names[0].rfind("/tmp/x/temp_", 0), 0u);
    EXPECT_TRUE(ends_with(names[0], std::string(".jpg")));
}

TEST(Paths, EnvAndHome) {
    ::setenv("TARNLOW_TEST_VAR", "caf\xC3\xA9", 1);
    // The variable's UTF-8 bytes come back as the wide string, and an unset variable gives "".
    EXPECT_EQ(get_env_w(L"TARNLOW_TEST_VAR"), L"caf\u00e9");
    ::unsetenv("TARNLOW_TEST_VAR");
    EXPECT_EQ(get_env_w(L"TARNLOW_TEST_VAR"), L"");
    ::setenv("USERPROFILE", "/home/u", 1);
    // USERPROFILE is used when it is set, and HOME once it is unset.
    EXPECT_EQ(home_dir(), L"/home/u");
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/h", 1);
    EXPECT_EQ(home_dir(), L"/home/h");
}

}  // namespace
}  // namespace tarnlow
