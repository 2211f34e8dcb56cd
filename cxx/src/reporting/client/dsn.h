// The address of a crash-report project:
// SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT]/[PATH/]PROJECT_ID, scheme http
// or https, a numeric project id. The key is a credential: it goes into the
// request headers and the envelope, never into a log line (use redacted()).
#pragma once

#include <optional>
#include <string>

namespace tarnlow {

struct parsed_dsn {
    std::string text;        // the DSN as given
    std::string scheme;      // "http" or "https"
    std::string public_key;
    std::string host_port;   // host, or host:port
    std::string path;        // "" or "/prefix" before the project id
    std::string project_id;  // digits

    // SCHEME://HOST[:PORT][PATH]/api/PROJECT_ID/envelope/
    std::string envelope_url() const;
    // The value of the X-Sentry-Auth header.
    std::string auth_header() const;
    // The DSN with its key (and secret) replaced by "***".
    std::string redacted() const;
};

// Empty when `text` is not a DSN of the form above.
std::optional<parsed_dsn> parse_dsn(const std::string& text);

}  // namespace tarnlow
