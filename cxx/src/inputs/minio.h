// Remote bucket inputs ("s3://" and "minio://" paths).
#pragma once

#include <string>

namespace tarnlow {

// The MinIO client: TARNLOW_MC_PATH, else "mc" found on PATH.
std::wstring mc_path();

// " --endpoint-url=" and TARNLOW_S3_ENDPOINT_URL, or "" when unset.
std::string s3_endpoint_from_env();

}  // namespace tarnlow
