// The body of one event as the crash-report service takes it: an envelope
// header line, an item header line and the event's JSON.
#pragma once

#include <string>

#include "reporting/client/dsn.h"

namespace tarnlow {

std::string build_envelope(const parsed_dsn& dsn, const std::string& event_id, const std::string& payload);

}  // namespace tarnlow
