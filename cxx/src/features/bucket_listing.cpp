/*
 * Turns the output of a bucket-listing client into the names a run reads: a JSON array of keys
 * when the client is S3, or a run of JSON entry objects when it is mc (minio.is_minio).
 * list_cloud_files runs the client, and for_listed_keys hands each key it parses to a ListedNames
 * picker. Each kept key is written CSV-quoted to tmp_dir/files.txt, which read_file_list then
 * reads into the caller's list. Keys move through callbacks one at a time; only listed_keys and
 * listed_names gather them into vectors. Client and parse failures go through listing_failed,
 * which also sets run_error_flag.
 */
#include "features/bucket_listing.h"

#include "core/commands.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/file_list.h"
#include "inputs/bucket_client.h"
#include "platform/json_reader.h"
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

// Matches other list names anywhere in the name, not only as a suffix: "x_stats.csv" and
// "labels_v2.csv" are both refused, while "features.csv" is kept.
bool is_stored_feature_list(const std::string& name) {
    if (!ends_with_nocase(name, ".csv") || ends_with(name, ".bad.csv")) return false;
    for (const char* other : kOtherLists) {
        if (name.find(other) != std::string::npos) return false;
    }
    return true;
}

// `aws s3api list-objects-v2 --query Contents[].Key --output json`: an
// array of the keys, null when there are none.
bool aws_keys(JsonReader& json, const std::function<void(const std::string&)>& each) {
    // A null listing has no keys: success without a single call to `each`.
    if (json.take_literal("null")) return true;
    if (!json.take('[')) return false;
    // An empty array is also success with no calls; anything else must be string keys separated by
    // commas and closed by ']'.
    if (json.take(']')) return true;
    std::string key;
    do {
        // A key that is not a string fails the parse, but every key before it has already gone to
        // `each`.
        if (!json.read_string(key)) return false;
        each(key);
    } while (json.take(','));
    return json.take(']');
}

// One entry of `mc ls --json`: {"status":"success","type":"file",...,
// "key":"2021/a.jpg",...}. Its key when it is a file, "" for a folder.
bool mc_entry(JsonReader& json, std::string& key, std::string& why) {
    // Only status, type and key are read, and each must be a string; every other value is skipped
    // whatever its type.
    std::string name, status, type;
    // Cleared first, so an entry with no "key" field yields "".
    key.clear();
    if (!json.take('{')) return false;
    if (!json.take('}')) {
        do {
            if (!json.read_string(name) || !json.take(':')) return false;
            std::string* wanted = name == "status" ? &status : name == "type" ? &type : name == "key" ? &key : nullptr;
            if (wanted ? !json.read_string(*wanted) : !json.skip_value()) return false;
        } while (json.take(','));
        if (!json.take('}')) return false;
    }
    // Checked after the whole object is read, so field order does not matter. An entry with no
    // status fails here with status "".
    if (status != "success") {
        why = "an entry says status \"" + status + "\"";
        return false;
    }
    // A folder gives "", which mc_keys passes over.
    if (type == "folder") key.clear();
    return true;
}

bool mc_keys(JsonReader& json, const std::function<void(const std::string&)>& each, std::string& why) {
    std::string key;
    // Empty output holds no entries and succeeds, whereas empty S3 output fails because it is
    // neither null nor '['.
    while (!json.at_end()) {
        if (!mc_entry(json, key, why)) return false;
        if (!key.empty()) each(key);
    }
    return true;
}

}  // namespace

bool for_listed_keys(std::string_view output, bool mc_format, const std::function<void(const std::string&)>& each,
                     std::string& why) {
    // Cleared so that an earlier call's reason cannot be reported for this one.
    why.clear();
    JsonReader json(output);
    // The S3 form must also end at the closing ']', so trailing text fails it. The mc loop only
    // stops at the end of the text.
    const bool read = mc_format ? mc_keys(json, each, why) : aws_keys(json, each) && json.at_end();
    if (read) return true;
    // The status reason from mc_entry is kept; any other fault gets the generic text with the
    // reader's byte position.
    if (why.empty()) why = "it is not the client's JSON listing (at byte " + std::to_string(json.position()) + ")";
    return false;
}

