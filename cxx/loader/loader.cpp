// libtarnlow.so as the host loads it: picks the build of the library that
// this processor runs, loads it from the same folder on the first call and
// forwards the four exports to it; before that it sets the thread
// environment of OpenMP and OpenBLAS where the host has not
// (thread_environment.h). The builds differ only in faiss: one with
// AVX2/FMA distances (about twice as fast for large indexes), one generic.
// The AVX2 build executes AVX instructions as soon as it is loaded (faiss's
// static constructors included), so it is loaded only where the processor
// and the system offer every extension it was compiled for.
#include "tarnlow.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "shared_object_check.h"
#include "thread_environment.h"

#if defined(__x86_64__) && defined(__GLIBC__)
#include <sys/platform/x86.h>
#endif

namespace {

const char* const kGenericBuild = "libtarnlow_x86_64.so";
const char* const kAvx2Build = "libtarnlow_x86_64_avx2.so";
const char* const kOnnxRuntime = "libonnxruntime.so.1";

struct Exports {
    decltype(&::do_main) do_main = nullptr;
    decltype(&::init_search) init_search = nullptr;
    decltype(&::search) search = nullptr;
    decltype(&::vector_search) vector_search = nullptr;
};

// glibc's view, which also honours GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2.
bool processor_runs_avx2_build() {
#if defined(CPU_FEATURE_ACTIVE)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(F16C) &&
           CPU_FEATURE_ACTIVE(POPCNT);
#else
    return false;
#endif
}

// The folder of this file itself, links resolved: a host may load it through
// a link from another folder. Resolved while the library is loaded, before
// the host can change its working folder under a relative path.
std::string resolve_own_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&resolve_own_folder), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    std::string path = info.dli_fname;
    if (char* real = ::realpath(info.dli_fname, nullptr)) {
        path = real;
        std::free(real);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

const std::string& own_folder() {
    static const std::string folder = resolve_own_folder();
    return folder;
}

__attribute__((constructor)) void resolve_own_folder_at_load() { own_folder(); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// ONNX Runtime beside the builds, checked and loaded by its full path, so
// that the build's dependency on it is met by this very file.
bool open_onnx_runtime(const std::string& folder, std::string& error) {
    const std::string path = folder + "/" + kOnnxRuntime;
    if (!exists(path)) return true;  // the dynamic loader looks for it, or says it is missing
    if (!tarnlow::loader::is_whole_shared_object(path, error)) return false;
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : path + ": cannot be loaded";
        return false;
    }
    return true;
}

bool open_build(const std::string& path, Exports& out, std::string& error) {
    if (!tarnlow::loader::is_whole_shared_object(path, error)) return false;
    // Never closed: the library keeps threads and process-wide state.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : path + ": cannot be loaded";
        return false;
    }
    Exports e;
    e.do_main = reinterpret_cast<decltype(e.do_main)>(::dlsym(handle, "do_main"));
    e.init_search = reinterpret_cast<decltype(e.init_search)>(::dlsym(handle, "init_search"));
    e.search = reinterpret_cast<decltype(e.search)>(::dlsym(handle, "search"));
    e.vector_search = reinterpret_cast<decltype(e.vector_search)>(::dlsym(handle, "vector_search"));
    if (!e.do_main || !e.init_search || !e.search || !e.vector_search) {
        error = path + ": lacks one of the exports do_main, init_search, search, vector_search";
        return false;
    }
    out = e;
    return true;
}

void open_a_build(Exports& exports, std::string& error) {
    const std::string& folder = own_folder();
    if (!tarnlow::loader::set_thread_environment(error) || !open_onnx_runtime(folder, error)) return;
    if (processor_runs_avx2_build() && exists(folder + "/" + kAvx2Build)) {
        if (open_build(folder + "/" + kAvx2Build, exports, error)) return;
        std::fprintf(stderr, "Tarnlow: %s; loading the generic build instead\n", error.c_str());
    }
    open_build(folder + "/" + kGenericBuild, exports, error);
}

// The build's exports, loaded once; null ones when no build could be loaded.
const Exports& build() {
    static Exports exports;
    static std::string error;
    static std::once_flag once;
    std::call_once(once, [] { open_a_build(exports, error); });
    // Said on every refused call (there is no log folder yet), not only the first.
    if (!exports.do_main) std::fprintf(stderr, "Tarnlow: cannot load the library: %s\n", error.c_str());
    return exports;
}

}  // namespace

extern "C" {

TARNLOW_API int do_main(const wchar_t* input_dir, const wchar_t* work_dir, const wchar_t* test_dir,
                        const char* execution_provider, bool verbose, int32_t num_threads, uint64_t num_images,
                        const char* kelp_param, const char* distance_funcname, float threshold,
                        float lower_threshold, const char* reserved, const wchar_t* model_path, bool version_query,
                        int32_t nearest_neighbors_k, int32_t d, int32_t run_mode, uint64_t unused,
                        uint64_t min_offset, uint64_t max_offset, const char* nn_index_description,
                        const char* nnf_param, const char* bounding_box, int32_t batch_size, int32_t resume_mode) {
    const Exports& e = build();
    if (!e.do_main) return 1;
    return e.do_main(input_dir, work_dir, test_dir, execution_provider, verbose, num_threads, num_images, kelp_param,
                     distance_funcname, threshold, lower_threshold, reserved, model_path, version_query,
                     nearest_neighbors_k, d, run_mode, unused, min_offset, max_offset, nn_index_description,
                     nnf_param, bounding_box, batch_size, resume_mode);
}

TARNLOW_API int init_search(int k, const char* work_dir, int d, const char* model_path, int verbose,
                            const char* reserved, const char* kelp_param, float threshold) {
    const Exports& e = build();
    return e.init_search ? e.init_search(k, work_dir, d, model_path, verbose, reserved, kelp_param, threshold) : 1;
}

TARNLOW_API int search(const unsigned char* data, unsigned int size, int verbose, const char* query_image) {
    const Exports& e = build();
    return e.search ? e.search(data, size, verbose, query_image) : 1;
}

TARNLOW_API int vector_search(const float* vec, int count, int verbose, const char* query_image) {
    const Exports& e = build();
    return e.vector_search ? e.vector_search(vec, count, verbose, query_image) : 1;
}

}  // extern "C"
