#include "core/faiss_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <omp.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "platform/processors.h"
#include "platform/thread_creation.h"

// The Fortran BLAS entry (OpenBLAS, linked with faiss).
extern "C" int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                      const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                      const float* beta, float* c, const int* ldc);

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
namespace {

// glibc reserves this much address space for the malloc arena of a thread
// that allocates while the other arenas are in use.
constexpr uint64_t kThreadArenaBytes = uint64_t{64} << 20;

// The address-space limit and the address space in use; false without a
// limit.
bool address_space_limit(uint64_t& limit, uint64_t& used) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    limit = rl.rlim_cur;
    used = loader::address_space_in_use();
    return true;
}

// Half of what is free under the limit: the rest is left for the work.
uint64_t half_the_room(uint64_t limit, uint64_t used) { return limit > used ? (limit - used) / 2 : 0; }

// What the teams of FaissThreads scopes alive now were given: it may not
// have been started or mapped yet, so a new team counts without it.
struct team_share {
    int scopes = 0;
    int added_threads = 0;  // beyond each scope's own thread
    uint64_t bytes = 0;     // address space they may map

    team_share& operator+=(const team_share& o) {
        scopes += o.scopes;
        added_threads += o.added_threads;
        bytes += o.bytes;
        return *this;
    }
    team_share& operator-=(const team_share& o) {
        scopes -= o.scopes;
        added_threads -= o.added_threads;
        bytes -= o.bytes;
        return *this;
    }
};

// The teams alive on every thread, and whether the buffers of one thread's
// products are mapped: OpenBLAS never unmaps a buffer, so once mapped they
// stay for the life of the process.
struct live_teams {
    std::mutex mutex;
    team_share all;
    bool one_thread_buffers_mapped = false;
};

live_teams& teams() {
    static live_teams alive;
    return alive;
}

// The part of teams().all alive on this thread: a scope inside another on
// the same thread runs no product beside it, and reuses its threads.
team_share& teams_here() {
    thread_local team_share here;
    return here;
}

// One product large enough for OpenBLAS's general road (small ones may be
// computed without its buffer), on this thread alone: OpenBLAS maps the
// buffer of a product beside the one its start-up mapped for its one thread.
void map_one_thread_buffers() {
    constexpr int kSide = 256;
    const std::vector<float> a(kSide * kSide, 1.0f);
    std::vector<float> c(kSide * kSide);
    const float one = 1.0f, zero = 0.0f;
    const SingleOpenMPThread alone;
    sgemm_("N", "N", &kSide, &kSide, &kSide, &one, a.data(), &kSide, a.data(), &kSide, &zero, c.data(), &kSide);
}

void refuse_blas(uint64_t limit, uint64_t used, uint64_t needed) {
    report_failure("Out of resources",
                   "Error: the address-space limit (ulimit -v, %llu MB, %llu MB in use) leaves no room for the BLAS "
                   "buffers of faiss (%llu MB, and as much again for the work): raise the limit\n",
                   static_cast<unsigned long long>(limit >> 20), static_cast<unsigned long long>(used >> 20),
                   static_cast<unsigned long long>(needed >> 20));
}

// ready_blas_for_one_thread for a caller that holds alive.mutex, with what
// the teams of other threads were given set aside.
bool ready_for_one_thread(live_teams& alive, const team_share& elsewhere) {
    if (alive.one_thread_buffers_mapped) return true;
    uint64_t limit = 0, used = 0;
    if (!address_space_limit(limit, used)) return true;
    if (half_the_room(limit, used) < elsewhere.bytes + kBlasThreadBufferBytes) {
        refuse_blas(limit, used, kBlasThreadBufferBytes);
        return false;
    }
    map_one_thread_buffers();
    alive.one_thread_buffers_mapped = true;
    return true;
}

// Whether a step may run faiss's products now: the buffers of one thread are
// mapped (or mapped now) and, while a step runs on another thread, there is
// room for `own_product`, the buffer of a product of its own. Reported when
// not.
bool blas_room_for_step(live_teams& alive, const team_share& elsewhere, uint64_t own_product) {
    if (!ready_for_one_thread(alive, elsewhere)) return false;
    uint64_t limit = 0, used = 0;
    if (own_product == 0 || !address_space_limit(limit, used)) return true;
    if (half_the_room(limit, used) >= elsewhere.bytes + own_product) return true;
    refuse_blas(limit, used, own_product);
    return false;
}

