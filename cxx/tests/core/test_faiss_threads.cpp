#include <gtest/gtest.h>
#include <cstdio>
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include "core/faiss_threads.h"
#include "core/settings.h"
#include "platform/processors.h"
#include "child_process.h"
#include "test_util.h"

using namespace tarnlow;

namespace {

using tarnlow::testing::address_space_in_use;
using tarnlow::testing::kSanitized;

// Sets the address-space limit to what is in use and `room` bytes more.
void limit_address_space_to(uint64_t room) {
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(address_space_in_use() + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
}

// Sets the limit so that what `threads` added threads may map fits into half
// of what is left (the other half for the work).
void limit_address_space(double threads) {
    limit_address_space_to(static_cast<uint64_t>(2 * threads * static_cast<double>(added_thread_address_space())));
}

// Runs `body` in a child, quiet but for what it returns.
void expect_child_succeeds(int (*body)()) {
    tarnlow::testing::expect_child_succeeds([body] {
        global_log_error_level = 3;
        return body();
    });
}

// A flat index whose search of 200 queries runs through BLAS (faiss's
// threshold is 20 queries); 0 when every query found a row.
int search_through_blas() {
    constexpr int kDim = 64, kRows = 4000, kQueries = 200;
    std::vector<float> rows(static_cast<size_t>(kRows) * kDim);
    for (size_t i = 0; i < rows.size(); i++) rows[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    faiss::IndexFlatIP index(kDim);
    index.add(kRows, rows.data());
    std::vector<float> distances(kQueries);
    std::vector<faiss::Index::idx_t> labels(kQueries);
    index.search(kQueries, rows.data(), 1, distances.data(), labels.data());
    for (int q = 0; q < kQueries; q++) {
        if (labels[q] < 0) return 20;
    }
    return 0;
}

}  // namespace

TEST(BlasThreads, FollowTheRoomUnderAnAddressSpaceLimit) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(blas_threads_within_address_limit(16), 16);
    }
    EXPECT_EQ(blas_threads_within_address_limit(0), 1);
    expect_child_succeeds([] {
        // Every added thread takes its stack, a malloc arena and two BLAS buffers.
        if (added_thread_address_space() < 2 * kBlasThreadBufferBytes + (uint64_t{64} << 20)) return 1;
        limit_address_space(2.5);
        if (blas_threads_within_address_limit(16) != 3) return 2;
        if (blas_threads_within_address_limit(2) != 2) return 3;
        // What teams alive on other threads were given is not there to take.
        if (blas_threads_within_address_limit(16, added_thread_address_space()) != 2) return 4;
        limit_address_space(0.2);
        return blas_threads_within_address_limit(16) == 1 ? 0 : 5;
    });
}

// A search that runs BLAS on the threads FaissThreads asks for: without the
// bound, 16 threads' buffers (4 GB) would not fit and OpenBLAS would spin.
TEST(BlasThreads, BlasSearchFinishesUnderAnAddressSpaceLimit) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    expect_child_succeeds([] {
        limit_address_space(8);
        if (!ready_blas_for_one_thread()) return 1;
        limit_address_space(2.5);
        FaissThreads threads(16);
        if (!threads.ready()) return 2;
        if (omp_get_max_threads() != 3) return 3;
        return search_through_blas();
    });
}

// Too little room for even one thread's buffers: the step is refused (and
// says so) instead of spinning.
TEST(BlasThreads, NoRoomForOneThreadsBuffersIsRefused) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    expect_child_succeeds([] {
        limit_address_space_to(kBlasThreadBufferBytes);
        if (ready_blas_for_one_thread()) return 1;
        FaissThreads threads(4);
        if (threads.ready()) return 2;
        return omp_get_max_threads() == 1 ? 0 : 3;
    });
}

// Scopes alive at once on other threads (an archive run's jobs) each take
// their own threads and buffers; a scope inside another on the same thread
// reuses its team.
TEST(BlasThreads, TeamsAliveAtOnceShareTheRoom) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    expect_child_succeeds([] {
        limit_address_space(8);
        if (!ready_blas_for_one_thread()) return 1;
        limit_address_space(2.2);
        FaissThreads outer(16);
        if (omp_get_max_threads() != 3) return 2;
        {
            FaissThreads inner(16);  // same thread: the outer's room is its own
            if (!inner.ready() || omp_get_max_threads() != 3) return 3;
        }
        int elsewhere = 0;
        bool ready_elsewhere = true;
        std::thread other([&] {
            FaissThreads threads(16);
            ready_elsewhere = threads.ready();
            elsewhere = omp_get_max_threads();
        });
        other.join();
        // The outer's two added threads took the room: a product on another
        // thread has none for a buffer of its own.
        if (ready_elsewhere || elsewhere != 1) return 4;
        return omp_get_max_threads() == 3 ? 0 : 5;
    });
}

// Only a count the library chose follows the load: a single thread asks
// nothing, and the host's OMP_NUM_THREADS keeps its say.
TEST(BlasThreads, IdleProcessorsLowerOnlyTheLibrarysOwnCount) {
    EXPECT_EQ(threads_for_idle_processors(1), 1);
    const int team = threads_for_idle_processors(1024);
    EXPECT_GE(team, 1);
    // The idle processors, or the whole team where that gets further.
    EXPECT_TRUE(team <= allowed_processors() || team == 1024) << team;
    ASSERT_EQ(setenv("OMP_NUM_THREADS", "3", 1), 0);
    EXPECT_EQ(threads_for_idle_processors(1024), 1024);
    unsetenv("OMP_NUM_THREADS");
}

// libgomp ends the process when it cannot start a thread of a team: a team
// is only as large as the threads that can be started. The child runs as a
// user id of its own (root's process limit is not enforced).
TEST(OpenMPTeams, FitTheThreadsTheUsersProcessLimitLeaves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start threads as a user of their own";
    if (tarnlow::testing::kSanitized) GTEST_SKIP() << "a sanitizer's own threads count against the process limit";
    expect_child_succeeds([] {
        if (!tarnlow::testing::become_user_with_process_limit(3)) return 10;
        std::vector<float> rows(64 * 100, 1.0f);
        FaissThreads threads(8);
        if (omp_get_max_threads() != 3) return 1;
        faiss::fvec_renorm_L2(64, 100, rows.data());  // a parallel region of faiss's
        return rows[0] > 0.12f && rows[0] < 0.13f ? 0 : 2;
    });
}

// The stack libgomp gives each thread (OMP_STACKSIZE) counts as the host set
// it: 100 GB stacks cannot be had at all.
TEST(OpenMPTeams, FitTheStacksTheHostAskedFor) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    expect_child_succeeds([] {
        limit_address_space(8);
        setenv("OMP_STACKSIZE", "100G", 1);
        FaissThreads threads(4);
        return omp_get_max_threads() == 1 ? 0 : 1;
    });
}
