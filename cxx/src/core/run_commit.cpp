#include "core/run_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/file_lock.h"
#include "platform/real_folder.h"
#include "platform/text_file.h"

namespace tarnlow {

const char* const STAGING_DIR_NAME = ".tarnlow_staging";
const char* const COMMIT_LOCK_NAME = "tarnlow.commit.lock";
const char* const SET_ASIDE_DIR_PREFIX = ".tarnlow_set_aside_";

namespace {

namespace fs = std::filesystem;

// The journal of a decided commit, inside the staging folder. It is written
// whole under another name and renamed: once it exists the commit is
// decided and the next run finishes it.
constexpr const char* kJournal = ".commit";
constexpr const char* kJournalPart = ".part";
// Journals of the parts put in place before the run commits: ".commit.1",
// ".commit.2", ... in the order they were decided.
constexpr const char* kEarlyJournal = ".commit.";
constexpr const char* kRemove = "remove ";
constexpr const char* kMove = "move ";
// "merge thumbnails": the staged tree of that image folder goes into the
// work folder's, file by file.
constexpr const char* kMerge = "merge ";
constexpr uintmax_t kMaxJournalBytes = 64u << 20;
// Staged image folders nest this deep at most (keep_thumbnail_hierarchy
// mirrors the input's folders below the numbered one).
constexpr size_t kMaxTreeDepth = 256;
// Set-aside folders tried before the folder is reported unusable.
constexpr int kMaxSetAside = 1000;

// The open commit's state. Written by the run's own thread only while no
// worker runs (open, commit, and the declarations of the store step and the
// analysis); workers only read the folder's name.
struct staging_state {
    std::wstring folder;  // empty: no commit open
    std::vector<analysis_kind> kinds;
    std::set<std::string> files;
    unsigned early_commits = 0;  // parts put in place so far (under early_commit_mutex)
};

staging_state& state() {
    static staging_state s;
    return s;
}

std::string staging_of(const std::wstring& folder) {
    return safe_convert(path_join(folder, safe_reconvert(STAGING_DIR_NAME)));
}

// One entry of the work folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find('\r') == std::string::npos;
}

// A file a run stages: its lists, rows and statistics ("atrain_" or
// "test_" names) and the analysis outputs. Never the lock, the log, a
// hidden name or a name the file system cannot hold.
bool is_output_name(const std::string& name) {
    if (!plain_name(name) || name.size() > NAME_MAX || name[0] == '.') return false;
    return name.compare(0, 7, "atrain_") == 0 || name.compare(0, 5, "test_") == 0 ||
           analysis_output_kind(name) != analysis_kind::none;
}

// The folders of thumbnail and crop files, staged as trees.
const std::vector<std::string>& image_folders() {
    static const std::vector<std::string> names = {safe_convert(THUMBNAILS_DIR_NAME), "crops"};
    return names;
}

bool is_image_folder(const std::string& name) {
    const auto& names = image_folders();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushes a file or folder to the disk, so that a commit decided after it
// never names a file whose bytes a power loss took.
bool sync_path(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

bool remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return true;
    report_failure("Filesystem Error", "Error: failed to remove %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
}

struct journal {
    std::vector<std::string> merge;  // image folders
    std::vector<std::string> remove;
    std::vector<std::string> move;
};

// One folder of a staged image tree: its path below the staging folder
// ("thumbnails/0") and its entries. Hidden names (the writers' unfinished
// files) are left out.
struct tree_folder {
    std::string relative;
    std::vector<std::string> files, folders;
    std::string other;  // an entry that is neither a file nor a folder (a link); "" for none
};

// Lists `f.relative` of `root`, opened one component at a time without
// following a link into `fd`. 0 or an errno.
int list_tree_folder(const std::string& root, tree_folder& f, FolderFd& fd) {
    std::string where;
    const int err = open_real_folders(root, f.relative, fd, where, false);
    if (err != 0) return err;
    const int copy = ::dup(fd.get());
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        const int e = errno;
        if (copy >= 0) ::close(copy);
        return e;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            f.files.push_back(name);
        } else if (type == DT_DIR) {
            f.folders.push_back(name);
        } else if (f.other.empty()) {
            f.other = name;
        }
    }
    ::closedir(dir);
    return 0;
}

// Calls visit(folder, descriptor) for every folder of the staged tree
// `name`, parents first; each is opened anew below `staging`, so no
// descriptor is held per level. "" when done (also when nothing of `name`
// is staged), else the text of what stopped it (visit's own, or why a
// folder could not be read).
template <typename Visit>
std::string walk_staged_tree(const std::string& staging, const std::string& name, Visit visit) {
    std::vector<std::pair<std::string, size_t>> pending = {{name, 0}};
    while (!pending.empty()) {
        tree_folder f;
        f.relative = pending.back().first;
        const size_t depth = pending.back().second;
        pending.pop_back();
        const std::string path = path_join(staging, f.relative);
        if (depth > kMaxTreeDepth) {
            return path + " is nested deeper than " + std::to_string(kMaxTreeDepth) + " folders";
        }
        FolderFd fd;
        const int err = list_tree_folder(staging, f, fd);
        if (err == ENOENT && depth == 0) return std::string();
        if (err != 0) return "the staged folder " + path + " cannot be read: " + real_folder_failure_text(err);
        const std::string problem = visit(f, fd.get());
        if (!problem.empty()) return problem;
        for (const std::string& sub : f.folders) pending.emplace_back(f.relative + "/" + sub, depth + 1);
    }
    return std::string();
}

// Why the staged tree `name` cannot be merged into `folder` (a link, a
// file or another user's folder where a folder goes, a folder where a file
// goes, another file system), or "".
std::string tree_problem(const std::string& folder, const std::string& staging, const std::string& name) {
    struct stat staged_st;
    if (::lstat(staging.c_str(), &staged_st) != 0) return std::string();
    return walk_staged_tree(staging, name, [&](const tree_folder& f, int) -> std::string {
        if (!f.other.empty()) {
            return path_join(path_join(staging, f.relative), f.other) + " is neither a file nor a folder";
        }
        FolderFd out;
        std::string where;
        const int err = open_real_folders(folder, f.relative, out, where, false);
        if (err == ENOENT) return std::string();  // made as the files go
        if (err != 0) return "the output folder " + where + " cannot be used: " + real_folder_failure_text(err);
        struct stat st;
        if (::fstat(out.get(), &st) == 0 && st.st_dev != staged_st.st_dev) {
            return "the output folder " + where + " lies on another file system than " + staging;
        }
        for (const std::string& file : f.files) {
            if (::fstatat(out.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                return "the folder " + path_join(where, file) + " stands where the run's output goes";
            }
        }
        return std::string();
    });
}

// Why the journal `j` cannot be finished over `folder`, or "". A step
// already done by a commit that was killed is no obstacle.
std::string journal_problem(const std::string& folder, const std::string& staging, const journal& j) {
    for (const std::string& name : j.merge) {
        const std::string problem = tree_problem(folder, staging, name);
        if (!problem.empty()) return problem;
    }
    for (const std::string& name : j.remove) {
        const std::string path = path_join(folder, name);
        if (is_folder(path)) return "the output to remove " + path + " is a folder";
    }
    for (const std::string& name : j.move) {
        const std::string from = path_join(staging, name);
        struct stat st;
        if (::lstat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return from + " is not a regular file";
        const std::string to = path_join(folder, name);
        if (is_folder(to)) return "the folder " + to + " stands where the run's output goes";
    }
    return std::string();
}

// Moves the files of the staged tree `name` into the work folder's, making
// its folders as real folders. Files already moved are gone from the tree.
int merge_tree(const std::string& folder, const std::string& staging, const std::string& name) {
    const std::string problem = walk_staged_tree(staging, name, [&](const tree_folder& f, int from) -> std::string {
        FolderFd to;
        std::string where;
        const int err = open_real_folders(folder, f.relative, to, where, true);
        if (err != 0) return "the output folder " + where + " cannot be used: " + real_folder_failure_text(err);
        for (const std::string& file : f.files) {
            if (::renameat(from, file.c_str(), to.get(), file.c_str()) == 0 || errno == ENOENT) continue;
            return "failed to put " + path_join(path_join(staging, f.relative), file) + " in place as " +
                   path_join(where, file) + ": " + system_error_text(errno);
        }
        ::fsync(to.get());  // a folder that cannot be synced is no failure of the run
        return std::string();
    });
    if (problem.empty()) return 0;
    report_failure("Filesystem Error", "Error: %s\n", problem.c_str());
    return 1;
}

// Merges the staged image trees, removes the replaced outputs, then renames
// the staged ones in place. Each step may already have been done by a
// commit that was killed.
int apply_journal(const std::string& folder, const std::string& staging, const journal& j) {
    for (const std::string& name : j.merge) {
        if (merge_tree(folder, staging, name) != 0) return 1;
    }
    for (const std::string& name : j.remove) {
        const std::string path = path_join(folder, name);
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        report_failure("Filesystem Error", "Error: failed to remove %s, an output the new run replaces: %s\n",
                       path.c_str(), system_error_text(errno).c_str());
        return 1;
    }
    for (const std::string& name : j.move) {
        const std::string from = path_join(staging, name);
        const std::string to = path_join(folder, name);
        if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            report_failure("Filesystem Error", "Error: failed to put %s in place as %s: %s\n", from.c_str(),
                           to.c_str(), system_error_text(errno).c_str());
            return 1;
        }
        pause_point(("moved " + name).c_str());
    }
    sync_path(folder, true);  // a folder that cannot be synced is no failure of the run
    return 0;
}

bool starts_with(const std::string& text, const char* head) {
    return text.compare(0, std::char_traits<char>::length(head), head) == 0;
}

// Reads the commit list at `path` into `j`: "" when it is one this library
// writes, else why it is not. Its lines name only outputs of a run.
std::string read_journal(const std::string& path, journal& j) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
    if (static_cast<uintmax_t>(st.st_size) > kMaxJournalBytes) return "it is larger than any commit list";
    File f(open_binary(path, "r"));
    if (!f) return "it cannot be read: " + open_failure_text(errno);
    LineReader reader(f.get());
    std::string line;
    for (uint64_t number = 1; reader.next(line); ++number) {
        const bool merge = starts_with(line, kMerge);
        const bool remove = starts_with(line, kRemove);
        const bool move = starts_with(line, kMove);
        const size_t head = merge ? 6 : remove ? 7 : move ? 5 : 0;
        const std::string name = line.substr(head);
        if (head != 0 && (merge ? is_image_folder(name) : is_output_name(name))) {
            (merge ? j.merge : remove ? j.remove : j.move).push_back(name);
            continue;
        }
        const std::string shown = line.size() > 80 ? line.substr(0, 80) + "..." : line;
        return "its line " + std::to_string(number) + " (\"" + shown + "\") names no output of a run";
    }
    return std::string();
}

bool write_journal(const std::string& staging, const journal& j, const std::string& journal_name = kJournal) {
    const std::string part = path_join(staging, journal_name + kJournalPart);
    File f(open_binary(part, "w"));
    bool ok = static_cast<bool>(f);
    for (const std::string& name : j.merge) ok = ok && write_text_line(f.get(), kMerge + name);
    for (const std::string& name : j.remove) ok = ok && write_text_line(f.get(), kRemove + name);
    for (const std::string& name : j.move) ok = ok && write_text_line(f.get(), kMove + name);
    ok = ok && f.close() && sync_path(part, false);
    ok = ok && std::rename(part.c_str(), path_join(staging, journal_name).c_str()) == 0 && sync_path(staging, true);
    if (!ok) {
        report_failure("Filesystem Error", "Error: failed to write the commit list %s: %s\n", part.c_str(),
                       system_error_text(errno).c_str());
    }
    return ok;
}

// Bare names of the regular files in `folder` that `keep` takes (links and
// folders are never outputs).
template <typename Keep>
std::vector<std::string> files_of(const std::string& folder, Keep keep) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code status_error;
        if (!fs::is_regular_file(it->symlink_status(status_error))) continue;
        const std::string name = it->path().filename().string();
        if (keep(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The image trees staged so far.
std::vector<std::string> staged_trees(const std::string& staging) {
    std::vector<std::string> trees;
    for (const std::string& name : image_folders()) {
        if (is_folder(path_join(staging, name))) trees.push_back(name);
    }
    return trees;
}

// The commit of the open state: the staged image trees merge and the
// staged files move, the replaced outputs that no staged file takes the
// place of go.
journal plan_commit(const std::string& folder, const std::string& staging) {
    const staging_state& s = state();
    journal j;
    j.merge = staged_trees(staging);
    // Hidden names are the journal and the writers' unfinished files.
    j.move = files_of(staging, is_output_name);
    const std::set<std::string> moved(j.move.begin(), j.move.end());
    j.remove = files_of(folder, [&](const std::string& name) {
        if (moved.count(name)) return false;
        if (s.files.count(name)) return true;
        const analysis_kind kind = analysis_output_kind(name);
        return kind != analysis_kind::none && std::find(s.kinds.begin(), s.kinds.end(), kind) != s.kinds.end();
    });
    return j;
}

// What would make the commit fail half-way (a folder where an output
// goes, a link where an image folder goes) fails the run before it decides.
bool journal_can_finish(const std::string& folder, const std::string& staging, const journal& j) {
    const std::string problem = journal_problem(folder, staging, j);
    if (problem.empty()) return true;
    report_failure("Filesystem Error", "Error: %s; nothing was put in place\n", problem.c_str());
    return false;
}

bool synced_all(const std::string& staging, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string path = path_join(staging, name);
        if (sync_path(path, false)) continue;
        report_failure("Filesystem Error", "Error: failed to write %s to the disk: %s\n", path.c_str(),
                       system_error_text(errno).c_str());
        return false;
    }
    return true;
}

// The journals of parts put in place early, in the order they were decided.
std::vector<std::string> early_journals(const std::string& staging) {
    std::vector<std::string> names = files_of(staging, [](const std::string& name) {
        const size_t n = std::char_traits<char>::length(kEarlyJournal);
        return name.size() > n && name.compare(0, n, kEarlyJournal) == 0 &&
               name.find_first_not_of("0123456789", n) == std::string::npos;
    });
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Moves the staging folder out of the way under a name of its own: the
// work folder stays usable, and nothing staged is lost. 0, or 1 after a
// report.
int set_aside(const std::string& folder, const std::string& staging, const std::string& why) {
    for (int n = 1; n <= kMaxSetAside; ++n) {
        const std::string aside = path_join(folder, SET_ASIDE_DIR_PREFIX + std::to_string(n));
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (std::rename(staging.c_str(), aside.c_str()) != 0) break;
        log_message(LOG_WARNING,
                    "Warning: the outputs a stopped run left in %s cannot be put in place (%s); they were set aside "
                    "as %s, which may be removed, and the folder is used without them\n",
                    staging.c_str(), why.c_str(), aside.c_str());
        return 0;
    }
    report_failure("Filesystem Error", "Error: the outputs a stopped run left in %s cannot be put in place (%s) nor "
                                       "set aside; remove %s to use the folder\n",
                   staging.c_str(), why.c_str(), staging.c_str());
    return 1;
}

// Removes what is staged (saying `done` then), or sets it aside when it
// cannot be removed (a tree too deep for the open files allowed, a folder
// of another user).
int clear_staging(const std::string& folder, const std::string& staging, const char* done = nullptr) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return set_aside(folder, staging, "it cannot be removed: " + ec.message());
    if (done) log_message(LOG_INFO, "%s (%s)\n", done, staging.c_str());
    return 0;
}

enum class finish_result { done, failed, unfinishable };

// Finishes the decided journal `name` of `staging` and removes it, saying
// `announce` once it is found finishable. `why` says what makes one
// unfinishable.
finish_result finish_journal(const std::string& folder, const std::string& staging, const std::string& name,
                             std::string& why, const std::string& announce = std::string()) {
    const std::string path = path_join(staging, name);
    journal j;
    why = read_journal(path, j);
    if (why.empty()) why = journal_problem(folder, staging, j);
    if (!why.empty()) {
        why = "the commit list " + path + " cannot be finished: " + why;
        return finish_result::unfinishable;
    }
    if (!announce.empty()) log_message(LOG_INFO, "%s\n", announce.c_str());
    if (apply_journal(folder, staging, j) != 0) return finish_result::failed;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return finish_result::done;
    report_failure("Filesystem Error", "Error: failed to remove the finished commit list %s: %s\n", path.c_str(),
                   system_error_text(errno).c_str());
    return finish_result::failed;
}

// Finishes the commit lists of `staging` in the order they were decided,
// then removes what is left. 0, or 1 after a report.
int finish_staging(const std::string& folder, const std::string& staging) {
    std::vector<std::string> journals = early_journals(staging);
    struct stat st;
    const bool decided = ::lstat(path_join(staging, kJournal).c_str(), &st) == 0;
    if (decided) journals.push_back(kJournal);
    for (const std::string& name : journals) {
        const char* announce = name == kJournal
                                   ? "Finishing the commit of a run that was stopped while putting its outputs in place"
                                   : "Finishing a part of the outputs that a stopped run was putting in place";
        std::string why;
        const finish_result r = finish_journal(folder, staging, name, why, announce);
        if (r == finish_result::failed) return 1;
        if (r == finish_result::unfinishable) return set_aside(folder, staging, why);
    }
    return clear_staging(folder, staging,
                         decided ? nullptr : "Removed the staged outputs of a run that did not finish");
}

std::string commit_lock_of(const std::string& folder) { return path_join(folder, COMMIT_LOCK_NAME); }

// The writer's hold on the folder's outputs while they are replaced: a
// reader in another process (the search service) waits until they are one
// run's set again. Readers are waited for max_commit_wait_seconds at most
// (a stopped one holds the set for ever): then 1, after a report naming
// the folder and `outcome`, what becomes of the outputs. A lock that cannot
// be taken for another reason does not stop the outputs from being put in
// place.
int hold_for_commit(const std::string& folder, SetLock& lock, const char* outcome) {
    const std::string path = commit_lock_of(folder);
    int err = lock.lock_exclusive(path, false);
    if (err == EWOULDBLOCK) {
        log_message(LOG_INFO, "Waiting up to %d s for the search services reading %s to finish loading before the "
                              "outputs are put in place\n", max_commit_wait_seconds, folder.c_str());
        err = lock.lock_exclusive_within(path, int64_t{max_commit_wait_seconds} * 1000);
    }
    if (err == EWOULDBLOCK) {
        report_failure("Filesystem Error", "Error: search services have been reading %s for over %d s "
                                           "(max_commit_wait_seconds): %s; a search service that is stopped holds "
                                           "the folder until it goes on or ends\n",
                       folder.c_str(), max_commit_wait_seconds, outcome);
        return 1;
    }
    if (err != 0) {
        log_message(LOG_WARNING, "Warning: failed to lock %s (%s): a search service loading the folder meanwhile may "
                                 "read outputs of two runs\n", path.c_str(), system_error_text(err).c_str());
    }
    return 0;
}

// A commit decided in `staging` and not finished (the run stopped, or
// failed, while putting its outputs in place): the folder holds part of
// two runs' outputs until the next run, or init_search, finishes it.
bool commit_left_undone(const std::string& staging) {
    if (!is_folder(staging)) return false;
    return is_regular_file(path_join(staging, kJournal)) || !early_journals(staging).empty();
}

// Serialises the parts that workers put in place early.
std::mutex& early_commit_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::wstring output_dir() {
    const std::wstring& staging = state().folder;
    return staging.empty() ? work_dir : staging;
}

std::wstring output_file_path(const std::string& name) { return path_join(output_dir(), safe_reconvert(name)); }

std::wstring stored_file_path(const std::string& name) { return path_join(work_dir, safe_reconvert(name)); }

std::wstring staged_image_path(const std::wstring& path) {
    const std::wstring& staging = state().folder;
    if (staging.empty()) return path;
    for (const std::string& name : image_folders()) {
        const std::wstring top = path_join(work_dir, safe_reconvert(name));
        if (path == top || is_under_folder(path, top)) return staging + path.substr(work_dir.size());
    }
    return path;
}

bool is_commit_folder_name(const std::string& name) {
    return name == STAGING_DIR_NAME || starts_with(name, SET_ASIDE_DIR_PREFIX);
}

void replace_on_commit(std::initializer_list<analysis_kind> kinds) {
    staging_state& s = state();
    if (s.folder.empty()) return;
    for (analysis_kind kind : kinds) {
        if (std::find(s.kinds.begin(), s.kinds.end(), kind) == s.kinds.end()) s.kinds.push_back(kind);
    }
}

void replace_file_on_commit(const std::string& name) {
    if (!state().folder.empty()) state().files.insert(name);
}

int recover_work_folder(const std::wstring& folder) {
    const std::string staging = staging_of(folder);
    struct stat st;
    if (::lstat(staging.c_str(), &st) != 0) return 0;
    // Only a decided commit changes the outputs in place; staged files of a
    // run that decided none go without waiting for the readers.
    SetLock lock;
    if (commit_left_undone(staging) &&
        hold_for_commit(safe_convert(folder), lock,
                        "the outputs that a stopped run was putting in place stay staged, and the next run into the "
                        "folder puts them in place") != 0) {
        return 1;
    }
    // Parts put in place early were decided before the commit.
    if (S_ISDIR(st.st_mode)) return finish_staging(safe_convert(folder), staging);
    return clear_staging(safe_convert(folder), staging);
}

int commit_files_now(const std::vector<std::string>& move, const std::vector<std::string>& remove) {
    std::lock_guard<std::mutex> lock(early_commit_mutex());
    staging_state& s = state();
    if (s.folder.empty()) return 0;
    const std::string folder = safe_convert(work_dir);
    const std::string staging = safe_convert(s.folder);
    journal j;
    for (const std::string& name : move) {
        if (is_output_name(name) && is_regular_file(path_join(staging, name))) j.move.push_back(name);
    }
    for (const std::string& name : remove) {
        if (is_output_name(name) && std::find(move.begin(), move.end(), name) == move.end()) j.remove.push_back(name);
    }
    if (j.move.empty() && j.remove.empty()) return 0;
    j.merge = staged_trees(staging);
    if (!journal_can_finish(folder, staging, j) || !synced_all(staging, j.move)) return 1;
    SetLock set_lock;
    if (hold_for_commit(folder, set_lock, "these outputs were not put in place and the run fails") != 0) return 1;
    const std::string name = kEarlyJournal + std::to_string(++s.early_commits);
    if (!write_journal(staging, j, name)) return 1;
    std::string why;
    const finish_result r = finish_journal(folder, staging, name, why);
    if (r == finish_result::unfinishable) report_failure("Filesystem Error", "Error: %s\n", why.c_str());
    return r == finish_result::done ? 0 : 1;
}

int settle_work_folder(const std::wstring& folder) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging_of(folder), ec))) return 0;
    FileLock lock;
    if (lock.try_lock(safe_convert(path_join(folder, safe_reconvert(FILENAME_LOCK)))) != 0) return 0;
    return recover_work_folder(folder);
}

