// Listing the run's bucket folder into its image list.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// Lists the bucket folder of the run's minio record with its client
// ("aws s3 ls --recursive s3://bucket/dir/" or "mc ls --recursive
// alias/bucket/dir/"), keeps the images, archives and videos (with
// `feature_lists` the stored feature lists instead), at most num_images of
// them when that is set, writes them to tmp_dir/files.txt and appends them
// to `list` through the list reader. 0 on success; 1 when the client failed
// (run_error_flag set) or nothing was listed.
int list_cloud_files(std::vector<std::wstring>& list, bool feature_lists);

// The object name that one line of the client's listing shows (the whole
// rest of the line after the date, time, size and, for mc, storage class
// columns, blanks and all). False for a line that names no object.
bool listed_object_name(const std::string& line, bool mc_format, std::string& name);

// The names of the client's listing `output` that the run reads (at most
// num_images when that is set), in its order. A line that names no object
// continues the key before it, which held a line break.
std::vector<std::string> listed_names(const std::string& output, bool mc_format, bool feature_lists);

// The listed name is one the run reads: an image, archive or video by its
// suffix, or with `feature_lists` a stored feature list.
bool keep_listed_name(const std::string& name, bool feature_lists);

}  // namespace tarnlow
