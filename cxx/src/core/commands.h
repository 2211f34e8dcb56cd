// Deleting files and folders, running external programs, system error texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnlow {

// Deletes a file. 0 on success; on failure a level-2 warning, input_error_seen
// set, and -1.
int delete_path(const std::string& path);
// Deletes a file, or with `folder` a whole folder tree. Same results.
int delete_path_w(const std::wstring& path, bool folder = false);

// Bytes a tool may write on each of its streams unless its caller allows
// more.
constexpr size_t kMaxToolOutput = size_t{64} << 20;
// A listing held whole in memory (a bucket's keys, an archive's members, a
// verbose extraction's line a member): some 15 million names.
constexpr size_t kMaxListingOutput = size_t{1} << 30;

// Runs an external tool from its argument vector (no shell) within
// max_tool_seconds and at most options.max_output bytes a stream
// (kMaxToolOutput when 0): past either the tool and everything it started
// are killed and the result says timed_out or truncated.
ProcessResult run_external_tool(const std::vector<std::string>& argv, ProcessOptions options = {});

// Why a stopped tool run failed: "did not finish within N seconds
// (max_tool_seconds) and was stopped", or "wrote more than N MiB on its
// output and was stopped"; "" when it was not stopped.
std::string tool_stop_text(const ProcessResult& result);

// Runs a program as run_external_tool does and returns what it wrote on
// stdout and stderr; "" when it could not be started.
std::string exec_command(const std::vector<std::string>& argv);

// The command as it could be typed into a terminal (words quoted where a
// shell needs it). For logs and messages only.
std::string command_text(const std::vector<std::string>& argv);

// The system's message for an error number ("" when it has none).
std::string system_error_text(int code);

}  // namespace tarnlow
