/*
 * Writes a JSON event file for a fatal signal from inside the signal handler, using only paths,
 * buffers and scope text prepared beforehand. Installing picks a new event id, stores the final
 * ".json" path and a ".json.part" path in fixed arrays, loads the unwinder and sets
 * on_fatal_signal for five signals, saving the previous actions. The first signal handled writes
 * the ".part" file with plain write calls and renames it over the final name only if every write
 * succeeded. It then puts the previous action back and passes the signal on. set_crash_scope
 * publishes scope text through an atomic pointer and keeps the copies it replaces in a ring of
 * sixteen instead of freeing them at once.
 */
#include "reporting/client/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "reporting/client/event.h"
#include "reporting/client/time_text.h"

namespace tarnlow {
namespace {

// kSignals, kSignalNames and previous share one index, so an entry of one lines up with the same
// entry of the others.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr int kSignalCount = 5;
constexpr int kMaxFrames = 64;
// Replaced scopes kept alive for a while: a handler on another thread may
// still be reading one.
constexpr int kRetiredScopes = 16;

// Everything the handler reads is prepared at install time; none of it has
// a destructor, so a late signal during exit still finds it.
std::mutex install_mutex;
bool installed = false;
// previous[i] is the action kSignals[i] had before installation; pass_on and uninstall_locked
// restore it.
struct sigaction previous[kSignalCount];
char event_path[PATH_MAX];
char part_path[PATH_MAX];
// Only the first signal, on any thread, writes an event; install resets the flag.
std::atomic<bool> handling{false};

std::mutex scope_mutex;
std::atomic<const char*> scope{nullptr};
// A ring of replaced scope copies; retired_next is the slot whose occupant is freed next.
char* retired[kRetiredScopes] = {};
int retired_next = 0;

int signal_index(int sig) {
    for (int i = 0; i < kSignalCount; i++) {
        if (kSignals[i] == sig) return i;
    }
    return -1;
}

// Async-signal-safe output to one file descriptor.
class signal_safe_writer {
public:
    explicit signal_safe_writer(int fd) : fd_(fd) {}
    bool ok() const { return ok_; }

    void text(const char* s) { raw(s, std::strlen(s)); }
    void raw(const char* s, size_t n) {
        // Short writes resume where they stopped and EINTR is retried; an error or a zero-byte
        // write clears ok_, and every later write is then skipped.
        while (ok_ && n > 0) {
            const ssize_t w = ::write(fd_, s, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok_ = false;
                return;
            }
            s += w;
            n -= static_cast<size_t>(w);
        }
    }
    // Digits are filled from the right end of the buffer; 24 bytes hold the 20 digits of the
    // largest 64-bit value. Example: 11 gives "11".
    void number(unsigned long value) {
        char buf[24];
        int i = sizeof buf;
        do {
            buf[--i] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        raw(buf + i, sizeof buf - static_cast<size_t>(i));
    }
    // The buffer holds "0x" plus one digit per nibble of uintptr_t; leading zeros are not written.
    // Example: 0x1f gives "0x1f".
    void hex(uintptr_t value) {
        static const char digits[] = "0123456789abcdef";
        char buf[2 + 2 * sizeof(uintptr_t)];
        int i = sizeof buf;
        do {
            buf[--i] = digits[value & 15];
            value >>= 4;
        } while (value != 0);
        buf[--i] = 'x';
        buf[--i] = '0';
        raw(buf + i, sizeof buf - static_cast<size_t>(i));
    }

private:
    int fd_;
    bool ok_ = true;
};

void write_frames(signal_safe_writer& w) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // The protocol lists the outermost call first.
    for (int i = count - 1; i >= 0; i--) {
        // The first frame written, i == count - 1, gets no leading comma.
        w.text(i == count - 1 ? "{\"instruction_addr\":\"" : ",{\"instruction_addr\":\"");
        w.hex(reinterpret_cast<uintptr_t>(frames[i]));
        w.text("\"}");
    }
}

void write_event(signal_safe_writer& w, int sig, const char* name) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stamp[kRfc3339Bytes];
    format_rfc3339(static_cast<int64_t>(now.tv_sec), stamp);
    // event_path was built as folder + "/" + id + ".json", so the text after its last slash, minus
    // ".json", is the event id.
    const char* id_begin = std::strrchr(event_path, '/') + 1;

