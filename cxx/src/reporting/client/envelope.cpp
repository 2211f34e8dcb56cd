#include "reporting/client/envelope.h"

#include "reporting/client/time_text.h"
#include "reporting/client/value.h"

namespace tarnlow {

std::string build_envelope(const parsed_dsn& dsn, const std::string& event_id, const std::string& payload) {
    std::string body = "{\"event_id\":";
    append_json_string(body, event_id);
    body += ",\"dsn\":";
    append_json_string(body, dsn.text);
    body += ",\"sent_at\":";
    append_json_string(body, rfc3339_now());
    body += "}\n{\"type\":\"event\",\"length\":" + std::to_string(payload.size()) + "}\n";
    body += payload;
    body += '\n';
    return body;
}

}  // namespace tarnlow
