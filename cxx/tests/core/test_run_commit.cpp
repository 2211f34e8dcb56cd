#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "platform/file_lock.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// The bare names of the files in `folder`.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Every file below `folder` but the commit's own folders, by relative
// path, with its bytes ("folder" for a folder).
std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && (is_commit_folder_name(name) || name == FILENAME_ERROR_MSG || name == COMMIT_LOCK_NAME)) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string relative = fs::relative(it->path(), folder).string();
        files[relative] = it->is_directory() ? "folder" : read_file(it->path().string());
    }
    return files;
}

// The set-aside folders in `folder`.
std::set<std::string> set_aside_in(const std::string& folder) {
    std::set<std::string> names;
    for (const std::string& name : names_in(folder)) {
        if (name != STAGING_DIR_NAME && is_commit_folder_name(name)) names.insert(name);
    }
    return names;
}

// A chain of `levels` folders "d" below `top`, made relative to each folder
// above (its path is longer than any path the system takes).
void make_chain(const std::string& top, int levels) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ::mkdirat(fd, "d", 0777);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
}

// Removes such a chain from the bottom up.
void remove_chain(const std::string& top) {
    std::vector<int> fds = {::open(top.c_str(), O_RDONLY | O_DIRECTORY)};
    while (fds.back() >= 0) fds.push_back(::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY));
    fds.pop_back();
    for (size_t i = fds.size(); i-- > 0;) {
        if (i > 0) ::unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
        ::close(fds[i]);
    }
}

class RunCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_dir = dir.wpath();
        write_file(dir / "atrain_features.dat.csv", "old names");
        write_file(dir / "nnf.index", "old index");
        write_file(dir / "component_info_0.900000.csv", "old threshold");
        write_file(dir / "kmeans.index", "old centroids");
        write_file(dir / "atrain_features.transform", "old transform");
    }
    void TearDown() override { work_dir.clear(); }

    std::string staging() const { return dir / STAGING_DIR_NAME; }

    // A run that stages new names and an index and replaces the analysis.
    void stage_new_set(RunCommit& commit) {
        ASSERT_EQ(commit.open(), 0);
        EXPECT_EQ(output_dir(), fs::path(staging()).wstring());
        EXPECT_EQ(stored_file_path("nnf.index"), fs::path(dir / "nnf.index").wstring());
        write_file(staging() + "/atrain_features.dat.csv", "new names");
        write_file(staging() + "/nnf.index", "new index");
        write_file(staging() + "/.hidden.part", "a writer's unfinished file");
        replace_on_commit({analysis_kind::neighbours});
        replace_file_on_commit("atrain_features.transform");
    }

    TempDir dir;
};

TEST_F(RunCommitTest, CommitPutsTheNewSetInPlaceAndRemovesWhatItReplaces) {
    RunCommit commit;
    stage_new_set(commit);
    ASSERT_EQ(commit.commit(), 0);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"atrain_features.dat.csv", "nnf.index", "kmeans.index",
                                                           COMMIT_LOCK_NAME}));
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "new names");
    EXPECT_EQ(output_dir(), work_dir);  // the search service writes in place again
}

TEST_F(RunCommitTest, AnUncommittedRunLeavesTheOldSetAndNoStaging) {
    const auto before = names_in(dir.path());
    {
        RunCommit commit;
        stage_new_set(commit);
    }
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    // Declarations outside an open commit change nothing.
    replace_on_commit({analysis_kind::kmeans});
    RunCommit empty;
    ASSERT_EQ(empty.open(), 0);
    ASSERT_EQ(empty.commit(), 0);
    EXPECT_EQ(names_in(dir.path()), before);
}

TEST_F(RunCommitTest, AKilledRunIsRemovedAndADecidedCommitIsFinished) {
    // Killed while working: only staged files, no commit list.
    fs::create_directory(staging());
    write_file(staging() + "/nnf.index", "half");
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");

    // Killed while putting in place: the list says what is left to do,
    // part of which was done.
    fs::create_directory(staging());
    write_file(staging() + "/atrain_features.dat.csv", "new names");
    write_file(staging() + "/.commit",
               "remove component_info_0.900000.csv\r\nmove nnf.index\r\nmove atrain_features.dat.csv\r\n");
    write_file(dir / "nnf.index", "new index");  // moved before the kill
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(dir / "component_info_0.900000.csv"));
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "new names");
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
}

