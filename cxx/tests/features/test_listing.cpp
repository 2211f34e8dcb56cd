/*
 * Tests the input listing. collect_input_files turns a folder or a list file into wide names,
 * collect_index_files gathers nnf.index files, add_file_to_image_list and walk_directory decide
 * file by file, and slice_min_max_offset cuts a range from a listing. Each test builds a tree
 * under a fresh TempDir, reset by reset_run, using write_file_deep and symbolic links. It then
 * compares the names against an ordered expectation, or checks the side values the listing sets:
 * found_video, the minio fields, is_remote_fs and run_error_flag. work_dir and num_images are set
 * by hand where a test needs them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "core/settings.h"
#include "features/listing.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::logged;
using tarnlow::testing::TempDir;
using tarnlow::testing::wide_file;
using tarnlow::testing::write_file;
using tarnlow::testing::write_file_deep;

namespace {

using Names = std::vector<std::wstring>;

// Every test gets its own temporary folder, and reset_run restores the run-wide settings before
// each one.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override { tarnlow::testing::reset_run(dir_); }
    TempDir dir_;
};

using Listing = ListingTest;

// Images at several depths, mixed-case extensions, a dot file, files that
// are not images, and symbolic links to a file and to a folder. Files are
// created in reverse when asked, so that creation order cannot decide the
// listing.
std::string make_tree(const TempDir& dir, bool reversed) {
    // Everything is written under an "in" folder, so that a test can also place other folders
    // beside it in the same TempDir.
    const std::string root = dir / "in";
    std::vector<std::string> files = {"b.JPG",       "a.png",         ".hidden.jpg",      "notes.txt",
                                      "photo",       "Z.gif",         "sub/c.Jpeg",       "sub/d.mp4",
                                      "sub/deeper/e.webp", "sub/deeper/readme.md", "\xC3\xA9t\xC3\xA9.jfif"};
    // Reversing the creation order means a listing that followed creation order would fail one of
    // the two walks.
    if (reversed) std::reverse(files.begin(), files.end());
    for (const std::string& f : files) write_file_deep(root + "/" + f, "x");
    // link.jpg points at a file and linkdir at a folder. expected_tree holds neither, so links add
    // no names.
    std::filesystem::create_symlink(root + "/a.png", root + "/link.jpg");
    std::filesystem::create_directory_symlink(root + "/sub", root + "/linkdir");
    return root;
}

// The order is by byte value: ".hidden.jpg" before "Z.gif" before "a.png", and the UTF-8 name
// comes last. notes.txt, photo and readme.md are left out, while the video d.mp4 is listed.
Names expected_tree(const std::wstring& root) {
    Names names;
    for (const wchar_t* f : {L".hidden.jpg", L"Z.gif", L"a.png", L"b.JPG", L"sub/c.Jpeg", L"sub/d.mp4",
                             L"sub/deeper/e.webp", L"\u00e9t\u00e9.jfif"}) {
        names.push_back(root + L"/" + f);
    }
    return names;
}

// The reversed tree goes into a second TempDir, because make_tree cannot build "in" twice in dir_.
TEST_F(Listing, FolderWalkListsImagesInNameOrder) {
    TempDir other;
    for (const bool reversed : {false, true}) {
        const TempDir& where = reversed ? other : dir_;
        const std::string root = make_tree(where, reversed);
        // set_defaults clears values such as found_video from the first pass, so the second pass's
        // count of 1 stands on its own.
        set_defaults();
        Names names;
        ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0);
        EXPECT_EQ(names, expected_tree(safe_reconvert(root)));
        EXPECT_EQ(found_video.load(), 1);  // d.mp4
        EXPECT_STREQ(input_kind_name(), "videos");

        // A second walk into a fresh vector must give the same order.
        Names again;
        ASSERT_EQ(collect_input_files(safe_reconvert(root), again, false, false), 0);
        EXPECT_EQ(again, names);
    }
}

TEST_F(Listing, CapKeepsTheFirstImagesUnlessTest) {
    const std::string root = make_tree(dir_, false);
    // With num_images 3, only the first three names in walk order are kept.
    num_images = 3;
    Names names;
    ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0);
    Names first3 = expected_tree(safe_reconvert(root));
    first3.resize(3);
    EXPECT_EQ(names, first3);

    // The vector already holds three names, so the cap of 3 admits nothing more. With the fourth
    // argument true, the cap is lifted and all eight are appended.
    Names test_names = {L"train.jpg", L"x.jpg", L"y.jpg"};  // the cap counts the whole list
    ASSERT_EQ(collect_input_files(safe_reconvert(root), test_names, false, false), 0);
    EXPECT_EQ(test_names.size(), 3u);
    ASSERT_EQ(collect_input_files(safe_reconvert(root), test_names, false, true), 0);
    EXPECT_EQ(test_names.size(), 3u + 8u);
}

TEST_F(Listing, FeatureListsInTheTopFolderOnly) {
    const std::string root = dir_ / "work";
    // The count of 2 is the two feature lists in the top folder, one in upper case. The one under
    // sub never counts.
    write_file_deep(root + "/ATRAIN_FEATURES.DAT.CSV", "x");
    write_file_deep(root + "/test_features.dat.csv", "x");
    write_file_deep(root + "/a.jpg", "x");
    write_file_deep(root + "/sub/atrain_features.dat.csv", "x");
    const std::wstring wroot = safe_reconvert(root);

    struct Case {
        int mode;
        bool is_test;
        size_t count;  // 2 feature lists, or 1 image
    };
    // The stored-feature modes list the two feature lists. RUN_NNF_SEARCH_IMAGE_DIR as a test and
    // RUN_ALL list the single image instead.
    for (const Case& c : {Case{RUN_NN, false, 2}, Case{RUN_NNF_SEARCH_IMAGE_DIR, false, 2},
                          Case{RUN_NNF_SEARCH_IMAGE_DIR, true, 1}, Case{RUN_NNF_SEARCH_STORED_FEATURES, true, 2},
                          Case{RUN_KMEANS_STORED_FEATURES, false, 2}, Case{RUN_ALL, false, 1}}) {
        SCOPED_TRACE(c.mode);
        run_mode = c.mode;
        Names names;
        ASSERT_EQ(collect_input_files(wroot, names, true, c.is_test), 0);
        EXPECT_EQ(names.size(), c.count);
    }
}

// Stored runs at any depth; other files that only look like indexes, a
// link to a run (not followed: it would list the run twice) and num_images
// (which caps images, not stored runs) change nothing.
TEST_F(Listing, IndexFilesBelowAFolderInPathOrder) {
    const std::string root = dir_ / "work";
    // Only files named exactly nnf.index count. The .tmp, the prefixed name and NNF.INDEX are left
    // out.
    for (const char* f : {"b/nnf.index", "a-b/nnf.index", "a/nnf.index", "a/sub/run/nnf.index", "nnf.index",
                          "a/nnf.index.tmp", "a/old_nnf.index", "c/NNF.INDEX", "c/atrain_features.dat.csv"}) {
        write_file_deep(root + "/" + f, "x");
    }
    // The link to "a" is not followed, since a/nnf.index would otherwise appear twice.
    std::filesystem::create_directory_symlink(root + "/a", root + "/linked");
    num_images = 1;
    Names found = {L"kept.jpg"};
    ASSERT_EQ(collect_index_files(safe_reconvert(root), found), 0);
    Names expected = {L"kept.jpg"};
    // The order is by path bytes: "/a-b/" comes before "/a/" because '-' sorts below '/'. The
    // top-level nnf.index comes after "/b/" because '/' sorts below 'n'.
    for (const char* f : {"/a-b/nnf.index", "/a/nnf.index", "/a/sub/run/nnf.index", "/b/nnf.index", "/nnf.index"}) {
        expected.push_back(safe_reconvert(root + f));
    }
    EXPECT_EQ(found, expected);

    // A missing folder returns 1 and logs the system's error text after the path.
    EXPECT_EQ(collect_index_files(wide_file(dir_, "gone"), found), 1);
    EXPECT_NE(logged(dir_).find("Failed to look for nnf.index files under " + (dir_ / "gone") +
                                ": No such file or directory"),
              std::string::npos)
        << logged(dir_);
}

TEST_F(Listing, ListFileAndMissingInput) {
    // A list naming a minio URL is expected to fill the provider, bucket and folder fields and to
    // set is_remote_fs.
    write_file(dir_ / "list.csv", "index,filename\r\n0,minio://store/imgs/set1/a.jpg\r\n");
    Names names;
    ASSERT_EQ(collect_input_files(wide_file(dir_, "list.csv"), names, false, false), 0);
    EXPECT_EQ(names, Names{L"minio://store/imgs/set1/a.jpg"});
    EXPECT_EQ(minio.is_minio, 1);
    EXPECT_EQ(minio.provider, "store");
    EXPECT_EQ(minio.bucket, "imgs");
    EXPECT_EQ(minio.dir, "set1");
    EXPECT_EQ(is_remote_fs, 1);

    // A list with a bad header fails on the failure flag.
    write_file(dir_ / "bad.csv", "index,name\n0,a.jpg\n");
    // read_file_list returns 0 for this header, but collect_input_files returns 1 because the run
    // error flag was set.
    EXPECT_EQ(collect_input_files(wide_file(dir_, "bad.csv"), names, false, false), 1);

    // A path that is neither file nor folder returns 1 and logs a WARNING.
    EXPECT_EQ(collect_input_files(wide_file(dir_, "nothing"), names, false, false), 1);
    EXPECT_NE(logged(dir_).find("[WARNING] File or directory not found " + (dir_ / "nothing") + "\n"),
              std::string::npos);
}

// A work folder inside its input holds the run's thumbnails and crops,
// which are images: the listing leaves it out, whatever text names it.
TEST_F(Listing, TheWorkFolderIsLeftOutWhereverItLiesUnderTheInput) {
    const std::string root = make_tree(dir_, false);
    // The work folder holds an image and a tar. Either one appearing would show it had been
    // walked.
    write_file_deep(root + "/work/thumbnails/0/thumbs_a.png.webp", "x");
    write_file_deep(root + "/work/tmp/set.tar", "x");
    std::filesystem::create_directory_symlink(root, dir_ / "alias");
    // The same work folder is spelled directly, through a linked alias and with "..". Each
    // spelling must be recognised and left out.
    for (const std::string& work : {root + "/work", dir_ / "alias/work", root + "/sub/../work"}) {
        work_dir = safe_reconvert(work);
        Names names;
        ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0);
        EXPECT_EQ(names, expected_tree(safe_reconvert(root))) << work;
        EXPECT_FALSE(folder_holds_archives(safe_reconvert(root))) << work;
    }
    // With work_dir outside the input, in/work is an ordinary folder. Its thumbnail image is
    // listed and its tar makes folder_holds_archives true.
    work_dir = dir_.wpath();
    Names names;
    ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0);
    EXPECT_EQ(names.size(), expected_tree(safe_reconvert(root)).size() + 1) << "a folder named work is listed";
    EXPECT_TRUE(folder_holds_archives(safe_reconvert(root)));
}

// A run over its own work folder (run P P) leaves out the folders the
// library writes there, known as that folder's real children: folders of
// the same names deeper in the tree, and a link in their place, are not
// the library's.
TEST_F(Listing, TheWorkFolderAsInputLeavesOutItsOwnFolders) {
    const std::string root = make_tree(dir_, false);
    // Files in the library's folders at the top of the work folder, including the two dot folders,
    // must not be listed.
    for (const char* own : {"thumbnails/0/thumbs_a.png.webp", "crops/0/crop_1_a.png", "crops/text_line.png",
                            "tmp/set_1a2b/inside.png", ".tarnlow_staging/thumbnails/0/thumbs_b.png.webp",
                            ".tarnlow_extracted/marked.png"}) {
        write_file_deep(root + "/" + own, "x");
    }
    // Folders with the same names under sub are not the library's, so their three images are
    // expected.
    write_file_deep(root + "/sub/thumbnails/mine.png", "x");
    write_file_deep(root + "/sub/tmp/mine.jpg", "x");
    write_file_deep(root + "/sub/crops/mine.gif", "x");
    write_file_deep(dir_ / "elsewhere/seen.png", "x");
    Names expected = expected_tree(safe_reconvert(root));
    for (const wchar_t* f : {L"sub/crops/mine.gif", L"sub/thumbnails/mine.png", L"sub/tmp/mine.jpg"}) {
        expected.push_back(safe_reconvert(root) + L"/" + f);
    }
    std::sort(expected.begin(), expected.end());
    // The work folder is given directly and as in/sub/.., and both must leave out the same
    // folders.
    for (const std::string& work : {root, dir_ / "in/sub/.."}) {
        work_dir = safe_reconvert(work);
        Names names;
        ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0) << logged(dir_);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected) << work;
    }
    // The work folder's thumbnails as a link: no folder of the library's.
    std::filesystem::remove_all(root + "/thumbnails");
    // Replacing thumbnails with a link to elsewhere makes it no folder of the library's. The link
    // is not followed, so seen.png is never listed, and the link inside sub/thumbnails is not
    // followed either.
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", root + "/thumbnails");
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", root + "/sub/thumbnails/link");
    work_dir = safe_reconvert(root);
    Names names;
    ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0) << logged(dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected) << "links are never followed";
}

// Folders whose path is longer than PATH_MAX are walked: their images are
// listed (and fail one by one when read), nothing ends the listing.
TEST_F(Listing, FoldersPastPathMaxAreWalked) {
    const std::string root = dir_ / "in";
    write_file_deep(root + "/top.jpg", "x");
    const std::string level(200, 'd');
    // The chain is built through directory descriptors with mkdirat and openat, because paths this
    // long could not be passed by name.
    std::vector<int> folders{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string deep = root;
    // Levels of 200 characters plus a slash are added until the path reaches twice PATH_MAX. With
    // a PATH_MAX of 4096, that is roughly forty levels.
    while (deep.size() < 2 * PATH_MAX) {
        ASSERT_EQ(::mkdirat(folders.back(), level.c_str(), 0755), 0);
        folders.push_back(::openat(folders.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folders.back(), 0);
        deep += "/" + level;
    }
    const int image = ::openat(folders.back(), "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(image, 0);
    ::close(image);

    Names names;
    ASSERT_EQ(collect_input_files(safe_reconvert(root), names, false, false), 0) << logged(dir_);
    // deep.jpg comes before top.jpg because the "d…" folder sorts below "top.jpg".
    EXPECT_EQ(names, (Names{safe_reconvert(deep + "/deep.jpg"), safe_reconvert(root + "/top.jpg")}));

    ::unlinkat(folders.back(), "deep.jpg", 0);
    for (size_t i = folders.size() - 1; i > 0; --i) {
        ::close(folders[i]);
        ::unlinkat(folders[i - 1], level.c_str(), AT_REMOVEDIR);
    }
    ::close(folders[0]);
}

TEST_F(Listing, UnreadableFolderThrowsWithTheSystemText) {
    // context is built for a folder that does not exist, so the walk must throw at once.
    walk_context context{wide_file(dir_, "gone"), nullptr, LOOK_FOR_IMAGES};
    try {
        walk_directory(wide_file(dir_, "gone"), LOOK_FOR_IMAGES, false, context);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The exception text must carry the system's message.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

TEST_F(Listing, WalkRulesForSingleFiles) {
    Names names;
    // The third argument to add_file_to_image_list marks a regular file. "photo" and x.txt are
    // refused, while the video v.WEBM and "in/.png" are listed.
    walk_context context{L"in", &names, LOOK_FOR_IMAGES};
    for (const wchar_t* path : {L"in/a.jpg", L"in/photo", L"in/x.txt", L"in/v.WEBM", L"in/.png"}) {
        add_file_to_image_list(context, path, true, false);
    }
    // A non-regular file is refused even with an image extension, and ".j" is refused too.
    add_file_to_image_list(context, L"in/not_regular.jpg", false, false);
    add_file_to_image_list(context, L".j", true, false);
    EXPECT_EQ(names, (Names{L"in/a.jpg", L"in/v.WEBM", L"in/.png"}));

    for (const char* name : {"a.png", "b.JPG", "c.jpeg", "d.GIF", "e.tiff", "f.heic", "g.HEIF", "h.bmp", "i.tif",
                             "j.webp", "k.jp2", "l.JFIF"}) {
        EXPECT_TRUE(is_image_file(name)) << name;
        EXPECT_TRUE(is_image_file_w(safe_reconvert(name))) << name;
    }
    // A trailing space, a bare "jpg", a doubled extension and a video all fail is_image_file.
    for (const char* name : {"a.png.txt", "giff.giff", "x.jpg ", "jpg", "a.mp4"}) {
        EXPECT_FALSE(is_image_file(name)) << name;
    }
}

TEST_F(Listing, InputKindNames) {
    // With no flags set the kind is images. found_tar wins over found_zip, and video extraction
    // gives videos once both are cleared.
    EXPECT_STREQ(input_kind_name(), "images");
    found_zip = 1;
    EXPECT_STREQ(input_kind_name(), "zips");
    found_tar = 1;
    EXPECT_STREQ(input_kind_name(), "tars");
    found_tar = found_zip = 0;
    run_video_extraction_only = 1;
    EXPECT_STREQ(input_kind_name(), "videos");
}

TEST_F(Listing, SliceByOffsets) {
    const Names in = {L"0", L"1", L"2", L"3", L"4"};
    Names out;
    // The range is half-open: offsets 2 to 5 of five names give "2", "3", "4".
    ASSERT_EQ(slice_min_max_offset(in, out, 2, 5), 0);
    EXPECT_EQ(out, (Names{L"2", L"3", L"4"}));
    EXPECT_EQ(run_error_flag.load(), 0);

    struct Case {
        uint64_t min, max;
        Names out;
        const char* assertion;
    };
    // The failure cases are an empty range, a reversed range, an end past the input, and an output
    // that already holds a name. The last one trips the size check after the copy.
    const Case cases[] = {
        {3, 3, {}, "Failed assertion _min_offset < _max_offset "},
        {4, 2, {}, "Failed assertion _min_offset < _max_offset "},
        {2, 6, {}, "Failed assertion (unsigned long)_max_offset <= in.size() "},
        {0, 2, {L"x"}, "Failed assertion out.size() == _max_offset - _min_offset "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assertion);
        tarnlow::testing::reset_run(dir_);
        std::remove((dir_ / "error.msg").c_str());
        Names result = c.out;
        EXPECT_EQ(slice_min_max_offset(in, result, c.min, c.max), 1);
        // Each failure returns 1, appends nothing to the output and sets the run error flag.
        EXPECT_EQ(result, c.out);  // nothing appended
        EXPECT_NE(logged(dir_).find(c.assertion), std::string::npos) << logged(dir_);
        EXPECT_EQ(run_error_flag.load(), 1);
    }
}

// What the run driver does with a listing: offsets first, then the cap.
TEST_F(Listing, OffsetsThenCapGiveTheSlice) {
    const std::string root = dir_ / "in";
    // The eight images img0 to img7 are listed in name order.
    for (int i = 0; i < 8; ++i) write_file_deep(root + "/img" + std::to_string(i) + ".png", "x");
    Names listed;
    ASSERT_EQ(collect_input_files(safe_reconvert(root), listed, false, false), 0);
    ASSERT_EQ(listed.size(), 8u);
    Names sliced;
    // Offsets 2 to 7 give img2 to img6. The second slice, 0 to 3, keeps img2, img3 and img4.
    ASSERT_EQ(slice_min_max_offset(listed, sliced, 2, 7), 0);
    Names capped;
    ASSERT_EQ(slice_min_max_offset(sliced, capped, 0, 3), 0);
    const std::wstring w = safe_reconvert(root);
    EXPECT_EQ(capped, (Names{w + L"/img2.png", w + L"/img3.png", w + L"/img4.png"}));
}

}  // namespace
