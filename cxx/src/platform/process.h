// Runs an external program from an argument vector: no shell, so no text of
// a file name can ever become a command. Standard input is /dev/null, and
// the program inherits no other descriptor than its standard three. The
// program leads a process group of its own, so that it can be stopped with
// whatever it started.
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
    size_t max_output = 0;     // bytes kept of each stream; 0 = all (the rest is read and dropped)
    // Seconds the program may run; then its whole process group is killed
    // (SIGKILL) and the call returns. 0 = no limit.
    int timeout_seconds = 0;
};

struct ProcessResult {
    bool started = false;  // false when the program could not be run at all
    int exit_code = -1;    // the exit status, or 128 + signal number
    std::string output;    // what it wrote on stdout (then stderr, on a line of its own, when merged)
    std::string errors;    // stderr when not merged
    bool truncated = false;  // a stream wrote more than max_output bytes
    bool timed_out = false;  // stopped at timeout_seconds (exit_code 128 + SIGKILL)

    bool ok() const { return started && exit_code == 0; }
};

// argv[0] is looked up on PATH unless it holds a "/". Blocks until the
// program ends (or its time is up); once it has ended, what it left running
// in its group is killed, so a child holding its output cannot keep the call
// waiting. Never throws for a program that fails to start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tarnlow
