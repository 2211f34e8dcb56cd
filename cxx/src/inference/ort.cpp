/*
 * Opens an ONNX Runtime model and keeps it as the process's single shared session, with the
 * model's facts copied into the global settings. init_ort_model starts from
 * model_facts_from_settings, lets detect_model_kind pick the kind from the path and the held
 * flags, creates the session with make_session_options, then read_model_facts checks counts, names
 * and dimensions, checks detector shapes and picks the normalization. Only when all of that passes
 * does install_model write the settings and swap in the session. take_status and ort_check turn
 * every runtime status into an OrtError, returned or thrown, and run_session runs the shared
 * session on caller-owned float buffers.
 */
#include "inference/ort.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/check.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "inference/face_detector.h"
#include "inference/yolo_detector.h"
#include "platform/ort_private_env.h"

namespace tarnlow {

// Both start empty (constant-initialised); the session is released at unload,
// before the runtime's own teardown, and the environment never is.
OrtEnv* ort_env = nullptr;
OrtSessionPtr psession;

namespace {

// Feature lengths of the kinds that detect_model_kind selects; the chosen one becomes
// FEATURE_LENGTH and the length of zero_feature_vector.
constexpr uint64_t FACE_FEATURE_LENGTH = 4410;
constexpr uint64_t YOLO_FEATURE_LENGTH = 2142000;
constexpr uint64_t DINOV2_SMALL_FEATURE_LENGTH = 384;
constexpr uint64_t DINOV2_BASE_FEATURE_LENGTH = 768;
// A builtin model must take a 224 x 224 input and runs with a batch of 1.
constexpr int32_t BUILTIN_INPUT_SIZE = 224;
// Output range set for every model that is not builtin; a builtin model keeps the range already
// held in the settings.
constexpr float OTHER_MODEL_VALUE_LIMIT = 1e10f;
// A face detector's share of a worker's buffer is FEATURE_LENGTH x 24
// floats per image; YOLO's buffer is FEATURE_LENGTH floats (core/threading).
constexpr uint64_t FACE_BUFFER_FACTOR = 24;

// CLIP constants are the default normalization; apply_normalization picks the ImageNet pair for
// the kinds it recognises.
constexpr float CLIP_MEAN[3] = {0.48145467f, 0.4578275f, 0.40821072f};
constexpr float CLIP_STDV[3] = {0.26862955f, 0.26130259f, 0.2757771f};
constexpr float IMAGENET_MEAN[3] = {0.485f, 0.456f, 0.406f};
constexpr float IMAGENET_STDV[3] = {0.229f, 0.224f, 0.225f};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Records the kind in kind_flags_from_path only when the flag was still clear, so the bit means
// the path decided it. Example: is_yolo_model 0 and a yolo-named file sets the bit; a flag already
// 1 from the parameters sets no bit, and forget_model_kind later leaves it alone.
void set_kind_flag(model_facts& facts, uint8_t& flag, uint8_t from_path_bit) {
    if (!flag) facts.kind_flags_from_path |= from_path_bit;
    flag = 1;
}

void set_counts(model_facts& facts, int32_t inputs, int32_t outputs, int32_t output_rank) {
    facts.network_input_count = inputs;
    facts.network_output_count = outputs;
    facts.network_output_dim_count = output_rank;
}

// The environment, created on the first call; null when the runtime lacks
// the API version or refuses.
OrtEnv* environment() {
    // Created at most once; if the runtime table is missing or creation fails, ort_env stays null
    // and the next call tries again.
    if (!ort_env && ort_api) {
        OrtEnv* env = nullptr;
        if (!take_status(create_private_env(ort_api, ORT_LOGGING_LEVEL_ERROR, "Default", &env))) ort_env = env;
    }
    return ort_env;
}

// The runtime's thread pools spin between runs, as OpenMP's threads do: only
// where the host asked OpenMP to spin for as long as it may (the loader bounds
// libgomp's spinning where the host set nothing).
bool ort_threads_spin() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    // Case-insensitive, so "ACTIVE" or "True" also turn spinning on; unset or any other value
    // leaves it off.
    return policy && (::strcasecmp(policy, "active") == 0 || ::strcasecmp(policy, "true") == 0);
}

OrtSessionOptionsPtr make_session_options() {
    OrtSessionOptions* raw = nullptr;
    ort_check(ort_api->CreateSessionOptions(&raw));
    OrtSessionOptionsPtr options(raw);
    // Thread counts come from the settings and apply to every worker's runs of the shared session.
    ort_check(ort_api->SetIntraOpNumThreads(options.get(), num_onnx_intra_threads));
    ort_check(ort_api->SetInterOpNumThreads(options.get(), num_onnx_inter_threads));
    // One setting, applied to the intra-op and inter-op pools alike.
    const char* spin = ort_threads_spin() ? "1" : "0";
    ort_check(ort_api->AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", spin));
    ort_check(ort_api->AddSessionConfigEntry(options.get(), "session.inter_op.allow_spinning", spin));
    // All workers run one session. Its CPU arena takes one lock for every
    // tensor of every run: on 4 to 8 threads about one futex wait per run,
    // and runs 1.5-2x as long as with a session per thread. Plain allocations
    // share no lock (the shared session then keeps up with a session per
    // thread); the outputs are the same.
    ort_check(ort_api->DisableCpuMemArena(options.get()));
    return options;
}

using NameGetter = OrtStatus* (*OrtApi::*)(const OrtSession*, size_t, OrtAllocator*, char**);
using TypeInfoGetter = OrtStatus* (*OrtApi::*)(const OrtSession*, size_t, OrtTypeInfo**);

// A name copied out of the runtime's allocator, which frees its own copy.
std::string tensor_name(const OrtSession* session, NameGetter getter, size_t index) {
    OrtAllocator* allocator = nullptr;
    // The default allocator belongs to the runtime and is not released here.
    ort_check(ort_api->GetAllocatorWithDefaultOptions(&allocator));
    char* raw = nullptr;
    ort_check((ort_api->*getter)(session, index, allocator, &raw));
    // Frees the runtime's copy when the scope ends, including when building the std::string
    // throws.
    struct Freed {
        OrtAllocator* allocator;
        char* text;
        ~Freed() {
            if (text) take_status(ort_api->AllocatorFree(allocator, text));
        }
    } freed{allocator, raw};
    // A null name from the runtime gives an empty string.
    return raw ? std::string(raw) : std::string();
}

// Declared dimensions of one input or output (-1 for a dynamic one); a value
// that is not a tensor has none.
std::vector<int64_t> tensor_dimensions(const OrtSession* session, TypeInfoGetter getter, size_t index) {
    OrtTypeInfo* raw = nullptr;
    ort_check((ort_api->*getter)(session, index, &raw));
    OrtTypeInfoPtr info(raw);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `info`
    // For a value that is not a tensor the cast yields null, so the result is an empty dimension
    // list.
    ort_check(ort_api->CastTypeInfoToTensorInfo(info.get(), &tensor));
    if (!tensor) return {};
    size_t count = 0;
    ort_check(ort_api->GetDimensionsCount(tensor, &count));
    std::vector<int64_t> dims(count);
    // A rank-0 tensor has no dimensions to fetch.
    if (count > 0) ort_check(ort_api->GetDimensions(tensor, dims.data(), count));
    return dims;
}

// Expected counts come from detect_model_kind, or stay at 1 input and 1 output. The input count is
// checked first; on a mismatch the output count is never read, and the report names whichever
// count failed. Example: a yolo model expects 4 outputs, so a file with 1 output reports count 1
// against NETWORK_OUTPUT_COUNT 4.
int check_io_counts(const OrtSession* session, const model_facts& facts) {
    size_t count = 0;
    ort_check(ort_api->SessionGetInputCount(session, &count));
    const char* expected_name = "NETWORK_INPUT_COUNT";
    int32_t expected = facts.network_input_count;
    if (static_cast<int64_t>(count) == expected) {
        ort_check(ort_api->SessionGetOutputCount(session, &count));
        expected_name = "NETWORK_OUTPUT_COUNT";
        expected = facts.network_output_count;
        if (static_cast<int64_t>(count) == expected) return 0;
    }
    assertion_failed_cmp("count", "==", expected_name, static_cast<double>(count), expected, __FILE__, __LINE__);
    assertion_failed("psession.VerifyInputOutputCount() == 0", __FILE__, __LINE__);
    return 1;
}

void read_names(const OrtSession* session, const std::string& path_utf8, model_facts& facts) {
    // Only the first input and first output are named; run_inference uses these names.
    facts.model_input_name = tensor_name(session, &OrtApi::SessionGetInputName, 0);
    facts.model_output_name = tensor_name(session, &OrtApi::SessionGetOutputName, 0);
    log_message(LOG_DEBUG, "Read model file %s input layer name %s output layer name %s\n",
                basename(path_utf8).c_str(), facts.model_input_name.c_str(), facts.model_output_name.c_str());
}

// Rank of output 0 and its dimensions, and those of output 1 of the face
// detector (logged only). 0, or 1 after a failed check.
int read_output_dimensions(const OrtSession* session, model_facts& facts) {
    const std::vector<int64_t> out_dims = tensor_dimensions(session, &OrtApi::SessionGetOutputTypeInfo, 0);
    const int64_t out_dim_count = static_cast<int64_t>(out_dims.size());
    // The rank must equal the kind's expected rank: 3 for face and yolo, 2 for dinov2, clip14 and
    // unrecognised models.
    if (out_dim_count != facts.network_output_dim_count) {
        assertion_failed_cmp("out_dim_count", "==", "NETWORK_OUTPUT_DIM_COUNT", static_cast<double>(out_dim_count),
                             facts.network_output_dim_count, __FILE__, __LINE__);
        return 1;
    }
    // The facts keep four output dimensions, so a higher rank stops here before the copy; dynamic
    // dimensions are stored as -1.
    TL_CHECK(out_dims.size() <= 4);
    for (size_t i = 0; i < out_dims.size(); ++i) {
        log_message(LOG_DEBUG, "out_dims[%d] = %lld\n", static_cast<int>(i), static_cast<long long>(out_dims[i]));
        facts.network_output_dimensions[i] = static_cast<int32_t>(out_dims[i]);
    }
    // The face detector's second output is only logged here; check_detector_shapes validates it.
    if (facts.is_ultraface_model) {
        const std::vector<int64_t> out_dims2 = tensor_dimensions(session, &OrtApi::SessionGetOutputTypeInfo, 1);
        for (size_t i = 0; i < out_dims2.size(); ++i) {
            log_message(LOG_DEBUG, "out_dims2 [%d] = %lld\n", static_cast<int>(i),
                        static_cast<long long>(out_dims2[i]));
        }
    }
    return 0;
}

// The detectors read their outputs by the declared shapes, so a model whose
// shapes do not fit their layout or their buffer is refused here. 0, or 1
// after a reported refusal.
int check_detector_shapes(const OrtSession* session, const std::vector<int64_t>& input, model_facts& facts) {
    // Only the two detector kinds have shape rules; every other kind passes.
    if (!facts.is_ultraface_model && !facts.is_yolo_model) return 0;
    const std::vector<int64_t> output0 = tensor_dimensions(session, &OrtApi::SessionGetOutputTypeInfo, 0);
    if (facts.is_ultraface_model) {
        const std::vector<int64_t> output1 = tensor_dimensions(session, &OrtApi::SessionGetOutputTypeInfo, 1);
        // The face buffer limit is FEATURE_LENGTH x 24 floats, 4410 x 24 = 105840 per image.
        if (check_face_model_shapes(input, output0, output1, facts.feature_length * FACE_BUFFER_FACTOR) != 0) return 1;
    } else if (check_yolo_model_shapes(input, output0, facts.feature_length) != 0) {
        return 1;
    }
    return 0;
}

// Layout, network size, batch size and value range from the input
// dimensions. 0, or 1 after a reported refusal.
int apply_input_dimensions(const std::vector<int64_t>& dims, const std::string& path_utf8, model_facts& facts) {
    // The caller has already required rank 4, so dims[0] to dims[3] exist.
    for (int i = 0; i < 4; ++i) facts.network_dimensions[i] = static_cast<int32_t>(dims[i]);
    const long long n = dims[0], d1 = dims[1], d2 = dims[2], d3 = dims[3];
    facts.is_builtin_model = contains(path_utf8, "UndisclosedTarnlowModel");
    // Layout is guessed from dimension 1: [1,3,224,224] counts as NCHW with height 224 and width
    // 224, and [1,224,224,3] as NHWC. is_bw is set when the channel position holds 1 in either
    // layout.
    facts.is_nchw = d1 == 1 || d1 == 3 || d1 == 4;
    facts.is_bw = d1 == 1 || d3 == 1;
    log_message(LOG_DEBUG, "Model dimensions are %lld %lld %lld %lld is_nchw? %d is b/w? %d\n", n, d1, d2, d3,
                facts.is_nchw, facts.is_bw);
    if (facts.is_builtin_model) {
        // Only dimensions 1 and 2 are compared; dimension 3 of a builtin model is not checked.
        if (d1 != BUILTIN_INPUT_SIZE || d2 != d1) {
            report_failure("ORT",
                           "Error: Model input dimensions %lld %lld %lld %lld does not match the expected dimensions "
                           "1 224 224 3\n",
                           n, d1, d2, d3);
            return 1;
        }
        facts.network_image_height = BUILTIN_INPUT_SIZE;
        facts.network_image_width = BUILTIN_INPUT_SIZE;
        facts.batch_size = 1;
        // Returns before the value limits, so a builtin model keeps the range taken from the
        // settings.
        return 0;
    }
    if (facts.is_nchw) {
        facts.network_image_height = static_cast<int32_t>(d2);
        facts.network_image_width = static_cast<int32_t>(d3);
    } else {
        facts.network_image_height = static_cast<int32_t>(d1);
        facts.network_image_width = static_cast<int32_t>(d2);
        // In NHWC the channel count is dimension 3 and must be 1, 3 or 4; in NCHW, dimension 1
        // already matched one of these.
        if (d3 != 1 && d3 != 3 && d3 != 4) {
            report_failure("ORT",
                           "Error: Model input channel dimension %lld does not match the expected number of channels "
                           "1,3,4\n",
                           d3);
            return 1;
        }
    }
    facts.max_feature_allowed_val = OTHER_MODEL_VALUE_LIMIT;
    facts.min_feature_allowed_val = -OTHER_MODEL_VALUE_LIMIT;
    return 0;
}

// Every open sets the constants of its own kind, so none carry over from
// the model opened before.
void apply_normalization(const std::string& path_utf8, model_facts& facts) {
    const std::string name = basename(path_utf8);
    // ImageNet constants apply when detect_model_kind set the dinov2 flag or the file name
    // contains resnet or efficient; every other model gets the CLIP pair.
    const bool imagenet = facts.is_dino2_model || contains(name, "resnet") || contains(name, "efficient");
    if (imagenet) log_message(LOG_INFO, "Found resent/efficientnet/dinov2 model, setting up normalization\n");
    std::memcpy(facts.mean, imagenet ? IMAGENET_MEAN : CLIP_MEAN, sizeof facts.mean);
    std::memcpy(facts.stdv, imagenet ? IMAGENET_STDV : CLIP_STDV, sizeof facts.stdv);
}

// The facts of an opened session; 0, or 1 after a reported refusal.
int read_model_facts(const OrtSession* session, const std::string& path_utf8, model_facts& facts) {
    // Every refusal returns before install_model, so a refused file leaves the settings and the
    // current session unchanged. apply_normalization runs last because it cannot fail.
    if (check_io_counts(session, facts) != 0) return 1;
    read_names(session, path_utf8, facts);
    const std::vector<int64_t> dims = tensor_dimensions(session, &OrtApi::SessionGetInputTypeInfo, 0);
    const int64_t dim_count = static_cast<int64_t>(dims.size());
    // apply_input_dimensions indexes dims[0] to dims[3] without checking, so the rank must be 4
    // first.
    TL_CHECK_CMP(dim_count, ==, 4);
    if (read_output_dimensions(session, facts) != 0) return 1;
    if (apply_input_dimensions(dims, path_utf8, facts) != 0) return 1;
    if (check_detector_shapes(session, dims, facts) != 0) return 1;
    apply_normalization(path_utf8, facts);
    return 0;
}

// Writes the facts into the settings and installs the session; nothing
// here can fail, so the two always change together.
void install_model(OrtSessionPtr session, model_facts& facts, std::vector<float>& zeros) {
    // Each setting is written from the facts; the two names and the zero vector are swapped in,
    // leaving the caller's copies with the old contents.
    is_ultraface_model = facts.is_ultraface_model;
    is_yolo_model = facts.is_yolo_model;
    is_dino2_model = facts.is_dino2_model;
    is_clip14_model = facts.is_clip14_model;
    kind_flags_from_path = facts.kind_flags_from_path;
    FEATURE_LENGTH = facts.feature_length;
    NETWORK_INPUT_COUNT = facts.network_input_count;
    NETWORK_OUTPUT_COUNT = facts.network_output_count;
    NETWORK_OUTPUT_DIM_COUNT = facts.network_output_dim_count;
    NETWORK_IMAGE_WIDTH = facts.network_image_width;
    NETWORK_IMAGE_HEIGHT = facts.network_image_height;
    BATCH_SIZE = facts.batch_size;
    MIN_FEATURE_ALLOWED_VAL = facts.min_feature_allowed_val;
    MAX_FEATURE_ALLOWED_VAL = facts.max_feature_allowed_val;
    mean_r = facts.mean[0];
    mean_g = facts.mean[1];
    mean_b = facts.mean[2];
    stdv_r = facts.stdv[0];
    stdv_g = facts.stdv[1];
    stdv_b = facts.stdv[2];
    std::memcpy(NETWORK_DIMENSIONS, facts.network_dimensions, sizeof NETWORK_DIMENSIONS);
    std::memcpy(NETWORK_OUTPUT_DIMENSIONS, facts.network_output_dimensions, sizeof NETWORK_OUTPUT_DIMENSIONS);
    is_nchw = facts.is_nchw;
    is_bw = facts.is_bw;
    is_builtin_model = facts.is_builtin_model;
    model_input_name.swap(facts.model_input_name);
    model_output_name.swap(facts.model_output_name);
    zero_feature_vector.swap(zeros);
    // `previous` holds the old session until the function returns, so it is released only after
    // psession already points at the new one.
    const OrtSessionPtr previous = std::exchange(psession, std::move(session));
}

// Product of the dimensions: [2,3,224,224] gives 301056 floats. An empty shape gives 1, and a -1
// dimension throws because no buffer size can be derived.
size_t element_count(const std::vector<int64_t>& shape) {
    size_t count = 1;
    for (const int64_t dim : shape) {
        if (dim < 0) throw OrtError(ORT_INVALID_ARGUMENT, "tensor shape has a dynamic dimension");
        count *= static_cast<size_t>(dim);
    }
    return count;
}

OrtValuePtr wrap_tensor(const OrtMemoryInfo* memory, const tensor_ref& tensor) {
    OrtValue* raw = nullptr;
    // The runtime builds the tensor over the caller's buffer without copying, so `data` must stay
    // alive until the run ends.
    ort_check(ort_api->CreateTensorWithDataAsOrtValue(memory, tensor.data, element_count(tensor.shape) * sizeof(float),
                                                      tensor.shape.data(), tensor.shape.size(),
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    return OrtValuePtr(raw);
}

}  // namespace

std::optional<OrtError> take_status(OrtStatus* status) {
    if (!status) return std::nullopt;
    // The message is copied into the OrtError before ReleaseStatus frees it; a null message
    // becomes empty.
    const char* message = ort_api->GetErrorMessage(status);
    OrtError error(ort_api->GetErrorCode(status), message ? message : "");
    ort_api->ReleaseStatus(status);
    return error;
}

void ort_check(OrtStatus* status) {
    if (std::optional<OrtError> error = take_status(status)) throw *error;
}

// A kind flag carries over only when the previous model did not set it from its path. Example:
// after a yolo-named model, the KIND_FROM_PATH_YOLO bit clears is_yolo_model here. Counts, rank
// and network size keep the struct defaults.
model_facts model_facts_from_settings() {
    model_facts facts;
    facts.is_ultraface_model = is_ultraface_model && !(kind_flags_from_path & KIND_FROM_PATH_ULTRAFACE);
    facts.is_yolo_model = is_yolo_model && !(kind_flags_from_path & KIND_FROM_PATH_YOLO);
    facts.is_dino2_model = is_dino2_model && !(kind_flags_from_path & KIND_FROM_PATH_DINO2);
    facts.is_clip14_model = is_clip14_model && !(kind_flags_from_path & KIND_FROM_PATH_CLIP14);
    facts.feature_length = FEATURE_LENGTH;
    facts.batch_size = BATCH_SIZE;
    facts.min_feature_allowed_val = MIN_FEATURE_ALLOWED_VAL;
    facts.max_feature_allowed_val = MAX_FEATURE_ALLOWED_VAL;
    // Starting values; apply_normalization overwrites them on every successful read.
    std::memcpy(facts.mean, CLIP_MEAN, sizeof facts.mean);
    std::memcpy(facts.stdv, CLIP_STDV, sizeof facts.stdv);
    return facts;
}

// Rows are tried in order and the first match wins. Face names match anywhere in the path, the
// others only as prefixes of the file name, and a dinov2 flag overrules both detector rows. clip14
// keeps the feature length already held. When no row matches, facts keep 1 input, 1 output, rank 2
// and the feature length from the settings.
void detect_model_kind(const std::wstring& path_w, model_facts& facts) {
    const std::string path = safe_convert(path_w);
    const std::string name = basename(path);
    if ((contains(path, MODEL_NAME_FACE) || contains(path, MODEL_NAME_ULTRAFACE) || facts.is_ultraface_model) &&
        !facts.is_dino2_model) {
        facts.feature_length = FACE_FEATURE_LENGTH;
        set_counts(facts, 1, 2, 3);
        set_kind_flag(facts, facts.is_ultraface_model, KIND_FROM_PATH_ULTRAFACE);
    } else if ((begins_with(name, MODEL_NAME_YOLO) || facts.is_yolo_model) && !facts.is_dino2_model) {
        facts.feature_length = YOLO_FEATURE_LENGTH;
        set_counts(facts, 1, 4, 3);
        set_kind_flag(facts, facts.is_yolo_model, KIND_FROM_PATH_YOLO);
    } else if (begins_with(name, MODEL_NAME_DINOV2_VITS14) || facts.is_dino2_model) {
        facts.feature_length = DINOV2_SMALL_FEATURE_LENGTH;
        set_counts(facts, 1, 1, 2);
        set_kind_flag(facts, facts.is_dino2_model, KIND_FROM_PATH_DINO2);
    } else if (begins_with(name, MODEL_NAME_DINOV2_VITB14)) {
        facts.feature_length = DINOV2_BASE_FEATURE_LENGTH;
        set_counts(facts, 1, 1, 2);
        set_kind_flag(facts, facts.is_dino2_model, KIND_FROM_PATH_DINO2);
    } else if (begins_with(name, MODEL_NAME_CLIP14) || facts.is_clip14_model) {
        log_message(LOG_DEBUG, "Found clip14 model %s\n", path.c_str());
        set_counts(facts, 1, 1, 2);
        set_kind_flag(facts, facts.is_clip14_model, KIND_FROM_PATH_CLIP14);
    }
}

int init_ort_model(const std::string& /*execution_provider*/, const std::wstring& path) {
    const std::string path_utf8 = safe_convert(path);
    // A missing file is refused before any runtime call, leaving the current model in place.
    if (file_missing_w(path, true)) {
        log_message(LOG_FATAL,
                    "Error: Failed to find model path %s. Please check your model_path argument and make sure it "
                    "points to a valid onnx/ort file.\n",
                    path_utf8.c_str());
        return 1;
    }
    model_facts facts = model_facts_from_settings();
    detect_model_kind(path, facts);
    OrtEnv* penv = environment();
    // The environment is required; a failed creation stops here instead of passing null to
    // CreateSession.
    TL_CHECK(penv);
    const OrtSessionOptionsPtr options = make_session_options();

    OrtSession* raw = nullptr;
    // A file the runtime cannot open is logged and refused without changing the settings.
    if (std::optional<OrtError> error =
            take_status(ort_api->CreateSession(penv, path_utf8.c_str(), options.get(), &raw))) {
        log_message(LOG_FATAL, "Failed to initialize ort model %s with error %s\n", path_utf8.c_str(), error->what());
        return 1;
    }
    // From here the new session is owned; an early return releases it and leaves the installed one
    // untouched.
    OrtSessionPtr session(raw);
    if (read_model_facts(session.get(), path_utf8, facts) != 0) return 1;
    // The zero vector's length follows the feature length of the model being installed.
    std::vector<float> zeros(facts.feature_length, 0.0f);
    install_model(std::move(session), facts, zeros);
    return 0;
}

std::string shape_text(const std::vector<int64_t>& dims) {
    std::string text = "[";
    // An empty list gives "[]".
    for (size_t i = 0; i < dims.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

// Clears only the flags whose bit records that the path set them, then empties the mask, so flags
// given as parameters survive.
void forget_model_kind() {
    if (kind_flags_from_path & KIND_FROM_PATH_ULTRAFACE) is_ultraface_model = 0;
    if (kind_flags_from_path & KIND_FROM_PATH_YOLO) is_yolo_model = 0;
    if (kind_flags_from_path & KIND_FROM_PATH_DINO2) is_dino2_model = 0;
    if (kind_flags_from_path & KIND_FROM_PATH_CLIP14) is_clip14_model = 0;
    kind_flags_from_path = 0;
}

void run_session(OrtSession* session, const char* input_name, const tensor_ref& input,
                 const std::vector<const char*>& output_names, const std::vector<tensor_ref>& outputs) {
    // The count check runs before any runtime call, so mismatched lists fail without touching the
    // session.
    if (output_names.size() != outputs.size()) {
        throw OrtError(ORT_INVALID_ARGUMENT, "one output name per output tensor is needed");
    }
    OrtMemoryInfo* raw_memory = nullptr;
    // The memory info is built for each call and released when the call ends.
    ort_check(ort_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
    const OrtMemoryInfoPtr memory(raw_memory);

    const OrtValuePtr input_value = wrap_tensor(memory.get(), input);
    int is_tensor = 0;
    ort_check(ort_api->IsTensor(input_value.get(), &is_tensor));
    // Rejected here instead of in Run, with this file's own message.
    if (!is_tensor) throw OrtError(ORT_INVALID_ARGUMENT, "the input is not a tensor");

    std::vector<OrtValuePtr> output_values;
    std::vector<OrtValue*> output_handles;
    // Reserving keeps each OrtValue in place while the loop adds more, so the handles taken in the
    // loop stay valid.
    output_values.reserve(outputs.size());
    for (const tensor_ref& output : outputs) {
        output_values.push_back(wrap_tensor(memory.get(), output));
        output_handles.push_back(output_values.back().get());
    }
    const OrtValue* const inputs[] = {input_value.get()};
    // Outputs are passed as preallocated values, so the runtime writes results straight into the
    // callers' buffers and nothing needs copying afterwards.
    ort_check(ort_api->Run(session, nullptr, &input_name, inputs, 1, output_names.data(), output_names.size(),
                           output_handles.data()));
}

}  // namespace tarnlow
