// Settings of the report client, built before it starts and handed over to
// sentry_init, which takes ownership.
#pragma once

#include <memory>
#include <string>

namespace tarnlow {

struct sentry_options {
    std::string dsn;            // empty: nothing is sent
    std::string database_path;  // folder of spooled events and crash events
    std::string release;        // "name@version", carried by every event
    bool debug = false;         // send failures printed on stderr (the key never is)
    std::string handler_path;   // crash-handler program; recorded only, never started
    // Without a DSN, events are kept in database_path only when this is set;
    // otherwise nothing is recorded at all.
    bool spool_without_dsn = false;
};

std::unique_ptr<sentry_options> sentry_options_new();
void sentry_options_set_dsn(sentry_options& options, const std::string& dsn);
void sentry_options_set_database_path(sentry_options& options, const std::string& path);
void sentry_options_set_release(sentry_options& options, const std::string& release);
void sentry_options_set_debug(sentry_options& options, bool debug);
void sentry_options_set_handler_path(sentry_options& options, const std::string& path);

}  // namespace tarnlow
