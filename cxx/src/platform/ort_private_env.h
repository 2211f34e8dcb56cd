// An ONNX Runtime environment that records and sends nothing.
//
// The runtime's Linux build carries a usage-data system of its own: each
// environment records events (program path, OS version, a device id) in a
// database under ~/.cache/Microsoft, writes /tmp/mat-debug-<pid>.log, and a
// process that lives a few seconds looks up a remote collector host. The
// value ORT_DISABLE_TELEMETRY=1, present in the process environment when an
// environment is created, stops all of it (any other value, "0" included,
// leaves it on, so a host's value is overwritten); DisableTelemetryEvents
// alone stops only part of the events.
#pragma once

#include <cstdlib>

#include "platform/ort_api.h"

namespace tarnlow {

// CreateEnv's status; on success *out is the caller's.
inline OrtStatus* create_private_env(const OrtApi* api, OrtLoggingLevel level, const char* logid, OrtEnv** out) {
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    OrtStatus* status = api->CreateEnv(level, logid, out);
    if (status) return status;
    // The environment value already switched everything off: a refusal here
    // does not make the environment unusable.
    if (OrtStatus* refused = api->DisableTelemetryEvents(*out)) api->ReleaseStatus(refused);
    return nullptr;
}

}  // namespace tarnlow
