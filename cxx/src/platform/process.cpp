#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "platform/supervisor.h"

extern char** environ;

namespace tarnlow {
namespace {

// How long past the deadline the supervisor may take to kill and reap the
// program's tree before it is killed itself (only a stuck one ever is).
constexpr int64_t kSupervisorGraceNs = 5'000'000'000LL;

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

// A descriptor above the standard three (a host may have closed one of
// them), so that the program's 0, 1 and 2 never land on it.
Fd above_standard(int fd) {
    if (fd >= 3) return Fd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = above_standard(fds[0]);
        write = above_standard(fds[1]);
        return read.get() >= 0 && write.get() >= 0;
    }
};

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool is_program(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as execvp would find it ("" when PATH holds none); a name
// with a "/" as it is.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_program(candidate)) return candidate;
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

// What one stream wrote, in blocks of a mapping each: it grows without
// copying what it holds (a string that doubles holds its old and its new
// copy at once, nearly twice the stream's limit), and each block goes back
// to the system as soon as it was copied into the result, so that the
// result never costs more than its own size and one block.
class StreamBlocks {
public:
    StreamBlocks() = default;
    StreamBlocks(const StreamBlocks&) = delete;
    StreamBlocks& operator=(const StreamBlocks&) = delete;
    ~StreamBlocks() {
        for (char* block : blocks_) {
            if (block) ::munmap(block, kBlockBytes);
        }
    }

    size_t size() const { return size_; }
    char back() const { return blocks_.back()[(size_ - 1) % kBlockBytes]; }

    void append(const char* data, size_t n) {
        while (n > 0) {
            const size_t used = size_ % kBlockBytes;
            if (used == 0) add_block();
            const size_t take = std::min(n, kBlockBytes - used);
            std::memcpy(blocks_.back() + used, data, take);
            size_ += take;
            data += take;
            n -= take;
        }
    }

    // Appends everything held to `text`, which has room reserved for it,
    // releasing each block once copied; empty afterwards.
    void move_to(std::string& text) {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            text.append(blocks_[i], std::min(kBlockBytes, size_ - i * kBlockBytes));
            ::munmap(blocks_[i], kBlockBytes);
            blocks_[i] = nullptr;
        }
        blocks_.clear();
        size_ = 0;
    }

private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;

    void add_block() {
        blocks_.push_back(nullptr);  // its slot first: a mapping is never lost to a failed push
        void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            blocks_.pop_back();
            throw std::bad_alloc();
        }
        blocks_.back() = static_cast<char*>(block);
    }

    std::vector<char*> blocks_;
    size_t size_ = 0;
};

// The caller's side of one run: the program's two streams, the
// supervisor's notes, and the control pipe whose closing stops it.
class Watch {
public:
    Watch(Fd out, Fd err, Fd status, Fd control, const ProcessOptions& options, int64_t backstop_ns)
        : out_(std::move(out)), err_(std::move(err)), status_(std::move(status)), control_(std::move(control)),
          options_(options), backstop_ns_(backstop_ns) {}

    // Reads until the supervisor has ended (its status pipe closes).
    void run(pid_t supervisor, ProcessResult& result) {
        pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {status_.get(), POLLIN, 0}};
        while (fds[2].fd >= 0) {
            int wait_ms = -1;
            if (backstop_ns_ != 0) {
                const int64_t left = backstop_ns_ - monotonic_ns();
                if (left <= 0) {
                    kill_supervisor(supervisor);
                    continue;
                }
                wait_ms = int((left + 999999) / 1000000);
            }
            if (::poll(fds, 3, wait_ms) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents != 0 && read_stream(fds[i].fd, streams_[i], result) == Read::kEnd) fds[i].fd = -1;
            }
            if (fds[2].revents != 0 && !read_status()) fds[2].fd = -1;
        }
        // Every process that held the streams has been killed: what they
        // wrote is in the pipes (nothing is waited for).
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            while (!result.truncated && read_stream(fds[i].fd, streams_[i], result) == Read::kData) {
            }
        }
    }

    // What the streams wrote into the result, each held once: stdout, then
    // (merged) stderr after it on a line of its own, or into `errors`.
    void take_streams(ProcessResult& result, bool merge) {
        StreamBlocks& out = streams_[0];
        StreamBlocks& err = streams_[1];
        if (!merge) {
            result.output.reserve(out.size());
            out.move_to(result.output);
            result.errors.reserve(err.size());
            err.move_to(result.errors);
            return;
        }
        const bool newline = out.size() != 0 && err.size() != 0 && out.back() != '\n';
        result.output.reserve(out.size() + newline + err.size());
        out.move_to(result.output);
        if (newline) result.output += '\n';
        err.move_to(result.output);
    }

    // The outcome the supervisor sent.
    void outcome(ProcessResult& result) const {
        const size_t count = notes_.size() / sizeof(SupervisorRecord);
        for (size_t i = 0; i < count; ++i) {
            SupervisorRecord r{};
            std::memcpy(&r, notes_.data() + i * sizeof r, sizeof r);
            switch (r.kind) {
                case kNoteStarted: result.started = true; break;
                case kNoteEnded: result.exit_code = r.value; break;
                case kNoteTimedOut: result.timed_out = true; result.exit_code = 128 + SIGKILL; break;
                case kNoteStopped: result.exit_code = 128 + SIGKILL; break;
                default: break;
            }
        }
        if (killed_) {
            result.timed_out = true;
            result.exit_code = 128 + SIGKILL;
        }
    }

