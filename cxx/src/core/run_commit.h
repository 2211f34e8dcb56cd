// A run is a transaction over its work folder. Its new outputs (rows, names,
// statistics, lists, transform, index and analysis files) are written into a
// hidden staging folder inside the work folder and put in place only when
// the run has finished without failure, together with the removal of the old
// outputs they replace. A refused, failed or killed run leaves the folder's
// outputs as they were; a killed commit is finished by the next run.
//
// Thumbnail and crop images are staged too, as the trees "thumbnails" and
// "crops" of the staging folder, and merged file by file into the work
// folder's: until then every file a kept row names keeps its pixels.
//
// The commit list a run leaves names only outputs of a run (never the lock,
// the log or a folder); one that cannot be finished is set aside, never
// left to stop every later run.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/analysis_outputs.h"
#include "platform/file_lock.h"

namespace tarnlow {

// ".tarnlow_staging": the staging folder's name inside the work folder.
extern const char* const STAGING_DIR_NAME;
// "tarnlow.commit.lock": held by a run while it puts its outputs in place,
// and by readers outside a run while they read them (SetLock).
extern const char* const COMMIT_LOCK_NAME;
// ".tarnlow_set_aside_": the start of the names (".tarnlow_set_aside_1",
// ...) under which staged outputs that could not be put in place are kept
// for the user to look at.
extern const char* const SET_ASIDE_DIR_PREFIX;
// The staging folder or a set-aside one: no input, index or output of the
// folder lies below it.
bool is_commit_folder_name(const std::string& name);

// The folder new outputs are written into: the staging folder while a run
// holds its commit open, else work_dir (the search service writes in place).
std::wstring output_dir();
// output_dir()/name.
std::wstring output_file_path(const std::string& name);
// work_dir/name: the outputs in place, which a run reads.
std::wstring stored_file_path(const std::string& name);
// Where a file or folder below work_dir/thumbnails or work_dir/crops is
// written: while a commit is open, the same path below the staging folder;
// otherwise `path` itself. Rows name `path`, where the file is put.
std::wstring staged_image_path(const std::wstring& path);

// While a commit is open: the outputs in place of these kinds, or of this
// name, go when the run commits, whether or not the run writes one of the
// same name. Nothing when no commit is open.
void replace_on_commit(std::initializer_list<analysis_kind> kinds);
void replace_file_on_commit(const std::string& name);

// Puts the staged outputs `move` in place now, before the run commits, and
// removes the outputs in place named in `remove` that it does not move: a
// part of the run that a resumed run keeps (an archive's own store). The
// thumbnails and crops staged so far go in place with them (their rows
// name files that no row in place names). A kill leaves all of it done or
// none (the next run finishes a decided one).
// Several workers may call it. Nothing to do without an open commit (the
// outputs were written in place). 0, or 1 after a report.
int commit_files_now(const std::vector<std::string>& move, const std::vector<std::string>& remove);

// What a killed run left in `folder`: a commit it had decided is finished,
// anything else it staged is removed. A commit list that cannot be
// finished (one this library does not write, or one naming what a run
// never writes: the lock, the log, a folder) and staged files that cannot
// be removed are set aside whole with one warning, and the folder is used
// without them. The caller holds the folder's lock. 0, or 1 after a
// "Filesystem Error" report (a decided commit that failed half-way is
// tried again by the next run).
int recover_work_folder(const std::wstring& folder);
// The same for a reader outside a run (the search service): done only when
// no run holds the folder's lock, since a running run's staging is its own.
int settle_work_folder(const std::wstring& folder);

// A reader's hold on the outputs in place of work folders, outside a run
// (the search service reading stored runs): a run in another process puts
// its outputs in place before or after the reader reads them, never while,
// so the reader gets one run's set. Held while the object lives.
class CommittedOutputs {
public:
    // How long a reader waits for a run that is putting its outputs in place.
    static constexpr int kWaitMs = 30000;

    // Holds every folder of `folders`, in the order of their names (so that
    // readers holding several never wait for each other through writers).
    // A commit that a stopped run left undone is finished first, when no
    // run uses the folder. 0, or 1 after a report naming the folder: a run
    // took longer than `wait_ms` to put its outputs in place, or a run that
    // uses the folder left its commit undone.
    int hold(std::vector<std::wstring> folders, int wait_ms = kWaitMs);
    void release() { locks_.clear(); }

private:
    int hold_one(const std::wstring& folder, int wait_ms);
    std::vector<std::unique_ptr<SetLock>> locks_;
};

// A test hook: blocks at the named stage while TARNLOW_TEST_HOOKS is "1"
// and TARNLOW_PAUSE_AT names the stage ("stage:file"): "file.reached" is
// created, then the run waits until "file" exists. Lets a test stop (or
// kill) a run at a known point; no-op otherwise (docs/building.md).
void pause_point(const char* stage);

// One run's commit over work_dir, opened once every check has passed.
class RunCommit {
public:
    RunCommit() = default;
    RunCommit(const RunCommit&) = delete;
    RunCommit& operator=(const RunCommit&) = delete;
    // A run that did not commit leaves nothing staged behind.
    ~RunCommit() { abandon(); }

    // Creates the empty staging folder and sends new outputs there. 0, or 1
    // after a report.
    int open();
    // Puts the staged outputs in place and removes the old ones they
    // replace. 0, or 1 after a report (what was decided is finished by the
    // next run).
    int commit();
    void abandon();
    bool is_open() const { return open_; }

private:
    bool open_ = false;
};

}  // namespace tarnlow
