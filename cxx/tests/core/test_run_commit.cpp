#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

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

}  // namespace
}  // namespace tarnlow
