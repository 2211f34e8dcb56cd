#include "inputs/minio.h"

#include <cstdio>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

const char* const kMinioPrefix = "minio://";
const char* const kS3Prefix = "s3://";

// The prefix's last occurrence is at the very start of the path.
bool begins_with_only(const std::string& path, const std::string& prefix) { return path.rfind(prefix) == 0; }

}  // namespace

std::string bucket_path_without_credentials(const std::string& path) {
    for (const char* prefix : {kS3Prefix, kMinioPrefix}) {
        const std::string head = prefix;
        if (path.compare(0, head.size(), head) != 0) continue;
        const size_t first_end = std::min(path.find('/', head.size()), path.size());
        const size_t at = path.rfind('@', first_end - 1);
        if (at == std::string::npos || at < head.size()) return path;
        return head + path.substr(at + 1);
    }
    return path;
}

bool is_cloud_path(const std::string& path) {
    return begins_with_only(path, kS3Prefix) || begins_with_only(path, kMinioPrefix);
}

void detect_cloud_storage(const std::string& given) {
    const std::string path = bucket_path_without_credentials(given);
    if (path != given) {
        log_message(LOG_WARNING,
                    "The bucket path %s holds credentials, which are not used: the aws client and mc take them from "
                    "their own configuration (AWS_* variables, MC_HOST_<alias>)\n",
                    given.c_str());
    }
    const std::string minio_prefix = kMinioPrefix;
    const std::string s3_prefix = kS3Prefix;
    if (begins_with_only(path, minio_prefix)) {
        minio.is_minio = 1;
        minio.is_s3 = 0;
        is_remote_fs = 1;
        parse_minio_path(path.substr(minio_prefix.size()));
    } else if (begins_with_only(path, s3_prefix)) {
        minio.is_minio = 0;
        minio.is_s3 = 1;
        is_remote_fs = 1;
        parse_minio_path(path.substr(s3_prefix.size()));
    } else if (verbose) {
        std::printf("No cloud storage detected %s\n", path.c_str());
    }
}

void parse_minio_path(const std::string& rest_in) {
    std::string rest = rest_in;
    // For MinIO the first segment is the alias: "local/data/run1/" gives provider "local" and
    // leaves "data/run1/".
    if (minio.is_minio) {
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            report_failure("Invalid Argument", "Failed to parse minio path %s\n", rest.c_str());
            return;
        }
        minio.provider = rest.substr(0, slash);
        rest.erase(0, slash + 1);
    } else {
        minio.provider.clear();
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        minio.bucket = rest;
        minio.dir.clear();
    } else {
        minio.bucket = rest.substr(0, slash);
        minio.dir = rest.substr(slash + 1);
        // Only one trailing '/' is dropped: "data/run1/" gives bucket "data" and dir "run1", while
        // a bare "data" clears dir.
        if (!minio.dir.empty() && minio.dir.back() == '/') minio.dir.pop_back();
    }
    if (verbose) print_minio_config();
}

void print_minio_config() {
    std::printf("Minio config\nProvider:%s\nBucket:%s\nDir:%s\n", minio.provider.c_str(), minio.bucket.c_str(),
                minio.dir.c_str());
    std::fflush(stdout);
}

}  // namespace tarnlow
