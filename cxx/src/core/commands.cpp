#include "core/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

int delete_failed(const std::string& path, const std::string& reason) {
    log_message(LOG_WARNING, "Warning: failed to delete compressed file1 %s with error %s\n", path.c_str(),
                reason.c_str());
    input_error_seen.store(1, std::memory_order_relaxed);
    return -1;
}

int delete_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0) return delete_failed(path, system_error_text(errno));
    log_message(LOG_DEBUG, "File %s was successfully deleted.\n", path.c_str());
    return 0;
}

int delete_folder(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return delete_failed(path, system_error_text(ENOENT));
    std::filesystem::remove_all(path, ec);
    if (ec) return delete_failed(path, ec.message());
    log_message(LOG_DEBUG, "Folder %s was successfully deleted.\n", path.c_str());
    return 0;
}

bool needs_quotes(const std::string& word) {
    if (word.empty()) return true;
    for (const char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("@%+=:,./_-", c) != nullptr;
        if (!plain) return true;
    }
    return false;
}

// The word in single quotes, each "'" written as '\''.
std::string single_quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

int delete_path(const std::string& path) { return delete_file(path); }

int delete_path_w(const std::wstring& path, bool folder) {
    const std::string narrow = safe_convert(path);
    return folder ? delete_folder(narrow) : delete_file(narrow);
}

ProcessResult run_external_tool(const std::vector<std::string>& argv, ProcessOptions options) {
    options.timeout_seconds = max_tool_seconds;
    if (options.max_output == 0) options.max_output = kMaxToolOutput;
    return run_process(argv, options);
}

std::string tool_stop_text(const ProcessResult& result) {
    if (result.timed_out) {
        return "did not finish within " + std::to_string(max_tool_seconds) +
               " seconds (max_tool_seconds) and was stopped";
    }
    if (result.truncated) {
        return "wrote more than " + std::to_string(result.max_output >> 20) + " MiB on its output and was stopped";
    }
    return "";
}

std::string exec_command(const std::vector<std::string>& argv) {
    ProcessResult r = run_external_tool(argv);
    return r.started ? std::move(r.output) : std::string();
}

std::string system_error_text(int code) {
    char buf[1024];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        if (!text.empty()) text += ' ';
        text += needs_quotes(word) ? single_quoted(word) : word;
    }
    return text;
}

}  // namespace tarnlow
