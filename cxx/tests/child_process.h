// Tests of what a whole process may have (limits of memory, threads, its
// user) change it for good: they run in a child.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace tarnlow::testing {

// Runs `body` in a child under an alarm (OpenBLAS retries a buffer it cannot
// map for ever, which the alarm ends). The child's exit status is body's.
template <typename Body>
void expect_child_succeeds(Body body, unsigned alarm_seconds = 120) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(alarm_seconds);
        ::_exit(body());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (SIGALRM: it spun)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The bytes the process maps now; in a child only (ends it, status 3, when
// /proc cannot tell).
inline uint64_t address_space_in_use() {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(3);
    std::fclose(statm);
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Makes the child (run by root) a user id of its own, which nothing else
// uses, with at most `processes` threads: RLIMIT_NPROC counts every thread of
// the user, and root's is not enforced. False when it could not.
inline bool become_user_with_process_limit(rlim_t processes) {
    const uid_t uid = 400000 + static_cast<uid_t>(::getpid() % 100000);
    const struct rlimit limit {processes, processes};
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 &&
           ::setuid(uid) == 0;
}

}  // namespace tarnlow::testing
