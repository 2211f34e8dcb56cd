// The part of ONNX Runtime's C API that the library calls.
//
// The runtime ships no header for this build, so the function table is
// declared here: slots the library does not call are padding, and every used
// slot is pinned to its position by a static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// These are declared but never defined here, so the library holds them only by pointer. Their
// layout stays inside the runtime, and they cannot be created, copied or sized on this side.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtIoBinding;

// Enum values cross the C boundary as plain ints, so each enumerator must keep the number the
// runtime gives it. Only the members the library names are listed.
enum OrtLoggingLevel { ORT_LOGGING_LEVEL_VERBOSE = 0, ORT_LOGGING_LEVEL_INFO = 1, ORT_LOGGING_LEVEL_WARNING = 2,
                       ORT_LOGGING_LEVEL_ERROR = 3, ORT_LOGGING_LEVEL_FATAL = 4 };
enum OrtErrorCode { ORT_OK = 0, ORT_FAIL = 1, ORT_INVALID_ARGUMENT = 2, ORT_NO_SUCHFILE = 3, ORT_NO_MODEL = 4,
                    ORT_ENGINE_ERROR = 5, ORT_RUNTIME_EXCEPTION = 6, ORT_INVALID_PROTOBUF = 7 };
// The levels are not consecutive, since the highest is 99, so one level cannot be computed from
// another by adding one.
enum GraphOptimizationLevel { ORT_DISABLE_ALL = 0, ORT_ENABLE_BASIC = 1, ORT_ENABLE_EXTENDED = 2, ORT_ENABLE_ALL = 99 };
enum ExecutionMode { ORT_SEQUENTIAL = 0, ORT_PARALLEL = 1 };
enum OrtAllocatorType { OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType { OrtMemTypeCPUInput = -2, OrtMemTypeCPUOutput = -1, OrtMemTypeDefault = 0 };
// Only float and 8-bit unsigned element types are named here. A tensor of any other type reports a
// value that matches none of these enumerators.
enum ONNXTensorElementDataType { ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2 };
enum ONNXType { ONNX_TYPE_UNKNOWN = 0, ONNX_TYPE_TENSOR = 1 };

// Every member, whether a function pointer or a pad element, takes one pointer-sized slot, so the
// struct reads the runtime's table as an array indexed by slot number. A pad array of n pointers
// stands for n consecutive slots that the library never calls, and the number after each member is
// its slot. The struct ends at slot 216, so only that leading part of the runtime's table is ever
// read through it.
struct OrtApi {
    // A call that returns OrtStatus* returns null on success. A non-null status carries an error
    // code and message, belongs to the caller and is freed with ReleaseStatus.
    OrtStatus* (*CreateStatus)(OrtErrorCode code, const char* msg);                       // 0
    OrtErrorCode (*GetErrorCode)(const OrtStatus* status);                                // 1
    const char* (*GetErrorMessage)(const OrtStatus* status);                              // 2
    OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out);      // 3
    // These two pointers fill slots 4 and 5, so DisableTelemetryEvents falls at slot 6.
    void* pad4_5[2];
    OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env);                              // 6
    OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out);                                        // 7
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* data, size_t len,
                                         const OrtSessionOptions* options, OrtSession** out);  // 8
    // input_names and inputs are parallel arrays of n_in entries, and output_names and outputs are
    // parallel arrays of n_out entries. outputs receives one value for each requested name.
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, size_t n_in, const char* const* output_names, size_t n_out,
                      OrtValue** outputs);                                                // 9
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                          // 10
    OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions* options, const char* path);  // 11
    void* pad12;
    OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode mode);  // 13
    // These four pointers fill slots 14 through 17. A count here that is off by one would move
    // every member after it.
    void* pad14_17[4];
    OrtStatus* (*EnableCpuMemArena)(OrtSessionOptions* options);                          // 18
    OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options);                         // 19
    void* pad20_22[3];
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel level);  // 23
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int n);                // 24
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int n);                // 25
    void* pad26_29[4];
    OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);           // 30
    OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);          // 31
    void* pad32;
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t i, OrtTypeInfo** out);   // 33
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t i, OrtTypeInfo** out);  // 34
    void* pad35;
    OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t i, OrtAllocator* allocator,
                                      char** out);                                        // 36
    OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t i, OrtAllocator* allocator,
                                       char** out);                                       // 37
    // These are eleven slots, 38 through 48. Both numbers in a pad's name count, so its length is
    // the last slot minus the first plus one.
    void* pad38_48[11];
    // The tensor wraps `data` as given, so the buffer must stay alive and in place while the
    // OrtValue is in use. `bytes` must equal the element count times the element size: shape {1,
    // 3, 224, 224} of float needs 150528 x 4 = 602112 bytes.
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t bytes,
                                                 const int64_t* shape, size_t rank, ONNXTensorElementDataType type,
                                                 OrtValue** out);                         // 49
    OrtStatus* (*IsTensor)(const OrtValue* value, int* out);                              // 50
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);                      // 51
    void* pad52_54[3];
    // The returned info belongs to the type info: do not release it.
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                           const OrtTensorTypeAndShapeInfo** out);        // 55
    OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out);   // 56
    void* pad57_59[3];
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);  // 60
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);  // 61
    // `dims` must have room for n entries, with n taken from GetDimensionsCount on the same info.
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dims, size_t n);  // 62
    void* pad63;
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);  // 64
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);   // 65
    void* pad66_68[3];
    OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
    void* pad70_75[6];
    OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);                        // 76
    void* pad77;
    // A name that SessionGetInputName or SessionGetOutputName allocates with an allocator is freed
    // with AllocatorFree on that same allocator.
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                     // 78
    void* pad79_91[13];
    // Each object made by a call above is freed by its matching Release function: an OrtTypeInfo
    // by ReleaseTypeInfo, the shape info from GetTensorTypeAndShape by
    // ReleaseTensorTypeAndShapeInfo. The info returned by CastTypeInfoToTensorInfo is the
    // exception and is not released.
    void (*ReleaseEnv)(OrtEnv*);                                                          // 92
    void (*ReleaseStatus)(OrtStatus*);                                                    // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                            // 94
    void (*ReleaseSession)(OrtSession*);                                                  // 95
    void (*ReleaseValue)(OrtValue*);                                                      // 96
    void (*ReleaseRunOptions)(OrtRunOptions*);                                            // 97
    void (*ReleaseTypeInfo)(OrtTypeInfo*);                                                // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                    // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions*);                                    // 100
    // These 29 pointers fill slots 101 through 129.
    void* pad101_129[29];
    OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key, const char* value);  // 130
    void* pad131_132[2];
    // The calls go in this order: CreateIoBinding, then BindInput and BindOutput by name on that
    // binding, then RunWithBinding, and last ReleaseIoBinding to free the binding.
    OrtStatus* (*RunWithBinding)(OrtSession* session, const OrtRunOptions* run_options,
                                 const OrtIoBinding* binding);                            // 133
    OrtStatus* (*CreateIoBinding)(OrtSession* session, OrtIoBinding** out);               // 134
    void (*ReleaseIoBinding)(OrtIoBinding*);                                              // 135
    OrtStatus* (*BindInput)(OrtIoBinding* binding, const char* name, const OrtValue* value);   // 136
    OrtStatus* (*BindOutput)(OrtIoBinding* binding, const char* name, const OrtValue* value);  // 137
    // These 78 pointers fill slots 138 through 215, the longest stretch, and place the last member
    // at slot 216.
    void* pad138_215[78];
    // keys and values are parallel arrays of n strings that set the provider's options.
    OrtStatus* (*SessionOptionsAppendExecutionProvider)(OrtSessionOptions* options, const char* provider,
                                                        const char* const* keys, const char* const* values,
                                                        size_t n);                        // 216
};

