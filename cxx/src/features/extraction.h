// Extracting one archive (tar, tgz, zip, gz) or video into a folder of its
// own and listing the images found there.
//
// Each tool runs from an argument vector (never through a shell), and an
// archive whose member list could write outside its folder is refused
// before anything is extracted. Runs on pool workers, several at once, each
// on its own input and folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnlow {

// ".tarnlow_extracted": the hidden folder, beside a frame extraction's
// folders (in work_dir), where each folder extracted whole has its marker,
// a file of the folder's name. No extraction writes there.
extern const char* const EXTRACTION_COMPLETE_MARKER;

// The input's path as one file name: without "/", "\", ":" and quotes (at
// most 200 bytes of it), followed by "-" and 8 hex digits of a hash of the
// whole path, so that inputs whose flat names collide stay apart.
std::wstring flat_input_name(const std::wstring& input);

// The folder an input (as listed, or its local copy in a bucket run) is
// extracted into: the flat name of its local copy under tmp_dir (work_dir
// with run_video_extraction_only).
std::wstring extraction_folder(const std::wstring& input);

// The input's folder was extracted whole by an earlier frame extraction:
// its marker is a regular file of the input's rows of the run's lists
// (save_input_rows' form), every row naming the input or a file of its
// folder.
bool extraction_complete(const std::wstring& input);

// The marker of the input's complete folder, which holds its rows of the
// run's lists; empty when the folder is not complete.
std::wstring extraction_rows_path(const std::wstring& input);

// Extracts `path` (an archive or video name; a bucket object in a bucket
// run, downloaded first) and lists its images into `files` (emptied first),
// full paths inside the folder. `labels` (empty on entry) receives, for tar
// archives, one label per file from the ".txt" file beside it ("N/A" when
// there is none). `size` receives the input's byte count once known.
// `has_bad_list`: the caller keeps a bad-file list for this input.
//
// 0: extracted and listed, or, in a resumed video extraction run
// (run_video_extraction_only), skipped because its folder is complete, with
// `files` empty. Otherwise the input failed: error_code holds why (1, 2, 9,
// 11, 13, 16, 19; or unchanged when the run failed as a whole) and the
// folder is removed. error_code may hold 20 after success (the frames then
// carry their position instead of a time).
int extract_compressed_input(std::wstring path, std::vector<std::wstring>& labels, std::vector<std::wstring>& files,
                             bool has_bad_list, int& error_code, int64_t& size);

// The label of one extracted image: the first line of the ".txt" file that
// has the image's name with its extension replaced, "N/A" when that is no
// regular file of its own (a link is not followed, a file with other names
// not read) or is empty.
std::wstring tar_label(const std::wstring& image);

}  // namespace tarnlow
