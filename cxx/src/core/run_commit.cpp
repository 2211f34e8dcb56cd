#include "core/run_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "platform/text_file.h"

namespace tarnlow {

const char* const STAGING_DIR_NAME = ".tarnlow_staging";
const char* const COMMIT_LOCK_NAME = "tarnlow.commit.lock";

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
constexpr uintmax_t kMaxJournalBytes = 64u << 20;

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

// A name the journal may hold: one entry of the work folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find('\r') == std::string::npos;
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
    std::vector<std::string> remove;
    std::vector<std::string> move;
};

// Removes the replaced outputs, then renames the staged ones in place. Each
// step may already have been done by a commit that was killed.
int apply_journal(const std::string& folder, const std::string& staging, const journal& j) {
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

bool read_journal(const std::string& path, journal& j) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxJournalBytes) return false;
    File f(open_binary(path, "r"));
    if (!f) return false;
    LineReader reader(f.get());
    std::string line;
    while (reader.next(line)) {
        const bool remove = line.compare(0, 7, kRemove) == 0;
        const bool move = line.compare(0, 5, kMove) == 0;
        const std::string name = remove ? line.substr(7) : move ? line.substr(5) : std::string();
        if (!plain_name(name)) return false;
        (remove ? j.remove : j.move).push_back(name);
    }
    return true;
}

bool write_journal(const std::string& staging, const journal& j, const std::string& journal_name = kJournal) {
    const std::string part = path_join(staging, journal_name + kJournalPart);
    File f(open_binary(part, "w"));
    bool ok = static_cast<bool>(f);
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

// The commit of the open state: the staged files move, the replaced
// outputs that no staged file takes the place of go.
journal plan_commit(const std::string& folder, const std::string& staging) {
    const staging_state& s = state();
    journal j;
    // Hidden names are the journal and the writers' unfinished files.
    j.move = files_of(staging, [](const std::string& name) { return name[0] != '.'; });
    const std::set<std::string> moved(j.move.begin(), j.move.end());
    j.remove = files_of(folder, [&](const std::string& name) {
        if (moved.count(name)) return false;
        if (s.files.count(name)) return true;
        const analysis_kind kind = analysis_output_kind(name);
        return kind != analysis_kind::none && std::find(s.kinds.begin(), s.kinds.end(), kind) != s.kinds.end();
    });
    return j;
}

// A folder where an output goes would make the commit fail half-way: the
// run fails before it decides.
bool destinations_free(const std::string& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string path = path_join(folder, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        report_failure("Filesystem Error", "Error: the folder %s stands where the run's output goes; nothing was "
                                           "put in place\n", path.c_str());
        return false;
    }
    return true;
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

// Finishes the decided journal `name` of `staging` and removes it. 0, or 1
// after a report.
int finish_journal(const std::string& folder, const std::string& staging, const std::string& name) {
    const std::string path = path_join(staging, name);
    journal j;
    if (!read_journal(path, j)) {
        log_message(LOG_WARNING, "Warning: %s is no commit list of this library; its files are removed\n",
                    path.c_str());
    } else if (apply_journal(folder, staging, j) != 0) {
        return 1;
    }
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    report_failure("Filesystem Error", "Error: failed to remove the finished commit list %s: %s\n", path.c_str(),
                   system_error_text(errno).c_str());
    return 1;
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
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(staging, ec))) return false;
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
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(staging, ec);
    if (ec || !fs::exists(status)) return 0;
    // Only a decided commit changes the outputs in place; staged files of a
    // run that decided none go without waiting for the readers.
    SetLock lock;
    if (commit_left_undone(staging) &&
        hold_for_commit(safe_convert(folder), lock,
                        "the outputs that a stopped run was putting in place stay staged, and the next run into the "
                        "folder puts them in place") != 0) {
        return 1;
    }
    if (fs::is_directory(status)) {
        // Parts put in place early were decided before the commit.
        for (const std::string& name : early_journals(staging)) {
            log_message(LOG_INFO, "Finishing a part of the outputs that a stopped run was putting in place\n");
            if (finish_journal(safe_convert(folder), staging, name) != 0) return 1;
        }
        const std::string journal_path = path_join(staging, kJournal);
        journal j;
        if (is_regular_file(journal_path)) {
            if (!read_journal(journal_path, j)) {
                log_message(LOG_WARNING, "Warning: %s is no commit list of this library; the staged files are removed\n",
                            journal_path.c_str());
            } else {
                log_message(LOG_INFO, "Finishing the commit of a run that was stopped while putting its outputs in "
                                      "place\n");
                if (apply_journal(safe_convert(folder), staging, j) != 0) return 1;
            }
        } else {
            log_message(LOG_INFO, "Removing the staged outputs of a run that did not finish (%s)\n", staging.c_str());
        }
    }
    return remove_tree(staging) ? 0 : 1;
}

int commit_files_now(const std::vector<std::string>& move, const std::vector<std::string>& remove) {
    std::lock_guard<std::mutex> lock(early_commit_mutex());
    staging_state& s = state();
    if (s.folder.empty()) return 0;
    const std::string folder = safe_convert(work_dir);
    const std::string staging = safe_convert(s.folder);
    journal j;
    for (const std::string& name : move) {
        if (plain_name(name) && is_regular_file(path_join(staging, name))) j.move.push_back(name);
    }
    for (const std::string& name : remove) {
        if (plain_name(name) && std::find(move.begin(), move.end(), name) == move.end()) j.remove.push_back(name);
    }
    if (j.move.empty() && j.remove.empty()) return 0;
    if (!destinations_free(folder, j.move) || !synced_all(staging, j.move)) return 1;
    SetLock set_lock;
    if (hold_for_commit(folder, set_lock, "these outputs were not put in place and the run fails") != 0) return 1;
    const std::string name = kEarlyJournal + std::to_string(++s.early_commits);
    if (!write_journal(staging, j, name)) return 1;
    return finish_journal(folder, staging, name);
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
    if (!remove_tree(staging)) return 1;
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
    if (!destinations_free(folder, j.move) || !synced_all(staging, j.move)) {
        remove_tree(staging);
        return 1;
    }
    SetLock lock;
    const bool changes = !j.move.empty() || !j.remove.empty();
    if ((changes && hold_for_commit(folder, lock, "this run's outputs were not put in place and the folder keeps "
                                                  "those of the run before") != 0) ||
        !write_journal(staging, j)) {
        remove_tree(staging);
        return 1;
    }
    pause_point("commit");
    if (apply_journal(folder, staging, j) != 0) return 1;  // the next run finishes it
    return remove_tree(staging) ? 0 : 1;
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
