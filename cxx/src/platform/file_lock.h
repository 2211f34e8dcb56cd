// An exclusive advisory lock (flock) on a lock file, held while the object
// lives. The kernel drops it when the process ends, however it ends.
#pragma once

#include <string>

namespace tarnlow {

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { unlock(); }

    // Creates the file when missing and takes the lock without waiting.
    // 0 when taken; EWOULDBLOCK when another holder has it; otherwise the
    // errno of the failed call.
    int try_lock(const std::string& path);
    void unlock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tarnlow
