#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace tarnlow {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = Fd(fds[0]);
        write = Fd(fds[1]);
        return true;
    }
};

class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&a_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_{};
    bool ok_ = false;
};

// The child leads a new process group (its id is the child's pid).
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = posix_spawnattr_init(&a_) == 0;
        ok_ = ok_ && posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETPGROUP) == 0 && posix_spawnattr_setpgroup(&a_, 0) == 0;
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&a_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &a_; }

private:
    posix_spawnattr_t a_{};
    bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

// How often the child is asked whether it has ended while its output stays
// open (only a child that left something running keeps it open).
constexpr int kCheckMs = 100;

// The child has ended; it is not reaped, so its group id stays its own.
bool child_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends up to `limit` bytes in all (0: no limit) to `text`.
void keep(std::string& text, const char* data, size_t n, size_t limit, bool& truncated) {
    if (limit != 0 && text.size() + n > limit) {
        truncated = true;
        n = limit > text.size() ? limit - text.size() : 0;
    }
    text.append(data, n);
}

// Reads both pipes until each reaches end of file, or until the program's
// time is up: then false. Once the child has ended, the rest of its
// group is killed.
bool drain(pid_t pid, int out_fd, std::string& out, int err_fd, std::string& err, const ProcessOptions& options,
           bool& truncated) {
    const bool limited = options.timeout_seconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limited ? options.timeout_seconds : 0);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buf[65536];
    int open = (out_fd >= 0) + (err_fd >= 0);
    bool group_killed = false;
    Clock::time_point next_check = Clock::now() + std::chrono::milliseconds(kCheckMs);
    while (open > 0) {
        const Clock::time_point now = Clock::now();
        if (!group_killed && now >= next_check) {
            next_check = now + std::chrono::milliseconds(kCheckMs);
            if (child_ended(pid)) {
                ::kill(-pid, SIGKILL);
                group_killed = true;
            }
        }
        int wait_ms = kCheckMs;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                keep(i == 0 ? out : err, buf, static_cast<size_t>(n), options.max_output, truncated);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty() || argv[0].empty()) return result;

    Pipe out, err;
    // Two pipes even when merged: a program's stdout is often buffered and
    // its stderr not, so one shared pipe would mix them in an order that
    // depends on its buffering.
    if (!out.open() || !err.open()) return result;

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return result;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    if (options.stdout_path.empty()) {
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 1, options.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    }
    if (!options.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str());
    }
    // The program gets its three standard descriptors and nothing else, also
    // none that a library or the host opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ) != 0) return result;
    out.write.reset();
    err.write.reset();

    if (!drain(pid, out.read.get(), result.output, err.read.get(), result.errors, options, result.truncated)) {
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
    }
    result.exit_code = wait_child(pid);
    if (options.merge_stderr && !result.errors.empty()) {
        if (!result.output.empty() && result.output.back() != '\n') result.output += '\n';
        result.output += result.errors;
        result.errors.clear();
    }
    // glibc's posix_spawnp reports a program that cannot be executed as its
    // own error, so reaching here means the program ran.
    result.started = true;
    return result;
}

}  // namespace tarnlow
