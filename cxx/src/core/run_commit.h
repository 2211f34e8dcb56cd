// A run is a transaction over its work folder. Its new outputs (rows, names,
// statistics, lists, transform, index and analysis files) are written into a
// hidden staging folder inside the work folder and put in place only when
// the run has finished without failure, together with the removal of the old
// outputs they replace. A refused, failed or killed run leaves the folder's
// outputs as they were; a killed commit is finished by the next run.
//
// Thumbnail and crop images are too large to stage twice: they are written
// in place and only their lists are staged.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/analysis_outputs.h"

namespace tarnlow {

// ".tarnlow_staging": the staging folder's name inside the work folder.
extern const char* const STAGING_DIR_NAME;

// The folder new outputs are written into: the staging folder while a run
// holds its commit open, else work_dir (the search service writes in place).
std::wstring output_dir();
// output_dir()/name.
std::wstring output_file_path(const std::string& name);
// work_dir/name: the outputs in place, which a run reads.
std::wstring stored_file_path(const std::string& name);

// While a commit is open: the outputs in place of these kinds, or of this
// name, go when the run commits, whether or not the run writes one of the
// same name. Nothing when no commit is open.
void replace_on_commit(std::initializer_list<analysis_kind> kinds);
void replace_file_on_commit(const std::string& name);

// Puts the staged outputs `move` in place now, before the run commits, and
// removes the outputs in place named in `remove` that it does not move: a
// part of the run that a resumed run keeps (an archive's own store). A kill
// leaves all of it done or none (the next run finishes a decided one).
// Several workers may call it. Nothing to do without an open commit (the
// outputs were written in place). 0, or 1 after a report.
int commit_files_now(const std::vector<std::string>& move, const std::vector<std::string>& remove);

// What a killed run left in `folder`: a commit it had decided is finished,
// anything else it staged is removed. The caller holds the folder's lock.
// 0, or 1 after a "Filesystem Error" report.
int recover_work_folder(const std::wstring& folder);
// The same for a reader outside a run (the search service): done only when
// no run holds the folder's lock, since a running run's staging is its own.
int settle_work_folder(const std::wstring& folder);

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
