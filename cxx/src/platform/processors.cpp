#include "platform/processors.h"

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/text_file.h"

namespace tarnlow {
namespace {

// The machine's runnable threads (the fourth field of /proc/loadavg,
// "running/total"), the caller included; -1 when unreadable.
int runnable_threads() {
    std::string text;
    if (read_regular_file_start("/proc/loadavg", 128, text) < 0) return -1;
    double averages[3];
    int running = -1, total = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %d/%d", &averages[0], &averages[1], &averages[2], &running, &total) !=
        5) {
        return -1;
    }
    return running;
}

// This process's runnable threads, the caller included: its OpenMP threads
// spin for a while after a step, which is no other work.
int runnable_threads_here() {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return 1;
    int running = 0;
    while (const dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] == '.') continue;
        // "tid (name) S ...": the name may hold anything, the state follows
        // its last ')'. A thread that has ended leaves an empty text.
        std::string stat;
        read_regular_file_start(std::string("/proc/self/task/") + entry->d_name + "/stat", 256, stat);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 3, ") R") == 0) running++;
    }
    return std::max(1, running);
}

}  // namespace

int allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

int idle_of(int allowed, int online, int runnable_elsewhere) {
    allowed = std::max(1, allowed);
    online = std::max(allowed, online);
    // Others spread over the whole machine: only their share of ours counts.
    const long ours = (static_cast<long>(std::max(0, runnable_elsewhere)) * allowed + online / 2) / online;
    return static_cast<int>(std::max(1L, allowed - ours));
}

int idle_processors() {
    // One look can catch a thread that runs for a moment only.
    constexpr int kLooks = 3;
    constexpr long kApartNs = 200000;
    int fewest = -1;
    for (int look = 0; look < kLooks; look++) {
        if (look > 0) {
            const timespec apart{0, kApartNs};
            ::nanosleep(&apart, nullptr);
        }
        const int running = runnable_threads();
        if (running < 1) return -1;
        const int elsewhere = std::max(0, running - runnable_threads_here());
        fewest = fewest < 0 ? elsewhere : std::min(fewest, elsewhere);
    }
    const int online = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    return idle_of(allowed_processors(), online, fewest);
}

}  // namespace tarnlow