int CommittedOutputs::hold_one(const std::wstring& folder, int wait_ms) {
    const std::string name = safe_convert(folder);
    auto lock = std::make_unique<SetLock>();
    for (int attempt = 0;; attempt++) {
        int err = lock->lock_shared(commit_lock_of(name), 0);
        if (err == EWOULDBLOCK) {
            log_message(LOG_INFO, "Waiting up to %d s for the run putting its outputs in place in %s\n",
                        wait_ms / 1000, name.c_str());
            err = lock->lock_shared(commit_lock_of(name), wait_ms);
        }
        if (err == EWOULDBLOCK) {
            log_message(LOG_ERROR, "Error: a run has been putting its outputs in place in %s for over %d s; %s when "
                                   "it has finished\n", name.c_str(), wait_ms / 1000,
                        run_mode == RUN_SEARCH ? "call init_search again" : "run again");
            return 1;
        }
        if (err != 0) {
            log_message(LOG_WARNING, "Warning: failed to lock %s (%s): a run putting its outputs in place there "
                                     "meanwhile may leave this load outputs of two runs\n",
                        commit_lock_of(name).c_str(), system_error_text(err).c_str());
        }
        if (!commit_left_undone(staging_of(folder))) break;
        lock->unlock();
        if (attempt == 0 && settle_work_folder(folder) == 0) continue;
        log_message(LOG_ERROR, "Error: a run stopped while putting its outputs in place in %s and the folder holds "
                               "outputs of two runs; the next run into the folder finishes putting them in place, "
                               "as does init_search when no run uses the folder\n", name.c_str());
        return 1;
    }
    locks_.push_back(std::move(lock));
    return 0;
}

