// Build-time tool: converts an ONNX model into ONNX Runtime's own format.
//
//     ort_convert IN.onnx OUT.ort
//
// Opening a session with an optimised-model path makes the runtime write the
// model in its format. Optimisation level EXTENDED keeps the file portable
// (ALL would tie it to this machine's processor). The file is written beside
// OUT first and renamed, so an interrupted build leaves no half model.
#include <cstdio>
#include <string>

#include "platform/ort_api.h"
#include "platform/ort_private_env.h"

namespace {

const OrtApi* api = nullptr;

// Prints and releases a failed status; true for success.
bool succeeded(OrtStatus* status, const char* what) {
    if (!status) return true;
    std::fprintf(stderr, "ort_convert: %s failed: %s\n", what, api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return false;
}

bool convert(const char* in_path, const std::string& out_path) {
    OrtEnv* env = nullptr;
    OrtStatus* created = tarnlow::create_private_env(api, ORT_LOGGING_LEVEL_ERROR, "ort_convert", &env);
    if (!succeeded(created, "CreateEnv")) return false;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    bool ok = succeeded(api->CreateSessionOptions(&options), "CreateSessionOptions") &&
              succeeded(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_EXTENDED),
                        "SetSessionGraphOptimizationLevel") &&
              succeeded(api->SetOptimizedModelFilePath(options, out_path.c_str()), "SetOptimizedModelFilePath") &&
              succeeded(api->CreateSession(env, in_path, options, &session), "CreateSession");
    if (session) api->ReleaseSession(session);
    if (options) api->ReleaseSessionOptions(options);
    api->ReleaseEnv(env);
    return ok;
}

}  // namespace

// Address-sanitizer builds: the runtime keeps a few bytes of its start-up
// state until the process ends; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ort_convert IN.onnx OUT.ort\n");
        return 2;
    }
    api = OrtGetApiBase()->GetApi(tarnlow::ort_slots::kApiVersion);
    if (!api) {
        std::fprintf(stderr, "ort_convert: the runtime lacks API version %u\n", tarnlow::ort_slots::kApiVersion);
        return 1;
    }
    const std::string out_path = argv[2];
    // The runtime picks the format from the extension, so the partial file keeps ".ort".
    const std::string partial = out_path + ".partial.ort";
    if (!convert(argv[1], partial)) {
        std::remove(partial.c_str());
        return 1;
    }
    if (std::rename(partial.c_str(), out_path.c_str()) != 0) {
        std::perror("ort_convert: rename");
        return 1;
    }
    return 0;
}
