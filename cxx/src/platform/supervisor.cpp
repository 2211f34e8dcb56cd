#include "platform/supervisor.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Only raw system calls below: the libc wrappers of read, write, poll and
// the like are intercepted by the sanitizers (and may be by a host), whose
// state in a forked copy of a multi-threaded process can hold another
// thread's lock.
namespace tarnlow {
namespace {

// Descriptors a fallback closes when close_range is missing (kernels before 5.9).
constexpr int kFallbackFdLimit = 1 << 16;
// How often a supervisor without pidfd_open (kernels before 5.3) asks
// whether the program ended.
constexpr int kCheckMs = 100;

[[noreturn]] void quit(int code) {
    // Not _exit: the sanitizers intercept it (a leak check in a forked copy).
    for (;;) syscall(SYS_exit_group, code);
}

void close_fd(int fd) { syscall(SYS_close, fd); }

void write_note(int fd, int32_t kind, int32_t value) {
    const SupervisorRecord record{kind, value};
    while (syscall(SYS_write, fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Closes (or with CLOSE_RANGE_CLOEXEC marks) the descriptors first..last.
void close_range_of(unsigned first, unsigned last, unsigned flags) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, flags) == 0) return;
    const unsigned end = last < unsigned(kFallbackFdLimit) ? last : unsigned(kFallbackFdLimit);
    for (unsigned fd = first; fd <= end; ++fd) {
        if (flags & CLOSE_RANGE_CLOEXEC) {
            syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        } else {
            close_fd(int(fd));
        }
    }
}

// Closes every descriptor above 2 but the four given: the copy holds every
// descriptor of the caller's process, other tool runs' pipes among them.
void close_all_but(int a, int b, int c, int d) {
    int keep[4] = {a, b, c, d};
    for (int i = 1; i < 4; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < int(from)) continue;
        close_range_of(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    close_range_of(from, ~0U, 0);
}

void set_mask(const sigset_t* mask) { syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, nullptr, _NSIG / 8); }

pid_t fork_copy() { return pid_t(syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0)); }

int move_to(int fd, int target) { return syscall(SYS_dup3, fd, target, 0) < 0 ? -1 : 0; }

// In the program's child: its descriptors, folder, mask, then the program.
// A failure is sent as errno on `report` (close-on-exec: it closes at exec).
[[noreturn]] void start_program(const SupervisorLaunch& l, int report) {
    int error = 0;
    // A session of its own: no controlling terminal, so a tool that would
    // ask for a password on /dev/tty (unzip) cannot open it and fails at
    // once; its process group is its pid.
    if (syscall(SYS_setsid) < 0) error = errno;
    const int null = int(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    if (!error && (null < 0 || move_to(null, 0) != 0)) error = errno;
    if (!error && l.stdout_path) {
        const int out = int(syscall(SYS_openat, AT_FDCWD, l.stdout_path,
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out < 0 || move_to(out, 1) != 0) error = errno;
    } else if (!error && move_to(l.out_write, 1) != 0) {
        error = errno;
    }
    if (!error && move_to(l.err_write, 2) != 0) error = errno;
    if (!error && l.working_dir && syscall(SYS_chdir, l.working_dir) != 0) error = errno;
    if (!error) {
        close_range_of(3, ~0U, CLOSE_RANGE_CLOEXEC);
        set_mask(&l.mask);
        syscall(SYS_execve, l.path, l.argv, l.envp);
        error = errno;
    }
    syscall(SYS_write, report, &error, sizeof error);
    quit(127);
}

int64_t left_ms(int64_t deadline_ns) {
    const int64_t left = deadline_ns - monotonic_ns();
    return left <= 0 ? 0 : (left + 999999) / 1000000;
}

// Waits up to the deadline (none: -1 ms) for one of `fds`.
int wait_for(pollfd* fds, int count, int64_t deadline_ns, int64_t most_ms) {
    int64_t ms = deadline_ns ? left_ms(deadline_ns) : -1;
    if (most_ms >= 0 && (ms < 0 || ms > most_ms)) ms = most_ms;
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    return int(syscall(SYS_ppoll, fds, count, ms < 0 ? nullptr : &ts, nullptr, 0));
}

bool past(int64_t deadline_ns) { return deadline_ns != 0 && monotonic_ns() >= deadline_ns; }

// The program's exit status once it has ended (not reaped, so its process
// group stays), else -1.
int ended_status(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    if (syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != 0 || info.si_pid != pid) {
        return -1;
    }
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Until the program ends, its time is up or the caller closes the control
// pipe: the note that says which.
SupervisorRecord watch(const SupervisorLaunch& l, pid_t pid) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const int status = ended_status(pid);
        if (status >= 0) return {kNoteEnded, status};
        if (past(l.deadline_ns)) return {kNoteTimedOut, 0};
        pollfd fds[2] = {{l.control_read, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (wait_for(fds, 2, l.deadline_ns, pidfd < 0 ? kCheckMs : -1) > 0 && fds[0].revents != 0) {
            return {kNoteStopped, 0};
        }
    }
}

// The parent of a process from /proc/PID/stat, or -1.
pid_t parent_of(const char* pid_text, size_t length) {
    char path[48] = "/proc/";
    size_t at = 6;
    for (size_t i = 0; i < length && at < sizeof path - 6; ++i) path[at++] = pid_text[i];
    for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
    path[at] = '\0';
    const int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    char text[256];
    const long n = syscall(SYS_read, fd, text, sizeof text);
    close_fd(fd);
    // "pid (name) S ppid ...": the name holds at most 16 bytes, any of them
    // a ")", and the fields after it none.
    long close = -1;
    for (long i = 0; i < n; ++i) {
        if (text[i] == ')') close = i;
    }
    if (close < 0 || close + 4 >= n) return -1;
    pid_t parent = 0;
    for (long i = close + 4; i < n && text[i] >= '0' && text[i] <= '9'; ++i) parent = parent * 10 + (text[i] - '0');
    return parent;
}

struct LinuxDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Kills every child found by scanning /proc (kernels without
// CONFIG_PROC_CHILDREN). False when /proc cannot be read.
bool kill_children_scanned(pid_t self) {
    const int dir = int(syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return false;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent*>(buf + at);
            at += entry->reclen;
            const char* name = entry->name;
            size_t length = 0;
            pid_t pid = 0;
            while (name[length] >= '0' && name[length] <= '9') pid = pid * 10 + (name[length++] - '0');
            if (length == 0 || name[length] != '\0' || pid == self) continue;
            if (parent_of(name, length) == self) syscall(SYS_kill, pid, SIGKILL);
        }
    }
    close_fd(dir);
    return true;
}

// Kills every child of this process (orphans of the program's tree are
// adopted as children), from the kernel's list of this thread's children
// (the supervisor has one thread). False when they cannot be found.
bool kill_children(pid_t self) {
    const int fd = int(syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return kill_children_scanned(self);
    char buf[4096];
    pid_t pid = 0;
    for (;;) {
        const long n = syscall(SYS_read, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
            } else {
                if (pid > 0) syscall(SYS_kill, pid, SIGKILL);
                pid = 0;
            }
        }
    }
    if (pid > 0) syscall(SYS_kill, pid, SIGKILL);
    close_fd(fd);
    return true;
}

// Kills the program's group, then every process the tree left, level by
// level as they are adopted, until none is left to reap.
void kill_tree(pid_t pid) {
    syscall(SYS_kill, -pid, SIGKILL);
    syscall(SYS_kill, pid, SIGKILL);
    const pid_t self = pid_t(syscall(SYS_getpid));
    for (;;) {
        int status = 0;
        const long reaped = syscall(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
        if (reaped > 0) continue;
        if (reaped < 0) return;  // no child left
        // Children left that have not ended yet.
        if (!kill_children(self)) return;  // none can be found: they are left
        const timespec pause{0, 1000000L};
        syscall(SYS_nanosleep, &pause, nullptr);
    }
}

// Starts the program; its pid, or -1 with the note already sent.
pid_t start(const SupervisorLaunch& l) {
    int report[2];
    if (syscall(SYS_pipe2, report, O_CLOEXEC) != 0) {
        write_note(l.status_write, kNoteNotStarted, errno);
        return -1;
    }
    const pid_t pid = fork_copy();
    if (pid == 0) {
        close_fd(report[0]);
        start_program(l, report[1]);
    }
    const int fork_error = errno;
    close_fd(report[1]);
    close_fd(l.out_write);
    close_fd(l.err_write);
    if (pid < 0) {
        close_fd(report[0]);
        write_note(l.status_write, kNoteNotStarted, fork_error);
        return -1;
    }
    // Until it has exec'd (the report closes) or said why it could not.
    pollfd fds[1] = {{report[0], POLLIN, 0}};
    while (wait_for(fds, 1, l.deadline_ns, -1) <= 0 && !past(l.deadline_ns)) {
    }
    int error = 0;
    const long n = fds[0].revents ? syscall(SYS_read, report[0], &error, sizeof error) : -1;
    close_fd(report[0]);
    if (n == long(sizeof error) || n < 0) {
        kill_tree(pid);
        if (n < 0) {
            write_note(l.status_write, kNoteTimedOut, 0);
        } else {
            write_note(l.status_write, kNoteNotStarted, error);
        }
        return -1;
    }
    write_note(l.status_write, kNoteStarted, pid);
    return pid;
}

}  // namespace

int64_t monotonic_ns() {
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void supervise(const SupervisorLaunch& l) {
    // No handler of the caller's runs here (the kernel's mask is 64 bits).
    const uint64_t all = ~uint64_t{0};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
    close_all_but(l.out_write, l.err_write, l.status_write, l.control_read);
    syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t pid = start(l);
    if (pid > 0) {
        const SupervisorRecord outcome = watch(l, pid);
        kill_tree(pid);
        write_note(l.status_write, outcome.kind, outcome.value);
    }
    quit(0);
}

}  // namespace tarnlow
