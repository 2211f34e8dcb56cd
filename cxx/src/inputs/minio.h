// Remote bucket inputs: "s3://bucket/folder" and "minio://alias/bucket/folder".
#pragma once

#include <string>

namespace tarnlow {

// The path begins with "s3://" or "minio://", and that prefix occurs only
// there (s3://a/s3://b is not a bucket path).
bool is_cloud_path(const std::string& path);

// The bucket path without a user part before its bucket (S3) or alias
// (MinIO): "s3://user:secret@bucket/dir" gives "s3://bucket/dir". Neither
// client takes credentials from the path (it would look for the bucket
// "user:secret@bucket"); they come from its own configuration. Any other
// text is returned as it is.
std::string bucket_path_without_credentials(const std::string& path);

// Fills the run's minio record and is_remote_fs from a bucket path; any
// other path changes nothing. Credentials in the path are dropped with a
// warning that does not show them.
void detect_cloud_storage(const std::string& path);

// Fills provider, bucket and dir from the path after its "s3://" or
// "minio://" (is_minio tells which). A MinIO path without "/" after its
// alias is reported and leaves the record as it was.
void parse_minio_path(const std::string& rest);

// Prints the minio record to standard output.
void print_minio_config();

}  // namespace tarnlow
