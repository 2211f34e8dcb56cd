// The ONNX Runtime session of the process and the facts of its model.
//
// init_ort_model opens a model, works out its kind, sizes and layout, and
// only when every check has passed installs the new session together with
// its facts (the settings of core/settings.h); a refused model leaves the
// previous session and facts as they were. Runs on the host's thread while
// no worker exists; afterwards every worker runs the one session at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ort_api.h"

namespace tarnlow {

// A failed runtime call: its error code and message.
class OrtError : public std::runtime_error {
public:
    OrtError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The one place where a status is read: returns its error (nothing for null,
// the runtime's success) and releases the status.
std::optional<OrtError> take_status(OrtStatus* status);
// take_status, throwing the error.
void ort_check(OrtStatus* status);

// RAII owners of runtime handles; each releases through the runtime's table.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtReleaser {
    void operator()(T* handle) const noexcept {
        if (handle) (ort_api->*Release)(handle);
    }
};
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtReleaser<OrtSession, &OrtApi::ReleaseSession>>;
using OrtSessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, OrtReleaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using OrtTypeInfoPtr = std::unique_ptr<OrtTypeInfo, OrtReleaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;
using OrtValuePtr = std::unique_ptr<OrtValue, OrtReleaser<OrtValue, &OrtApi::ReleaseValue>>;
using OrtMemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, OrtReleaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;

// The environment, created by the first init_ort_model and never released
// (sessions of the process may outlive any owner of it). Null before.
extern OrtEnv* ort_env;
// The one session of the process, shared by all workers. Replaced by each
// successful init_ort_model; the previous one is released after the new one
// is installed.
extern OrtSessionPtr psession;

// Everything that opening a model decides, gathered before any of it is
// written into the settings of the same names.
struct model_facts {
    uint8_t is_ultraface_model = 0, is_yolo_model = 0, is_dino2_model = 0, is_clip14_model = 0;
    uint8_t kind_flags_from_path = 0;  // KIND_FROM_PATH_* bits of the flags set by detect_model_kind
    uint64_t feature_length = 0;
    int32_t network_input_count = 1, network_output_count = 1, network_output_dim_count = 2;
    int32_t network_image_width = 224, network_image_height = 224;
    int32_t batch_size = 1;
    float min_feature_allowed_val = 0, max_feature_allowed_val = 0;
    float mean[3] = {0, 0, 0};  // r, g, b
    float stdv[3] = {0, 0, 0};
    int32_t network_dimensions[4] = {0, 0, 0, 0};
    int32_t network_output_dimensions[4] = {0, 0, 0, 0};
    uint8_t is_nchw = 0, is_bw = 0, is_builtin_model = 0;
    std::string model_input_name, model_output_name;
};

// The starting point of an open: the current settings, with the default
// counts and network size, and without the kind flags that the previous
// model set from its path (flags given by kelp_param stay).
model_facts model_facts_from_settings();

// Sets the kind flags, counts and feature length of the kind that `path`
// and the flags of `facts` select (first matching row of the kind table).
void detect_model_kind(const std::wstring& path, model_facts& facts);

// Opens `path` (ONNX, or the runtime's own format) and installs it with
// its facts. `execution_provider` is accepted and not read: sessions run on
// the runtime's CPU provider. 0 on success; 1 after a reported refusal, the
// previous session and facts kept. Other runtime failures throw OrtError.
int init_ort_model(const std::string& execution_provider, const std::wstring& path);

// Withdraws the kind flags that the open model set from its path. For a
// caller that applies a parameter string over the held settings (the search
// service) before opening a model: call it first, so a flag that the string
// gives is not taken for a leftover.
void forget_model_kind();

// Dimensions as "[1, 3, 640, 640]" for messages.
std::string shape_text(const std::vector<int64_t>& dims);

// A float32 tensor over memory that the caller owns and keeps alive for the
// call; `shape` holds no dynamic (-1) dimension.
struct tensor_ref {
    float* data = nullptr;
    std::vector<int64_t> shape;
};

// Runs `session` once on one input tensor; output i is written into
// outputs[i] under output_names[i] (fewer outputs than the model has may be
// asked for). Safe on one session from many threads at once. Throws OrtError
// when the runtime refuses the tensors or the run.
void run_session(OrtSession* session, const char* input_name, const tensor_ref& input,
                 const std::vector<const char*>& output_names, const std::vector<tensor_ref>& outputs);

}  // namespace tarnlow
