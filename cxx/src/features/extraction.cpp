#include "features/extraction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/check.h"
#include "core/commands.h"
#include "core/escaping.h"
#include "core/input_rows.h"
#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "features/listing.h"
#include "image/name_claims.h"
#include "inputs/archive_members.h"
#include "inputs/bucket_download.h"
#include "inputs/bucket_object.h"
#include "inputs/input_kinds.h"
#include "inputs/video_tools.h"
#include "platform/process.h"
#include "platform/real_folder.h"
#include "platform/text_file.h"

namespace tarnlow {

const char* const EXTRACTION_COMPLETE_MARKER = ".tarnlow_extracted";

namespace {

constexpr size_t kVisibleNameBytes = 200;  // keeps the folder name below NAME_MAX (255)
constexpr size_t kLabelChars = 1023;

enum class InputKind { kTar, kTgz, kZip, kGz, kVideo };

struct input_kind {
    InputKind kind;
    const char* word;  // "compressed file" or "video", for messages
};

// Every kind test runs, so each sets its found_* flag.
input_kind classify(const std::wstring& path) {
    const bool tar = is_tar(path), tgz = is_tgz(path), zip = is_zip(path), gz = is_gz(path), video = is_video(path);
    const char* word = video ? "video" : "compressed file";
    if (tar) return {tgz ? InputKind::kTgz : InputKind::kTar, word};
    if (zip) return {InputKind::kZip, word};
    if (gz) return {InputKind::kGz, word};
    return {InputKind::kVideo, word};
}

bool lstat_is(const std::string& path, mode_t type) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool lstat_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes the folder on every way out unless kept: a failed extraction
// never leaves a folder that a resumed run could take for a finished one.
class FolderGuard {
public:
    explicit FolderGuard(std::wstring folder) : folder_(std::move(folder)) {}
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    ~FolderGuard() {
        if (!kept_ && is_directory(folder_)) delete_path_w(folder_, true);
    }
    void keep() { kept_ = true; }

private:
    std::wstring folder_;
    bool kept_ = false;
};

int input_failed(int& error_code, int code) {
    error_code = code;
    input_error_seen.store(1, std::memory_order_relaxed);
    return 1;
}

// Missing, empty or below min_file_size: the input fails with 1, 2 or 9.
int check_size(const std::wstring& path, const char* word, int64_t size, int& error_code) {
    const std::string name = safe_convert(path);
    if (size < 0) {
        log_message(LOG_WARNING, "Missing %s file %s - file does not exist\n", word, name.c_str());
        return input_failed(error_code, ERROR_MISSING_FILE);
    }
    if (size == 0) {
        log_message(LOG_WARNING, "Failed to read %s file %s - zero size encountered\n", word, name.c_str());
        return input_failed(error_code, ERROR_ZERO_SIZE_FILE);
    }
    if (min_file_size > 0 && size < min_file_size) {
        log_message(LOG_WARNING, "Found %s file which is too small %lld instead of at least %d\n", word,
                    static_cast<long long>(size), min_file_size);
        return input_failed(error_code, ERROR_IMAGE_SIZE_LOWER_THEN_MIN_THRESHOLD);
    }
    return 0;
}

enum class FolderState { kReady, kSkip, kFailed };

// A folder's completion marker lies beside the folder, in the hidden folder
// of markers: never inside it, where the input's own files go (an archive
// member or a gzip input may bear any name).
std::string markers_of(const std::string& folder) {
    return path_join(dirname(folder), std::string(EXTRACTION_COMPLETE_MARKER));
}

std::string marker_of(const std::string& folder) { return path_join(markers_of(folder), basename(folder)); }

// The file names that a row of `input`'s lists may bear: the input itself
// (a frame row), its downloaded copy, or a file extracted into `folder`.
struct input_names {
    input_names(const std::wstring& input, const std::string& folder)
        : itself(safe_convert(input)), copy(safe_convert(output_image_name(input))), folder_prefix(folder + "/") {}
    bool operator()(const std::string& name) const {
        return name == itself || name == copy || name.compare(0, folder_prefix.size(), folder_prefix) == 0;
    }
    const std::string itself;
    const std::string copy;
    const std::string folder_prefix;
};

// A folder that an earlier run extracted whole: a real folder, whose marker
// is a regular file in a real folder of markers, holding rows of `input`
// only.
bool folder_complete(const std::wstring& folder, const std::wstring& input) {
    const std::string narrow = safe_convert(folder);
    const std::string markers = markers_of(narrow);
    if (!lstat_is(narrow, S_IFDIR) || !lstat_is(markers, S_IFDIR) || !output_folder_problem(markers).empty()) {
        return false;
    }
    const std::string marker = marker_of(narrow);
    if (!lstat_is(marker, S_IFREG)) return false;
    return saved_rows_belong(safe_reconvert(marker), input_names(input, narrow));
}

// A complete folder is kept (skipped) in a resumed video extraction run
// only: in a features run the stored features decide, and the files are
// extracted again.
bool skip_complete_folder(const std::wstring& folder, const std::wstring& input) {
    if (!resume_mode || !run_video_extraction_only) return false;
    const std::string narrow = safe_convert(folder);
    if (!folder_complete(folder, input)) {
        if (lstat_exists(marker_of(narrow))) {
            log_message(LOG_WARNING, "Warning: %s does not mark %s complete (not a file of rows of %s only); the "
                                     "input is extracted again\n",
                        marker_of(narrow).c_str(), narrow.c_str(), safe_convert(input).c_str());
        }
        return false;
    }
    skipped_video_count.fetch_add(1, std::memory_order_relaxed);
    if (verbose) log_message(LOG_DEBUG, "Skipped video since directory exists %s\n", narrow.c_str());
    return true;
}

// The folder's marker goes before anything of the folder: a run stopped
// while extracting again leaves a folder that is not complete.
int drop_marker(const std::string& folder) {
    FolderFd markers;
    std::string where;
    const int err = open_real_folders(dirname(folder), std::string(EXTRACTION_COMPLETE_MARKER), markers, where, false);
    if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == EPERM) return 0;  // none that counts
    if (err == 0 && (::unlinkat(markers.get(), basename(folder).c_str(), 0) == 0 || errno == ENOENT)) return 0;
    log_message(LOG_WARNING, "Failed to remove  file %s with error %s\n", marker_of(folder).c_str(),
                system_error_text(err != 0 ? err : errno).c_str());
    return 1;
}

// Clears the way for a new extraction into `folder`, unless it is skipped.
FolderState prepare_folder(const std::wstring& folder, const std::wstring& input) {
    const std::string narrow = safe_convert(folder);
    if (lstat_is(narrow, S_IFDIR) && skip_complete_folder(folder, input)) return FolderState::kSkip;
    if (run_video_extraction_only && drop_marker(narrow) != 0) return FolderState::kFailed;
    if (lstat_is(narrow, S_IFDIR)) {
        if (delete_path_w(folder, true) != 0) {
            log_message(LOG_WARNING, "Failed to remove folder %s with error %s\n", narrow.c_str(),
                        system_error_text(errno).c_str());
            return FolderState::kFailed;
        }
    } else if (lstat_exists(narrow) && ::unlink(narrow.c_str()) != 0) {
        const int err = errno;
        log_message(LOG_WARNING, "Failed to remove  file %s with error %s\n", narrow.c_str(),
                    system_error_text(err).c_str());
        return FolderState::kFailed;
    }
    return FolderState::kReady;
}

// Both tool variables must be set, and an ".mp4" or ".avi" must start as
// one. 0, or 1 (the run fails without ffmpeg; the input fails otherwise).
int check_video(const std::string& path, int& error_code) {
    if (!ffmpeg_available(true) || !ffmpeg_available(false)) {
        report_failure("Missing Install",
                       "Missing Install: videos need ffmpeg and ffprobe: set TARNLOW_FFMPEG_PATH and "
                       "TARNLOW_FFPROBE_PATH to the two programs (Debian's package ffmpeg installs /usr/bin/ffmpeg "
                       "and /usr/bin/ffprobe)\n");
        run_error_flag.store(1, std::memory_order_relaxed);
        return 1;
    }
    if (ends_with_ascii_nocase(path, ".mp4") && !has_known_signature(path)) {
        if (input_error_seen.load(std::memory_order_relaxed) == 0) {
            log_message(LOG_WARNING, "Failed to read a valid mp4 header for path %s\n", path.c_str());
        }
        return input_failed(error_code, ERROR_INVALID_MPEG);
    }
    if (ends_with_ascii_nocase(path, ".avi") && !has_riff_header(path)) {
        return input_failed(error_code, ERROR_INVALID_AVI);
    }
    return 0;
}

std::vector<std::string> ffmpeg_arguments(const std::string& input, const std::string& folder) {
    const char* ffmpeg = std::getenv("TARNLOW_FFMPEG_PATH");
    std::vector<std::string> argv = {ffmpeg ? ffmpeg : "", "-nostdin"};
    if (video_keyframe_only) argv.insert(argv.end(), {"-skip_frame", "nokey"});
    if (!verbose) argv.insert(argv.end(), {"-hide_banner", "-loglevel", "error"});
    // "file:" keeps a name with ":" a file name; "%" is ffmpeg's pattern
    // character, so the folder's own ones are doubled.
    for (std::string& option : video_input_options()) argv.push_back(std::move(option));
    argv.insert(argv.end(), {"-i", "file:" + input, "-vsync", "vfr"});
    if (!video_no_resize) {
        const bool large = augmentation_type == 2 || run_video_extraction_only;
        argv.insert(argv.end(), {"-s", large ? std::string("640x480")
                                             : std::to_string(NETWORK_IMAGE_WIDTH) + "x" +
                                                   std::to_string(NETWORK_IMAGE_HEIGHT)});
    }
    argv.push_back("file:" + escape_percent(folder) + "/output_%06d.jpg");
    return argv;
}

// The gzip input's own name without ".gz" ("file" when nothing is left).
std::string gunzipped_name(const std::string& input) {
    std::string base = basename(input);
    base.erase(base.size() - 3);
    return base.empty() ? "file" : base;
}

// The tool run of one input: its arguments and where stdout goes.
struct tool_run {
    std::vector<std::string> argv;
    ProcessOptions options;
};

tool_run tool_for(InputKind kind, const std::string& input, const std::string& folder) {
    tool_run run;
    switch (kind) {
        case InputKind::kTar:
        case InputKind::kTgz:
            run.argv = {"tar", "-x"};
            if (kind == InputKind::kTgz) run.argv.push_back("-z");
            if (verbose) run.argv.push_back("-v");
            // Modes within the user's umask, never set-uid or set-gid (tar
            // keeps the stored ones when it runs as root).
            // Without --force-local a name with ":" is an archive on another host.
            run.argv.insert(run.argv.end(), {"--no-same-owner", "--no-same-permissions", "--force-local", "-f",
                                             tool_path_argument(input), "-C", tool_path_argument(folder)});
            if (verbose) run.options.max_output = kMaxListingOutput;  // a line a member
            break;
        case InputKind::kZip:
            run.argv = {"unzip", "-n"};
            if (!verbose) run.argv.push_back("-qq");
            // An encrypted member is skipped at once with this empty password
            // (unzip would ask for one), and the archive fails.
            run.argv.insert(run.argv.end(), {"-P", "", unzip_archive_argument(input), "-d", tool_path_argument(folder)});
            if (verbose) run.options.max_output = kMaxListingOutput;
            break;
        case InputKind::kGz:
            // The user's file stays as it is: its decompressed copy is
            // written into the folder.
            run.argv = {"gzip", "-d", "-c", "--", tool_path_argument(input)};  // "-" would be stdin
            run.options.stdout_path = path_join(folder, gunzipped_name(input));
            break;
        case InputKind::kVideo:
            run.argv = ffmpeg_arguments(input, folder);
            break;
    }
    return run;
}

int extraction_failed(const std::string& command, const std::string& why, int& error_code) {
    log_message(LOG_WARNING,
                "Failed to extract compressed file. Command was: %s . Run with verbose=True to get additional "
                "information about this error %s.\n",
                command.c_str(), why.c_str());
    return input_failed(error_code, ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO);
}

bool is_archive(InputKind kind) { return kind == InputKind::kTar || kind == InputKind::kTgz || kind == InputKind::kZip; }

// A tar or zip archive whose member list could write outside the folder, or
// create a device or FIFO there, is refused before anything is extracted.
int check_members(InputKind kind, const std::string& input, int& error_code) {
    if (!is_archive(kind)) return 0;
    std::string refusal;
    if (check_archive_members(input, kind == InputKind::kZip, kind == InputKind::kTgz, refusal) != 0) {
        return extraction_failed("list members of " + input, refusal, error_code);
    }
    return 0;
}

// What an archive's tool created keeps no mode beyond the umask (unzip
// restores the stored ones); anything but files, folders and links fails it.
int settle_modes(InputKind kind, const std::string& folder, int& error_code) {
    if (!is_archive(kind)) return 0;
    const std::string refused = settle_extracted_tree(folder);
    if (refused.empty()) return 0;
    return extraction_failed("extract into " + folder, refused + " is not a file or a folder that can be made private",
                             error_code);
}

int run_tool(InputKind kind, const std::string& input, const std::string& folder, int& error_code) {
    const tool_run run = tool_for(kind, input, folder);
    const std::string command = command_text(run.argv);
    if (verbose) std::printf("Going to run command %s\n", command.c_str());
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    const ProcessResult result = run_external_tool(run.argv, run.options);
    if (!result.ok()) {
        const std::string why = !result.started   ? std::string("the program could not be started")
                                : result.stopped() ? run.argv[0] + " " + tool_stop_text(result)
                                                   : result.output;
        return extraction_failed(command, why, error_code);
    }
    if (verbose && !result.output.empty()) std::fputs(result.output.c_str(), stdout);
    return 0;
}

// One row per extracted file into crops.csv: the input, the file, the
// input's size and the file's time (its position when there is none).
int write_frame_rows(const std::wstring& input, const std::vector<std::wstring>& files, int64_t size,
                     const std::vector<float>& timestamps) {
    const std::string input_field = csv_quote_field(safe_convert(input));
    std::lock_guard<std::mutex> lock(crop_list_mutex);  // crop writers share the lists
    std::FILE* const list = frame_list();
    TL_CHECK_TEXT(list, "fcrops");
    for (size_t i = 0; i < files.size(); ++i) {
        const double time = i < timestamps.size() ? timestamps[i] : static_cast<double>(i);
        char tail[64];
        std::snprintf(tail, sizeof tail, ",%lld,%f", static_cast<long long>(size), time);
        write_text_line(list, input_field + "," + csv_quote_field(safe_convert(files[i])) + tail);
    }
    std::fflush(list);
    return 0;
}

int record_files(const std::wstring& input, const std::vector<std::wstring>& files, int64_t size,
                 const std::vector<float>& timestamps) {
    log_message(LOG_DEBUG, "Found total of %d files in tar\n", static_cast<int>(files.size()));
    std::lock_guard<std::mutex> lock(extraction_mutex);
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    if (save_crops && write_frame_rows(input, files, size, timestamps) != 0) return 1;
    // Text recognition counts the images the tool read in the same counter.
    if (bounding_box != "ocr") processed_count.fetch_add(1, std::memory_order_relaxed);
    frame_count.fetch_add(files.size(), std::memory_order_relaxed);
    return 0;
}

// Marks a frame extraction's folder complete (a resumed run skips it; a
// features run extracts again, its stored features decide). Frame folders
// go in place at once, while the run's lists wait for the run's end: the
// marker holds the input's rows of those lists, so that a resumed run that
// skips the folder keeps them. Written whole under a hidden name first, in
// the real folder of markers, never through a link. 0, or 1 after a report
// (the run fails).
int mark_complete(const std::wstring& folder, const std::wstring& input) {
    if (!run_video_extraction_only) return 0;
    const std::string narrow = safe_convert(folder);
    const std::string name = basename(narrow);
    const std::string part = "." + name + ".part";
    const std::string text = input_rows_text(safe_convert(input));
    FolderFd markers;
    std::string where;
    int err = open_real_folders(dirname(narrow), std::string(EXTRACTION_COMPLETE_MARKER), markers, where, true);
    if (err == 0) {
        ::unlinkat(markers.get(), part.c_str(), 0);  // of a run stopped while marking
        err = write_new_file(markers.get(), part, text.data(), text.size());
        if (err == 0 && ::renameat(markers.get(), part.c_str(), markers.get(), name.c_str()) != 0) err = errno;
        if (err != 0) ::unlinkat(markers.get(), part.c_str(), 0);
    }
    if (err == 0) return 0;
    report_failure("Filesystem Error", "Error: failed to mark %s as extracted in %s: %s\n", narrow.c_str(),
                   where.c_str(), real_folder_failure_text(err).c_str());
    run_error_flag.store(1, std::memory_order_relaxed);
    return 1;
}

bool reads_bucket() { return minio.is_minio || minio.is_s3; }

// A bucket object is downloaded into tmp first; `path` becomes the copy.
// 0, or the download's non-zero answer (error code 13).
int download_input(std::wstring& path, int& error_code) {
    std::wstring local;
    const int ret = copy_from_cloud(path, local);
    if (ret != 0) {
        error_code = ERROR_FAILED_TO_DOWNLOAD_TAR_FROM_CLOUD_STORAGE;
        return ret;
    }
    path = local;
    return 0;
}

// With delete_tar, a downloaded copy goes once its files are extracted.
void delete_downloaded_copy(const std::wstring& path) {
    if (verbose || delete_tar != 1 || !reads_bucket()) return;
    const std::string narrow = safe_convert(path);
    int failed = 0;
    if (lstat_is(narrow, S_IFREG)) {
        if (!delete_img) failed = std::remove(narrow.c_str());
    } else if (lstat_is(narrow, S_IFDIR)) {
        failed = delete_path_w(path, true);
    }
    if (failed != 0) {
        log_message(LOG_WARNING, "Warning: failed to delete compressed file %s with error %s\n", narrow.c_str(),
                    system_error_text(errno).c_str());
    }
}

}  // namespace