// This is the runtime's entry table: GetApi, given a version number, returns the OrtApi laid out
// above, and GetVersionString gives the runtime's own version text.
struct OrtApiBase {
    const OrtApi* (*GetApi)(uint32_t version);  // null for a version the runtime lacks
    const char* (*GetVersionString)(void);
};

// This is the only symbol taken from the runtime by name. Declared inside extern "C", it is linked
// without C++ name mangling.
const OrtApiBase* OrtGetApiBase(void);

}  // extern "C"

namespace tarnlow::ort_slots {

// Gives the byte offset of slot i; with 8-byte pointers, slot(216) is 1728.
constexpr size_t slot(size_t i) { return i * sizeof(void*); }

// Each assert compares a member's offset with its slot, so a miscounted pad fails the build
// instead of calling the wrong function at run time. offsetof is allowed here because the struct
// holds only pointers.
static_assert(offsetof(OrtApi, CreateStatus) == slot(0));
static_assert(offsetof(OrtApi, GetErrorCode) == slot(1));
static_assert(offsetof(OrtApi, GetErrorMessage) == slot(2));
static_assert(offsetof(OrtApi, CreateEnv) == slot(3));
static_assert(offsetof(OrtApi, DisableTelemetryEvents) == slot(6));
static_assert(offsetof(OrtApi, CreateSession) == slot(7));
static_assert(offsetof(OrtApi, CreateSessionFromArray) == slot(8));
static_assert(offsetof(OrtApi, Run) == slot(9));
static_assert(offsetof(OrtApi, CreateSessionOptions) == slot(10));
static_assert(offsetof(OrtApi, SetOptimizedModelFilePath) == slot(11));
static_assert(offsetof(OrtApi, SetSessionExecutionMode) == slot(13));
static_assert(offsetof(OrtApi, EnableCpuMemArena) == slot(18));
static_assert(offsetof(OrtApi, DisableCpuMemArena) == slot(19));
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == slot(23));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == slot(24));
static_assert(offsetof(OrtApi, SetInterOpNumThreads) == slot(25));
static_assert(offsetof(OrtApi, SessionGetInputCount) == slot(30));
static_assert(offsetof(OrtApi, SessionGetOutputCount) == slot(31));
static_assert(offsetof(OrtApi, SessionGetInputTypeInfo) == slot(33));
static_assert(offsetof(OrtApi, SessionGetOutputTypeInfo) == slot(34));
static_assert(offsetof(OrtApi, SessionGetInputName) == slot(36));
static_assert(offsetof(OrtApi, SessionGetOutputName) == slot(37));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == slot(49));
static_assert(offsetof(OrtApi, IsTensor) == slot(50));
static_assert(offsetof(OrtApi, GetTensorMutableData) == slot(51));
static_assert(offsetof(OrtApi, CastTypeInfoToTensorInfo) == slot(55));
static_assert(offsetof(OrtApi, GetOnnxTypeFromTypeInfo) == slot(56));
static_assert(offsetof(OrtApi, GetTensorElementType) == slot(60));
static_assert(offsetof(OrtApi, GetDimensionsCount) == slot(61));
static_assert(offsetof(OrtApi, GetDimensions) == slot(62));
static_assert(offsetof(OrtApi, GetTensorShapeElementCount) == slot(64));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == slot(65));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == slot(69));
static_assert(offsetof(OrtApi, AllocatorFree) == slot(76));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == slot(78));
static_assert(offsetof(OrtApi, ReleaseEnv) == slot(92));
static_assert(offsetof(OrtApi, ReleaseStatus) == slot(93));
static_assert(offsetof(OrtApi, ReleaseMemoryInfo) == slot(94));
static_assert(offsetof(OrtApi, ReleaseSession) == slot(95));
static_assert(offsetof(OrtApi, ReleaseValue) == slot(96));
static_assert(offsetof(OrtApi, ReleaseRunOptions) == slot(97));
static_assert(offsetof(OrtApi, ReleaseTypeInfo) == slot(98));
static_assert(offsetof(OrtApi, ReleaseTensorTypeAndShapeInfo) == slot(99));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == slot(100));
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == slot(130));
static_assert(offsetof(OrtApi, RunWithBinding) == slot(133));
static_assert(offsetof(OrtApi, CreateIoBinding) == slot(134));
static_assert(offsetof(OrtApi, ReleaseIoBinding) == slot(135));
static_assert(offsetof(OrtApi, BindInput) == slot(136));
static_assert(offsetof(OrtApi, BindOutput) == slot(137));
// The last slot sums up every pad before it, since a wrong count in any of them would move it.
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider) == slot(216));

// The API version this header is written against.
constexpr uint32_t kApiVersion = 30;

}  // namespace tarnlow::ort_slots

namespace tarnlow {
// The runtime's function table, taken once at load; null when the runtime
// lacks kApiVersion.
extern const OrtApi* ort_api;
}  // namespace tarnlow
