// The library's four C exports: thin wrappers that convert the host's
// arguments and keep every exception inside the library.
#include "tarnlow.h"

#include <exception>
#include <mutex>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/library_locale.h"
#include "run/main_code.h"
#include "search/search.h"

namespace {

using namespace tarnlow;

std::wstring wide_arg(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }
std::string narrow_arg(const char* text) { return text ? std::string(text) : std::string(); }

// The exports share the process's run settings, model, feature matrix and
// query service: calls from several host threads (a Python host releases its
// lock around each call) take their turns, a query waits for a running
// do_main and do_main for a running query.
std::mutex export_mutex;

// The fatal line of an export that ended with an exception. Logging may
// fail as the work did (no memory left): nothing of it may leave the
// export, which would end the host.
int fail_export(const char* what) noexcept {
    run_error_flag.store(1, std::memory_order_relaxed);
    try {
        if (what) {
            log_message(LOG_FATAL, "Failed with system error %s\n", what);
        } else {
            log_message(LOG_FATAL, "Failed with unknown error \n");
        }
    } catch (...) {
    }
    return 1;
}

template <typename F>
int guarded(F&& body) noexcept {
    const LibraryLocale locale;  // the host's own locale is back on return
    try {
        std::lock_guard<std::mutex> turn(export_mutex);
        return body();
    } catch (const std::exception& e) {
        return fail_export(e.what());
    } catch (...) {
        return fail_export(nullptr);
    }
}

}  // namespace

extern "C" {

int do_main(const wchar_t* input_dir, const wchar_t* work_dir, const wchar_t* test_dir,
            const char* execution_provider, bool verbose, int32_t num_threads, uint64_t num_images,
            const char* kelp_param, const char* distance_funcname, float threshold, float lower_threshold,
            const char* /*reserved*/, const wchar_t* model_path, bool version_query, int32_t nearest_neighbors_k,
            int32_t d, int32_t run_mode, uint64_t /*unused*/, uint64_t min_offset, uint64_t max_offset,
            const char* nn_index_description, const char* nnf_param, const char* bounding_box, int32_t batch_size,
            int32_t resume_mode) {
    return guarded([&] {
        main_args args;
        args.input_dir = wide_arg(input_dir);
        args.work_dir = wide_arg(work_dir);
        args.test_dir = wide_arg(test_dir);
        args.execution_provider = narrow_arg(execution_provider);
        args.verbose = verbose;
        args.num_threads = num_threads;
        args.num_images = num_images;
        args.kelp_param = narrow_arg(kelp_param);
        args.distance_funcname = narrow_arg(distance_funcname);
        args.threshold = threshold;
        args.lower_threshold = lower_threshold;
        args.model_path = wide_arg(model_path);
        args.version_query = version_query;
        args.nearest_neighbors_k = nearest_neighbors_k;
        args.d = d;
        args.run_mode = run_mode;
        args.min_offset = min_offset;
        args.max_offset = max_offset;
        args.nn_index_description = narrow_arg(nn_index_description);
        args.nnf_param = narrow_arg(nnf_param);
        args.bounding_box = narrow_arg(bounding_box);
        args.batch_size = batch_size;
        args.resume_mode = resume_mode;
        return run_main(args);
    });
}

int init_search(int k, const char* work_dir, int d, const char* model_path, int verbose, const char* /*reserved*/,
                const char* kelp_param, float threshold) {
    return guarded([&] { return init_search_impl(k, work_dir, d, model_path, verbose, kelp_param, threshold); });
}

int search(const unsigned char* data, unsigned int size, int verbose, const char* query_image) {
    return guarded([&] { return search_impl(data, size, verbose, query_image); });
}

int vector_search(const float* vec, int count, int verbose, const char* query_image) {
    return guarded([&] { return vector_search_impl(vec, count, verbose, query_image); });
}

}  // extern "C"
