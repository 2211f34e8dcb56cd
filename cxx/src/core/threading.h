// The worker pool: one process-wide set of worker threads over one FIFO job
// queue, with one float scratch buffer per worker.
//
// Every user starts the pool, queues its jobs, waits for an empty queue and
// stops the pool; no pool lives from one use to the next. A job is any
// callable taking the index of the worker that runs it (0 .. workers - 1).
// Records that queued jobs point into are kept in a JobRecords list, which
// the stop frees after every worker has been joined.
//
// The globals below are defined in settings.cpp (load order). job_queue,
// pool_stop_flag and the progress fraction are guarded by pool_mutex;
// worker_threads, buffer and num_threads are touched only by the host thread
// while no job runs (a worker reads only its own buffer slot).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarnlow {

// A job: runs on a worker with that worker's index. What it returns is dropped.
using pool_job = std::function<void(int)>;

// Records bound into queued jobs (file_location, feature_properties, ...),
// owned here until stop_thread_pool clears the list. Copying is not allowed.
class JobRecords {
public:
    JobRecords() = default;
    JobRecords(const JobRecords&) = delete;
    JobRecords& operator=(const JobRecords&) = delete;

    // Takes ownership; the pointer stays valid until clear().
    template <class T>
    T* add(std::unique_ptr<T> record) {
        T* raw = record.get();
        records_.emplace_back(record.release(), [](void* p) { delete static_cast<T*>(p); });
        return raw;
    }
    template <class T, class... Args>
    T* emplace(Args&&... args) {
        return add(std::make_unique<T>(std::forward<Args>(args)...));
    }

    size_t size() const { return records_.size(); }
    void clear() { records_.clear(); }

private:
    std::vector<std::unique_ptr<void, void (*)(void*)>> records_;
};

// One scratch block of floats per worker slot; a slot is null until its
// block is allocated. Blocks are not cleared. Copying is not allowed.
class WorkerBuffers {
public:
    WorkerBuffers() = default;
    WorkerBuffers(const WorkerBuffers&) = delete;
    WorkerBuffers& operator=(const WorkerBuffers&) = delete;

    float* operator[](size_t worker) const { return worker < blocks_.size() ? blocks_[worker].get() : nullptr; }
    bool allocated() const { return !blocks_.empty(); }
    size_t count() const { return blocks_.size(); }
    size_t floats_each() const { return floats_; }

    // Frees what is held, then makes `count` null slots of `floats` each.
    void reset(size_t count, size_t floats);
    // Allocates slot i; false when memory is short.
    bool allocate_slot(size_t i);
    void release();

private:
    std::vector<std::unique_ptr<float[]>> blocks_;
    size_t floats_ = 0;
};

extern std::mutex pool_mutex;                // job_queue, pool_stop_flag, progress fraction
extern std::condition_variable pool_condition;  // on pool_mutex: jobs queued, queue drained, stop
extern std::deque<pool_job> job_queue;       // under pool_mutex
extern uint8_t pool_stop_flag;               // under pool_mutex; 1 while the pool stops
extern std::vector<std::thread> worker_threads;  // host thread only
extern WorkerBuffers buffer;                 // num_threads slots, or none

// Floats in one worker buffer for `batch_size` images or rows: 2,142,000 for
// YOLO, batch x FEATURE_LENGTH x 24 for the face detector, batch x
// FEATURE_LENGTH otherwise. 0 when the product does not fit in size_t.
size_t thread_buffer_floats(int32_t batch_size);

// Allocates num_threads buffers (replacing any held). 0, or 1 after a failed
// check (nothing is allocated before batch_size and num_threads are checked).
int alloc_thread_buffers(int32_t batch_size);

// Starts `threads` workers (below 1: num_threads; -1 there is first replaced
// by the hardware thread count), restarting the progress bar and the run
// clock. With `alloc` the buffers for BATCH_SIZE are allocated first. 0, or 1
// when buffers cannot be allocated or no worker would start. A thread that
// cannot be created raises std::system_error after the started ones stopped.
int start_threads(int threads, bool alloc);

// Queues a job and wakes one waiting worker.
void pool_push_job(pool_job job);

// The body of worker `index`: runs jobs until the pool stops. A job that
// throws is reported under "Thread pool" and the worker goes on.
void pool_worker(int index);

// Number of queued jobs (not counting the ones running), under pool_mutex.
size_t queued_job_count();

// Host thread: returns once the queue is empty (jobs may still be running).
// Wakes when a worker drains the queue, at the latest every 1000 ms. Returns
// at once when no worker runs.
void wait_for_empty_queue();

// Lets every worker finish its job in hand and joins it; drops jobs still
// queued; then frees `records` (when given) and the buffers.
void stop_thread_pool(JobRecords* records);

// Stops the pool on scope exit unless stopped already, so an early return or
// an exception between start and stop leaves no worker behind.
class ThreadPoolScope {
public:
    explicit ThreadPoolScope(JobRecords* records = nullptr) : records_(records) {}
    ThreadPoolScope(const ThreadPoolScope&) = delete;
    ThreadPoolScope& operator=(const ThreadPoolScope&) = delete;
    ~ThreadPoolScope() { stop(); }

    int start(int threads, bool alloc);
    void stop();

private:
    JobRecords* records_;
    bool running_ = false;
};

}  // namespace tarnlow
