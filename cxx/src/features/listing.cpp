#include "features/listing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "features/bucket_listing.h"
#include "features/extraction.h"
#include "features/file_list.h"
#include "inputs/input_kinds.h"
#include "inputs/minio.h"
#include "platform/real_folder.h"

namespace tarnlow {
namespace {

const char* const kImageExtensions[] = {".png", ".jpg",  ".jpeg", ".gif",  ".tiff", ".heic",
                                        ".heif", ".bmp", ".tif",  ".webp", ".jp2",  ".jfif"};
const char* const kFeatureListSuffix = "features.dat.csv";

// Closes a directory stream on every way out (the walk may throw).
class DirStream {
public:
    explicit DirStream(DIR* d) : d_(d) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

struct dir_entry {
    std::string name;    // bytes as the file system holds them
    unsigned char type;  // DT_DIR, DT_REG, DT_LNK or another DT_* value
};

[[noreturn]] void throw_enumeration_error(int err, const std::string& folder) {
    throw std::runtime_error(system_error_text(err) + ": " + folder);
}

// DT_* of the entry; asks the file system when readdir does not say.
unsigned char entry_type(int folder, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type;
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

// The entries of the open folder without "." and "..", sorted by name in
// byte order: runs must list the same images in the same order every time.
std::vector<dir_entry> read_sorted_entries(int folder, const std::string& path) {
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw_enumeration_error(errno, path);
    DirStream dir(::fdopendir(fd));
    if (!dir.get()) {
        const int err = errno;
        ::close(fd);
        throw_enumeration_error(err, path);
    }
    std::vector<dir_entry> entries;
    while (true) {
        errno = 0;
        const struct dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throw_enumeration_error(errno, path);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        entries.push_back({e->d_name, entry_type(folder, e->d_name, e->d_type)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    return entries;
}

// A folder on the walk: its descriptor and its path, narrow and wide.
struct walk_folder {
    FolderFd fd;
    std::string path;
    std::wstring wide;
};

folder_identity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Walks the open folder depth-first, entries in name order: `file(path,
// type)` for each entry that is no folder, `enter(name)` asked before each
// sub-folder is walked (false: left alone). A sub-folder is opened relative
// to its folder, never through a link. A folder's descriptor is held while
// its sub-folders are walked only when a path below it may be longer than
// PATH_MAX, which no path can open: a deep tree of short paths holds one.
// False when `file` stopped the walk.
template <typename File, typename Enter>
bool walk_tree(walk_folder& folder, const std::vector<folder_identity>& left_out, File& file, Enter& enter) {
    const std::vector<dir_entry> entries = read_sorted_entries(folder.fd.get(), folder.path);
    const bool by_path = folder.path.size() + 1 + NAME_MAX < PATH_MAX;
    if (by_path) folder.fd.reset(-1);
    for (const dir_entry& e : entries) {
        std::wstring wide = path_join(folder.wide, safe_reconvert(e.name));
        if (e.type != DT_DIR) {
            if (!file(wide, e.type)) return false;
            continue;
        }
        if (!enter(e.name)) continue;
        walk_folder sub{FolderFd(), path_join(folder.path, e.name), std::move(wide)};
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        sub.fd.reset(by_path ? ::open(sub.path.c_str(), flags) : ::openat(folder.fd.get(), e.name.c_str(), flags));
        if (sub.fd.get() < 0) throw_enumeration_error(errno, sub.path);
        if (!left_out.empty() &&
            std::find(left_out.begin(), left_out.end(), identity_of(sub.fd.get())) != left_out.end()) {
            continue;
        }
        if (!walk_tree(sub, left_out, file, enter)) return false;
    }
    return true;
}

// Opens the folder a walk starts from (a link there is followed: it is the
// folder the caller named).
void open_walk(const std::wstring& folder, walk_folder& top) {
    top.path = safe_convert(folder);
    top.wide = folder;
    top.fd.reset(::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd.get() < 0) throw_enumeration_error(errno, top.path);
}

int look_for_of(int mode, bool is_test) {
    switch (mode) {
        case RUN_NN:
            return LOOK_FOR_TEST_FEATURE_LISTS;
        case RUN_NNF_SEARCH_IMAGE_DIR:
            return is_test ? LOOK_FOR_IMAGES : LOOK_FOR_FEATURE_LISTS;
        case RUN_NNF_SEARCH_STORED_FEATURES:
        case RUN_KMEANS_STORED_FEATURES:
            return is_test ? LOOK_FOR_TEST_FEATURE_LISTS : LOOK_FOR_FEATURE_LISTS;
        default:
            return LOOK_FOR_IMAGES;
    }
}

const char* const kInputKinds =
    "INPUT may be a folder of images, a list file (one image, archive or video per row, CSV or plain text), an "
    "archive (.tar, .tgz, .gz, .zip), a video or an s3:// or minio:// path";

int refuse_input(const std::wstring& input, const char* what) {
    report_failure("Invalid Argument", "Error: the input %s is %s; %s\n", safe_convert(input).c_str(), what,
                   kInputKinds);
    return 1;
}

// A row of a list names an image, archive, video or bucket object by its
// suffix, or a file that is there.
bool names_a_file(const std::wstring& row) {
    return is_image_file_w(row) || has_compressed_suffix(row) || is_cloud_path(safe_convert(row)) ||
           is_regular_file(row);
}

// A file of prose (or any other file) given as INPUT is read as a list
// whose every row is a missing file, and the run "succeeds" on nothing.
bool looks_like_a_list(const std::vector<std::wstring>& list, size_t first_new) {
    for (size_t i = first_new; i < list.size(); ++i) {
        if (names_a_file(list[i])) return true;
    }
    return false;
}

// A list file whose first entry is a bucket object names the bucket.
int collect_from_list_file(const std::wstring& input, std::vector<std::wstring>& list, bool is_test) {
    // An image named as INPUT would be read as a list of its bytes.
    if (look_for_of(run_mode, is_test) == LOOK_FOR_IMAGES && is_image_file_w(input)) {
        return refuse_input(input, "an image");
    }
    const size_t first_new = list.size();
    if (read_file_list(input, list, "Reading regular file") != 0 || run_error_flag) return 1;
    if (look_for_of(run_mode, is_test) == LOOK_FOR_IMAGES && !looks_like_a_list(list, first_new)) {
        return refuse_input(input, "a file none of whose rows names an image, archive or video");
    }
    const std::string first = safe_convert(list.front());
    if (is_cloud_path(first)) {
        const size_t slash = first.rfind('/');
        detect_cloud_storage(slash == std::string::npos ? first : first.substr(0, slash));
    }
    return 0;
}

// An archive or video given itself as the input is that one input, as if a
// list named it (it was read as a list, its bytes becoming bad rows); only
// run mode 1 reads archives and videos.
int collect_single_archive(const std::wstring& input, std::vector<std::wstring>& list) {
    if (run_mode != RUN_FEATURES_ONLY) {
        report_failure("Invalid Argument",
                       "Error: the input %s is an archive or video, which only run_mode=1 (features only) reads\n",
                       safe_convert(input).c_str());
        return 1;
    }
    list.push_back(input);
    return 0;
}

// Length of the name's image extension (".jpg": 4), 0 when it has none.
template <typename S>
size_t extension_size(const S& name) {
    for (const char* ext : kImageExtensions) {
        if (ends_with_ascii_nocase(name, ext)) return std::char_traits<char>::length(ext);
    }
    return 0;
}

}  // namespace

int collect_input_files(std::wstring input, std::vector<std::wstring>& list, bool feature_lists, bool is_test) {
    if (is_regular_file(input)) {
        if (has_compressed_suffix(input) && look_for_of(run_mode, is_test) == LOOK_FOR_IMAGES) {
            return collect_single_archive(input, list);
        }
        return collect_from_list_file(input, list, is_test);
    }
    const std::string narrow = safe_convert(input);
    if (is_cloud_path(narrow)) {
        log_message(LOG_DEBUG, "Found minio/s3 prefix, going to mc to data_dir %s\n", narrow.c_str());
        detect_cloud_storage(narrow);
        return list_cloud_files(list, feature_lists);
    }
    if (!is_directory(input)) {
        log_message(LOG_WARNING, "File or directory not found %s\n", narrow.c_str());
        return 1;
    }
    const int look_for = look_for_of(run_mode, is_test);
    walk_context context{input, &list, look_for, true, work_folder_left_out()};
    walk_directory(input, look_for, is_test, context);
    return 0;
}

std::vector<folder_identity> work_folder_left_out() {
    std::vector<folder_identity> left_out;
    if (work_dir.empty()) return left_out;
    const std::string work = safe_convert(work_dir);
    const FolderFd top(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return left_out;
    left_out.push_back(identity_of(top.get()));
    // A run over the work folder itself meets the folders the library
    // writes there as the input's own: they are left out as the real
    // folders they are (a link in their place is no folder of the run's,
    // nor is a folder of the same name elsewhere in the tree).
    const std::string own[] = {safe_convert(THUMBNAILS_DIR_NAME), "crops", safe_convert(TMP_DIR_NAME),
                               STAGING_DIR_NAME, EXTRACTION_COMPLETE_MARKER};
    for (const std::string& name : own) {
        FolderFd folder;
        std::string where;
        if (open_real_folders(work, name, folder, where, false) == 0) left_out.push_back(identity_of(folder.get()));
    }
    return left_out;
}

bool folder_holds_archives(const std::wstring& folder) {
    bool found = false;
    auto file = [&](const std::wstring& path, unsigned char type) {
        found = type == DT_REG && has_compressed_suffix(path) && !has_video_suffix(path);
        return !found;
    };
    auto enter = [](const std::string& name) { return !is_commit_folder_name(name); };
    try {
        walk_folder top;
        open_walk(folder, top);
        walk_tree(top, work_folder_left_out(), file, enter);
    } catch (const std::runtime_error&) {
        return false;
    }
    return found;
}

int collect_index_files(const std::wstring& folder, std::vector<std::wstring>& list) {
    std::vector<std::wstring> found;
    walk_context context{folder, &found, LOOK_FOR_INDEXES, false};
    try {
        walk_directory(folder, LOOK_FOR_INDEXES, false, context);
    } catch (const std::runtime_error& e) {
        log_message(LOG_FATAL, "Failed to look for nnf.index files under %s: %s\n", safe_convert(folder).c_str(),
                    e.what());
        return 1;
    }
    std::sort(found.begin(), found.end());
    list.insert(list.end(), found.begin(), found.end());
    return 0;
}

int collect_folder_files(const std::wstring& folder, std::vector<std::wstring>& list, std::string& error) {
    walk_context context{folder, &list, LOOK_FOR_IMAGES, false};
    try {
        walk_directory(folder, LOOK_FOR_IMAGES, false, context);
    } catch (const std::runtime_error& e) {
        error = e.what();
        return 1;
    }
    return 0;
}

void walk_directory(const std::wstring& folder, int look_for, bool is_test, walk_context& context) {
    auto file = [&](const std::wstring& path, unsigned char type) {
        if (type != DT_LNK) add_file_to_image_list(context, path, type == DT_REG, is_test);
        return true;
    };
    // Staging and set-aside folders hold a run's unfinished outputs.
    const bool descends = look_for == LOOK_FOR_IMAGES || look_for == LOOK_FOR_INDEXES;
    auto enter = [&](const std::string& name) { return descends && !is_commit_folder_name(name); };
    walk_folder top;
    open_walk(folder, top);
    walk_tree(top, context.left_out, file, enter);
}

bool add_file_to_image_list(walk_context& context, const std::wstring& path, bool regular, bool is_test) {
    if (!regular) return true;
    if (path.find(L'.') == std::wstring::npos) return true;
    if (path.size() <= 2 && path[0] == L'.') return true;
    if (context.look_for == LOOK_FOR_IMAGES) {
        if (!is_image_file_w(path) && !is_video(path)) return true;
    } else if (context.look_for == LOOK_FOR_INDEXES) {
        if (basename_w(path) != safe_reconvert(FILENAME_NNF_INDEX)) return true;
    } else if (!ends_with_ascii_nocase(path, kFeatureListSuffix)) {
        return true;
    }
    std::vector<std::wstring>& list = *context.list;
    if (is_test || !context.capped || num_images == 0 || list.size() < num_images) list.push_back(path);
    return true;
}

bool is_image_file(const std::string& name) { return extension_size(name) != 0; }

bool is_image_file_w(const std::wstring& name) { return extension_size(name) != 0; }

size_t image_extension_size(const std::wstring& name) { return extension_size(name); }

const char* input_kind_name() {
    if (found_video || run_video_extraction_only) return "videos";
    if (found_tar) return "tars";
    if (found_zip) return "zips";
    return "images";
}

int slice_min_max_offset(const std::vector<std::wstring>& in, std::vector<std::wstring>& out, uint64_t _min_offset,
                         uint64_t _max_offset) {
    TL_CHECK_TEXT(_min_offset < _max_offset, "_min_offset < _max_offset");
    TL_CHECK_TEXT(_max_offset <= in.size(), "(unsigned long)_max_offset <= in.size()");
    // Checked before copying, so a refused call leaves `out` as it was.
    TL_CHECK_TEXT(out.empty(), "out.size() == _max_offset - _min_offset");
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(_min_offset),
               in.begin() + static_cast<std::ptrdiff_t>(_max_offset));
    return 0;
}

}  // namespace tarnlow