TEST_F(RunCommitTest, ACommitListNamingPathsIsNotFollowed) {
    write_file(dir / "outside", "kept");
    for (const char* list : {"remove ../outside\n", "move ../outside\n", "remove \n", "delete nnf.index\n"}) {
        fs::create_directories(dir / "sub");
        fs::create_directory(staging());
        write_file(staging() + "/.commit", list);
        ASSERT_EQ(recover_work_folder(work_dir), 0) << list;
        EXPECT_FALSE(fs::exists(staging())) << list;
        EXPECT_EQ(read_file(dir / "nnf.index"), "old index") << list;
        EXPECT_EQ(read_file(dir / "outside"), "kept") << list;
    }
}

TEST_F(RunCommitTest, AFolderWhereAnOutputGoesFailsTheRunBeforeItDecides) {
    fs::create_directory(dir / "similarity.csv");
    RunCommit commit;
    stage_new_set(commit);
    write_file(staging() + "/similarity.csv", "pairs");
    EXPECT_EQ(commit.commit(), 1);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    EXPECT_EQ(read_file(dir / "atrain_features.transform"), "old transform");
}

TEST_F(RunCommitTest, APartPutInPlaceEarlyStaysWhenTheRunDoesNotCommit) {
    write_file(dir / "atrain_xfeatures.dat", "old rows");
    write_file(dir / "atrain_xstats.csv", "old statistics");
    {
        RunCommit commit;
        stage_new_set(commit);
        write_file(staging() + "/atrain_xfeatures.dat", "new rows");
        write_file(staging() + "/atrain_xfeatures.dat.csv", "new names of x");
        ASSERT_EQ(commit_files_now({"atrain_xfeatures.dat", "atrain_xfeatures.dat.csv", "atrain_xlabels.csv"},
                                   {"atrain_xfeatures.dat", "atrain_xstats.csv"}),
                  0);
        EXPECT_EQ(read_file(dir / "atrain_xfeatures.dat"), "new rows");
        EXPECT_EQ(read_file(dir / "atrain_xfeatures.dat.csv"), "new names of x");
        EXPECT_FALSE(fs::exists(dir / "atrain_xstats.csv"));  // of the store it replaced
        EXPECT_EQ(read_file(dir / "nnf.index"), "old index");  // the rest waits for the commit
    }
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "atrain_xfeatures.dat"), "new rows");
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "old names");
    // Without an open commit the outputs were written in place.
    EXPECT_EQ(commit_files_now({"nnf.index"}, {"kmeans.index"}), 0);
    EXPECT_EQ(read_file(dir / "kmeans.index"), "old centroids");
}

TEST_F(RunCommitTest, AKilledRunFinishesThePartsItDecidedAndDropsTheRest) {
    // Killed after deciding two parts, the second half done, with an
    // undecided third and staged files of the run's own commit.
    fs::create_directory(staging());
    write_file(staging() + "/atrain_afeatures.dat", "rows of a");
    write_file(staging() + "/.commit.1", "move atrain_afeatures.dat\n");
    write_file(staging() + "/.commit.2", "remove atrain_bstats.csv\nmove atrain_bfeatures.dat\n");
    write_file(dir / "atrain_bfeatures.dat", "rows of b");  // moved before the kill
    write_file(dir / "atrain_bstats.csv", "old statistics of b");
    write_file(staging() + "/atrain_cfeatures.dat", "rows of c");
    write_file(staging() + "/.commit.3.part", "move atrain_cfeatures.dat\n");
    write_file(staging() + "/nnf.index", "half");
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "atrain_afeatures.dat"), "rows of a");
    EXPECT_EQ(read_file(dir / "atrain_bfeatures.dat"), "rows of b");
    EXPECT_FALSE(fs::exists(dir / "atrain_bstats.csv"));
    EXPECT_FALSE(fs::exists(dir / "atrain_cfeatures.dat"));
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");

    // A part whose putting in place failed is left for the next run.
    {
        RunCommit commit;
        stage_new_set(commit);
        write_file(staging() + "/atrain_dfeatures.dat", "rows of d");
        write_file(staging() + "/.commit.1", "move atrain_dfeatures.dat\n");
    }
    ASSERT_TRUE(fs::exists(staging()));
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_EQ(read_file(dir / "atrain_dfeatures.dat"), "rows of d");
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    EXPECT_FALSE(fs::exists(staging()));
}

