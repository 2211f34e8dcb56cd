/*
 * Builds the command lines for the bucket tool, which is the mc client when minio.is_minio is set
 * and the aws CLI otherwise, using the shared minio and s3_endpoint_suffix settings. It also turns
 * a run's command line or failure into text with credentials masked. hide_credentials is the
 * masking path: it masks URL credentials, then the two AWS environment secrets, then the secret
 * parts of every MC_HOST_ variable, each replaced by "***".
 */
#include "inputs/bucket_client.h"

#include <cstdlib>
#include <cstring>

#include "core/commands.h"
#include "core/escaping.h"
#include "core/paths.h"
#include "core/settings.h"

// POSIX's process environment, declared here because the standard headers need not declare it.
extern char** environ;

namespace tarnlow {
namespace {

const char* const kHidden = "***";

// Shorter values would hide ordinary words of a message.
constexpr size_t kMinSecretLength = 4;

void hide_value(std::string& text, const std::string& secret) {
    if (secret.size() < kMinSecretLength) return;
    // The search resumes past the three-character "***" so a replacement is never searched again:
    // "abcdabcd" with secret "abcd" becomes "***abcd", then "******".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), kHidden);
    }
}

// The secret parts of MC_HOST_<alias>=scheme://access:secret[:token]@host.
void hide_mc_host_secrets(std::string& text) {
    for (char** env = environ; env && *env; ++env) {
        const char* equals = std::strchr(*env, '=');
        if (std::strncmp(*env, "MC_HOST_", 8) != 0 || !equals) continue;
        const std::string value = equals + 1;
        const size_t scheme = value.find("://");
        const size_t at = value.rfind('@');
        // An '@' before the "://" means the value has no user part to mask.
        if (scheme == std::string::npos || at == std::string::npos || at < scheme) continue;
        const std::string user = value.substr(scheme + 3, at - scheme - 3);
        const size_t colon = user.find(':');
        if (colon == std::string::npos) continue;
        const std::string secrets = user.substr(colon + 1);
        hide_value(text, secrets);
        const size_t token = secrets.find(':');
        if (token != std::string::npos) {
            hide_value(text, secrets.substr(0, token));
            hide_value(text, secrets.substr(token + 1));
        }
    }
}

}  // namespace

std::vector<std::string> bucket_client_argv(const std::wstring& mc) {
    if (minio.is_minio) return {safe_convert(mc)};
    std::vector<std::string> argv = {"aws", "s3"};
    // s3_endpoint_suffix is " --endpoint-url=URL": one word without its blank.
    if (!s3_endpoint_suffix.empty()) argv.push_back(s3_endpoint_suffix.substr(1));
    return argv;
}

std::vector<std::string> bucket_listing_argv(const std::wstring& mc) {
    // The trailing "/" keeps "set1" from listing "set10/".
    const std::string folder = minio.dir.empty() ? "" : minio.dir + "/";
    // Names after "--", or joined to their option by "=", are never read as
    // options (a folder may begin with "-").
    if (minio.is_minio) {
        // For mc the location is "provider/bucket/folder/", and the listing comes back as JSON
        // lines.
        return {safe_convert(mc), "ls", "--recursive", "--json", "--", bucket_location() + "/" + folder};
    }
    std::vector<std::string> argv = {"aws", "s3api"};
    if (!s3_endpoint_suffix.empty()) argv.push_back(s3_endpoint_suffix.substr(1));
    argv.insert(argv.end(), {"list-objects-v2", "--bucket=" + minio.bucket});
    if (!folder.empty()) argv.push_back("--prefix=" + folder);
    // Whatever output the user's configuration picks.
    argv.insert(argv.end(), {"--output", "json", "--query", "Contents[].Key"});
    return argv;
}

// Empty for mc; for aws it is the folder with its "/", the prefix that list-objects-v2 was asked
// to filter by.
std::string bucket_listing_prefix() { return minio.is_minio || minio.dir.empty() ? "" : minio.dir + "/"; }

const char* bucket_client_quiet_option() { return minio.is_minio ? "-q" : "--quiet"; }

std::string bucket_location() {
    return minio.is_minio ? minio.provider + "/" + minio.bucket : "s3://" + minio.bucket;
}

std::string client_command_text(const std::vector<std::string>& argv) {
    return hide_credentials(command_text(argv));
}

std::string client_failure_text(const ProcessResult& result, const std::string& program) {
    if (!result.started) return "Could not start " + program + ": is it installed and on PATH?\n";
    if (result.stopped()) return program + " " + tool_stop_text(result) + "\n";
    // Both streams are joined and trimmed; a tool that printed only blanks yields "", so the
    // caller adds no message.
    const std::string said = result.errors + result.output;
    const size_t first = said.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = said.find_last_not_of(" \t\r\n");
    return hide_credentials(said.substr(first, last - first + 1)) + "\n";
}

std::string hide_credentials(std::string text) {
    text = hide_url_credentials(std::move(text));
    for (const char* name : {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value) hide_value(text, value);
    }
    hide_mc_host_secrets(text);
    return text;
}

}  // namespace tarnlow
