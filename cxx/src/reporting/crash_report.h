// Crash and usage reporting hooks. No crash-report service is configured in
// this build, so every hook is a no-op; callers keep their calls so that the
// run's control flow stays as it would be with a service.
#pragma once

#include <string>

namespace tarnlow {

void init_sentry(const std::wstring& tmp_folder);
void send_sentry_config();
void send_sentry_usage();
void send_sentry_message(const char* logger, const char* message, int level);
void sentry_close();

}  // namespace tarnlow
