/*
 * Bounds the bytes of images being decoded at once across threads: one total under budget_mutex,
 * plus a thread_local share per thread so that each thread can replace or give back only its own
 * part. hold_decode_memory first returns the caller's old share and then waits on budget_freed
 * until the total leaves room. Each return of bytes wakes the waiting threads.
 */
#include "image/decode_budget.h"

#include <condition_variable>
#include <mutex>

#include "core/settings.h"

namespace tarnlow {
namespace {

std::mutex budget_mutex;
std::condition_variable budget_freed;
uint64_t held_total = 0;  // under budget_mutex

// The calling thread's share; given back when the thread ends, as its kept
// pixels are then freed.
struct thread_share {
    uint64_t bytes = 0;
    ~thread_share() { replace(0); }
    void replace(uint64_t next) {
        std::lock_guard<std::mutex> lock(budget_mutex);
        held_total = held_total - bytes + next;
        bytes = next;
        budget_freed.notify_all();
    }
};

thread_local thread_share share;

// The setting is in megabytes, so shifting by 20 gives bytes: 512 becomes 536870912.
uint64_t budget_bytes() { return static_cast<uint64_t>(max_decode_memory_mb) << 20; }

}  // namespace

uint64_t decode_bytes_needed(uint64_t pixels, int bytes_per_sample, int samples) {
    // The 3 extra bytes a pixel are the 8-bit BGR copy; 1000 pixels of 4 one-byte samples need
    // 1000 * (4 + 3) = 7000 bytes.
    return pixels * (static_cast<uint64_t>(samples) * static_cast<uint64_t>(bytes_per_sample) + 3u);
}

bool hold_decode_memory(uint64_t bytes, const std::function<void()>& drop_pixels) {
    const uint64_t budget = budget_bytes();
    std::unique_lock<std::mutex> lock(budget_mutex);
    held_total -= share.bytes;
    share.bytes = 0;
    budget_freed.notify_all();
    // The old share is already returned here, so a refused image leaves the thread holding
    // nothing.
    if (bytes > budget) return false;
    if (held_total + bytes > budget) {
        // drop_pixels runs without the lock, so it may call this file's functions that take
        // budget_mutex without deadlocking; the wait then rechecks the total under the lock.
        lock.unlock();
        drop_pixels();
        lock.lock();
        budget_freed.wait(lock, [&] { return held_total + bytes <= budget; });
    }
    held_total += bytes;
    share.bytes = bytes;
    return true;
}

void count_decode_memory(uint64_t bytes) { share.replace(bytes); }

void release_decode_memory() { share.replace(0); }

uint64_t decode_memory_held() {
    std::lock_guard<std::mutex> lock(budget_mutex);
    return held_total;
}

}  // namespace tarnlow
