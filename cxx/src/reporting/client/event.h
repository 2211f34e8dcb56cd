// Events of the report client and their levels.
#pragma once

#include <string>

#include "reporting/client/value.h"

namespace tarnlow {

// Levels as the crash-report protocol numbers them.
enum sentry_level : int {
    SENTRY_LEVEL_DEBUG = -1,
    SENTRY_LEVEL_INFO = 0,
    SENTRY_LEVEL_WARNING = 1,
    SENTRY_LEVEL_ERROR = 2,
    SENTRY_LEVEL_FATAL = 3,
};

// "debug", "info", "warning", "error" or "fatal"; a level outside the
// range is taken as the nearest one.
const char* sentry_level_name(int level);

// {"level", "logger", "message": {"formatted"}}; capture adds the rest.
sentry_value sentry_value_new_message_event(int level, const char* logger, const char* message);

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_event_id();

}  // namespace tarnlow
