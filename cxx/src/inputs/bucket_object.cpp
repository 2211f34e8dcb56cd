#include "inputs/bucket_object.h"

#include "core/paths.h"
#include "core/settings.h"
#include "inputs/bucket_client.h"
#include "inputs/minio.h"

namespace tarnlow {
namespace {

bool has_parent_folder(const std::string& key) {
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        if (key.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Why the key may not become a path below tmp_dir; "" when it may.
std::string key_refusal(const std::string& key) {
    if (key.empty()) return "the object name is empty";
    if (key.find('\0') != std::string::npos) return "the object name holds a NUL character";
    // Outputs and logs name each file on one line.
    if (key.find_first_of("\r\n") != std::string::npos) return "the object name holds a line break";
    if (key.front() == '/') return "the object name begins with \"/\"";
    if (key.back() == '/') return "the object name is a folder";
    if (has_parent_folder(key)) return "the object name holds a \"..\" folder";
    return "";
}

// The key of a name; a full path must name the run's bucket.
std::string key_of(const std::string& given, std::string& refusal) {
    const std::string name = bucket_path_without_credentials(given);
    const std::string full_prefix = (minio.is_minio ? "minio://" : "") + bucket_location() + "/";
    if (name.rfind("s3://", 0) == 0 || name.rfind("minio://", 0) == 0) {
        if (name.compare(0, full_prefix.size(), full_prefix) != 0) {
            refusal = "it is not an object of the run's bucket " + bucket_location();
            return "";
        }
        return name.substr(full_prefix.size());
    }
    // mc lists the keys below the listed folder, the aws client whole keys.
    if (minio.is_minio && !minio.dir.empty()) return minio.dir + "/" + name;
    return name;
}

}  // namespace

cloud_object resolve_cloud_object(const std::wstring& name) {
    cloud_object object;
    object.key = key_of(safe_convert(name), object.refusal);
    if (!object.refusal.empty()) return object;
    object.refusal = key_refusal(object.key);
    if (!object.refusal.empty()) return object;
    object.remote = bucket_location() + "/" + object.key;
    object.local = path_join(tmp_dir, safe_reconvert(object.key));
    return object;
}

std::wstring cloud_local_path(const std::wstring& name) {
    if (is_under_folder(name, tmp_dir)) return name;
    const cloud_object object = resolve_cloud_object(name);
    return object.refusal.empty() ? object.local : name;
}

std::wstring output_image_name(const std::wstring& name) { return is_remote_fs ? cloud_local_path(name) : name; }

}  // namespace tarnlow