bool listed_keys(const std::string& output, bool mc_format, std::vector<std::string>& keys, std::string& why) {
    keys.clear();
    return for_listed_keys(output, mc_format, [&](const std::string& key) { keys.push_back(key); }, why);
}

bool ListedNames::take(const std::string& key) {
    // The limit is checked before the prefix, so once num_images keys are kept every later key is
    // refused without a warning. With num_images = 3, the fourth kept candidate returns false.
    if (num_images != 0 && taken_ >= num_images) return false;
    // An empty prefix matches every key.
    if (key.compare(0, prefix_.size(), prefix_) != 0) {
        log_message(LOG_WARNING, "Warning: the bucket listing named %s, which is not under %s; left out\n",
                    printable_text(key).c_str(), printable_text(prefix_).c_str());
        return false;
    }
    if (!keep_listed_name(key, feature_lists_)) return false;
    // Only kept keys count toward the limit; keys refused for their prefix or suffix do not.
    ++taken_;
    return true;
}

std::vector<std::string> listed_names(const std::vector<std::string>& keys, const std::string& prefix,
                                      bool feature_lists) {
    ListedNames picker(prefix, feature_lists);
    std::vector<std::string> names;
    for (const std::string& key : keys) {
        if (picker.take(key)) names.push_back(key);
    }
    return names;
}

namespace {


// Returns 1 so a caller can pass it straight on.
int listing_failed(const std::string& command, const std::string& why) {
    report_failure("Filesystem Error",
                   "Failed to run command\n%s\n. Try to run the command in terminal and make sure your remote "
                   "filesystem is configured correctly.\n%s",
                   command.c_str(), why.c_str());
    run_error_flag = 1;
    return 1;
}

}  // namespace

bool keep_listed_name(const std::string& name, bool feature_lists) {
    if (feature_lists) return is_stored_feature_list(name);
    // Suffixes are matched without regard to case, so "a/B.JPG" is kept.
    for (const char* suffix : kListedSuffixes) {
        if (ends_with_nocase(name, suffix)) return true;
    }
    return false;
}

int list_cloud_files(std::vector<std::wstring>& list, bool feature_lists) {
    if (minio.is_minio) log_message(LOG_DEBUG, "Found mc path %s\n", safe_convert(mc_client_path).c_str());
    const std::vector<std::string> argv = bucket_listing_argv(mc_client_path);
    const std::string command = client_command_text(argv);
    log_message(LOG_DEBUG, "Going to run command %s\n", command.c_str());

    ProcessOptions options;
    // stderr is kept out so that only the client's JSON reaches the parser.
    options.merge_stderr = false;
    options.max_output = kMaxListingOutput;
    const ProcessResult result = run_external_tool(argv, options);
    if (!result.ok()) return listing_failed(command, client_failure_text(result, argv.front()));

    // The names the run reads go to the listing file as they are read, one
    // a row, CSV-quoted where needed (the list reader gives back names with
    // commas, quotes or a leading "index," whole): no key is held besides
    // the client's output.
    const std::wstring path = path_join(tmp_dir, L"files.txt");
    File f(open_binary(safe_convert(path), "w"));
    // When the file cannot be opened, the listing is still parsed to check it, but no key is
    // taken.
    bool written = static_cast<bool>(f);
    ListedNames picker(bucket_listing_prefix(), feature_lists);
    std::string why;
    const bool read = for_listed_keys(
        result.output, minio.is_minio,
        [&](const std::string& key) {
            // After the first failed write, later keys are neither counted nor written.
            if (written && picker.take(key)) written = write_text_line(f.get(), csv_quote_field(key));
        },
        why);
    // close() is evaluated first, so the file is closed even after a failed write.
    written = f.close() && written;
    // A parse failure is reported before a write failure, and the partly written file is left in
    // place.
    if (!read) return listing_failed(command, "Could not read its listing: " + why + "\n");
    // Unlike listing_failed, this path leaves run_error_flag as it is.
    if (!written) {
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
