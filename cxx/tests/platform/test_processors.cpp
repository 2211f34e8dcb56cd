#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/processors.h"

using namespace tarnlow;

namespace {

// `count` processes that each keep a processor busy until destroyed; made
// only once every one of them runs.
class BusyChildren {
public:
    explicit BusyChildren(int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        for (int i = 0; i < count; i++) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const char byte = 1;
                if (::write(ready[1], &byte, 1) != 1) _exit(1);
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0) children_.push_back(pid);
        }
        ::close(ready[1]);
        char byte = 0;
        for (size_t i = 0; i < children_.size(); i++) {
            if (::read(ready[0], &byte, 1) != 1) break;
        }
        ::close(ready[0]);
    }
    ~BusyChildren() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    BusyChildren(const BusyChildren&) = delete;
    BusyChildren& operator=(const BusyChildren&) = delete;
    size_t started() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

}  // namespace

TEST(IdleProcessors, OthersCountByTheirShareOfTheProcessorsThisProcessMayUse) {
    struct Case {
        int allowed, online, elsewhere, idle;
    } const cases[] = {
        {8, 8, 0, 8},  {8, 8, 4, 4},   {8, 8, 7, 1},   {8, 8, 30, 1},  // never below one
        {2, 8, 4, 1},  {2, 8, 1, 2},   {4, 64, 32, 2}, {16, 16, 3, 13},
        {0, 0, 0, 1},  {8, 8, -1, 8},  {8, 4, 2, 6},  // affinity read past the online count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(idle_of(c.allowed, c.online, c.elsewhere), c.idle)
            << c.allowed << " allowed, " << c.online << " online, " << c.elsewhere << " elsewhere";
    }
}

// Other load only lowers the count further, so each bound holds on a busy
// machine too.
TEST(IdleProcessors, BusyProcessesLeaveFewerIdle) {
    const int allowed = allowed_processors();
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int idle = idle_processors();
    ASSERT_GE(idle, 1);
    EXPECT_LE(idle, allowed);
    const int busy = std::max(1, allowed / 2);
    BusyChildren children(busy);
    ASSERT_EQ(children.started(), static_cast<size_t>(busy));
    EXPECT_LE(idle_processors(), idle_of(allowed, static_cast<int>(online), busy));
}

// A step of many short parallel regions waits in each for its slowest thread:
// the idle processors where the others leave enough of them, else the whole
// team, which then takes its share of the busy processors as a passive team
// does. With every processor busy the idle rule alone gave one thread, which
// took 1.56 times as long as a passive team of eight.
TEST(IdleProcessors, TheTeamGetsNoLessThanAPassiveTeamOfAllOfIt) {
    struct Case {
        int wanted, allowed, online, elsewhere, team;
    } const cases[] = {
        {8, 8, 8, 0, 8},   {8, 8, 8, 2, 6},  {8, 8, 8, 4, 4},  // an idle half does as well as every thread
        {8, 8, 8, 5, 8},   {8, 8, 8, 8, 8},  {8, 8, 8, 16, 8},  // oversubscribed
        {4, 8, 8, 2, 4},   {4, 8, 8, 8, 4},  {2, 8, 8, 7, 1},  {1, 8, 8, 8, 1},
        {8, 2, 8, 8, 8},   // two of eight processors, their share of the others on them
        {8, 4, 8, 2, 3},   {8, 8, 8, -1, 8},  // the machine cannot tell
        {16, 8, 8, 0, 8},  // more threads than processors gain nothing on an idle machine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(team_for_load(c.wanted, c.allowed, c.online, c.elsewhere), c.team)
            << c.wanted << " wanted, " << c.allowed << " allowed, " << c.online << " online, " << c.elsewhere
            << " elsewhere";
    }
}
