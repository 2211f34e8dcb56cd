// Runs an external program from an argument vector: no shell, so no text of
// a file name can ever become a command. Standard input is /dev/null, the
// program inherits no other descriptor than its standard three, and it runs
// in a session of its own: it has no controlling terminal, so a tool that
// would ask for a password or a confirmation on /dev/tty cannot open it, even
// when the host was started from a shell.
//
// Each program runs under a small supervisor process of its own, forked from
// the caller: it adopts every orphan of the program's tree (a child
// subreaper, so not even a child in a new session gets away), and when the
// program ends, runs out of time or writes too much, it kills and reaps
// every process of that tree before it ends itself. The caller's process is
// never made a subreaper.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnlow {

struct ProcessOptions {
    // stderr appended to `output` after all of stdout (one order whatever
    // the program's buffering does); otherwise into `errors`
    bool merge_stderr = true;
    std::string working_dir;   // empty = the caller's
    // When set, stdout goes to this new file instead of `output` (created
    // with mode 0644; an existing file or a symbolic link there makes the
    // start fail).
    std::string stdout_path;
    // Bytes a stream may write; 0 = no limit. A program that writes more is
    // stopped with all it started, and the result says truncated (the first
    // max_output bytes are kept).
    size_t max_output = 0;
    // Seconds the program and everything it started may live, until the last
    // of them is reaped; then they are killed (SIGKILL) and the call
    // returns. 0 = no limit.
    int timeout_seconds = 0;
};

struct ProcessResult {
    bool started = false;  // false when the program could not be run at all
    int exit_code = -1;    // the exit status, or 128 + signal number
    std::string output;    // what it wrote on stdout (then stderr, on a line of its own, when merged)
    std::string errors;    // stderr when not merged
    bool truncated = false;  // a stream wrote more than max_output bytes; the program was stopped
    bool timed_out = false;  // stopped at timeout_seconds (exit_code 128 + SIGKILL)
    size_t max_output = 0;   // the limit it was run with

    bool stopped() const { return timed_out || truncated; }
    bool ok() const { return started && !stopped() && exit_code == 0; }
};

// argv[0] is looked up on PATH unless it holds a "/". Blocks until the
// program ends (or its time is up, or it wrote too much); what it left
// running is killed then, so a child holding its output cannot keep the call
// waiting. Never throws for a program that fails to start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tarnlow
