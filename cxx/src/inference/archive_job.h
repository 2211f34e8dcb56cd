// The job of one archive or video in a features-only run: extract it, run
// its images into a matrix of its own and store that archive's own feature,
// statistics and label files when more than half of its images succeeded.
#pragma once

#include <string>

#include "inference/scheduling.h"

namespace tarnlow {

// The prefix of an archive's own output files: its flat name (the name of
// its extraction folder), unique per archive path.
std::string archive_prefix(const std::wstring& archive);

// True when a resumed run will skip the archive: its stored features read
// back whole (in a frame extraction run: its folder was extracted whole).
bool archive_finished(const std::wstring& archive);

// The rows of the run's lists that the archive's store saved, as it stands
// in the work folder (in a frame extraction run: those saved with its
// complete folder); empty when it has none (an earlier version's).
std::wstring saved_rows_path(const std::wstring& archive);

// Runs the archive job for loc's one file on worker `id`. With resume_mode
// an archive whose stored features read back complete is skipped. A stored
// archive is put in place at once with its rows of the run's lists. A failed
// extraction sets the archive's bit in bad_files and writes its row to the
// run's bad-file list. 0, or 1 when the archive failed or the run failed.
int run_archive_job(const file_location& loc, int id);

}  // namespace tarnlow