// A reader outside a run (the search service in another process) holds the
// outputs in place while it reads them: the run puts its own in place
// after, never while.
TEST_F(RunCommitTest, ACommitWaitsForTheReadersOfTheOutputsInPlace) {
    CommittedOutputs reader;
    ASSERT_EQ(reader.hold({work_dir}), 0);
    RunCommit commit;
    stage_new_set(commit);
    auto committed = std::async(std::launch::async, [&] { return commit.commit(); });
    EXPECT_EQ(committed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "old names");
    reader.release();
    ASSERT_EQ(committed.get(), 0);
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "new names");
}

// A reader that keeps the outputs past max_commit_wait_seconds (a stopped
// search service) fails the run's commit, and the folder keeps the old set;
// a stopped run's decided commit stays decided for the next run.
TEST_F(RunCommitTest, ACommitWaitsForReadersAtMostTheWaitAllowed) {
    struct restore_wait {
        int32_t seconds = max_commit_wait_seconds;
        ~restore_wait() { max_commit_wait_seconds = seconds; }
    } restore;
    max_commit_wait_seconds = 1;
    CommittedOutputs reader;
    ASSERT_EQ(reader.hold({work_dir}), 0);
    RunCommit commit;
    stage_new_set(commit);
    auto committed = std::async(std::launch::async, [&] { return commit.commit(); });
    const bool gave_up = committed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!gave_up) reader.release();  // lets the test end
    ASSERT_TRUE(gave_up) << "the commit waited for the reader for over 60 s";
    EXPECT_EQ(committed.get(), 1);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "old names");
    EXPECT_EQ(read_file(dir / "component_info_0.900000.csv"), "old threshold");

    fs::create_directory(staging());
    write_file(staging() + "/nnf.index", "new index");
    write_file(staging() + "/.commit", "move nnf.index\n");
    auto recovered = std::async(std::launch::async, [&] { return recover_work_folder(work_dir); });
    const bool recovery_gave_up = recovered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    reader.release();
    ASSERT_TRUE(recovery_gave_up) << "the recovery waited for the reader for over 60 s";
    EXPECT_EQ(recovered.get(), 1);
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
    EXPECT_EQ(read_file(staging() + "/.commit"), "move nnf.index\n");
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
}

TEST_F(RunCommitTest, AReaderWaitsForACommitUnderWayAndHoldsEveryFolder) {
    TempDir other;
    const std::wstring other_dir = other.wpath();
    SetLock writer;  // a run in another process putting its outputs in place
    ASSERT_EQ(writer.lock_exclusive(other / COMMIT_LOCK_NAME), 0);
    CommittedOutputs reader;
    EXPECT_EQ(reader.hold({work_dir, other_dir}, 50), 1);
    // Nothing stays held after a refusal.
    SetLock run;
    EXPECT_EQ(run.lock_exclusive(dir / COMMIT_LOCK_NAME, false), 0);
    run.unlock();

    writer.unlock();
    ASSERT_EQ(reader.hold({other_dir, work_dir, other_dir}, 50), 0);
    for (const std::string& folder : {dir.path(), other.path()}) {
        EXPECT_EQ(run.lock_exclusive(folder + "/" + COMMIT_LOCK_NAME, false), EWOULDBLOCK) << folder;
    }
    reader.release();
    EXPECT_EQ(run.lock_exclusive(other / COMMIT_LOCK_NAME, false), 0);
}

