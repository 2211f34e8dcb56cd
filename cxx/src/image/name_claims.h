// Thumbnail and crop files are named after their image, so two images can
// ask for one name: a.png and x/a.png without keep_thumbnail_hierarchy, or
// coll/x/y.jpg and coll/xy.jpg once a crop name drops the "/". Before a
// run's images are worked on, the names are claimed in list order: the
// first image of a name keeps it, each later one adds path_hash_suffix of
// its full path (as archive folders do), so every row names its own file.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// Claims the thumbnail and crop names of the run's scheduled images,
// `images` from position `start` on, in list order, replacing the claims of
// an earlier run.
void claim_output_names(const std::vector<std::wstring>& images, size_t start = 0);

// What `image` adds to its thumbnail name, or to its crop names: "" when it
// keeps the plain name.
std::wstring thumbnail_name_suffix(const std::wstring& image);
std::wstring crop_name_suffix(const std::wstring& image);

}  // namespace tarnlow
