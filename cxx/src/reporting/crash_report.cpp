/*
 * Starts and feeds the report client for a run. init_sentry first applies SENTRY_OPT_OUT to
 * run_sentry. It then either closes any client still running, or reads the token file and starts a
 * client whose options come from the environment and whose user id is the token. The send_
 * functions do nothing while run_sentry is 0; otherwise they set contexts, tags or an event, and
 * they swallow every exception.
 */
#include "reporting/crash_report.h"

#include <cstdio>
#include <cstdlib>

#include "core/paths.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "reporting/token_file.h"
#include "reporting/usage_report.h"

namespace tarnlow {
namespace {

void read_token() {
    const std::wstring path = path_join(system_facts.cache_dir, std::wstring(L".token"));
    const std::optional<token_file_lines> lines = read_token_file(safe_convert(path));
    if (!lines) return;  // the token of an earlier run stays
    token = lines->first;
    std::printf("token is %s\n", token.c_str());
    if (lines->count == 2) std::printf("fppath is %s\n", lines->second.c_str());
    std::fflush(stdout);
}

void say(const std::string& line) {
    if (verbose) std::printf("%s\n", line.c_str());
}

// The crash-handler program named by SENTRY_CRASHPAD or found in the
// install folder; it is recorded in the options, never started.
void choose_crash_handler(sentry_options& options) {
    // SENTRY_CRASHPAD wins whenever it is set, even when it names a missing file: the install
    // folder is then not searched.
    const std::wstring crashpad = get_env_w(L"SENTRY_CRASHPAD");
    if (!crashpad.empty()) {
        if (is_regular_file(crashpad)) {
            sentry_options_set_handler_path(options, safe_convert(crashpad));
            say("Using crashpad handler: " + safe_convert(crashpad));
        } else {
            say("Missing file crashpad handler");
        }
        return;
    }
    const std::wstring local_dir = get_env_w(L"TARNLOW_LOCAL_DIR");
    if (local_dir.empty()) return;
    const std::wstring candidate = path_join(local_dir, std::wstring(L"crashpad_handler"));
    if (is_regular_file(candidate)) {
        sentry_options_set_handler_path(options, safe_convert(candidate));
        say("Using crashpad handler from tarnlow local dir: " + safe_convert(candidate));
    } else {
        say("Failed to find crashpad handler from tarnlow local dir " + safe_convert(candidate));
    }
}

void start_client(const std::wstring& tmp_folder) {
    std::unique_ptr<sentry_options> options = sentry_options_new();
    // An unset DSN is passed as an empty one; the spool flag can still keep events in the database
    // folder.
    const char* dsn = std::getenv(kReportDsnVariable);
    sentry_options_set_dsn(*options, dsn != nullptr ? dsn : "");
    options->spool_without_dsn = env_flag_set(kReportSpoolVariable);
    sentry_options_set_database_path(
        *options, safe_convert(path_join(tmp_folder, safe_reconvert(kReportDatabaseFolder))));
    sentry_options_set_release(*options, std::string("tarnlow@") + VERSION_STRING);
    sentry_options_set_debug(*options, false);
    choose_crash_handler(*options);
    // sentry_init takes ownership of the options, so every option is set before this call.
    sentry_init(std::move(options));

    sentry_value user = sentry_value_new_object();
    // The user id is the token read just before, which may be one kept from an earlier run.
    user.set_by_key("id", sentry_value_new_string(token));
    if (env_flag_set(kReportIpAddressVariable)) user.set_by_key("ip_address", sentry_value_new_string("{{auto}}"));
    sentry_set_user(std::move(user));
}

}  // namespace

void init_sentry(std::wstring tmp_folder) {
    try {
        // An opt-out clears run_sentry, so the send_ functions below also do nothing.
        if (run_sentry != 0 && !get_env_w(L"SENTRY_OPT_OUT").empty()) run_sentry = 0;
        if (run_sentry == 0) {
            // A client an earlier run left running would still catch this
            // run's crashes.
            sentry_close();
            return;
        }
        // The token is read first because start_client puts it into the user.
        read_token();
        start_client(tmp_folder);
    } catch (...) {
        // Reporting never fails a run.
    }
}

void send_sentry_config() {
    if (run_sentry == 0) return;
    try {
        sentry_set_context("config", build_config_context());
    } catch (...) {
    }
}

void send_sentry_usage() {
    if (run_sentry == 0) return;
    try {
        // One clock reading serves both the performance context and the runtime tag, so the two
        // agree.
        const int64_t now = clock_ticks();
        sentry_value data = build_data_context();
        sentry_set_context("performance", build_performance_context(now));
        for (const auto& [key, value] : build_usage_tags(now)) sentry_set_tag(key.c_str(), value.c_str());
        sentry_set_context("data", std::move(data));
    } catch (...) {
    }
}

void send_sentry_message(const char* logger, const char* message, int level) {
    if (run_sentry == 0) return;
    try {
        // The usage refresh comes first so that the contexts and tags are current when the event
        // is captured; it catches its own errors.
        send_sentry_usage();
        sentry_capture_event(sentry_value_new_message_event(level, logger, message));
    } catch (...) {
        // A failure report must never fail twice.
    }
}

}  // namespace tarnlow
