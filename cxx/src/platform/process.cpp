#include "platform/process.h"

#include <cerrno>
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

// Appends up to `limit` bytes in all (0: no limit) to `text`.
void keep(std::string& text, const char* data, size_t n, size_t limit, bool& truncated) {
    if (limit != 0 && text.size() + n > limit) {
        truncated = true;
        n = limit > text.size() ? limit - text.size() : 0;
    }
    text.append(data, n);
}

// Reads both pipes until each reaches end of file.
void drain(int out_fd, std::string& out, int err_fd, std::string& err, size_t limit, bool& truncated) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buf[65536];
    int open = (out_fd >= 0) + (err_fd >= 0);
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                keep(i == 0 ? out : err, buf, static_cast<size_t>(n), limit, truncated);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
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
    if (!actions.ok()) return result;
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

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0) return result;
    out.write.reset();
    err.write.reset();

    drain(out.read.get(), result.output, err.read.get(), result.errors, options.max_output, result.truncated);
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
