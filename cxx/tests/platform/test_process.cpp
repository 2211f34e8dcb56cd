#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/commands.h"
#include "platform/process.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Process, PassesArgumentsUnchangedAndRunsNothingFromThem) {
    TempDir dir;
    const std::string marker = dir / "ran";
    // Every text a shell would act on; none of it may run.
    const std::string evil = "a%s \"q\" 'x' $(touch " + marker + ") `touch " + marker + "` \\ ; | & , \n end";
    ProcessResult r = run_process({"printf", "%s", evil});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.output, evil);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, StdoutGoesToANewFileNeverThroughALink) {
    TempDir dir;
    ProcessOptions to_file;
    to_file.stdout_path = dir / "out.bin";
    ProcessResult r = run_process({"printf", "a\\000b"}, to_file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read_file(dir / "out.bin"), std::string("a\0b", 3));

    // An existing file or a link there: the program does not start.
    EXPECT_FALSE(run_process({"printf", "x"}, to_file).started);
    write_file(dir / "target", "kept");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    to_file.stdout_path = dir / "link";
    EXPECT_FALSE(run_process({"printf", "x"}, to_file).started);
    EXPECT_EQ(read_file(dir / "target"), "kept");
}

// Descriptors that others opened without close-on-exec (a library, the
// host) stay out of the program too.
TEST(Process, ProgramGetsOnlyItsStandardDescriptors) {
    TempDir dir;
    const int inherited = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(inherited, 3);
    const ProcessResult r = run_process(
        {"/usr/bin/python3", "-c",
         "import os\n"
         "def is_open(fd):\n"
         "    try:\n"
         "        os.fstat(fd)\n"
         "        return True\n"
         "    except OSError:\n"
         "        return False\n"
         "print([fd for fd in range(4096) if is_open(fd)])\n"});
    ::close(inherited);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, "[0, 1, 2]\n");
}

// A tool has no controlling terminal and no way to get one: a session of its
// own (its session id is its pid) holding no terminal (tty_nr 0), so a tool
// that asks for a password on /dev/tty fails instead of waiting for an answer
// even under a host started from a shell.
TEST(Process, ProgramRunsInASessionOfItsOwnWithoutATerminal) {
    const ProcessResult r = run_process({"sh", "-c", "echo $$; cat /proc/$$/stat"});
    ASSERT_TRUE(r.ok()) << r.output;
    const size_t line_end = r.output.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const long pid = std::stol(r.output.substr(0, line_end));
    // "pid (comm) state ppid pgrp session tty_nr ..."
    std::istringstream fields(r.output.substr(r.output.rfind(')') + 1));
    std::string state;
    long ppid = 0, group = 0, session = 0, tty = -1;
    fields >> state >> ppid >> group >> session >> tty;
    EXPECT_EQ(session, pid);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(tty, 0);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

TEST(Process, ReportsExitStatusAndStreams) {
    ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, ProcessOptions{false, "", ""});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.errors, "err\n");

    // Merged: all of stdout, then stderr on a line of its own, whatever
    // order the program wrote them in.
    const struct {
        const char* script;
        const char* output;
    } merges[] = {
        {"echo out; echo err >&2", "out\nerr\n"},
        {"echo err >&2; echo out", "out\nerr\n"},
        {"printf part; echo err >&2; printf more", "partmore\nerr\n"},
        {"echo err >&2", "err\n"},
    };
    for (const auto& m : merges) {
        ProcessResult merged = run_process({"sh", "-c", m.script});
        EXPECT_EQ(merged.output, m.output) << m.script;
        EXPECT_EQ(merged.errors, "") << m.script;
    }
}

TEST(Process, MissingProgramIsNotStarted) {
    ProcessResult r = run_process({"/nonexistent/program"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(exec_command({"tarnlow-no-such-program"}), "");
    EXPECT_EQ(exec_command({}), "");
}

TEST(Process, ReadsLargeOutputWithoutBlocking) {
    // More than a pipe buffer on both streams at once.
    ProcessResult r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                                  ProcessOptions{false, "", ""});
    EXPECT_EQ(r.output.size(), 300000u);
    EXPECT_EQ(r.errors.size(), 300000u);
    EXPECT_FALSE(r.truncated);

    // A limit keeps the start of the stream and stops the program there.
    r = run_process({"sh", "-c", "head -c 300000 /dev/zero; echo tail; exit 3"}, ProcessOptions{false, "", "", 1000});
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_EQ(r.output, std::string(1000, '\0'));
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.ok());
    // Exactly the limit is no more than the limit.
    r = run_process({"head", "-c", "1000", "/dev/zero"}, ProcessOptions{false, "", "", 1000});
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.truncated);
}