// `wanted` lowered to the threads that can be started now beyond those the
// teams alive elsewhere were given: the calling thread and what the try
// started less those.
int startable_team(int wanted, int pledged_threads) {
    if (wanted <= 1) return wanted;
    const int started = startable_threads(wanted - 1 + pledged_threads, openmp_thread_stack_bytes());
    const int team = std::min(wanted, 1 + std::max(0, started - pledged_threads));
    static std::atomic<int> last_told{0};
    if (team < wanted && last_told.exchange(team) != team) {
        log_message(LOG_WARNING,
                    "Only %d more threads can be started (the user's process limit, or the stack of each, "
                    "OMP_STACKSIZE): faiss runs on %d threads instead of %d\n",
                    team - 1, team, wanted);
    }
    return team;
}

}  // namespace

uint64_t added_thread_address_space() {
    return openmp_thread_stack_bytes() + kThreadArenaBytes + 2 * kBlasThreadBufferBytes;
}

bool ready_blas_for_one_thread() {
    live_teams& alive = teams();
    std::lock_guard<std::mutex> lock(alive.mutex);
    team_share elsewhere = alive.all;
    elsewhere -= teams_here();
    return ready_for_one_thread(alive, elsewhere);
}

int blas_threads_within_address_limit(int wanted, uint64_t pledged) {
    wanted = std::max(1, wanted);
    uint64_t limit = 0, used = 0;
    if (!address_space_limit(limit, used)) return wanted;
    const uint64_t room = half_the_room(limit, used);
    const uint64_t free = room > pledged ? room - pledged : 0;
    const uint64_t fit = free / added_thread_address_space();
    const int threads = static_cast<int>(std::min<uint64_t>(1 + fit, static_cast<uint64_t>(wanted)));
    static std::atomic<int> last_told{0};  // say it once per new count, not per step or query
    if (threads < wanted && last_told.exchange(threads) != threads) {
        log_message(LOG_WARNING,
                    "The address-space limit (ulimit -v, %llu MB, %llu MB in use) leaves room for the BLAS buffers "
                    "of %d threads: using %d threads instead of %d\n",
                    static_cast<unsigned long long>(limit >> 20), static_cast<unsigned long long>(used >> 20),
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

SingleOpenMPThread::SingleOpenMPThread() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }

SingleOpenMPThread::~SingleOpenMPThread() { omp_set_num_threads(previous_); }

FaissThreads::FaissThreads(int32_t threads) : previous_(omp_get_max_threads()) {
    int n = threads;
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n <= 0) return;
    live_teams& alive = teams();
    std::lock_guard<std::mutex> lock(alive.mutex);
    team_share elsewhere = alive.all;
    elsewhere -= teams_here();
    // A product on another thread at the same time takes a buffer of its own.
    const uint64_t own_product = elsewhere.scopes > 0 ? kBlasThreadBufferBytes : 0;
    ready_ = blas_room_for_step(alive, elsewhere, own_product);
    n = blas_threads_within_address_limit(ready_ ? n : 1, elsewhere.bytes + own_product);
    n = startable_team(n, elsewhere.added_threads);
    added_threads_ = n - 1;
    granted_bytes_ = own_product + static_cast<uint64_t>(added_threads_) * added_thread_address_space();
    counted_ = true;
    const team_share granted{1, added_threads_, granted_bytes_};
    alive.all += granted;
    teams_here() += granted;
    omp_set_num_threads(n);
}

FaissThreads::~FaissThreads() {
    if (counted_) {
        live_teams& alive = teams();
        std::lock_guard<std::mutex> lock(alive.mutex);
        const team_share granted{1, added_threads_, granted_bytes_};
        alive.all -= granted;
        teams_here() -= granted;
    }
    omp_set_num_threads(previous_);
}

}  // namespace tarnlow
