#include "reporting/client/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

constexpr const char* kEventSuffix = ".json";
constexpr const char* kPartSuffix = ".json.part";

bool has_suffix(const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names in the folder ending with `suffix`, sorted.
std::vector<std::string> names_with_suffix(int folder_fd, const std::string& suffix) {
    std::vector<std::string> names;
    const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);  // closedir closes its own descriptor
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (has_suffix(name, suffix)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A regular file of this user in the folder; its status in `st`.
bool own_regular_file(int folder_fd, const std::string& name, struct stat& st) {
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// The folder, when it is one of this user's that no one else may enter;
// -1 otherwise (a link, another owner, group or other permissions).
int open_private_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A new file only this user may read.
File create_private(int folder_fd, const std::string& name) {
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return File();
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return File(f);
}

}  // namespace

event_spool::~event_spool() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

bool event_spool::prepare() {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    folder_fd_ = open_private_folder(folder_);
    if (folder_fd_ < 0) {
        std::fprintf(stderr,
                     "Crash reports: %s is not a private folder of this user (a link, another owner, or open to "
                     "others); nothing is recorded or sent\n",
                     folder_.c_str());
        return false;
    }
    for (const std::string& name : names_with_suffix(folder_fd_, kPartSuffix)) ::unlinkat(folder_fd_, name.c_str(), 0);
    count_ = static_cast<int>(list().size());
    return true;
}

std::string event_spool::write(const std::string& event_id, const std::string& payload) {
    if (count_.load() >= kMaxEvents) return std::string();
    const std::string name = event_id + kEventSuffix;
    const std::string part = event_id + kPartSuffix;
    File f = create_private(folder_fd_, part);
    const bool written = f && write_text(f.get(), payload) && f.close();
    if (!written || ::renameat(folder_fd_, part.c_str(), folder_fd_, name.c_str()) != 0) {
        ::unlinkat(folder_fd_, part.c_str(), 0);
        return std::string();
    }
    count_++;
    return path_join(folder_, name);
}

std::vector<std::string> event_spool::list() const {
    std::vector<std::pair<int64_t, std::string>> files;
    for (const std::string& name : names_with_suffix(folder_fd_, kEventSuffix)) {
        struct stat st {};
        if (!own_regular_file(folder_fd_, name, st)) continue;
        const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        files.emplace_back(modified, path_join(folder_, name));
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> paths;
    for (auto& file : files) paths.push_back(std::move(file.second));
    return paths;
}

bool event_spool::read(const std::string& path, std::string& payload) const {
    payload.clear();
    const int fd = ::openat(folder_fd_, basename(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    File f(::fdopen(fd, "rb"));
    if (!f) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > kMaxEventBytes) {
        return false;
    }
    payload.resize(static_cast<size_t>(st.st_size));
    if (std::fread(payload.data(), 1, payload.size(), f.get()) == payload.size()) return true;
    payload.clear();
    return false;
}

void event_spool::remove(const std::string& path) {
    // Only this folder's own entries; a link is removed, never followed.
    if (::unlinkat(folder_fd_, basename(path).c_str(), 0) == 0 && count_.load() > 0) count_--;
}

std::string spooled_event_id(const std::string& path) {
    std::string name = basename(path);
    if (has_suffix(name, kEventSuffix)) name.resize(name.size() - std::string(kEventSuffix).size());
    return name;
}

}  // namespace tarnlow
