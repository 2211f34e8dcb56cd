#include "reporting/client/dsn.h"

#include <algorithm>
#include <cctype>

#include "core/settings.h"

namespace tarnlow {
namespace {

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Characters that may stand in a key, a host or a path without quoting; a
// DSN with anything else (blanks, quotes, control bytes) is refused, so it
// cannot reshape a URL or a header.
bool plain_text(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/' ||
               c == '[' || c == ']';
    });
}

}  // namespace

std::optional<parsed_dsn> parse_dsn(const std::string& text) {
    parsed_dsn dsn;
    dsn.text = text;
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    dsn.scheme = text.substr(0, scheme_end);
    if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;

    const std::string rest = text.substr(scheme_end + 3);
    const size_t at = rest.find('@');
    if (at == std::string::npos) return std::nullopt;
    const std::string credentials = rest.substr(0, at);
    dsn.public_key = credentials.substr(0, credentials.find(':'));

    const std::string location = rest.substr(at + 1);
    const size_t slash = location.find('/');
    if (slash == std::string::npos) return std::nullopt;
    dsn.host_port = location.substr(0, slash);
    std::string path = location.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t last = path.rfind('/');
    dsn.project_id = path.substr(last + 1);
    dsn.path = path.substr(0, last);

    if (dsn.public_key.empty() || dsn.host_port.empty() || !all_digits(dsn.project_id)) return std::nullopt;
    if (!plain_text(credentials) || !plain_text(dsn.host_port) || !plain_text(dsn.path)) return std::nullopt;
    return dsn;
}

std::string parsed_dsn::envelope_url() const {
    return scheme + "://" + host_port + path + "/api/" + project_id + "/envelope/";
}

std::string parsed_dsn::auth_header() const {
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=tarnlow/" + VERSION_STRING;
}

std::string parsed_dsn::redacted() const {
    return scheme + "://***@" + host_port + path + "/" + project_id;
}

}  // namespace tarnlow
