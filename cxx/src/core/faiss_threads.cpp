#include "core/faiss_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <omp.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "platform/processors.h"

#ifdef TARNLOW_STATIC_OPENBLAS
// The thread counts of the OpenBLAS linked into this library.
extern "C" int blas_cpu_number;
extern "C" int blas_num_threads;

namespace {

// Runs before OpenBLAS's own start-up, a constructor of default priority,
// which would map a buffer for every processor (min of OMP_NUM_THREADS and
// the processor count) while the library is loaded: some 1 GB of address
// space on 8 cores, which a process under `ulimit -v` may not have, and
// OpenBLAS then retries for ever. Started for one thread it maps one; its
// first call on more OpenMP threads maps the others (it follows
// omp_get_max_threads, which FaissThreads bounds).
__attribute__((constructor(101))) void start_blas_for_one_thread() {
    blas_num_threads = 1;
    blas_cpu_number = 1;
}

}  // namespace
#endif

namespace tarnlow {

int blas_threads_within_address_limit(int wanted) {
    wanted = std::max(1, wanted);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const uint64_t used = loader::address_space_in_use();
    const uint64_t room = limit.rlim_cur > used ? (limit.rlim_cur - used) / 2 : 0;
    const int fit = static_cast<int>(std::min<uint64_t>(room / kBlasThreadBufferBytes, static_cast<uint64_t>(wanted)));
    const int threads = std::max(1, fit);
    static std::atomic<int> last_told{0};  // say it once per new count, not per search call
    if (threads < wanted && last_told.exchange(threads) != threads) {
        log_message(LOG_WARNING,
                    "The address-space limit (ulimit -v, %llu MB, %llu MB in use) leaves room for the BLAS buffers "
                    "of %d threads: using %d threads instead of %d\n",
                    static_cast<unsigned long long>(limit.rlim_cur >> 20), static_cast<unsigned long long>(used >> 20),
                    threads, threads, wanted);
    }
    return threads;
}

int threads_for_idle_processors(int wanted) {
    if (wanted <= 1 || std::getenv("OMP_NUM_THREADS") != nullptr) return wanted;
    const int team = team_for_current_load(wanted);
    if (team >= wanted) return wanted;
    log_message(LOG_DEBUG, "Other work keeps processors busy: faiss runs on %d threads instead of %d\n", team,
                wanted);
    return team;
}

FaissThreads::FaissThreads(int32_t threads) : previous_(omp_get_max_threads()) {
    int n = threads;
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n > 0) omp_set_num_threads(blas_threads_within_address_limit(n));
}

FaissThreads::~FaissThreads() { omp_set_num_threads(previous_); }

}  // namespace tarnlow
