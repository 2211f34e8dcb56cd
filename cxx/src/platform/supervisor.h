// The process that watches one external program for run_process: forked
// from the caller, it makes itself a child subreaper, starts the program in
// a session of its own (its process group, no controlling terminal), and when the program ends, its time is up or
// the caller closes the control pipe, kills and reaps every process of the
// program's tree before it ends. It runs between fork and exit of a copy of
// a possibly multi-threaded process, so it only makes system calls: no
// allocation, no lock, nothing a sanitizer or the host intercepts.
#pragma once

#include <csignal>
#include <cstdint>

namespace tarnlow {

// What the supervisor says on its status pipe, in records of two int32s
// (kind, value), each written whole.
enum SupervisorNote : int32_t {
    kNoteStarted = 1,     // value: the program's pid (its process group)
    kNoteNotStarted = 2,  // value: errno of the failed start
    kNoteEnded = 3,       // value: exit status, or 128 + signal number
    kNoteTimedOut = 4,    // the deadline passed
    kNoteStopped = 5,     // the caller closed the control pipe
};

struct SupervisorRecord {
    int32_t kind;
    int32_t value;
};

// Everything the supervisor and the program need, made before the fork.
struct SupervisorLaunch {
    const char* path = nullptr;         // the program, found on PATH already
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* stdout_path = nullptr;  // nullptr: stdout is out_write
    const char* working_dir = nullptr;  // nullptr: the caller's
    int out_write = -1;
    int err_write = -1;
    int status_write = -1;
    int control_read = -1;
    int64_t deadline_ns = 0;  // CLOCK_MONOTONIC; 0: none
    sigset_t mask{};          // the caller's signal mask, the program's again
};

// Never returns: the supervisor's whole life, in the forked child.
[[noreturn]] void supervise(const SupervisorLaunch& launch);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

}  // namespace tarnlow
