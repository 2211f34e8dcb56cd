#include "core/threading.h"

#include <chrono>
#include <exception>
#include <limits>
#include <new>

#include "core/check.h"
#include "core/log.h"
#include "core/progress.h"
#include "core/settings.h"
#include "platform/library_locale.h"

namespace tarnlow {
namespace {

constexpr size_t kYoloBufferFloats = 2142000;  // the detector's whole output, any batch size
constexpr size_t kFaceBufferFactor = 24;
constexpr auto kLongestQueueSleep = std::chrono::milliseconds(1000);

// Whether a worker should end: the pool is stopping. Caller holds pool_mutex.
bool stop_requested() { return pool_stop_flag != 0; }

void run_job(pool_job& job, int index) {
    try {
        job(index);
    } catch (const std::exception& e) {
        report_failure("Thread pool", "Crashed job id %d %s", index, e.what());
    } catch (...) {
        // Anything else (a thrown int, a foreign exception) must not reach
        // the thread's edge: that would end the host process.
        report_failure("Thread pool", "Crashed job id %d %s", index, "unknown exception");
    }
}

// Moves the front job out; false when the pool is stopping.
bool take_job(pool_job& job) {
    std::unique_lock<std::mutex> lock(pool_mutex);
    pool_condition.wait(lock, [] { return stop_requested() || !job_queue.empty(); });
    if (stop_requested()) return false;
    job = std::move(job_queue.front());
    job_queue.pop_front();
    // The host may be waiting for the queue to drain.
    if (job_queue.empty()) pool_condition.notify_all();
    return true;
}

void resolve_num_threads() {
    if (num_threads != -1) return;
    const unsigned hardware = std::thread::hardware_concurrency();
    num_threads = hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

void set_progress_step() {
    // A step of 0 would make the users' "multiple of the step" tests divide by zero.
    if (num_threads < 1) return;
    if (num_images > 10000) {
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = num_threads * 4;
    } else if (num_threads > 16) {
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = num_threads * 2;
    }
}

void launch_workers(int count) {
    try {
        for (int i = 0; i < count; ++i) worker_threads.emplace_back(pool_worker, i);
    } catch (...) {
        // std::system_error, or bad_alloc for the thread's state. Workers
        // already started would otherwise outlive the run (and a joinable
        // std::thread ends the process when destroyed).
        stop_thread_pool(nullptr);
        throw;
    }
}

}  // namespace

void WorkerBuffers::reset(size_t count, size_t floats) {
    release();
    blocks_.resize(count);
    floats_ = floats;
}

bool WorkerBuffers::allocate_slot(size_t i) {
    blocks_[i].reset(new (std::nothrow) float[floats_]);
    return blocks_[i] != nullptr;
}

void WorkerBuffers::release() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    floats_ = 0;
}

size_t thread_buffer_floats(int32_t batch_size) {
    if (is_yolo_model) return kYoloBufferFloats;
    if (batch_size <= 0) return 0;
    size_t floats = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(batch_size), static_cast<size_t>(FEATURE_LENGTH), &floats)) {
        return 0;
    }
    if (is_ultraface_model && __builtin_mul_overflow(floats, kFaceBufferFactor, &floats)) return 0;
    return floats > std::numeric_limits<size_t>::max() / sizeof(float) ? 0 : floats;
}

int alloc_thread_buffers(int32_t batch_size) {
    TL_CHECK(num_threads > 0);
    TL_CHECK(batch_size > 0);
    const size_t floats = thread_buffer_floats(batch_size);
    TL_CHECK_TEXT(floats > 0 || FEATURE_LENGTH == 0, "batch_size x FEATURE_LENGTH fits in size_t");
    buffer.reset(static_cast<size_t>(num_threads), floats);
    for (size_t i = 0; i < buffer.count(); ++i) {
        TL_CHECK_TEXT(buffer.allocate_slot(i), "buffer[i] != NULL");
    }
    return 0;
}

int start_threads(int threads, bool alloc) {
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        progress_fraction = 0.0f;
    }
    run_start_ticks = clock_ticks();
    resolve_num_threads();
    set_progress_step();
    if (alloc) {
        const int s = alloc_thread_buffers(BATCH_SIZE);
        TL_CHECK(s == 0);
    }
    const int count = threads >= 1 ? threads : num_threads;
    // Without a worker the queue would never drain and the host would wait forever.
    TL_CHECK_TEXT(count > 0, "num_threads > 0");
    log_message(LOG_DEBUG, "Starting to run with %d threads\n", count);
    launch_workers(count);
    return 0;
}

void pool_push_job(pool_job job) {
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        job_queue.push_back(std::move(job));
    }
    pool_condition.notify_one();
}

void pool_worker(int index) {
    const LibraryLocale locale;
    for (;;) {
        pool_job job;
        if (!take_job(job)) return;
        run_job(job, index);
    }
}

size_t queued_job_count() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    return job_queue.size();
}

void wait_for_empty_queue() {
    if (worker_threads.empty()) return;
    std::unique_lock<std::mutex> lock(pool_mutex);
    while (!job_queue.empty()) {
        pool_condition.wait_for(lock, kLongestQueueSleep);
        // A push's single wake-up may have reached this thread instead of a
        // worker: pass it on, or a job could wait with every worker asleep.
        if (!job_queue.empty()) pool_condition.notify_one();
    }
}

void stop_thread_pool(JobRecords* records) {
    std::deque<pool_job> dropped;
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        pool_stop_flag = 1;
        // Queued jobs point into the records freed below; none may survive
        // into the next pool.
        dropped.swap(job_queue);
    }
    pool_condition.notify_all();
    for (std::thread& worker : worker_threads) worker.join();
    worker_threads.clear();
    if (!dropped.empty()) {
        log_message(LOG_DEBUG, "Dropped %llu queued jobs at pool stop\n",
                    static_cast<unsigned long long>(dropped.size()));
        dropped.clear();
    }
    if (records != nullptr) records->clear();
    buffer.release();
    std::lock_guard<std::mutex> lock(pool_mutex);
    pool_stop_flag = 0;
}

int ThreadPoolScope::start(int threads, bool alloc) {
    running_ = true;
    return start_threads(threads, alloc);
}

void ThreadPoolScope::stop() {
    if (!running_) return;
    running_ = false;
    stop_thread_pool(records_);
}

}  // namespace tarnlow
