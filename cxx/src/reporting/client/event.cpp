#include "reporting/client/event.h"

#include <random>
#include <sys/random.h>

namespace tarnlow {

const char* sentry_level_name(int level) {
    static const char* const names[] = {"debug", "info", "warning", "error", "fatal"};
    if (level < SENTRY_LEVEL_DEBUG) level = SENTRY_LEVEL_DEBUG;
    if (level > SENTRY_LEVEL_FATAL) level = SENTRY_LEVEL_FATAL;
    return names[level - SENTRY_LEVEL_DEBUG];
}

sentry_value sentry_value_new_message_event(int level, const char* logger, const char* message) {
    sentry_value event = sentry_value_new_object();
    event.set_by_key("level", sentry_value_new_string(sentry_level_name(level)));
    if (logger != nullptr) event.set_by_key("logger", sentry_value_new_string(logger));
    sentry_value text = sentry_value_new_object();
    text.set_by_key("formatted", sentry_value_new_string(message != nullptr ? message : ""));
    event.set_by_key("message", std::move(text));
    return event;
}

std::string new_event_id() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

}  // namespace tarnlow