std::wstring flat_input_name(const std::wstring& input) {
    std::wstring name = remove_char_w(remove_char_w(flatten_path_name_w(input), L'\''), L'"');
    while (!name.empty() && safe_convert(name).size() > kVisibleNameBytes) name.pop_back();
    return name + path_hash_suffix(input);
}

std::wstring extraction_folder(const std::wstring& input) {
    return path_join(run_video_extraction_only ? work_dir : tmp_dir, flat_input_name(output_image_name(input)));
}

bool extraction_complete(const std::wstring& input) { return folder_complete(extraction_folder(input), input); }

std::wstring extraction_rows_path(const std::wstring& input) {
    const std::wstring folder = extraction_folder(input);
    if (!folder_complete(folder, input)) return std::wstring();
    return safe_reconvert(marker_of(safe_convert(folder)));
}

std::wstring tar_label(const std::wstring& image) {
    const std::wstring na = L"N/A";
    const size_t ext = image_extension_size(image);
    if (ext == 0) return na;
    const std::string label_file = safe_convert(image.substr(0, image.size() - ext) + L".txt");
    File f(open_tool_output(label_file));  // no link, not another file's other name
    if (!f) return na;
    // 1023 characters are at most 4 bytes each: no more of a line is read.
    LineReader reader(f.get(), 4 * kLabelChars);
    std::string line;
    if (!reader.next(line)) return na;
    std::wstring label = safe_reconvert(line);
    if (label.size() > kLabelChars) label.resize(kLabelChars);
    return label;
}