    w.text("{\"event_id\":\"");
    w.raw(id_begin, std::strlen(id_begin) - std::strlen(".json"));
    w.text("\",\"timestamp\":\"");
    w.text(stamp);
    w.text("\",\"platform\":\"native\",\"level\":\"fatal\",\"logger\":\"crash\",\"message\":{\"formatted\":\"Fatal signal ");
    w.text(name);
    w.text("\"},\"exception\":{\"values\":[{\"type\":\"");
    w.text(name);
    w.text("\",\"value\":\"Fatal signal ");
    w.number(static_cast<unsigned long>(sig));
    w.text("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
    w.number(static_cast<unsigned long>(sig));
    w.text(",\"name\":\"");
    w.text(name);
    w.text("\"}}},\"stacktrace\":{\"frames\":[");
    write_frames(w);
    w.text("]}}]}");
    // The scope is null before any scope is set and after free_scopes; in that case, or when it is
    // empty, no members are appended.
    const char* members = scope.load();
    if (members != nullptr && members[0] != '\0') {
        w.text(",");
        w.text(members);
    }
    w.text("}");
}

void write_crash_event(int sig) {
    const int index = signal_index(sig);
    if (index < 0) return;
    // O_TRUNC discards a leftover ".part" file, and O_NOFOLLOW refuses a symbolic link placed at
    // that path.
    const int fd = ::open(part_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    signal_safe_writer w(fd);
    write_event(w, sig, kSignalNames[index]);
    const bool written = w.ok();
    ::close(fd);
    // A file with a failed write never takes the ".json" name, so a partial event is never listed
    // as one.
    if (written) {
        ::rename(part_path, event_path);
    } else {
        ::unlink(part_path);
    }
}

// Puts the previous handler back and lets it see the signal: a fault the
// kernel raised happens again when this handler returns; a signal that was
// sent (raise, abort, kill) is sent again and arrives on return.
void pass_on(int sig, const siginfo_t* info) {
    const int index = signal_index(sig);
    if (index >= 0) ::sigaction(sig, &previous[index], nullptr);
    // A si_code of zero or below marks a signal sent by a process (kill, raise, abort), which is
    // sent again here; a fault the kernel raised recurs on return instead.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    // open, write, rename and raise may change errno, and the interrupted code may still read it.
    const int saved_errno = errno;
    // A second signal, nested or on another thread, skips writing and only passes the signal on.
    if (!handling.exchange(true)) write_crash_event(sig);
    pass_on(sig, info);
    errno = saved_errno;
}

bool copy_path(char* out, const std::string& path) {
    // The size includes the terminating NUL. Too long a path makes install return false after the
    // old handlers were removed, leaving none installed.
    if (path.size() + 1 > PATH_MAX) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

void uninstall_locked() {
    if (!installed) return;
    for (int i = 0; i < kSignalCount; i++) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
        // A handler that replaced ours is left in place; only our own is swapped back.
        const bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal;
        if (ours) ::sigaction(kSignals[i], &previous[i], nullptr);
    }
    installed = false;
}

void free_scopes() {
    std::lock_guard<std::mutex> lock(scope_mutex);
    // Called only after the handlers are removed, so the freed text is not read by a new signal.
    delete[] scope.exchange(nullptr);
    for (char*& old : retired) {
        delete[] old;
        old = nullptr;
    }
}

}  // namespace

bool install_crash_handler(const std::string& database_folder) {
    std::lock_guard<std::mutex> lock(install_mutex);
    uninstall_locked();
    // Each install gets a new event id, so each start of the client has its own crash file name.
    const std::string base = database_folder + "/" + new_event_id();
    if (!copy_path(event_path, base + ".json") || !copy_path(part_path, base + ".json.part")) return false;
    void* frame[1];
    ::backtrace(frame, 1);  // loads the unwinder now: its first use may allocate

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK runs the handler on the thread's alternate stack when it has one; an empty mask
    // blocks no other signals while it runs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    handling = false;
    for (int i = 0; i < kSignalCount; i++) ::sigaction(kSignals[i], &action, &previous[i]);
    installed = true;
    return true;
}

void uninstall_crash_handler() {
    {
        std::lock_guard<std::mutex> lock(install_mutex);
        uninstall_locked();
    }
    free_scopes();
}

void set_crash_scope(const std::string& members) {
    // The copy is made before taking the lock, keeping the locked section short.
    char* copy = new char[members.size() + 1];
    std::memcpy(copy, members.c_str(), members.size() + 1);
    std::lock_guard<std::mutex> lock(scope_mutex);
    char* old = const_cast<char*>(scope.exchange(copy));
    // The slot's previous occupant, retired sixteen replacements ago, is freed.
    delete[] retired[retired_next];
    retired[retired_next] = old;
    retired_next = (retired_next + 1) % kRetiredScopes;
}

// The store goes through a volatile pointer, so it is not optimised away.
void crash_for_test() {
    // Not null: sanitizers report null stores before the fault happens.
    volatile uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace tarnlow
