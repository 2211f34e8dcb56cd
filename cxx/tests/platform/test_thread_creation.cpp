/*
 * Tests the helpers that pick an OpenMP thread's stack size and count how many threads can start.
 * openmp_stack_size_of parses one text value, and an empty optional means the value is refused.
 * openmp_thread_stack_bytes reads OMP_STACKSIZE, then GOMP_STACKSIZE, then falls back to the
 * default stack. startable_threads(count, stack) is checked against the number of threads that
 * fit. The tests that lower resource limits run inside expect_child_succeeds, where a nonzero
 * return value names the step that failed.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/thread_creation.h"
#include "child_process.h"
#include "test_util.h"

using namespace tarnlow;

namespace {

// Reads glibc's default stack size for new threads, which is the size expected whenever no stack
// size variable is accepted.
uint64_t default_stack() {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace

// As libgomp's parse_stacksize: a value it refuses leaves its default stack.
TEST(ThreadCreation, StackSizesReadAsLibgompReadsThem) {
    // A bare number counts in KiB, so "512" gives 512 << 10 = 524288 bytes. A letter b, k, m or g
    // in either case sets the unit, and surrounding whitespace and a leading '+' are accepted.
    struct Case {
        const char* value;
        std::optional<uint64_t> bytes;
    } const cases[] = {
        {"100G", uint64_t{100} << 30}, {"512k", 512 << 10},  {"512", 512 << 10},   {" 4 M ", 4 << 20},
        {"8m", 8 << 20},               {"3b", 3},            {"+64K", 64 << 10},   {"\t2G\n", uint64_t{2} << 30},
        {"", std::nullopt},            {"  ", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
        {"1 M x", std::nullopt},       {"M", std::nullopt},  {"- 1", std::nullopt},
        {"-1G", std::nullopt},  // strtoul wraps it to 2^64 - 1: too many for any unit
        {"99999999999999999999", std::nullopt}, {"17179869184G", std::nullopt},  // beyond 64 bits
        {nullptr, std::nullopt},
    };
    // A null value stands for an unset variable, and the streamed text names the case that failed.
    for (const Case& c : cases) {
        EXPECT_EQ(openmp_stack_size_of(c.value), c.bytes) << (c.value ? c.value : "(unset)");
    }
}

// Each step builds on the variables the previous steps set, and both are unset at the end because
// the environment is shared by the whole test process.
TEST(ThreadCreation, TheStackOfLibgompsThreads) {
    unsetenv("OMP_STACKSIZE");
    unsetenv("GOMP_STACKSIZE");
    // With neither variable set, the expected size is glibc's default stack.
    EXPECT_EQ(openmp_thread_stack_bytes(), default_stack());
    setenv("GOMP_STACKSIZE", "4M", 1);
    EXPECT_EQ(openmp_thread_stack_bytes(), uint64_t{4} << 20);
    setenv("OMP_STACKSIZE", "2M", 1);
    EXPECT_EQ(openmp_thread_stack_bytes(), uint64_t{2} << 20);
    setenv("OMP_STACKSIZE", "two", 1);  // refused: GOMP_STACKSIZE's turn
    EXPECT_EQ(openmp_thread_stack_bytes(), uint64_t{4} << 20);
    setenv("OMP_STACKSIZE", "1", 1);  // 1 KiB, below the system's least: the default
    EXPECT_EQ(openmp_thread_stack_bytes(), default_stack());
    unsetenv("OMP_STACKSIZE");
    unsetenv("GOMP_STACKSIZE");
}

// RLIMIT_NPROC counts every thread of the user; root's is not enforced, so
// the child runs as a user id of its own, which nothing else uses.
TEST(ThreadCreation, NoMoreThanTheUsersProcessLimitAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start threads as a user of their own";
    if (tarnlow::testing::kSanitized) GTEST_SKIP() << "a sanitizer's own threads count against the process limit";
    // The lambda runs in a child process, so the lowered user and limit never reach the test
    // runner. A return of 10 means the child could not become that user.
    tarnlow::testing::expect_child_succeeds([] {
        if (!tarnlow::testing::become_user_with_process_limit(3)) return 10;
        // This thread and two more.
        if (startable_threads(8, default_stack()) != 2) return 1;
        // Asking for no more than there is room for gets exactly what was asked, and asking for
        // none starts none.
        if (startable_threads(2, default_stack()) != 2) return 2;
        return startable_threads(0, default_stack()) == 0 ? 0 : 3;
    });
}

TEST(ThreadCreation, NoStackBeyondTheAddressSpace) {
    if (tarnlow::testing::kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    tarnlow::testing::expect_child_succeeds([] {
        // The limit is 1 GiB above what is already mapped. A 100 GiB stack cannot fit. Two 400 MiB
        // stacks take 800 MiB, but a third would need 1.2 GiB, so only two start. All four default
        // stacks fit.
        const rlim_t limit = static_cast<rlim_t>(tarnlow::testing::address_space_in_use() + (uint64_t{1} << 30));
        const struct rlimit room {limit, limit};
        // A return of 11 separates a failed limit from a wrong thread count.
        if (setrlimit(RLIMIT_AS, &room) != 0) return 11;
        if (startable_threads(4, uint64_t{100} << 30) != 0) return 1;  // OMP_STACKSIZE=100G
        if (startable_threads(4, uint64_t{400} << 20) != 2) return 2;
        return startable_threads(4, default_stack()) == 4 ? 0 : 3;
    });
}
