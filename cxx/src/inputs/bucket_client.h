// The command-line clients that reach a bucket: the aws client for S3 and
// the MinIO client mc. They are started from argument vectors, never through
// a shell, so no object name can become part of a command.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tarnlow {

// The client's leading words: {"aws", "s3"} followed by "--endpoint-url=URL"
// when TARNLOW_S3_ENDPOINT_URL is set, or {mc} for a MinIO run.
std::vector<std::string> bucket_client_argv(const std::wstring& mc);

// The listing of the run's bucket folder in the client's JSON form, which no
// key can forge: "aws s3api list-objects-v2 --bucket=B --prefix=DIR/
// --output json --query Contents[].Key" (whole keys), or "mc ls --recursive
// --json -- alias/bucket/DIR/" (keys below the folder).
std::vector<std::string> bucket_listing_argv(const std::wstring& mc);

// What every key of that listing begins with: "DIR/" for S3 (none for the
// whole bucket), none for mc.
std::string bucket_listing_prefix();

// The client's option that silences its progress output.
const char* bucket_client_quiet_option();

// The run's bucket as the client names it: "s3://bucket" or "alias/bucket".
std::string bucket_location();

// command_text with the credentials hidden. For logs and messages only.
std::string client_command_text(const std::vector<std::string>& argv);

// What the client said about a failure (its output and errors, trimmed,
// credentials hidden) as lines ending in "\n"; "" when it said nothing. A
// client that could not be started is named.
std::string client_failure_text(const ProcessResult& result, const std::string& program);

// The text with the user part of every URL ("://user:secret@") and every
// value of the clients' secret variables (AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN, the secrets inside MC_HOST_<alias>) replaced by "***".
std::string hide_credentials(std::string text);

}  // namespace tarnlow
