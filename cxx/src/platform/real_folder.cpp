/*
 * Opens a relative path below a base folder one component at a time, each with openat on the
 * descriptor of the folder above, and refuses symbolic links, non-folders, folders owned by
 * another user and "..". open_real_folders keeps each step's descriptor in a FolderFd, whose reset
 * closes the parent's. make_real_folders is its creating form and drops the descriptor.
 * write_new_file creates files through such a descriptor, and the last two functions turn a path
 * or an errno into words.
 */
#include "platform/real_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnlow {
namespace {

// Opens `name` below `parent` as a folder, creating it when missing and `create`.
int open_child(int parent, const std::string& name, bool create, int& fd) {
    // EEXIST passes on: whatever is there is judged by the open and the checks below.
    if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        return st.st_uid == ::geteuid() ? 0 : EPERM;
    }
    // Kept before fstatat can overwrite errno; a failed open on a link then reads as ELOOP, on a
    // file as ENOTDIR.
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return err;
}

}  // namespace

void FolderFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int open_real_folders(const std::string& base, const std::string& relative, FolderFd& current, std::string& where,
                      bool create) {
    where = base;
    // The base is opened without O_NOFOLLOW; only the components below it are checked.
    current.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return errno;
    size_t start = 0;
    // The <= reads the part after the last "/": "a//b" yields "a", "" and "b", and the empty name
    // is skipped.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        where += "/" + name;
        if (name == "..") return EINVAL;
        int fd = -1;
        const int err = open_child(current.get(), name, create, fd);
        current.reset(fd);
        if (err != 0) return err;
    }
    return 0;
}

int make_real_folders(const std::string& base, const std::string& relative, std::string& where) {
    FolderFd folder;
    return open_real_folders(base, relative, folder, where, true);
}

int write_new_file(int folder, const std::string& name, const void* data, size_t size) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    int err = 0;
    while (done < size && err == 0) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        }
    }
    // A close failure is reported only when every write succeeded.
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

std::string output_folder_problem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid()) return "a folder of another user";
    return std::string();
}

std::string real_folder_failure_text(int err) {
    switch (err) {
        case ELOOP:
            return "it is a symbolic link";
        case ENOTDIR:
            return "it is not a folder";
        case EPERM:
            return "it is a folder of another user";
        case EINVAL:
            return "it climbs out of its folder";
        default: {
            char buf[256];
            return strerror_r(err, buf, sizeof buf);  // GNU: the text, possibly not in buf
        }
    }
}

}  // namespace tarnlow
