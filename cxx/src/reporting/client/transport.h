// One HTTP(S) POST of an event envelope through libcurl.
#pragma once

#include <atomic>
#include <string>

namespace tarnlow {

struct post_result {
    long status = 0;             // HTTP status; 0 when no answer came
    long retry_after_sec = 0;    // from a 429 answer's Retry-After
    std::string error;           // what failed when status is 0
};

struct post_limits {
    long connect_timeout_ms = 2000;
    long total_timeout_ms = 5000;
    // Set by another thread to end a transfer early (checked about every
    // second and at every progress step).
    const std::atomic<bool>* abort = nullptr;
};

// Initialises libcurl once per process, on the calling thread. Call it on
// the host's thread before any sender thread exists: libcurl's first
// initialisation is not thread-safe and registers the TLS library's exit
// clean-up.
bool transport_ready();

post_result post_envelope(const std::string& url, const std::string& auth_header, const std::string& body,
                          const post_limits& limits);

}  // namespace tarnlow
