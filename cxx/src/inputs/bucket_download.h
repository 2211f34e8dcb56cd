// Downloading one object of the run's bucket into tmp_dir.
#pragma once

#include <string>

namespace tarnlow {

// Downloads the object that `name` names (an entry of a bucket run's image
// list, see resolve_cloud_object) with the bucket's client and puts the
// local copy's path into `local`. The client writes a temporary file next to
// the copy, which is renamed only after a complete download, so a file at
// `local` is never a partial one.
// 0: the copy exists at `local`. -1: the name was refused or the download
// failed (reported, input_error_seen set; `local` may hold the path, which
// must not be used). 1: the run does not read a bucket (a failed check).
// Safe on worker threads: reads only the run's bucket settings.
int copy_from_cloud(const std::wstring& name, std::wstring& local);

}  // namespace tarnlow
