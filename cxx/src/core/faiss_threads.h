// The OpenMP thread count that faiss (and the OpenMP build of OpenBLAS)
// use for the calls made on this thread.
#pragma once

#include <cstdint>

#include "../../loader/address_space.h"

namespace tarnlow {

// Sets the calling thread's OpenMP thread count for its lifetime: `threads`
// when above 0, else the hardware's thread count, whatever OMP_NUM_THREADS
// the host process started with, lowered to the team that can be had now:
// - no more threads than can be started (startable_threads, with libgomp's
//   stack size): libgomp ends the process when it cannot start one;
// - under an address-space limit, no more than the stacks, malloc arenas and
//   BLAS buffers of the added threads fit into half of the room left
//   (blas_threads_within_address_limit); OpenBLAS retries for ever a buffer
//   it cannot map.
// Teams of scopes alive on other threads at once (an archive run's jobs)
// keep what they were given: a new team counts without it. The previous
// count comes back on destruction. Only the calling thread is affected.
class FaissThreads {
public:
    explicit FaissThreads(int32_t threads);
    ~FaissThreads();
    FaissThreads(const FaissThreads&) = delete;
    FaissThreads& operator=(const FaissThreads&) = delete;

    // False when an address-space limit leaves no room for the BLAS buffers
    // of even one thread (reported): the step must not call faiss's products.
    bool ready() const { return ready_; }

private:
    int previous_;
    bool ready_ = true;
    int added_threads_ = 0;      // granted beyond the calling thread
    uint64_t granted_bytes_ = 0;  // address space granted to them
    bool counted_ = false;       // in the teams of scopes alive now
};

// The calling thread's OpenMP thread count set to 1 for its lifetime, for
// faiss's work without products on a thread of the worker pool, which is the
// parallelism already: faiss would start a team of every processor on each
// worker. The previous count comes back on destruction.
class SingleOpenMPThread {
public:
    SingleOpenMPThread();
    ~SingleOpenMPThread();
    SingleOpenMPThread(const SingleOpenMPThread&) = delete;
    SingleOpenMPThread& operator=(const SingleOpenMPThread&) = delete;

private:
    int previous_;
};

// OpenBLAS maps one buffer of this much address space for each thread it runs
// a call on, and retries a buffer it cannot map for ever.
using loader::kBlasThreadBufferBytes;

// Under an address-space limit: makes OpenBLAS map now the buffers that a
// product on one thread uses (by one small product), so that no later call
// on one thread has to map one, whatever the run's workers take of the room
// meanwhile. False, reported, when they do not fit into half of the room left
// (the rest is left for the work). True without a limit, and once done.
bool ready_blas_for_one_thread();

// `wanted` lowered to what the machine's load leaves this process right now,
// for a parallel step that starts now (team_for_load): the processors of its
// affinity that other work leaves idle, where a larger team would queue
// behind the other programs' threads at every barrier (k-means on 8 threads
// took 1.3 times as long as on 4 with 4 of 8 cores busy), or the whole team
// where sharing the busy processors gets it further. Unchanged where the host
// set OMP_NUM_THREADS, for 1 thread, or when the machine cannot tell.
int threads_for_idle_processors(int wanted);

// What each OpenMP thread beyond the first may map in a step: its stack
// (openmp_thread_stack_bytes), the malloc arena glibc gives a thread that
// allocates, and two BLAS buffers (OpenBLAS keeps one for each thread of its
// team, and a product faiss runs inside a parallel region takes another).
uint64_t added_thread_address_space();

// `wanted` (at least 1), lowered so that what each thread beyond the first
// may map (added_thread_address_space) takes at most half of the address
// space still free under RLIMIT_AS, less `pledged` bytes that teams alive on
// other threads may still map; unchanged without a limit.
int blas_threads_within_address_limit(int wanted, uint64_t pledged = 0);

}  // namespace tarnlow
