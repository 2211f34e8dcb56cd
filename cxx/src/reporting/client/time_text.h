// UTC time stamps of events ("2024-05-01T12:34:56Z").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnlow {

constexpr size_t kRfc3339Bytes = 21;  // 20 characters and the terminating zero

// Writes the stamp of `seconds` since 1970 into `out` (kRfc3339Bytes long).
// Plain arithmetic only: safe inside a signal handler.
void format_rfc3339(int64_t seconds, char* out);

// The stamp of the current time.
std::string rfc3339_now();

}  // namespace tarnlow
