#include "reporting/crash_report.h"

namespace tarnlow {

void init_sentry(const std::wstring&) {}
void send_sentry_config() {}
void send_sentry_usage() {}
void send_sentry_message(const char*, const char*, int) {}
void sentry_close() {}

}  // namespace tarnlow
