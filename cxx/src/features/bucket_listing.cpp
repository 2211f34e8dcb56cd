#include "features/bucket_listing.h"

#include <cctype>

#include "core/commands.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/file_list.h"
#include "inputs/bucket_client.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Images, archives and videos. ".giff" (not ".gif", which is not decoded)
// and the audio suffix ".m4a" are as the listing has always taken them.
const char* const kListedSuffixes[] = {".bmp", ".jpg", ".jp2", ".tiff", ".giff", ".jpeg", ".png", ".tif",
                                       ".tar", ".tar.gz", ".zip", ".tgz", ".mp4", ".avi", ".m4a", ".m4v",
                                       ".mov", ".dav", ".heif", ".heic", ".webp", ".jfif", ".mkv", ".flv",
                                       ".wmv", ".webm", ".mpg", ".mpeg", ".3gp"};

// Lists of a work folder that are not stored feature lists.
const char* const kOtherLists[] = {"similarity.csv",     "labels",
                                   "stats.csv",          "outliers.csv",
                                   "component_info.csv", "connected_components.csv",
                                   "kmeans_centroids.csv", "kmeans_assignments.csv"};

// The storage classes mc shows between an object's size and its name.
const char* const kStorageClasses[] = {"STANDARD",     "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA",
                                       "INTELLIGENT_TIERING", "GLACIER",    "GLACIER_IR",  "DEEP_ARCHIVE",
                                       "OUTPOSTS",     "SNOW",               "EXPRESS_ONEZONE"};

size_t skip_blanks(const std::string& line, size_t pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    return pos;
}

size_t skip_word(const std::string& line, size_t pos) {
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return pos;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// "2024-05-01 10:00:00       1234 photos/a b.jpg": the size is padded on
// its left, one blank follows it.
bool aws_object_name(const std::string& line, std::string& name) {
    const size_t date_end = skip_word(line, 0);
    if (date_end != 10 || line[4] != '-' || line[7] != '-') return false;
    const size_t time_end = skip_word(line, skip_blanks(line, date_end));
    const size_t size_start = skip_blanks(line, time_end);
    const size_t size_end = skip_word(line, size_start);
    if (!all_digits(line.substr(size_start, size_end - size_start)) || size_end + 1 >= line.size()) return false;
    name = line.substr(size_end + 1);
    return true;
}

// "[2024-05-01 10:00:00 UTC]  12KiB STANDARD photos/a b.jpg": the size is
// padded on its left; mc versions that show no storage class leave it out.
bool mc_object_name(const std::string& line, std::string& name) {
    if (line.empty() || line[0] != '[') return false;
    const size_t close = line.find(']');
    if (close == std::string::npos) return false;
    const size_t size_end = skip_word(line, skip_blanks(line, close + 1));
    if (size_end == close + 1 || size_end + 1 >= line.size()) return false;
    size_t start = size_end + 1;
    for (const char* storage_class : kStorageClasses) {
        const std::string word = std::string(storage_class) + " ";
        if (line.compare(start, word.size(), word) == 0 && start + word.size() < line.size()) {
            start += word.size();
            break;
        }
    }
    name = line.substr(start);
    return true;
}

bool is_stored_feature_list(const std::string& name) {
    if (!ends_with_nocase(name, ".csv") || ends_with(name, ".bad.csv")) return false;
    for (const char* other : kOtherLists) {
        if (name.find(other) != std::string::npos) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> listed_names(const std::string& output, bool mc_format, bool feature_lists) {
    std::vector<std::string> names;
    std::string name;  // the object being read
    bool open = false;
    const auto full = [&] { return num_images != 0 && names.size() >= num_images; };
    const auto finish = [&] {
        if (open && !full() && keep_listed_name(name, feature_lists)) names.push_back(std::move(name));
        open = false;
    };
    size_t start = 0;
    while (start < output.size() && !full()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string next;
        if (listed_object_name(line, mc_format, next)) {
            finish();
            name = std::move(next);
            open = true;
        } else if (open) {
            // The clients print a key's line breaks as they are: the rest
            // of the key, which the run then refuses with its reason.
            name += "\n" + line;
        }
        start = end + 1;
    }
    finish();
    return names;
}

namespace {

// One name a row, CSV-quoted where needed, so that the list reader gives
// back names with commas, quotes or a leading "index," whole.
bool write_listing(const std::wstring& path, const std::vector<std::string>& names) {
    File f(open_binary(safe_convert(path), "w"));
    bool ok = static_cast<bool>(f);
    for (size_t i = 0; ok && i < names.size(); ++i) ok = write_text_line(f.get(), csv_quote_field(names[i]));
    return f.close() && ok;
}

// The aws client ends with 1 and says nothing when the folder is empty.
bool empty_s3_listing(const ProcessResult& result) {
    return !minio.is_minio && result.started && result.exit_code == 1 && result.output.empty() &&
           result.errors.empty();
}

int listing_failed(const std::string& command, const ProcessResult& result, const std::string& program) {
    report_failure("Filesystem Error",
                   "Failed to run command\n%s\n. Try to run the command in terminal and make sure your remote "
                   "filesystem is configured correctly.\n%s",
                   command.c_str(), client_failure_text(result, program).c_str());
    run_error_flag = 1;
    return 1;
}

}  // namespace

bool listed_object_name(const std::string& line, bool mc_format, std::string& name) {
    return mc_format ? mc_object_name(line, name) : aws_object_name(line, name);
}

bool keep_listed_name(const std::string& name, bool feature_lists) {
    if (feature_lists) return is_stored_feature_list(name);
    for (const char* suffix : kListedSuffixes) {
        if (ends_with_nocase(name, suffix)) return true;
    }
    return false;
}

int list_cloud_files(std::vector<std::wstring>& list, bool feature_lists) {
    if (minio.is_minio) log_message(LOG_DEBUG, "Found mc path %s\n", safe_convert(mc_client_path).c_str());
    std::vector<std::string> argv = bucket_client_argv(mc_client_path);
    // The trailing "/" keeps "set1" from listing "set10/".
    const std::string folder = bucket_location() + "/" + (minio.dir.empty() ? "" : minio.dir + "/");
    argv.insert(argv.end(), {"ls", "--recursive", folder});
    const std::string command = client_command_text(argv);
    log_message(LOG_DEBUG, "Going to run command %s\n", command.c_str());

    ProcessOptions options;
    options.merge_stderr = false;
    const ProcessResult result = run_external_tool(argv, options);
    if (!result.ok() && !empty_s3_listing(result)) return listing_failed(command, result, argv.front());

    const std::wstring path = path_join(tmp_dir, L"files.txt");
    if (!write_listing(path, listed_names(result.output, minio.is_minio, feature_lists))) {
        report_failure("Filesystem Error", "Failed to write the bucket listing %s\n", safe_convert(path).c_str());
        return 1;
    }
    if (read_file_list(path, list, command) != 0) {
        log_message(LOG_FATAL, "Failed to read filenames from %s", safe_convert(path).c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarnlow
