// Advisory locks on lock files. The kernel drops them when the process
// ends, however it ends: a killed holder leaves no stale lock.
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

// An exclusive lock (flock) on a lock file, held while the object lives.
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

// Readers and writers of a set of files that a writer replaces as a whole,
// held while the object lives: many readers at once, or one writer. Open
// file description locks on two bytes of the lock file, a gate and the set:
// a writer takes the gate, then waits for the readers inside, so readers
// that come after it wait behind it instead of keeping it out for ever.
// Two objects conflict like two processes, within one process too.
class SetLock {
public:
    SetLock() = default;
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;
    ~SetLock() { unlock(); }

    // A reader's hold, waiting at most `wait_ms` for a writer. The file is
    // created when missing; a reader that may not write there holds the set
    // without the gate, and one that can neither create nor open it holds
    // nothing (held() false) and gets 0. 0; EWOULDBLOCK when a writer kept
    // the set past the wait; otherwise the errno of the failed call.
    int lock_shared(const std::string& path, int wait_ms);
    // The writer's hold: waits for a writer before it and for the readers
    // inside (they hold it while they read); with `wait` false it does not
    // wait and gives EWOULDBLOCK. 0, or the errno of the failed call.
    int lock_exclusive(const std::string& path, bool wait = true);
    // lock_exclusive waiting at most `wait_ms` in all (a stopped reader
    // holds the set for ever); EWOULDBLOCK when the wait ran out.
    int lock_exclusive_within(const std::string& path, int64_t wait_ms);
    void unlock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tarnlow
