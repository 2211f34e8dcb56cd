#include "inputs/archive_members.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

#include "core/commands.h"

namespace tarnlow {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The string in C quotes that starts at text[at] (quotearg's "c" style:
// backslash escapes, octal for other bytes), unescaped into `out`.
bool c_unquote(const std::string& text, size_t at, std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    for (size_t i = at + 1; i < text.size(); i++) {
        const char c = text[i];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) return false;
        const char e = text[i];
        if (is_octal(e)) {
            int value = 0;
            size_t digits = 0;
            for (; digits < 3 && i < text.size() && is_octal(text[i]); digits++, i++) value = value * 8 + (text[i] - '0');
            --i;
            out += static_cast<char>(value);
            continue;
        }
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \\, \", \?
        }
    }
    return false;  // no closing quote
}

const char* type_name(char type) {
    switch (type) {
    case 'b': return "a block device";
    case 'c': return "a character device";
    case 'p': return "a FIFO";
    case 's': return "a socket";
    default: return "not a file, a folder or a link";
    }
}

// The process's umask, read without changing it (umask() would, for every
// thread at once); 022 when the kernel does not say.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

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

int list_archive_members(const std::string& archive, bool zip, bool gzip, std::vector<archive_member>& members,
                         std::string& errors) {
    std::vector<std::string> argv;
    if (zip) {
        argv = {"unzip", "-Z1", unzip_archive_argument(archive)};
    } else {
        // -P lists absolute names as stored (without it tar strips the "/");
        // numeric owners and C quotes leave no blank or quote before the name;
        // without --force-local a name with ":" is an archive on another host.
        argv = {"tar", "--numeric-owner", "--quoting-style=c", "--force-local", gzip ? "-tvzPf" : "-tvPf",
                tool_path_argument(archive)};
    }
    ProcessOptions options;
    options.merge_stderr = false;
    options.max_output = kMaxListingOutput;
    const ProcessResult run = run_external_tool(argv, options);
    if (!run.ok()) {
        errors = !run.started ? argv[0] + " could not be started"
                 : run.stopped() ? argv[0] + " " + tool_stop_text(run)
                                 : run.errors;
        return 1;
    }
    members.clear();
    for (const std::string& line : split_lines(run.output)) {
        archive_member member;
        if (zip) {
            member.name = line;
            member.type = !line.empty() && line.back() == '/' ? 'd' : '-';
        } else if (!parse_tar_listing_line(line, member)) {
            errors = "unreadable line in the member list: " + line;
            return 1;
        }
        members.push_back(std::move(member));
    }
    return 0;
}

bool parse_tar_listing_line(const std::string& line, archive_member& member) {
    // "-rw-r--r-- 0/0 12 2024-01-01 10:00 \"name\"", " -> \"target\"" for links
    if (line.size() < 12 || line[10] != ' ') return false;
    member.type = line[0];
    member.name.clear();
    return c_unquote(line, line.find('"'), member.name);
}

std::string special_member(const std::vector<archive_member>& members) {
    for (const archive_member& m : members) {
        if (m.type == '-' || m.type == 'd' || m.type == 'l' || m.type == 'h') continue;
        return m.name + " (" + type_name(m.type) + ")";
    }
    return std::string();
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

std::string settle_extracted_tree(const std::string& folder) {
    namespace fs = std::filesystem;
    const mode_t allowed = 0777 & ~current_umask();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path;
        if (S_ISLNK(st.st_mode)) continue;  // never followed, never read
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return path;
        // Folders stay open to their owner: the run walks and removes them.
        const mode_t wanted = (st.st_mode & allowed) | (S_ISDIR(st.st_mode) ? S_IRWXU : 0);
        if ((st.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) return path;
    }
    return ec ? folder : std::string();
}

std::string tool_path_argument(const std::string& path) {
    return !path.empty() && path.front() == '-' ? "./" + path : path;
}

std::string unzip_archive_argument(const std::string& path) {
    const std::string argument = tool_path_argument(path);
    const size_t name = argument.rfind('/') + 1;  // 0 without a folder part
    // A name without a wildcard is opened as it is, a backslash in it included.
    if (argument.find_first_of("[*?", name) == std::string::npos) return argument;
    std::string escaped = argument.substr(0, name);
    for (size_t i = name; i < argument.size(); ++i) {
        const char c = argument[i];
        if (c == '[' || c == '*' || c == '?') {
            escaped += std::string("[") + c + "]";
        } else if (c == '\\') {
            escaped += "[\\\\]";  // inside brackets too a backslash escapes
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace tarnlow
