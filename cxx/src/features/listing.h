// Listing an input: a CSV file list, a bucket path ("s3://", "minio://"),
// or a folder walked for images and videos (or stored feature lists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnlow {

// What a folder walk collects.
enum LOOK_FOR : int {
    LOOK_FOR_IMAGES = 0,        // images and videos, sub-folders walked
    LOOK_FOR_FEATURE_LISTS = 1, // "*features.dat.csv" in the top folder only
    LOOK_FOR_TEST_FEATURE_LISTS = 2,  // the same
    LOOK_FOR_INDEXES = 3,       // files named nnf.index, sub-folders walked
};

// A folder by device and inode: the same folder whatever text names it.
struct folder_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const folder_identity& o) const { return device == o.device && inode == o.inode; }
};

struct walk_context {
    std::wstring input;               // the folder the walk started from
    std::vector<std::wstring>* list;  // receives the entries
    int look_for;
    bool capped = true;               // num_images limits the list (not for an archive's folder)
    // Folders below `input` the walk leaves out (the run's work folder and
    // its own folders, whose thumbnails and crops are images too).
    std::vector<folder_identity> left_out = {};
};

// The work folder, when it is a folder, and the folders the library writes
// in it (thumbnails, crops, tmp, the staging folder, the frame extraction's
// markers): left out of every input listing.
std::vector<folder_identity> work_folder_left_out();

// Appends the entries of `input` to `list` (existing entries stay): a
// folder's images and videos, a list file's entries, a bucket's objects, or
// an archive or video itself (run mode 1 only; other modes refuse it).
// `feature_lists` is for the bucket lister only. 0 on success (a folder may
// give no entry); 1 when the input is missing or its list cannot be read
// (a message was given); a bucket lister's non-zero code unchanged.
// Throws std::runtime_error with the system's text when a folder cannot be
// enumerated.
int collect_input_files(std::wstring input, std::vector<std::wstring>& list, bool feature_lists, bool is_test);

// Appends every file named nnf.index below `folder` (sub-folders walked,
// links not followed), sorted by path, so that several stored runs are
// always searched in the same order. 0, or 1 when a folder cannot be read
// (reported: a run that silently left out a stored run would look complete).
int collect_index_files(const std::wstring& folder, std::vector<std::wstring>& list);

// True when the folder (or one below it but the work folder) holds an
// archive (.tar, .tgz, .gz, .zip), which a folder walk passes over; false
// also when it cannot be read.
bool folder_holds_archives(const std::wstring& folder);

// Appends the images and videos of an extracted archive's folder (all of
// them: num_images counts archives, not their files); links are skipped.
// 0, or 1 when the folder cannot be read (the system's text in `error`).
int collect_folder_files(const std::wstring& folder, std::vector<std::wstring>& list, std::string& error);

// Walks one folder, entries in byte order of their names; symbolic links
// are skipped, and so are the folders of context.left_out and staging
// folders. Each sub-folder is opened relative to the one above it, so that a
// folder whose path is longer than PATH_MAX is walked too (its files, which
// cannot be opened by their path, are then bad files of the run). Throws
// std::runtime_error when a folder cannot be read.
void walk_directory(const std::wstring& folder, int look_for, bool is_test, walk_context& context);

// Appends one file met by the walk when it qualifies; always true.
bool add_file_to_image_list(walk_context& context, const std::wstring& path, bool regular, bool is_test);

// The name ends with one of the 12 image extensions (ASCII case ignored).
bool is_image_file(const std::string& name);
bool is_image_file_w(const std::wstring& name);
// The length of the first image extension the name ends with, 0 for none.
size_t image_extension_size(const std::wstring& name);

// "videos", "tars", "zips" or "images", from the run's found_* flags.
const char* input_kind_name();

// Appends in[_min_offset, _max_offset) to the empty `out`. 0, or 1 after a
// failed assertion (nothing is appended then).
int slice_min_max_offset(const std::vector<std::wstring>& in, std::vector<std::wstring>& out, uint64_t _min_offset,
                         uint64_t _max_offset);

}  // namespace tarnlow
