// The report client: started with its options, it keeps a scope (user,
// contexts, tags) that every captured event carries. Events are written
// into the database folder and, with a DSN, sent in the background; without
// a DSN they are kept there only when the options ask for it, otherwise
// nothing is recorded. Fatal signals are captured while a DSN is set.
//
// Every call is thread-safe, a no-op before sentry_init and after
// sentry_close, and the client can be started again after a close.
#pragma once

#include <memory>
#include <string>

#include "reporting/client/event.h"
#include "reporting/client/options.h"
#include "reporting/client/value.h"

namespace tarnlow {

// Takes the options over. A client that is still running is closed first.
// Spooled events (a crash event among them) are queued for sending when a
// DSN is set. 0 on success; 1 when the options are unusable (nothing runs).
int sentry_init(std::unique_ptr<sentry_options> options);

// Sends what is queued for a short bounded time, removes the crash handlers
// and forgets the scope. What was not sent stays spooled.
void sentry_close();

void sentry_set_user(sentry_value user);
// Replaces the context or tag of the same name.
void sentry_set_context(const char* name, sentry_value context);
void sentry_set_tag(const char* key, const char* value);

// Adds the event id, time stamp, platform, release and the scope, records
// the event and queues it. The event id; "" when nothing was recorded.
std::string sentry_capture_event(sentry_value event);

// The longest sentry_close waits for queued events to go out.
constexpr int kCloseBudgetMs = 2000;

}  // namespace tarnlow
