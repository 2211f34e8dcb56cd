// The OpenMP thread count that faiss (and the OpenMP build of OpenBLAS)
// use for the calls made on this thread.
#pragma once

#include <cstdint>

#include "../../loader/address_space.h"

namespace tarnlow {

// Sets the calling thread's OpenMP thread count for its lifetime: `threads`
// when above 0, else the hardware's thread count, whatever OMP_NUM_THREADS
// the host process started with, but no more than the BLAS buffers that fit
// under an address-space limit (blas_threads_within_address_limit). The
// previous count comes back on destruction. Only the calling thread is
// affected.
class FaissThreads {
public:
    explicit FaissThreads(int32_t threads);
    ~FaissThreads();
    FaissThreads(const FaissThreads&) = delete;
    FaissThreads& operator=(const FaissThreads&) = delete;

private:
    int previous_;
};

// OpenBLAS maps one buffer of this much address space for each thread it runs
// a call on, and retries a buffer it cannot map for ever.
using loader::kBlasThreadBufferBytes;

// `wanted` lowered to what the machine's load leaves this process right now,
// for a parallel step that starts now (team_for_load): the processors of its
// affinity that other work leaves idle, where a larger team would queue
// behind the other programs' threads at every barrier (k-means on 8 threads
// took 1.3 times as long as on 4 with 4 of 8 cores busy), or the whole team
// where sharing the busy processors gets it further. Unchanged where the host
// set OMP_NUM_THREADS, for 1 thread, or when the machine cannot tell.
int threads_for_idle_processors(int wanted);

// `wanted` (at least 1), lowered so that the BLAS buffers of that many threads
// take at most half of the address space still free under RLIMIT_AS (the rest
// is left for the work); unchanged without a limit.
int blas_threads_within_address_limit(int wanted);

}  // namespace tarnlow