private:
    enum class Read { kData, kEnd, kNothing };

    // One read of a stream (end of file and errors end it).
    Read read_stream(int fd, StreamBlocks& text, ProcessResult& result) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN ? Read::kNothing : Read::kEnd;
        if (n == 0) return Read::kEnd;
        keep(text, buf, size_t(n), result);
        return Read::kData;
    }

    void keep(StreamBlocks& text, const char* data, size_t n, ProcessResult& result) {
        const size_t limit = options_.max_output;
        if (limit != 0 && text.size() + n > limit) {
            n = limit > text.size() ? limit - text.size() : 0;
            if (!result.truncated) {
                result.truncated = true;
                control_.reset();  // the supervisor stops the program's tree
            }
        }
        text.append(data, n);
    }

    bool read_status() {
        char buf[256];
        const ssize_t n = ::read(status_.get(), buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        notes_.append(buf, size_t(n));
        return true;
    }

    // The supervisor has not finished within its grace: it and the
    // program's group are killed from here (orphans it held are left).
    void kill_supervisor(pid_t supervisor) {
        ::kill(supervisor, SIGKILL);
        const size_t count = notes_.size() / sizeof(SupervisorRecord);
        for (size_t i = 0; i < count; ++i) {
            SupervisorRecord r{};
            std::memcpy(&r, notes_.data() + i * sizeof r, sizeof r);
            if (r.kind == kNoteStarted && r.value > 0) ::kill(-r.value, SIGKILL);
        }
        killed_ = true;
        backstop_ns_ = 0;
    }

    Fd out_, err_, status_, control_;
    StreamBlocks streams_[2];  // stdout, stderr
    const ProcessOptions& options_;
    int64_t backstop_ns_;
    std::string notes_;
    bool killed_ = false;
};

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    result.max_output = options.max_output;
    if (argv.empty() || argv[0].empty()) return result;
    const std::string program = find_program(argv[0]);
    if (program.empty()) return result;

    // Two pipes even when merged: a program's stdout is often buffered and
    // its stderr not, so one shared pipe would mix them in an order that
    // depends on its buffering.
    Pipe out, err, status, control;
    if (!out.open() || !err.open() || !status.open() || !control.open()) return result;
    if (!set_nonblocking(out.read.get()) || !set_nonblocking(err.read.get()) ||
        !set_nonblocking(status.read.get())) {
        return result;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SupervisorLaunch launch;
    launch.path = program.c_str();
    launch.argv = args.data();
    launch.envp = environ;
    launch.stdout_path = options.stdout_path.empty() ? nullptr : options.stdout_path.c_str();
    launch.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    launch.out_write = out.write.get();
    launch.err_write = err.write.get();
    launch.status_write = status.write.get();
    launch.control_read = control.read.get();
    const int64_t limit_ns = int64_t(options.timeout_seconds) * 1000000000LL;
    launch.deadline_ns = options.timeout_seconds > 0 ? monotonic_ns() + limit_ns : 0;
    pthread_sigmask(SIG_SETMASK, nullptr, &launch.mask);

    // A raw copy of this thread, as fork makes it but without the fork
    // handlers of the host's libraries (a BLAS pool shut down under
    // another thread's feet); the copy makes only system calls.
    const pid_t supervisor = pid_t(::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
    if (supervisor == 0) supervise(launch);
    if (supervisor < 0) return result;
    out.write.reset();
    err.write.reset();
    status.write.reset();
    control.read.reset();

    Watch watch(std::move(out.read), std::move(err.read), std::move(status.read), std::move(control.write), options,
                launch.deadline_ns ? launch.deadline_ns + kSupervisorGraceNs : 0);
    watch.run(supervisor, result);
    reap(supervisor);
    watch.outcome(result);
    watch.take_streams(result, options.merge_stderr);
    return result;
}

}  // namespace tarnlow
