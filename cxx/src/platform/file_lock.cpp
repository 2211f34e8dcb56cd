#include "platform/file_lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnlow {
namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kSetByte = 1;

// O_NOFOLLOW: a link planted in the folder cannot point the lock elsewhere;
// O_NONBLOCK: a FIFO planted there does not block the open. Only a regular
// file is kept.
int open_lock_file(const std::string& path, int access) {
    const int create = access == O_RDWR ? O_CREAT : 0;
    const int fd = ::open(path.c_str(), access | create | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return -errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    return fd;
}

// One byte of `fd`: F_RDLCK, F_WRLCK or F_UNLCK. 0, EWOULDBLOCK when
// another holder keeps it (without waiting), or the errno.
int lock_byte(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

using deadline_clock = std::chrono::steady_clock;

// lock_byte tried until `deadline`: a reader waits for a writer's commit,
// and a writer for the readers, not for ever (a stopped holder keeps its
// lock).
int lock_byte_until(int fd, short type, off_t byte, deadline_clock::time_point deadline) {
    for (;;) {
        const int err = lock_byte(fd, type, byte, false);
        if (err != EWOULDBLOCK || deadline_clock::now() >= deadline) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int lock_byte_within(int fd, short type, off_t byte, int wait_ms) {
    return lock_byte_until(fd, type, byte, deadline_clock::now() + std::chrono::milliseconds(wait_ms));
}

}  // namespace

int FileLock::try_lock(const std::string& path) {
    unlock();
    // O_NOFOLLOW: a link planted in the folder cannot point the lock elsewhere.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

void FileLock::unlock() {
    if (fd_ < 0) return;
    ::close(fd_);  // drops the lock
    fd_ = -1;
}

int SetLock::lock_shared(const std::string& path, int wait_ms) {
    unlock();
    int fd = open_lock_file(path, O_RDWR);
    if (fd == -EACCES || fd == -EROFS) {
        // A folder this user may only read: a writer there made the file.
        fd = open_lock_file(path, O_RDONLY);
        if (fd == -ENOENT || fd == -EACCES) return 0;
        if (fd < 0) return -fd;
        const int err = lock_byte_within(fd, F_RDLCK, kSetByte, wait_ms);
        if (err != 0) {
            ::close(fd);
            return err;
        }
        fd_ = fd;
        return 0;
    }
    if (fd < 0) return -fd;
    // Inside the gate no writer holds the set: the set's lock is granted at
    // once, and the gate is left for the next one.
    int err = lock_byte_within(fd, F_WRLCK, kGateByte, wait_ms);
    if (err == 0) err = lock_byte(fd, F_RDLCK, kSetByte, false);
    if (err == 0) err = lock_byte(fd, F_UNLCK, kGateByte, false);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int SetLock::lock_exclusive(const std::string& path, bool wait) {
    unlock();
    const int fd = open_lock_file(path, O_RDWR);
    if (fd < 0) return -fd;
    int err = lock_byte(fd, F_WRLCK, kGateByte, wait);
    if (err == 0) err = lock_byte(fd, F_WRLCK, kSetByte, wait);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int SetLock::lock_exclusive_within(const std::string& path, int64_t wait_ms) {
    unlock();
    const int fd = open_lock_file(path, O_RDWR);
    if (fd < 0) return -fd;
    const auto deadline = deadline_clock::now() + std::chrono::milliseconds(wait_ms);
    int err = lock_byte_until(fd, F_WRLCK, kGateByte, deadline);
    if (err == 0) err = lock_byte_until(fd, F_WRLCK, kSetByte, deadline);
    if (err != 0) {
        ::close(fd);  // the gate goes too: readers are not kept waiting behind a writer that gave up
        return err;
    }
    fd_ = fd;
    return 0;
}

void SetLock::unlock() {
    if (fd_ < 0) return;
    ::close(fd_);  // drops both bytes' locks
    fd_ = -1;
}

}  // namespace tarnlow