// What a tool wrote is held in memory once: a buffer that doubled held its
// old and its new copy for a moment, nearly twice the output (twice the
// documented limit for a stream at its limit), and the merge of stderr after
// stdout copied both again.
TEST(Process, HoldsItsOutputWithinWhatItWrote) {
    if (testing::kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
    constexpr long kMiB = 1024;  // in kB
    const struct {
        const char* script;
        bool merge;
        size_t limit;
        long held_mib;  // the output kept
    } cases[] = {
        {"head -c 41943040 /dev/zero", true, 0, 40},
        {"head -c 20971520 /dev/zero; head -c 20971520 /dev/zero >&2", true, 0, 40},
        {"head -c 20971520 /dev/zero; head -c 20971520 /dev/zero >&2", false, 0, 40},
        {"exec cat /dev/zero", true, size_t{40} << 20, 40},
    };
    for (const auto& c : cases) {
        testing::reset_resident_peak();
        const long before = testing::status_kb("VmRSS:");
        const long reset_peak = testing::status_kb("VmHWM:");
        ASSERT_GT(before, 0);
        ASSERT_LE(reset_peak, before + 4 * kMiB) << "the peak could not be reset";
        ProcessOptions options{c.merge, "", ""};
        options.max_output = c.limit;
        ProcessResult r = run_process({"sh", "-c", c.script}, options);
        const long peak = testing::status_kb("VmHWM:") - before;
        EXPECT_EQ(long((r.output.size() + r.errors.size()) >> 20), c.held_mib) << c.script;
        EXPECT_LT(peak, (c.held_mib + 8) * kMiB) << c.script << ": peak " << peak / kMiB << " MiB";
    }
}

// The process has not ended (a killed orphan may stay a zombie until its new
// parent reaps it); a kill takes effect soon, not at once.
bool still_running(long pid) {
    for (int i = 0; i < 200; i++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (!stat || paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A program past its time is killed with whatever it started, also when it
// closed its streams first; one that ended but left a child holding its
// output, or a child in a session of its own, answers at once, the child
// killed; one that writes without end is stopped at its limit. Runs in a
// child with an alarm: each once waited for ever or for its whole deadline.
TEST(Process, StopsAtItsDeadlineWithEverythingItStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(120);
            ProcessOptions limited;
            limited.timeout_seconds = 1;
            const ProcessResult slept = run_process({"sh", "-c", "echo begun; sleep 1000; echo never"}, limited);
            const ProcessResult closed = run_process({"sh", "-c", "exec >/dev/null 2>&1; exec sleep 1000"}, limited);
            limited.timeout_seconds = 1000;
            limited.max_output = 1000;
            const ProcessResult spewed = run_process({"yes"}, limited);
            const ProcessResult orphaned = run_process({"sh", "-c", "sleep 1000 & echo $!"}, limited);
            // The child has left the session when it names itself.
            TempDir dir;
            const std::string named = dir / "pid";
            const ProcessResult session = run_process(
                {"sh", "-c",
                 "setsid sh -c 'echo $$ >\"$0.part\"; mv \"$0.part\" \"$0\"; exec sleep 1000' \"$0\" & "
                 "while [ ! -e \"$0\" ]; do sleep 0.01; done; cat \"$0\"",
                 named},
                limited);
            // Killed: a zombie child of its own is still reaped at the end.
            const ProcessResult killed = run_process({"sh", "-c", "sleep 1000 & kill -9 $$"}, limited);
            const bool ok = slept.timed_out && slept.exit_code == 128 + SIGKILL && slept.output == "begun\n" &&
                            closed.timed_out && !closed.truncated && spewed.truncated && !spewed.timed_out &&
                            spewed.output.size() == 1000 && orphaned.ok() &&
                            !still_running(std::atol(orphaned.output.c_str())) && session.started &&
                            !session.timed_out && !still_running(std::atol(session.output.c_str())) &&
                            killed.exit_code == 128 + SIGKILL && !killed.timed_out;
            if (!ok) {
                std::fprintf(stderr, "slept %d %d [%s] closed %d spewed %d %d %zu orphaned %d [%s] session %d [%s] "
                             "killed %d %d\n", slept.timed_out, slept.exit_code, slept.output.c_str(), closed.timed_out,
                             spewed.truncated, spewed.timed_out, spewed.output.size(), orphaned.exit_code,
                             orphaned.output.c_str(), session.exit_code, session.output.c_str(), killed.exit_code,
                             killed.timed_out);
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The caller's process never becomes a subreaper: orphans of its other
// children still go to whoever adopted them before.
TEST(Process, TheCallerIsNoSubreaper) {
    ASSERT_TRUE(run_process({"true"}).ok());
    int subreaper = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
    EXPECT_EQ(subreaper, 0);
}

}  // namespace
}  // namespace tarnlow
