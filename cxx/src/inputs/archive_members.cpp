#include "inputs/archive_members.h"

#include <algorithm>
#include <cstdint>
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
bool c_unquote(std::string_view text, size_t at, std::string& out) {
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

bool is_special(char type) { return type != '-' && type != 'd' && type != 'l' && type != 'h'; }

std::string special_text(const archive_member& m) { return m.name + " (" + type_name(m.type) + ")"; }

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

// The lines of a tool's listing, one at a time, without their line ends;
// empty lines are skipped. Nothing is copied.
class ListingLines {
public:
    explicit ListingLines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        while (at_ < text_.size()) {
            size_t end = text_.find('\n', at_);
            if (end == std::string_view::npos) end = text_.size();
            line = text_.substr(at_, end - at_);
            at_ = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) return true;
        }
        return false;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

// The members of a listing, one at a time: a zip member is its line (a
// folder when it ends with "/"), a tar member its parsed line.
class ListingMembers {
public:
    ListingMembers(std::string_view listing, bool zip) : lines_(listing), zip_(zip) {}
    // False at the end, or at a line that is no member (`unreadable` holds it).
    bool next(archive_member& member, std::string& unreadable) {
        std::string_view line;
        if (!lines_.next(line)) return false;
        if (zip_) {
            member.name.assign(line);
            member.type = line.back() == '/' ? 'd' : '-';
            return true;
        }
        if (parse_tar_listing_line(line, member)) return true;
        unreadable.assign(line);
        return false;
    }

private:
    ListingLines lines_;
    bool zip_;
};

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fnv_add(uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
    return hash;
}

// Calls `each(component, is_last)` for the name's components without empty
// and "." ones; stops when it returns false.
template <typename Each>
void for_components(std::string_view name, Each each) {
    size_t count = 0, start = 0;
    std::string_view pending;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (count++ > 0 && !each(pending, false)) return;
        pending = part;
    }
    if (count > 0) each(pending, true);
}

// The hash of the name's components joined by "/": members that name the
// same path ("d/x", "./d//x") hash alike.
uint64_t path_hash(std::string_view name) {
    uint64_t hash = kFnvOffset;
    bool first = true;
    for_components(name, [&](std::string_view part, bool) {
        if (!first) hash = fnv_add(hash, "/");
        first = false;
        hash = fnv_add(hash, part);
        return true;
    });
    return hash;
}

// The components joined by "/".
std::string normal_path(std::string_view name) {
    std::string path;
    for_components(name, [&](std::string_view part, bool) {
        if (!path.empty()) path += '/';
        path.append(part);
        return true;
    });
    return path;
}

bool is_leaf(const std::string& name) { return !name.empty() && name.back() != '/'; }

// An absolute name or one with a ".." component.
bool climbs_out(const std::string& name) {
    if (!name.empty() && name.front() == '/') return true;
    bool up = false;
    for_components(name, [&](std::string_view part, bool) {
        up = part == "..";
        return !up;
    });
    return up;
}

// Calls `each(prefix_hash, prefix_length)` for every proper prefix of the
// name (its first 1, 2, ... components, all but the whole name), with the
// prefix's length in the name's own text; stops when it returns false.
template <typename Each>
void for_proper_prefixes(std::string_view name, Each each) {
    uint64_t hash = kFnvOffset;
    bool first = true;
    for_components(name, [&](std::string_view part, bool last) {
        if (last) return false;
        if (!first) hash = fnv_add(hash, "/");
        first = false;
        hash = fnv_add(hash, part);
        return each(hash, static_cast<size_t>(part.data() + part.size() - name.data()));
    });
}

}  // namespace

int check_archive_members(const std::string& archive, bool zip, bool gzip, std::string& refusal) {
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
        refusal = !run.started ? argv[0] + " could not be started"
                  : run.stopped() ? argv[0] + " " + tool_stop_text(run)
                                  : run.errors;
        return 1;
    }
    archive_member member;
    std::string unreadable;
    ListingMembers members(run.output, zip);
    while (members.next(member, unreadable)) {
        if (!is_special(member.type)) continue;
        refusal = "member " + special_text(member) + " is not a file, a folder or a link";
        return 1;
    }
    if (!unreadable.empty()) {
        refusal = "unreadable line in the member list: " + unreadable;
        return 1;
    }
    const std::string unsafe = unsafe_member_in([&](const std::function<void(const std::string&)>& each) {
        ListingMembers again(run.output, zip);
        std::string ignored;
        while (again.next(member, ignored)) each(member.name);
    });
    if (unsafe.empty()) return 0;
    refusal = "member " + unsafe + " would be written outside the extraction folder";
    return 1;
}

bool parse_tar_listing_line(std::string_view line, archive_member& member) {
    // "-rw-r--r-- 0/0 12 2024-01-01 10:00 \"name\"", " -> \"target\"" for links
    if (line.size() < 12 || line[10] != ' ') return false;
    member.type = line[0];
    member.name.clear();
    return c_unquote(line, line.find('"'), member.name);
}

std::string special_member(const std::vector<archive_member>& members) {
    for (const archive_member& m : members) {
        if (is_special(m.type)) return special_text(m);
    }
    return std::string();
}

std::string unsafe_member(const std::vector<std::string>& members) {
    return unsafe_member_in([&](const std::function<void(const std::string&)>& each) {
        for (const std::string& name : members) each(name);
    });
}

std::string unsafe_member_in(const member_names& names) {
    // Members that are not folders, by hash: nothing may be extracted below them.
    std::vector<uint64_t> leaves;
    names([&](const std::string& name) {
        if (is_leaf(name)) leaves.push_back(path_hash(name));
    });
    std::sort(leaves.begin(), leaves.end());
    leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    // Folders of members whose hash is a leaf's; until one is met, the first
    // name that climbs out is the answer.
    std::unordered_set<std::string> candidates;
    std::string first_out;
    names([&](const std::string& name) {
        if (!first_out.empty()) return;
        if (candidates.empty() && climbs_out(name)) first_out = name;
        for_proper_prefixes(name, [&](uint64_t hash, size_t length) {
            if (std::binary_search(leaves.begin(), leaves.end(), hash)) {
                candidates.insert(normal_path(std::string_view(name).substr(0, length)));
            }
            return true;
        });
    });
    if (candidates.empty()) return first_out;
    // The candidates that are leaves indeed, then the first name in order
    // that climbs out or lies below one of them.
    std::unordered_set<std::string> below;
    names([&](const std::string& name) {
        if (is_leaf(name) && candidates.count(normal_path(name))) below.insert(normal_path(name));
    });
    std::string unsafe;
    names([&](const std::string& name) {
        if (!unsafe.empty()) return;
        bool found = climbs_out(name);
        if (!found && !below.empty()) {
            for_proper_prefixes(name, [&](uint64_t, size_t length) {
                found = below.count(normal_path(std::string_view(name).substr(0, length))) != 0;
                return !found;
            });
        }
        if (found) unsafe = name;
    });
    return unsafe;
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
