#include "reporting/client/spool.h"

#include <algorithm>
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
std::vector<std::string> names_with_suffix(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (has_suffix(name, suffix)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int64_t modified_ns(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A new file only this user may read.
File create_private(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return File();
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return File(f);
}

}  // namespace

bool event_spool::prepare() {
    if (::mkdir(folder_.c_str(), 0700) != 0 && !is_directory(folder_)) return false;
    for (const std::string& name : names_with_suffix(folder_, kPartSuffix)) ::unlink(path_join(folder_, name).c_str());
    count_ = static_cast<int>(list().size());
    return true;
}

std::string event_spool::write(const std::string& event_id, const std::string& payload) {
    if (count_.load() >= kMaxEvents) return std::string();
    const std::string path = path_join(folder_, event_id + kEventSuffix);
    const std::string part = path_join(folder_, event_id + kPartSuffix);
    File f = create_private(part);
    const bool written = f && write_text(f.get(), payload) && f.close();
    if (!written || ::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        return std::string();
    }
    count_++;
    return path;
}

std::vector<std::string> event_spool::list() const {
    std::vector<std::pair<int64_t, std::string>> files;
    for (const std::string& name : names_with_suffix(folder_, kEventSuffix)) {
        const std::string path = path_join(folder_, name);
        files.emplace_back(modified_ns(path), path);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> paths;
    for (auto& file : files) paths.push_back(std::move(file.second));
    return paths;
}

bool event_spool::read(const std::string& path, std::string& payload) {
    const int64_t size = read_regular_file_start(path, kMaxEventBytes, payload);
    if (size >= 0 && size <= kMaxEventBytes && payload.size() == static_cast<size_t>(size)) return true;
    payload.clear();
    return false;
}

void event_spool::remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0 && count_.load() > 0) count_--;
}

std::string spooled_event_id(const std::string& path) {
    std::string name = basename(path);
    if (has_suffix(name, kEventSuffix)) name.resize(name.size() - std::string(kEventSuffix).size());
    return name;
}

}  // namespace tarnlow
