#include "platform/thread_creation.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarnlow {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) p++;
    return p;
}

// The process's default thread stack (RLIMIT_STACK's, or what the host set
// with pthread_setattr_default_np), which libgomp's threads get unless
// OMP_STACKSIZE asks for another.
uint64_t default_thread_stack_bytes() {
    pthread_attr_t attr;
    size_t size = 0;
    if (::pthread_getattr_default_np(&attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    return size;
}

// Up to `most` started threads that wait until this is destroyed, then end
// and are joined.
class WaitingThreads {
public:
    WaitingThreads(uint64_t stack_bytes, int most) {
        ::pthread_attr_init(&attr_);
        // As libgomp does: a size the system refuses leaves the default.
        if (stack_bytes > 0) ::pthread_attr_setstacksize(&attr_, static_cast<size_t>(stack_bytes));
        threads_.reserve(static_cast<size_t>(most));  // a started thread always finds its slot
    }
    ~WaitingThreads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        released_signal_.notify_all();
        for (const pthread_t thread : threads_) ::pthread_join(thread, nullptr);
        ::pthread_attr_destroy(&attr_);
    }
    WaitingThreads(const WaitingThreads&) = delete;
    WaitingThreads& operator=(const WaitingThreads&) = delete;

    bool start_one() {
        if (threads_.size() == threads_.capacity()) return false;
        // A waiting thread never takes a signal meant for the host: it
        // starts with every signal blocked.
        sigset_t all, caller;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &caller);
        pthread_t thread;
        const bool started = ::pthread_create(&thread, &attr_, &WaitingThreads::wait_for_release, this) == 0;
        ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        if (started) threads_.push_back(thread);
        return started;
    }
    int started() const { return static_cast<int>(threads_.size()); }

private:
    static void* wait_for_release(void* self) {
        auto* waiting = static_cast<WaitingThreads*>(self);
        std::unique_lock<std::mutex> lock(waiting->mutex_);
        waiting->released_signal_.wait(lock, [waiting] { return waiting->released_; });
        return nullptr;
    }

    pthread_attr_t attr_;
    std::mutex mutex_;
    std::condition_variable released_signal_;
    bool released_ = false;
    std::vector<pthread_t> threads_;
};

}  // namespace

std::optional<uint64_t> openmp_stack_size_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    const char* p = skip_blanks(value);
    // strtoul's sign: a minus wraps the count around.
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    const char* end = p + std::strlen(p);
    uint64_t count = 0;
    const auto [after, error] = std::from_chars(p, end, count);
    if (error != std::errc() || after == p) return std::nullopt;
    if (negative) count = 0 - count;
    p = skip_blanks(after);
    unsigned shift = 10;
    if (*p != '\0') {
        switch (*p) {
            case 'b': case 'B': shift = 0; break;
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: return std::nullopt;
        }
        p = skip_blanks(p + 1);
        if (*p != '\0') return std::nullopt;
    }
    if (((count << shift) >> shift) != count) return std::nullopt;
    return count << shift;
}

uint64_t openmp_thread_stack_bytes() {
    std::optional<uint64_t> asked = openmp_stack_size_of(std::getenv("OMP_STACKSIZE"));
    if (!asked) asked = openmp_stack_size_of(std::getenv("GOMP_STACKSIZE"));
    if (asked) {
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        const bool taken = ::pthread_attr_setstacksize(&attr, static_cast<size_t>(*asked)) == 0;
        ::pthread_attr_destroy(&attr);
        if (taken) return *asked;
    }
    return default_thread_stack_bytes();
}

int startable_threads(int wanted, uint64_t stack_bytes) {
    if (wanted <= 0) return 0;
    WaitingThreads threads(stack_bytes, wanted);
    while (threads.started() < wanted && threads.start_one()) {
    }
    return threads.started();
}

}  // namespace tarnlow