int extract_compressed_input(std::wstring path, std::vector<std::wstring>& labels, std::vector<std::wstring>& files,
                             bool has_bad_list, int& error_code, int64_t& size) {
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    TL_CHECK_TEXT(has_compressed_suffix(path), "is_compressed(path)");
    files.clear();
    const input_kind kind = classify(path);
    const std::wstring listed = path;  // a bucket object's key, before its download
    if (reads_bucket()) {
        // A resumed frame extraction fetches no video whose folder is complete.
        if (skip_complete_folder(extraction_folder(listed), listed)) return 0;
        const int ret = download_input(path, error_code);
        if (ret != 0) return ret;
    }

    size = get_file_size(path);
    if (check_size(path, kind.word, size, error_code) != 0) return 1;

    const std::wstring folder = extraction_folder(path);
    note_extraction_folder(folder, listed);  // its files' thumbnails and crops are named after the input
    const std::string input = safe_convert(path);
    const std::string folder_narrow = safe_convert(folder);
    switch (prepare_folder(folder, listed)) {
        case FolderState::kSkip:
            return 0;
        case FolderState::kFailed:
            return 1;
        case FolderState::kReady:
            break;
    }
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;

    std::vector<float> timestamps;
    if (kind.kind == InputKind::kVideo) {
        if (check_video(input, error_code) != 0) return 1;
        if (extract_video_frame_timings(path, timestamps, error_code) != 0) {
            log_message(LOG_WARNING, "Found a total of %d timestamps in video\n", static_cast<int>(timestamps.size()));
        }
    }
    if (check_members(kind.kind, input, error_code) != 0) return 1;

    if (create_directory(folder_narrow) != 0) {
        log_message(LOG_FATAL, "Failed to create folder %s with error %s\n", folder_narrow.c_str(),
                    system_error_text(errno).c_str());
        return 1;
    }
    FolderGuard guard(folder);
    if (run_tool(kind.kind, input, folder_narrow, error_code) != 0) return 1;
    if (settle_modes(kind.kind, folder_narrow, error_code) != 0) return 1;
    pause_point("extracted");  // the tool is done, the folder not yet listed

    std::string list_error;
    if (collect_folder_files(folder, files, list_error) != 0 || files.empty()) {
        log_message(LOG_WARNING, "Failed to find any files in compressed file %s\n", input.c_str());
        if (!list_error.empty()) log_message(LOG_WARNING, "%s\n", list_error.c_str());
        input_failed(error_code, ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO);
        if (!run_video_extraction_only) TL_CHECK_TEXT(has_bad_list, "pbad");
        return 1;
    }
    if (record_files(path, files, size, timestamps) != 0) return 1;

    if (kind.kind == InputKind::kTar || kind.kind == InputKind::kTgz) {
        for (const std::wstring& file : files) labels.push_back(tar_label(file));
        log_message(LOG_DEBUG, "Found total of %llu labels in tar file\nFirst label is %s\n",
                    static_cast<unsigned long long>(labels.size()), safe_convert(labels.front()).c_str());
    }
    if (run_error_flag.load(std::memory_order_relaxed)) return 1;
    if (mark_complete(folder, listed) != 0) return 1;
    guard.keep();
    delete_downloaded_copy(path);
    return 0;
}

}  // namespace tarnlow
