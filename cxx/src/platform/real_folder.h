// Output folders below a base folder, made and checked one component at a
// time relative to the descriptor of the folder above, never through a
// symbolic link: a link planted at an output folder would send the run's
// files wherever it points.
#pragma once

#include <cstddef>
#include <string>

namespace tarnlow {

// Creates the folders of `relative` (components split by "/"; none may be
// "..") below the existing folder `base`. 0 when each is a real folder of
// this user afterwards; otherwise an errno: ELOOP for a symbolic link,
// ENOTDIR for anything else that is no folder, EPERM for a folder of
// another user, or the failed call's own. `where` receives the path of the
// component refused.
int make_real_folders(const std::string& base, const std::string& relative, std::string& where);

// Owns one folder descriptor; -1 for none.
class FolderFd {
public:
    explicit FolderFd(int fd = -1) : fd_(fd) {}
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    ~FolderFd() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd);

private:
    int fd_;
};

// make_real_folders (without `create`, a missing folder is ENOENT), keeping
// the last folder open in `folder`: files made relative to it land there
// even when a link replaces a folder of its path meanwhile.
int open_real_folders(const std::string& base, const std::string& relative, FolderFd& folder, std::string& where,
                      bool create);

// Writes `size` bytes to a new file `name` of the open `folder` (never
// through a link; an existing name fails with EEXIST), closed on exec: a
// tool that a worker starts meanwhile must not inherit it. 0 or an errno.
int write_new_file(int folder, const std::string& name, const void* data, size_t size);

// Why `path` may not serve as an output folder ("a symbolic link", "not a
// folder", "a folder of another user"), or "" when it is a real folder of
// this user or does not exist.
std::string output_folder_problem(const std::string& path);

// The text of an errno from make_real_folders.
std::string real_folder_failure_text(int err);

}  // namespace tarnlow
