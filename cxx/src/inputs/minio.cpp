#include "inputs/minio.h"

#include "run/paths.h"

namespace tarnlow {

std::wstring mc_path() {
    std::wstring path = get_env_w(L"TARNLOW_MC_PATH");
    return path.empty() ? L"mc" : path;
}

std::string s3_endpoint_from_env() {
    const std::wstring url = get_env_w(L"TARNLOW_S3_ENDPOINT_URL");
    return url.empty() ? std::string() : " --endpoint-url=" + safe_convert(url);
}

}  // namespace tarnlow