int CommittedOutputs::hold(std::vector<std::wstring> folders, int wait_ms) {
    release();
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::wstring& folder : folders) {
        if (hold_one(folder, wait_ms) != 0) {
            release();
            return 1;
        }
    }
    return 0;
}

void pause_point(const char* stage) {
    // Both variables: one inherited alone must not stop a user's run.
    const char* hooks = std::getenv("TARNLOW_TEST_HOOKS");
    const char* value = std::getenv("TARNLOW_PAUSE_AT");
    if (!hooks || std::string(hooks) != "1" || !value) return;
    const std::string text(value);
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.compare(0, colon, stage) != 0) return;
    const std::string file = text.substr(colon + 1);
    File reached(open_binary(file + ".reached", "w"));
    reached.close();
    while (!is_regular_file(file)) ::usleep(10000);
}

int RunCommit::open() {
    abandon();
    const std::string staging = staging_of(work_dir);
    if (clear_staging(safe_convert(work_dir), staging) != 0) return 1;
    if (::mkdir(staging.c_str(), 0777) != 0) {
        report_failure("Filesystem Error", "Error: failed to create the staging folder %s for the new outputs: %s\n",
                       staging.c_str(), system_error_text(errno).c_str());
        return 1;
    }
    state() = staging_state{safe_reconvert(staging), {}, {}};
    open_ = true;
    return 0;
}

int RunCommit::commit() {
    if (!open_) return 0;
    const std::string folder = safe_convert(work_dir);
    const std::string staging = safe_convert(state().folder);
    const journal j = plan_commit(folder, staging);
    // New outputs are written from here on in place (the search service's).
    state() = staging_state{};
    open_ = false;
    if (!journal_can_finish(folder, staging, j) || !synced_all(staging, j.move)) {
        remove_tree(staging);
        return 1;
    }
    SetLock lock;
    const bool changes = !j.merge.empty() || !j.move.empty() || !j.remove.empty();
    if ((changes && hold_for_commit(folder, lock, "this run's outputs were not put in place and the folder keeps "
                                                  "those of the run before") != 0) ||
        !write_journal(staging, j)) {
        remove_tree(staging);
        return 1;
    }
    pause_point("commit");
    if (apply_journal(folder, staging, j) != 0) return 1;  // the next run finishes it
    return clear_staging(folder, staging);
}

void RunCommit::abandon() {
    if (!open_) return;
    const std::string staging = safe_convert(state().folder);
    state() = staging_state{};
    open_ = false;
    // A part put in place early that failed half-way is finished by the
    // next run: its staged files stay.
    if (!early_journals(staging).empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
}

}  // namespace tarnlow
