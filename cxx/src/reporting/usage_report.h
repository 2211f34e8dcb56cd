// What the usage report says: the "config" context of a run, the "data" and
// "performance" contexts and the tags, built from the run settings, the run
// counters and the system facts. `now_ticks` is the clock (100 ns ticks
// since 1970) against which the run time is measured.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reporting/client/value.h"

namespace tarnlow {

sentry_value build_config_context();
sentry_value build_data_context();
sentry_value build_performance_context(int64_t now_ticks);
// In the order they are set.
std::vector<std::pair<std::string, std::string>> build_usage_tags(int64_t now_ticks);

// Whole seconds since run_start_ticks.
int64_t runtime_seconds(int64_t now_ticks);

}  // namespace tarnlow
