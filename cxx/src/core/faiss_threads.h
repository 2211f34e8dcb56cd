// The OpenMP thread count that faiss (and the OpenMP build of OpenBLAS)
// use for the calls made on this thread.
#pragma once

#include <cstdint>

namespace tarnlow {

// Sets the calling thread's OpenMP thread count for its lifetime: `threads`
// when above 0, else the hardware's thread count, whatever OMP_NUM_THREADS
// the host process started with. The previous count comes back on
// destruction. Only the calling thread is affected.
class FaissThreads {
public:
    explicit FaissThreads(int32_t threads);
    ~FaissThreads();
    FaissThreads(const FaissThreads&) = delete;
    FaissThreads& operator=(const FaissThreads&) = delete;

private:
    int previous_;
};

}  // namespace tarnlow
