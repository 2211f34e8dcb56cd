#include "reporting/client/options.h"

namespace tarnlow {

std::unique_ptr<sentry_options> sentry_options_new() { return std::make_unique<sentry_options>(); }

void sentry_options_set_dsn(sentry_options& options, const std::string& dsn) { options.dsn = dsn; }

void sentry_options_set_database_path(sentry_options& options, const std::string& path) {
    options.database_path = path;
}

void sentry_options_set_release(sentry_options& options, const std::string& release) { options.release = release; }

void sentry_options_set_debug(sentry_options& options, bool debug) { options.debug = debug; }

void sentry_options_set_handler_path(sentry_options& options, const std::string& path) {
    options.handler_path = path;
}

}  // namespace tarnlow
