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


// The runnable threads of other processes right now, the least of a few looks
// a fraction of a millisecond apart (one look can catch a thread that runs
// for a moment only); -1 when the machine cannot tell.
int runnable_elsewhere() {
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
    return fewest;
}

int online_processors() { return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); }

// The share of `runnable_elsewhere` threads, spread over the whole machine,
// that falls on the `allowed` of its `online` processors.
long others_on(int allowed, int online, int runnable_elsewhere) {
    online = std::max(allowed, online);
    return (static_cast<long>(std::max(0, runnable_elsewhere)) * allowed + online / 2) / online;
}

// How far a team of `team` threads gets through a step of many short
// parallel regions, in processors' worth, beside `others` runnable threads
// spread over the same `allowed` processors: each region waits for its
// slowest thread, the one on the most crowded processor.
double barrier_progress(int team, int allowed, long others) {
    const long crowd = (static_cast<long>(team) + others + allowed - 1) / allowed;
    return static_cast<double>(team) / static_cast<double>(std::max(1L, crowd));
}

}  // namespace

int allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return online_processors();
}

int idle_of(int allowed, int online, int runnable_elsewhere) {
    allowed = std::max(1, allowed);
    return static_cast<int>(std::max(1L, allowed - others_on(allowed, online, runnable_elsewhere)));
}

int idle_processors() {
    const int elsewhere = runnable_elsewhere();
    if (elsewhere < 0) return -1;
    return idle_of(allowed_processors(), online_processors(), elsewhere);
}

int team_for_load(int wanted, int allowed, int online, int runnable_elsewhere) {
    wanted = std::max(1, wanted);
    allowed = std::max(1, allowed);
    const long others = others_on(allowed, online, runnable_elsewhere);
    const int idle = std::min(wanted, static_cast<int>(std::max(1L, allowed - others)));
    // The whole team only where it gets further: beside others on every
    // processor it takes its share, as a passive team does.
    return barrier_progress(wanted, allowed, others) > barrier_progress(idle, allowed, others) ? wanted : idle;
}

int team_for_current_load(int wanted) {
    if (wanted <= 1) return wanted;
    const int elsewhere = runnable_elsewhere();
    if (elsewhere < 0) return wanted;
    return team_for_load(wanted, allowed_processors(), online_processors(), elsewhere);
}

}  // namespace tarnlow
