// Thumbnail and crop files are named after their image, so two images can
// ask for one name: a.png and x/a.png without keep_thumbnail_hierarchy,
// coll/x/y.jpg and coll/xy.jpg once a crop name drops the "/", a.jpg of two
// archives, the frames of two videos. A name is claimed when its file is
// about to be written: the first image of a name keeps it, each later one
// adds path_hash_suffix of its full path (for a file extracted from an
// archive or video: the input's path, "/" and the file's path inside it),
// so every row names its own file. Listed images claim in list order,
// whichever worker writes first; extracted files, known only once their
// input is extracted, in the order they are written.
//
// A name never gives a file that a row the folder keeps names (the rows of
// the lists this run does not replace, of the archives' stores, and, where
// archives put their files in place before the run ends, of every list in
// place): such a name takes path_hash_suffix of the path, or of the path
// followed by "#2", "#3" ..., until no kept row names its files.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnlow {

// Starts the run's claims: the thumbnail and crop names of the scheduled
// images, `images` from position `start` on, in list order, replacing the
// claims of an earlier run.
void claim_output_names(const std::vector<std::wstring>& images, size_t start = 0);

// Files below `folder` were extracted from `input`: they are named after
// it when they claim. Safe from several workers at once.
void note_extraction_folder(const std::wstring& folder, const std::wstring& input);

// The files below work_dir (full paths) that a name gives with `suffix`
// added: a thumbnail, or one crop per box with its thumbnail.
using claimed_files = std::function<std::vector<std::wstring>(const std::wstring& suffix)>;

// The files that the rows of `lists` (files in the work folder: thumbnail,
// crop and crop-thumbnail lists and archives' "list_rows.csv") name below a
// "thumbnails" or "crops" folder are kept: no claim gives one of them. After
// claim_output_names, before the first claim. Memory: one word per name.
void keep_listed_files(const std::vector<std::wstring>& lists);

// What `image` adds to its thumbnail name, or to its crop names, claimed for
// the files about to be written (`files` of it): "" when it keeps the plain
// name. False when every name tried gives a kept file (the image gets no
// such file). Safe from several workers at once.
bool claim_thumbnail_name(const std::wstring& image, const claimed_files& files, std::wstring& suffix);
bool claim_crop_name(const std::wstring& image, const claimed_files& files, std::wstring& suffix);

}  // namespace tarnlow
