#include "core/faiss_threads.h"

#include <omp.h>
#include <thread>

namespace tarnlow {

FaissThreads::FaissThreads(int32_t threads) : previous_(omp_get_max_threads()) {
    int n = threads;
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n > 0) omp_set_num_threads(n);
}

FaissThreads::~FaissThreads() { omp_set_num_threads(previous_); }

}  // namespace tarnlow
