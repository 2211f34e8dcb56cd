/*
 * Tests the worker pool. start_threads or ThreadPoolScope starts workers and, if asked, per-thread
 * float buffers; pool_push_job queues jobs that receive their worker's id; wait_for_empty_queue
 * waits for the queue to drain; stop_thread_pool or the scope's stop joins the workers, frees the
 * buffers and destroys the JobRecords it is given. Threads are counted through /proc/self/task, so
 * tests can check that no worker outlives a stop. The pool is driven by globals such as
 * num_threads, BATCH_SIZE, FEATURE_LENGTH, buffer and worker_threads, which tests set before
 * starting. Other tests cover buffer size arithmetic, failed-check messages, the progress step
 * chosen at start, and cleanup when thread creation fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "core/threading.h"
#include "child_process.h"
#include "test_util.h"

using namespace tarnlow;
using tarnlow::testing::TempDir;

namespace {

using tarnlow::testing::kSanitized;

using TaskIds = std::set<std::string>;

// The process's threads by kernel id.
TaskIds task_ids() {
    // A sanitizer starts a helper thread of its own with the first thread a
    // test creates: let that happen before looking.
    static const bool warmed = [] {
        // Run once, on the first call only, so the sanitizer's helper thread already exists when
        // the first snapshot is taken.
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    TaskIds ids;
    // Each entry is a kernel thread id of this process, the calling thread included.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

TaskIds tasks_since(const TaskIds& before) {
    TaskIds added;
    for (const std::string& id : task_ids()) {
        // Reports only ids missing from before; a thread that has ended since then is not counted.
        if (before.count(id) == 0) added.insert(id);
    }
    return added;
}

// True once no thread started after `before` is left. The kernel removes a
// joined thread's /proc entry a moment after it wakes the joiner, so this
// waits for it (up to a deadline no busy machine reaches) instead of
// looking once.
bool back_to(const TaskIds& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tasks_since(before).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Polls every millisecond until the new threads are gone or the 30-second deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A record bound into jobs; counts how many were freed.
struct counted_record {
    explicit counted_record(std::atomic<int>* freed_count) : freed(freed_count) {}
    // Each destruction increments the shared counter, so a test can see how many records the pool
    // freed.
    ~counted_record() { ++*freed; }
    std::atomic<int>* freed;
};

void use_temp_work_dir(const TempDir& dir) {
    // Errors are written to error.msg under this directory; the two settings below let them print
    // to stdout, where the tests capture them.
    work_dir = safe_reconvert(dir.path());
    global_log_error_level = 1;
    quiet = 0;
}

bool stop_seen() {
    // Read under pool_mutex so that the blocking job sees the stop flag set by the host thread.
    std::lock_guard<std::mutex> lock(pool_mutex);
    return pool_stop_flag != 0;
}

}  // namespace

TEST(ThreadPool, TwentyJobsOnFourWorkersAllRunAndLeaveNothing) {
    num_threads = 4;
    BATCH_SIZE = 2;
    FEATURE_LENGTH = 8;
    is_yolo_model = is_ultraface_model = 0;
    const TaskIds threads_before = task_ids();

    std::atomic<int> freed{0};
    JobRecords records;
    ThreadPoolScope pool(&records);
    // Thread argument 0 starts num_threads workers; true also allocates the per-thread buffers.
    ASSERT_EQ(pool.start(0, true), 0);
    EXPECT_EQ(tasks_since(threads_before).size(), 4u);
    ASSERT_EQ(buffer.count(), 4u);
    // 16 floats = BATCH_SIZE 2 × FEATURE_LENGTH 8, the plain-model rule that
    // BufferSizeIsExactBeyond32Bits checks.
    EXPECT_EQ(buffer.floats_each(), 16u);

    // Each slot is written by its own job only, and read after the joins.
    std::vector<int> worker_of(20, -1);
    std::vector<int> runs(20, 0);
    for (int j = 0; j < 20; ++j) {
        counted_record* rec = records.emplace<counted_record>(&freed);
        // The worker id picks which buffer slot the job fills, so each id must be within 0..3.
        pool_push_job([rec, j, &worker_of, &runs](int id) {
            ASSERT_NE(rec->freed, nullptr);
            worker_of[j] = id;
            ++runs[j];
            float* scratch = buffer[static_cast<size_t>(id)];
            for (size_t i = 0; i < buffer.floats_each(); ++i) scratch[i] = static_cast<float>(j);
        });
    }
    wait_for_empty_queue();
    EXPECT_EQ(queued_job_count(), 0u);
    // Stopping joins the workers, so worker_of and runs are read only after every job has
    // finished.
    pool.stop();

    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(runs[j], 1) << "job " << j;
        EXPECT_GE(worker_of[j], 0) << "job " << j;
        EXPECT_LE(worker_of[j], 3) << "job " << j;
    }
    // All 20 records are freed by the stop because the scope was given &records.
    EXPECT_EQ(freed.load(), 20);
    EXPECT_EQ(records.size(), 0u);
    EXPECT_TRUE(worker_threads.empty());
    EXPECT_FALSE(buffer.allocated());
    EXPECT_TRUE(back_to(threads_before));
}

TEST(ThreadPool, ThrowingJobIsReportedAndOthersRun) {
    TempDir dir;
    use_temp_work_dir(dir);
    num_threads = 2;
    std::atomic<int> ran{0};
    std::atomic<int> std_thrower{-1}, int_thrower{-1};

    ::testing::internal::CaptureStdout();
    ThreadPoolScope pool;
    ASSERT_EQ(pool.start(0, false), 0);
    for (int j = 0; j < 10; ++j) {
        // Job 3 throws a standard exception and job 6 throws an int; each stores its worker id
        // first so the expected message can name it.
        pool_push_job([&, j](int id) {
            if (j == 3) {
                std_thrower = id;
                throw std::runtime_error("disk on fire");
            }
            if (j == 6) {
                int_thrower = id;
                throw 42;  // not a standard exception
            }
            ++ran;
        });
    }
    wait_for_empty_queue();
    pool.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();

    // 8 = 10 jobs minus the two that threw, so a throwing job does not stop its worker from taking
    // later jobs.
    EXPECT_EQ(ran.load(), 8);
    EXPECT_NE(out.find("[ERROR] Crashed job id " + std::to_string(std_thrower.load()) + " disk on fire"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[ERROR] Crashed job id " + std::to_string(int_thrower.load()) + " unknown exception"),
              std::string::npos)
        << out;
    // Only the standard exception's text is checked in the log file.
    const std::string log = tarnlow::testing::read_file(dir / "error.msg");
    EXPECT_NE(log.find("Crashed job id " + std::to_string(std_thrower.load()) + " disk on fire"), std::string::npos)
        << log;
}

TEST(ThreadPool, StopWithJobsQueuedLeavesNoneForNextPool) {
    num_threads = 1;
    std::atomic<int> freed{0};
    std::atomic<int> stale_runs{0};
    std::atomic<bool> blocker_started{false};
    JobRecords records;

    // Starts the single worker without buffers.
    ASSERT_EQ(start_threads(0, false), 0);
    // The only worker holds this job until the host has begun to stop.
    pool_push_job([&](int) {
        blocker_started = true;
        while (!stop_seen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // These five jobs wait behind the blocker, each with a record owned by records.
    for (int j = 0; j < 5; ++j) {
        counted_record* rec = records.emplace<counted_record>(&freed);
        pool_push_job([rec, &stale_runs](int) {
            if (rec->freed != nullptr) ++stale_runs;
        });
    }
    while (!blocker_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopping while the blocker runs must drop the five queued jobs without running them and
    // still free their records.
    stop_thread_pool(&records);

    EXPECT_EQ(freed.load(), 5);
    EXPECT_EQ(queued_job_count(), 0u);
    EXPECT_EQ(stale_runs.load(), 0);

    std::atomic<int> fresh_runs{0};
    // A new pool must start with an empty queue: only the fresh job may run.
    ASSERT_EQ(start_threads(0, false), 0);
    pool_push_job([&](int) { ++fresh_runs; });
    wait_for_empty_queue();
    // nullptr: no records to free.
    stop_thread_pool(nullptr);
    EXPECT_EQ(fresh_runs.load(), 1);
    EXPECT_EQ(stale_runs.load(), 0);
}

TEST(ThreadPool, StopWithEmptyQueueEndsEveryWorker) {
    num_threads = 3;
    const TaskIds threads_before = task_ids();
    ASSERT_EQ(start_threads(0, false), 0);
    EXPECT_EQ(tasks_since(threads_before).size(), 3u);
    stop_thread_pool(nullptr);
    EXPECT_TRUE(worker_threads.empty());
    EXPECT_TRUE(back_to(threads_before));
}

TEST(ThreadPool, BufferSizeIsExactBeyond32Bits) {
    struct Case {
        uint8_t yolo, face;
        int32_t batch;
        uint64_t feature_length;
        size_t floats;
    };
    // Worked sizes: YOLO is 2142000 at any batch; face is batch × length × 24, so 2 × 4410 × 24 =
    // 211680; plain is batch × length, so 3 × 576 = 1728; 100000 × 4410 × 24 = 10584000000 needs
    // more than 32 bits; 4000000 × 768 = 3072000000 exceeds INT32_MAX; a batch of zero or below
    // gives 0.
    const Case cases[] = {
        {1, 0, 8, 576, 2142000},                 // YOLO: whatever the batch size
        {0, 1, 2, 4410, 2u * 4410u * 24u},       // face detector
        {0, 0, 3, 576, 1728},
        {0, 1, 100000, 4410, 10584000000ull},    // 32-bit product would wrap
        {0, 0, 4000000, 768, 3072000000ull},     // above INT32_MAX
        {0, 0, 0, 576, 0},
        {0, 0, -5, 576, 0},
    };
    for (const Case& c : cases) {
        is_yolo_model = c.yolo;
        is_ultraface_model = c.face;
        FEATURE_LENGTH = c.feature_length;
        EXPECT_EQ(thread_buffer_floats(c.batch), c.floats) << "batch " << c.batch;
    }
    // The model flags are reset so later tests get plain-model sizes.
    is_yolo_model = is_ultraface_model = 0;
}

TEST(ThreadPool, FailedChecksAllocateNothing) {
    TempDir dir;
    use_temp_work_dir(dir);
    FEATURE_LENGTH = 576;
    struct Case {
        int32_t threads;
        int32_t batch;
        const char* message;
    };
    const Case cases[] = {
        {4, 0, "Failed assertion batch_size > 0"},
        {4, -3, "Failed assertion batch_size > 0"},
        {0, 8, "Failed assertion num_threads > 0"},
    };
    for (const Case& c : cases) {
        num_threads = c.threads;
        // Cleared so the check sees this case set the flag again.
        run_error_flag = 0;
        ::testing::internal::CaptureStdout();
        // A failed check returns 1, allocates nothing and sets run_error_flag.
        EXPECT_EQ(alloc_thread_buffers(c.batch), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(buffer.allocated());
        EXPECT_EQ(run_error_flag.load(), 1);
    }
}

TEST(ThreadPool, StartFailsWithoutWorkersOrBuffers) {
    TempDir dir;
    use_temp_work_dir(dir);
    const TaskIds threads_before = task_ids();
    struct Case {
        int32_t num_threads;
        int32_t batch;
        bool alloc;
        const char* message;
    };
    // When buffers are requested, a failed buffer check is reported as "s == 0"; without them the
    // num_threads check reports itself.
    const Case cases[] = {
        {0, 1, true, "Failed assertion s == 0"},
        {0, 1, false, "Failed assertion num_threads > 0"},
        {2, 0, true, "Failed assertion s == 0"},
    };
    for (const Case& c : cases) {
        num_threads = c.num_threads;
        BATCH_SIZE = c.batch;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(start_threads(0, c.alloc), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_TRUE(worker_threads.empty());
        EXPECT_TRUE(back_to(threads_before));
        wait_for_empty_queue();  // returns at once: nobody would drain the queue
        // Called after a failed start as well, so the next case begins from a stopped pool.
        stop_thread_pool(nullptr);
    }
    BATCH_SIZE = 1;
}

TEST(ThreadPool, StartSetsThreadCountAndProgressStep) {
    struct Case {
        int32_t num_threads;
        uint64_t images;
        int threads_arg;
        int32_t step;
        size_t workers;
    };
    // hardware_concurrency may return 0; at least one thread is assumed.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Mirrors the table below: with 5000 images the step is twice the thread count above 16
    // threads, otherwise 25.
    const int32_t hw_step_small = hw > 16 ? static_cast<int32_t>(hw) * 2 : 25;
    const Case cases[] = {
        {-1, 5000, 0, hw_step_small, hw},
        {-1, 20000, 0, static_cast<int32_t>(hw) * 4, hw},
        {32, 5000, 1, 64, 1},
        {32, 20000, 1, 128, 1},
        {8, 20000, 2, 32, 2},
        {16, 100, 4, 25, 4},
    };
    FEATURE_LENGTH = 4;
    BATCH_SIZE = 1;
    is_yolo_model = is_ultraface_model = 0;
    for (const Case& c : cases) {
        num_threads = c.num_threads;
        num_images = c.images;
        // Reset for each case because start overwrites it.
        UPDATE_PROGRESS_BAR_EVERY_IMAGE = 25;
        ASSERT_EQ(start_threads(c.threads_arg, true), 0);
        EXPECT_EQ(worker_threads.size(), c.workers);
        // -1 is replaced by the hardware thread count.
        EXPECT_EQ(num_threads, c.num_threads == -1 ? static_cast<int32_t>(hw) : c.num_threads);
        // Buffers follow num_threads, not the worker count.
        EXPECT_EQ(buffer.count(), static_cast<size_t>(num_threads));
        EXPECT_EQ(UPDATE_PROGRESS_BAR_EVERY_IMAGE, c.step) << c.num_threads << " threads, " << c.images;
        stop_thread_pool(nullptr);
    }
    num_images = 0;
}

// Thread creation fails once the address space is used up; the workers
// already started must not outlive the failed start. Runs in a child: the
// limit stays there.
TEST(ThreadPool, ThreadCreationFailureStopsStartedWorkers) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    // Runs in a child so that the lowered address-space limit stays out of this process.
    tarnlow::testing::expect_child_succeeds([] {
        global_log_error_level = 1;
        num_threads = 256;
        struct rlimit limit {};
        getrlimit(RLIMIT_AS, &limit);
        // The limit is the address space already in use plus 24 MiB (24 << 20), too little for the
        // stacks of 256 threads.
        limit.rlim_cur = static_cast<rlim_t>(tarnlow::testing::address_space_in_use() + (24u << 20));
        // Exit code 4 marks a failed setrlimit, as distinct from a failed check.
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
        bool thrown = false;
        try {
            // Thread creation is expected to throw std::system_error after the workers already
            // started have been stopped.
            start_threads(256, false);
        } catch (const std::system_error&) {
            thrown = true;
        }
        // The child succeeds only if start_threads threw and no workers remain.
        return thrown && worker_threads.empty() ? 0 : 1;
    });
}