// A commit that a stopped run left half done: finished before the reader
// reads, unless a run uses the folder (it finishes it itself).
TEST_F(RunCommitTest, AReaderFindsNoCommitLeftHalfDone) {
    auto kill_half_way = [&] {
        fs::create_directory(staging());
        write_file(staging() + "/atrain_features.dat.csv", "new names");
        write_file(staging() + "/.commit", "move nnf.index\nmove atrain_features.dat.csv\n");
        write_file(dir / "nnf.index", "new index");  // moved before the kill
    };
    kill_half_way();
    {
        FileLock running;  // a run uses the folder
        ASSERT_EQ(running.try_lock(dir / FILENAME_LOCK), 0);
        CommittedOutputs reader;
        EXPECT_EQ(reader.hold({work_dir}, 50), 1);
        EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "old names");
        EXPECT_TRUE(fs::exists(staging()));
    }
    CommittedOutputs reader;
    ASSERT_EQ(reader.hold({work_dir}, 50), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_file(dir / "atrain_features.dat.csv"), "new names");
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
}

// Thumbnails and crops are outputs like any other: a run writes them below
// the staging folder, and the files in place keep their pixels until the
// run commits, when the staged trees are merged file by file.
TEST_F(RunCommitTest, ThumbnailsAndCropsWaitInTheStagingFolderUntilTheCommit) {
    fs::create_directories(dir / "thumbnails/0");
    write_file(dir / "thumbnails/0/thumbs_a.jpg.webp", "kept a");
    write_file(dir / "thumbnails/0/thumbs_old.jpg.webp", "kept old");
    const std::wstring thumb = fs::path(dir / "thumbnails/0/thumbs_a.jpg.webp").wstring();
    auto stage_images = [&](RunCommit& commit) {
        stage_new_set(commit);
        EXPECT_EQ(staged_image_path(thumb), fs::path(staging() + "/thumbnails/0/thumbs_a.jpg.webp").wstring());
        EXPECT_EQ(staged_image_path(fs::path(dir / "crops").wstring()), fs::path(staging() + "/crops").wstring());
        for (const std::string other : {"nnf.index", "thumbnailsx/a.webp", "tmp/a.jpg"}) {
            EXPECT_EQ(staged_image_path(fs::path(dir / other).wstring()), fs::path(dir / other).wstring()) << other;
        }
        fs::create_directories(staging() + "/thumbnails/0/cats");
        fs::create_directories(staging() + "/crops/1");
        write_file(staging() + "/thumbnails/0/thumbs_a.jpg.webp", "new a");
        write_file(staging() + "/thumbnails/0/cats/thumbs_b.jpg.webp", "new b");
        write_file(staging() + "/thumbnails/0/.partial_1_2.webp", "a writer's unfinished file");
        write_file(staging() + "/crops/1/x_1_2_3_4.jpg", "new crop");
        EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_a.jpg.webp"), "kept a");
    };
    {
        RunCommit failed;
        stage_images(failed);
    }
    EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_a.jpg.webp"), "kept a");
    EXPECT_FALSE(fs::exists(dir / "thumbnails/0/cats"));
    EXPECT_FALSE(fs::exists(dir / "crops"));
    EXPECT_FALSE(fs::exists(staging()));

    RunCommit commit;
    stage_images(commit);
    ASSERT_EQ(commit.commit(), 0);
    EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_a.jpg.webp"), "new a");
    EXPECT_EQ(read_file(dir / "thumbnails/0/cats/thumbs_b.jpg.webp"), "new b");
    EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_old.jpg.webp"), "kept old");
    EXPECT_EQ(read_file(dir / "crops/1/x_1_2_3_4.jpg"), "new crop");
    EXPECT_EQ(names_in(dir / "thumbnails/0"), (std::set<std::string>{"cats", "thumbs_a.jpg.webp", "thumbs_old.jpg.webp"}));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(staged_image_path(thumb), thumb);  // the search service writes in place
}

