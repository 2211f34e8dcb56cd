#include <gtest/gtest.h>
#include <cstdio>
#include <faiss/IndexFlat.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "core/faiss_threads.h"
#include "core/settings.h"
#include "platform/processors.h"
#include "test_util.h"

using namespace tarnlow;

namespace {

using tarnlow::testing::kSanitized;

uint64_t address_space_in_use() {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
    std::fclose(statm);
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Sets the address-space limit so that `buffers` BLAS buffers fit into half
// of what is left (the other half for the work).
void limit_address_space(double buffers) {
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(address_space_in_use() +
                                         static_cast<uint64_t>(2 * buffers * kBlasThreadBufferBytes));
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
}

// Runs `body` in a child under an alarm: OpenBLAS retries a buffer it cannot
// map for ever, which the alarm ends. The child's exit status is body's.
void expect_child_succeeds(int (*body)()) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120);
        global_log_error_level = 3;
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (SIGALRM: it spun)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
        limit_address_space(3.5);
        if (blas_threads_within_address_limit(16) != 3) return 1;
        if (blas_threads_within_address_limit(2) != 2) return 2;
        limit_address_space(0.2);
        return blas_threads_within_address_limit(16) == 1 ? 0 : 5;
    });
}

// A search that runs BLAS on the threads FaissThreads asks for: without the
// bound, 16 threads' buffers (2 GB) would not fit and OpenBLAS would spin.
TEST(BlasThreads, BlasSearchFinishesUnderAnAddressSpaceLimit) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
    expect_child_succeeds([] {
        constexpr int kDim = 64, kRows = 4000, kQueries = 200;  // above faiss's BLAS threshold of 20 queries
        std::vector<float> rows(static_cast<size_t>(kRows) * kDim);
        for (size_t i = 0; i < rows.size(); i++) rows[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
        faiss::IndexFlatIP index(kDim);
        index.add(kRows, rows.data());
        std::vector<float> distances(kQueries);
        std::vector<faiss::Index::idx_t> labels(kQueries);
        limit_address_space(3.5);
        FaissThreads threads(16);
        if (omp_get_max_threads() != 3) return 1;
        index.search(kQueries, rows.data(), 1, distances.data(), labels.data());
        for (int q = 0; q < kQueries; q++) {
            if (labels[q] < 0) return 2;
        }
        return 0;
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
