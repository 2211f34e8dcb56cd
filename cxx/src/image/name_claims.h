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
#pragma once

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

// What `image` adds to its thumbnail name, or to its crop names, claimed for
// the file about to be written: "" when it keeps the plain name. Safe from
// several workers at once.
std::wstring claim_thumbnail_name(const std::wstring& image);
std::wstring claim_crop_name(const std::wstring& image);

}  // namespace tarnlow
