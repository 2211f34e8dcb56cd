#include "inputs/archive_members.h"

#include <sstream>
#include <unordered_set>

#include "core/commands.h"

namespace tarnlow {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The name's components without empty and "." ones.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(name);
    while (std::getline(in, part, '/')) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i) path += '/';
        path += parts[i];
    }
    return path;
}

}  // namespace

int list_archive_members(const std::string& archive, bool zip, bool gzip, std::vector<std::string>& members,
                         std::string& errors) {
    std::vector<std::string> argv;
    if (zip) {
        argv = {"unzip", "-Z1", tool_path_argument(archive)};
    } else {
        // -P lists absolute names as stored (without it tar strips the "/").
        argv = {"tar", gzip ? "-tzPf" : "-tPf", archive};
    }
    ProcessOptions options;
    options.merge_stderr = false;
    const ProcessResult run = run_external_tool(argv, options);
    if (!run.ok()) {
        errors = !run.started ? argv[0] + " could not be started"
                 : run.timed_out ? argv[0] + " " + tool_deadline_text()
                                 : run.errors;
        return 1;
    }
    members = split_lines(run.output);
    return 0;
}

std::string unsafe_member(const std::vector<std::string>& members) {
    // Members that are not folders: nothing may be extracted below them.
    std::unordered_set<std::string> leaves;
    for (const std::string& name : members) {
        if (name.empty() || name.back() == '/') continue;
        const std::vector<std::string> parts = components(name);
        leaves.insert(joined(parts, parts.size()));
    }
    for (const std::string& name : members) {
        if (!name.empty() && name.front() == '/') return name;
        const std::vector<std::string> parts = components(name);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "..") return name;
            if (i + 1 < parts.size() && leaves.count(joined(parts, i + 1))) return name;
        }
    }
    return std::string();
}

std::string tool_path_argument(const std::string& path) {
    return !path.empty() && path.front() == '-' ? "./" + path : path;
}

}  // namespace tarnlow
