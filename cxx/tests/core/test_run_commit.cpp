#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/run_commit.h"
#include "core/settings.h"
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
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"atrain_features.dat.csv", "nnf.index", "kmeans.index"}));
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

}  // namespace
}  // namespace tarnlow
