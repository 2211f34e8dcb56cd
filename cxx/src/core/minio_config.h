// The parsed bucket input of a run (an "s3://" or "minio://" path).
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

struct minio_config {
    std::string provider;  // MinIO alias; empty for S3
    std::string bucket;
    std::string dir;       // folder inside the bucket, no trailing "/"
    uint8_t is_minio = 0;
    uint8_t is_s3 = 0;
};

}  // namespace tarnlow