// An archive's store goes in place before the run commits, with the
// thumbnails and crops staged so far (its rows name them).
TEST_F(RunCommitTest, APartPutInPlaceEarlyBringsTheStagedImages) {
    {
        RunCommit commit;
        stage_new_set(commit);
        fs::create_directories(staging() + "/thumbnails/0");
        write_file(staging() + "/atrain_xfeatures.dat", "new rows");
        write_file(staging() + "/thumbnails/0/thumbs_x.jpg.webp", "x");
        ASSERT_EQ(commit_files_now({"atrain_xfeatures.dat"}, {}), 0);
        EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_x.jpg.webp"), "x");
        write_file(staging() + "/thumbnails/0/thumbs_y.jpg.webp", "y");  // of an archive still running
    }
    EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_x.jpg.webp"), "x");
    EXPECT_FALSE(fs::exists(dir / "thumbnails/0/thumbs_y.jpg.webp"));
    EXPECT_EQ(read_file(dir / "nnf.index"), "old index");
}

// A link, or a file, where an image folder goes, and a folder where an
// image goes, would stop the commit half-way: the run fails before it
// decides, and nothing goes through the link.
TEST_F(RunCommitTest, WhatStandsWhereAStagedImageGoesFailsTheRunBeforeItDecides) {
    const std::string outside = dir / "outside";
    fs::create_directories(outside);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"thumbnails/0 a link", [&] { fs::create_directory_symlink(outside, dir / "thumbnails/0"); }},
        {"thumbnails a link", [&] { fs::create_directory_symlink(outside, dir / "thumbnails"); }},
        {"thumbnails/0 a file", [&] { write_file(dir / "thumbnails/0", "a file"); }},
        {"a folder at the image's name", [&] { fs::create_directories(dir / "thumbnails/0/thumbs_a.jpg.webp"); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "thumbnails");
        if (c.first != "thumbnails a link") fs::create_directories(dir / "thumbnails");
        c.second();
        const auto before = contents(dir.path());
        RunCommit commit;
        stage_new_set(commit);
        fs::create_directories(staging() + "/thumbnails/0");
        write_file(staging() + "/thumbnails/0/thumbs_a.jpg.webp", "new a");
        EXPECT_EQ(commit.commit(), 1) << c.first;
        EXPECT_EQ(contents(dir.path()), before) << c.first;
        EXPECT_TRUE(fs::is_empty(outside)) << c.first;
        EXPECT_FALSE(fs::exists(staging())) << c.first;
    }
}

TEST_F(RunCommitTest, ADecidedCommitMergesTheImagesLeftToMove) {
    fs::create_directories(dir / "thumbnails/0");
    fs::create_directories(staging() + "/thumbnails/0/cats");
    write_file(dir / "thumbnails/0/thumbs_a.jpg.webp", "new a");  // moved before the kill
    write_file(staging() + "/thumbnails/0/cats/thumbs_b.jpg.webp", "new b");
    write_file(staging() + "/nnf.index", "new index");
    write_file(staging() + "/.commit", "merge thumbnails\nmerge crops\nmove nnf.index\n");
    ASSERT_EQ(recover_work_folder(work_dir), 0);
    EXPECT_EQ(read_file(dir / "thumbnails/0/thumbs_a.jpg.webp"), "new a");
    EXPECT_EQ(read_file(dir / "thumbnails/0/cats/thumbs_b.jpg.webp"), "new b");
    EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(set_aside_in(dir.path()).empty());
}

