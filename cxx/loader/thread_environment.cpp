#include "thread_environment.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tarnlow::loader {
namespace {

// The count a thread variable of the environment sets, or 0.
int variable_threads(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::max(0, std::atoi(value)) : 0;
}

// The processors OpenBLAS maps buffers for when no thread count is set: all
// of the machine's, whatever the process's affinity (a host pinned to two
// processors of eight still needs eight buffers).
int blas_processors() {
    int count = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = std::max(count, CPU_COUNT(&set));
    return count;
}

// The buffers OpenBLAS maps while it is loaded: its OpenMP build (the
// library's, and Debian's that OpenCV loads) one per OMP_NUM_THREADS, else per
// processor; its pthread build reads OPENBLAS_NUM_THREADS and
// GOTO_NUM_THREADS first.
int blas_start_threads() {
    const int omp = variable_threads("OMP_NUM_THREADS");
    int pthreads = variable_threads("OPENBLAS_NUM_THREADS");
    if (pthreads == 0) pthreads = variable_threads("GOTO_NUM_THREADS");
    if (pthreads == 0) pthreads = omp;
    return std::max(omp > 0 ? omp : blas_processors(), pthreads > 0 ? pthreads : blas_processors());
}

bool libgomp_loaded() {
    void* gomp = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gomp) ::dlclose(gomp);  // only the reference just taken
    return gomp != nullptr;
}

std::string megabytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

bool fit_blas_buffers(std::string& error) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const uint64_t used = address_space_in_use();
    const uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    auto needs = [](uint64_t threads) { return kLoadAddressSpaceBytes + threads * kBlasThreadBufferBytes; };
    if (room >= needs(static_cast<uint64_t>(blas_start_threads())) + kRunBlasBytes) return true;
    // The host's own counts win: refused when even they do not fit.
    uint64_t threads = 1;
    std::string named;
    for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS"}) {
        if (const char* value = std::getenv(name)) {
            threads = std::max<uint64_t>(threads, static_cast<uint64_t>(std::max(1, std::atoi(value))));
            named += (named.empty() ? "" : ", ") + std::string(name) + "=" + value;
        }
    }
    if (room < needs(threads)) {
        error = "the address-space limit (ulimit -v, " + megabytes(limit.rlim_cur) + ", " + megabytes(used) +
                " in use) leaves ";
        error += named.empty() ? "too little room to load the library, which needs about " + megabytes(needs(1))
                               : "no room for the BLAS buffers of " + std::to_string(threads) + " threads (" +
                                     named + "): set 1 or raise the limit";
        return false;
    }
    ::setenv("OMP_NUM_THREADS", "1", 0);
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    return true;
}

}  // namespace

bool wait_policy_left_to_library() { return !std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT"); }

void set_library_wait_policy() { ::setenv("GOMP_SPINCOUNT", kLibrarySpinCount, 0); }

bool set_thread_environment(std::string& error) {
    if (wait_policy_left_to_library() && !libgomp_loaded()) set_library_wait_policy();
    return fit_blas_buffers(error);
}

}  // namespace tarnlow::loader
