// Crash and usage reports of the runs, through the report client
// (reporting/client/). Nothing is recorded or sent unless a report address
// is configured (kReportDsnVariable) or local recording is asked for
// (kReportSpoolVariable); SENTRY_OPT_OUT or the kelp_param key run_sentry=0
// switch everything off. No reporting failure ever changes a run's result.
#pragma once

#include <string>

#include "reporting/client/client.h"

namespace tarnlow {

// The crash-report project's DSN; empty by default.
constexpr const char* kReportDsnVariable = "TARNLOW_REPORT_DSN";
// Any non-empty value keeps events in the database folder without a DSN.
constexpr const char* kReportSpoolVariable = "TARNLOW_REPORT_SPOOL";
// Any non-empty value adds "ip_address":"{{auto}}" to the events' user, which
// asks the receiving service to store the sender's address; off by default.
constexpr const char* kReportIpAddressVariable = "TARNLOW_REPORT_IP_ADDRESS";
// Under the run's tmp folder.
constexpr const char* kReportDatabaseFolder = ".__tarnlow-cache__";

// Starts the client for a run (reads the token file, the DSN and the
// crash-handler settings). A client left running by an earlier run is
// closed first, also when reporting is off for this run.
void init_sentry(std::wstring tmp_folder);
// Sets the "config" context from the final settings.
void send_sentry_config();
// Refreshes the "performance" context, the tags and the "data" context.
void send_sentry_usage();
// A usage refresh, then one message event (levels of the client: 0 info,
// 2 error). Any thread; never throws.
void send_sentry_message(const char* logger, const char* message, int level);

}  // namespace tarnlow