// A commit list names only outputs of a run. One planted in the staging
// folder, or one that cannot be finished, is set aside with one warning:
// the lock stays the one the running run holds, the outputs in place stay
// as they were, and the folder stays usable.
TEST_F(RunCommitTest, PlantedCommitListsAreSetAsideAndTheFolderStaysUsable) {
    const std::string outside = dir / "outside.txt";
    write_file(outside, "move nnf.index\n");
    const std::string long_name(4000, 'a');
    struct planted {
        const char* label;
        std::string list;  // the .commit list; "" for none
        std::function<void()> plant;
    };
    const std::vector<planted> cases = {
        {"remove the lock", "remove tarnlow.lock\n", nullptr},
        {"move onto the lock", "move tarnlow.lock\n", [&] { write_file(staging() + "/tarnlow.lock", "x"); }},
        {"remove the log", "remove error.msg\n", nullptr},
        {"move onto the log", "move error.msg\n", [&] { write_file(staging() + "/error.msg", "forged"); }},
        {"a 4,000-character name", "remove " + long_name + "\n", nullptr},
        {"a 4,000-character output name", "move atrain_" + long_name + "\n", nullptr},
        {"a move onto a folder", "move atrain_features.dat.csv\n",
         [&] {
             fs::remove(dir / "atrain_features.dat.csv");
             fs::create_directory(dir / "atrain_features.dat.csv");
             write_file(staging() + "/atrain_features.dat.csv", "new names");
         }},
        {"remove thumbnails", "remove thumbnails\n", nullptr},
        {"remove an output that is a folder", "remove similarity.csv\n",
         [&] { fs::create_directories(dir / "similarity.csv/kept"); }},
        {"a staged folder to move", "move nnf.index\n", [&] { fs::create_directories(staging() + "/nnf.index"); }},
        {"merge another folder", "merge tmp\n", [&] { fs::create_directories(staging() + "/tmp"); }},
        {"merge a staged link", "merge thumbnails\n",
         [&] {
             fs::create_directories(staging() + "/thumbnails/0");
             fs::create_symlink(outside, staging() + "/thumbnails/0/thumbs_a.jpg.webp");
         }},
        {"an early list removing the lock", "", [&] { write_file(staging() + "/.commit.1", "remove tarnlow.lock\n"); }},
        {"a list that is a link", "", [&] { fs::create_symlink(outside, staging() + "/.commit"); }},
        {"a 3,000-level chain under 1,024 open files", "", [&] { make_chain(staging(), 3000); }},
    };
    fs::create_directories(dir / "thumbnails/0");
    write_file(dir / "thumbnails/0/thumbs_a.jpg.webp", "kept a");
    write_file(dir / "error.msg", "");
    const std::string lock_path = dir / FILENAME_LOCK;
    for (const planted& c : cases) {
        SCOPED_TRACE(c.label);
        FileLock lock;  // the running run's
        ASSERT_EQ(lock.try_lock(lock_path), 0);
        struct stat lock_before {};
        ASSERT_EQ(::stat(lock_path.c_str(), &lock_before), 0);
        fs::create_directory(staging());
        if (!c.list.empty()) write_file(staging() + "/.commit", c.list);
        if (c.plant) c.plant();
        const auto before = contents(dir.path());
        const auto asides = set_aside_in(dir.path()).size();

        rlimit files {};
        ::getrlimit(RLIMIT_NOFILE, &files);
        rlimit low = files;
        low.rlim_cur = std::min<rlim_t>(files.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &low);
        ::testing::internal::CaptureStdout();
        const int recovered = recover_work_folder(work_dir);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::setrlimit(RLIMIT_NOFILE, &files);

        EXPECT_EQ(recovered, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
        EXPECT_EQ(set_aside_in(dir.path()).size(), asides + 1);
        // One line says so, and no other about the staged files.
        EXPECT_NE(out.find("were set aside as " + dir.path() + "/" + SET_ASIDE_DIR_PREFIX), std::string::npos) << out;
        EXPECT_EQ(out.find("\n", out.find("were set aside")), out.size() - 1) << out;
        EXPECT_EQ(out.find("Finishing"), std::string::npos) << out;
        struct stat lock_after {};
        ASSERT_EQ(::stat(lock_path.c_str(), &lock_after), 0);
        EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
        FileLock second;
        EXPECT_NE(second.try_lock(lock_path), 0);  // the folder is still in use
        EXPECT_EQ(contents(dir.path()), before);
        EXPECT_EQ(read_file(outside), "move nnf.index\n");

        // The next run into the folder works.
        fs::remove_all(dir / "similarity.csv");
        fs::remove_all(dir / "atrain_features.dat.csv");
        RunCommit commit;
        stage_new_set(commit);
        EXPECT_EQ(commit.commit(), 0);
        EXPECT_EQ(read_file(dir / "nnf.index"), "new index");
        write_file(dir / "nnf.index", "old index");
        write_file(dir / "atrain_features.dat.csv", "old names");
    }
    for (const std::string& aside : set_aside_in(dir.path())) {
        remove_chain(dir / aside);
        fs::remove_all(dir / aside);
    }
}

}  // namespace
}  // namespace tarnlow
