/*
 * Tests that the system_facts record, filled when the program loads, agrees with the process's
 * environment and machine. One test prints the record as "FACT name=value" lines and checks it
 * against the environment it started with. A second test starts this binary again through
 * posix_spawn, running only that first test, with chosen JPY_PARENT_PID, UNIT_TEST, USERPROFILE
 * and HOME values, and parses each child's FACT lines. The remaining tests check
 * architecture_name's mapping of machine words and the layout of disk_free_text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/system_facts.h"
#include "test_util.h"

// Read by run_child to copy the parent's environment into the child's.
extern char** environ;

using namespace tarnlow;

namespace {

// Entries for these names are dropped from the inherited environment, so a case that leaves one
// out runs with it unset.
const char* const kControlledVariables[] = {"JPY_PARENT_PID", "UNIT_TEST", "USERPROFILE", "HOME"};

std::string this_host() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a final NUL even if gethostname truncates
    // the name.
    gethostname(name, sizeof name - 1);
    return name;
}

bool controlled(const std::string& entry) {
    for (const char* name : kControlledVariables) {
        const size_t n = std::strlen(name);
        // Only a "NAME=" prefix matches, so "HOMEDIR=x" or a bare "HOME" are kept.
        if (entry.compare(0, n, name) == 0 && entry.size() > n && entry[n] == '=') return true;
    }
    return false;
}

struct ChildRun {
    // Stays -1 when the spawn or the wait fails or the child ends by a signal.
    int exit_code = -1;
    std::string output;
};

// Runs this test binary again, on one test, with the controlled variables
// replaced by `extra` ("NAME=value" entries); its output goes to a file.
ChildRun run_child(const std::vector<std::string>& extra, const std::string& out_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!controlled(*e)) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    // The pointers point into env_text's strings, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    // In the parent this resolves to the running test binary, so the child runs the same tests.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SystemFacts.RecordMatchesLoadEnvironment";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on out_path, then stderr is made a copy of it, so FACT lines
    // and gtest's failure text land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ChildRun run;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns exit code -1 and empty output.
    if (rc != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.output = tarnlow::testing::read_file(out_path);
    return run;
}

// "FACT name=value" lines of a child's output.
std::map<std::string, std::string> facts_of(const std::string& output) {
    std::map<std::string, std::string> facts;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "FACT ") != 0) continue;
        const size_t eq = line.find('=');
        // The key is the text between "FACT " and the first '='; a repeated name keeps its last
        // value.
        facts[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    return facts;
}

}  // namespace

// Also the body of the child processes below: the record gathered at load
// agrees with the environment this process started with.
TEST(SystemFacts, RecordMatchesLoadEnvironment) {
    const system_facts_record& f = system_facts;
    // These lines are what the parent reads back through facts_of; the flags print as 0 or 1.
    std::printf("FACT is_jupyter=%d\nFACT is_colab=%d\nFACT unit_test=%d\nFACT cache_dir=%s\nFACT device=%s\n",
                f.is_jupyter, f.is_colab, f.unit_test, safe_convert(f.cache_dir).c_str(), f.device.c_str());
    // Flushed at once so the FACT lines are in the output file before the checks below add gtest's
    // own output.
    std::fflush(stdout);

    EXPECT_EQ(f.is_jupyter, env_flag_set("JPY_PARENT_PID"));
    // is_colab is expected to follow is_jupyter.
    EXPECT_EQ(f.is_colab, f.is_jupyter);
    EXPECT_EQ(f.unit_test, env_flag_set("UNIT_TEST"));
    EXPECT_EQ(f.cache_dir, home_dir());
    // The stored name keeps the newline the hostname command ends with.
    EXPECT_EQ(f.server_name, this_host() + "\n");  // as the hostname command prints it
    EXPECT_EQ(f.device, cpu_host_text());
    EXPECT_GT(f.total_physical_mem, 0u);
    EXPECT_EQ(f.total_system_mem, f.total_physical_mem);
    EXPECT_GE(std::stoull(f.total_virtual_mem), f.total_physical_mem);
    EXPECT_EQ(f.current_virtual_mem.load(), 0u);
    EXPECT_FALSE(f.has_cuda || f.is_ec2 || f.is_docker || f.is_google || f.is_databricks || f.is_sagemaker ||
                 f.is_wsl || f.is_arm);
}

TEST(SystemFacts, ChildProcessesSeeTheirEnvironment) {
    tarnlow::testing::TempDir dir;
    struct Case {
        std::vector<std::string> env;
        const char* jupyter;
        const char* unit_test;
        std::string cache_dir;
    };
    // USERPROFILE wins over HOME for cache_dir (case 1); an empty value counts as unset (case 2);
    // with neither variable set, cache_dir is "." (case 3); any non-empty UNIT_TEST, such as
    // "yes", sets the flag.
    const Case cases[] = {
        {{"JPY_PARENT_PID=4242", "UNIT_TEST=1", "USERPROFILE=/srv/profile", "HOME=/home/other"}, "1", "1",
         "/srv/profile"},
        {{"UNIT_TEST=", "HOME=/home/someone"}, "0", "0", "/home/someone"},  // empty counts as unset
        {{"JPY_PARENT_PID=", "UNIT_TEST=yes"}, "0", "1", "."},
    };
#if defined(__x86_64__)
    // On x86_64 the device text is the host name followed by the architecture word that
    // architecture_name gives "x86_64".
    const std::string device = this_host() + " AMD64";
#else
    const std::string device = cpu_host_text();
#endif
    int n = 0;
    for (const Case& c : cases) {
        // Each child writes to its own file in dir: child0.txt, child1.txt, child2.txt.
        const ChildRun run = run_child(c.env, dir / ("child" + std::to_string(n++) + ".txt"));
        // A failing child stops the test and shows its output, which holds its failed
        // expectations.
        ASSERT_EQ(run.exit_code, 0) << run.output;
        std::map<std::string, std::string> facts = facts_of(run.output);
        EXPECT_EQ(facts["is_jupyter"], c.jupyter) << run.output;
        EXPECT_EQ(facts["is_colab"], c.jupyter);
        EXPECT_EQ(facts["unit_test"], c.unit_test);
        EXPECT_EQ(facts["cache_dir"], c.cache_dir);
        EXPECT_EQ(facts["device"], device);
    }
}

TEST(SystemFacts, ArchitectureWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "AMD64"}, {"i686", "INTEL"}, {"i386", "INTEL"},  {"armv7l", "ARM"},
        {"ia64", "IA64"},    {"aarch64", "UNKNOWN"}, {"riscv64", "UNKNOWN"}, {"", "UNKNOWN"},
    };
    // Machine strings not listed, including aarch64 and the empty string, map to "UNKNOWN".
    for (const auto& c : cases) EXPECT_STREQ(architecture_name(c.first), c.second) << c.first;
}

TEST(SystemFacts, DiskFreeTextOfHomeFolder) {
    const std::string text = disk_free_text();
    unsigned long long free_bytes = 0, total = 0, available = 0;
    // sscanf returns 3 only if all three lines appear in exactly this layout.
    ASSERT_EQ(std::sscanf(text.c_str(),
                          "Total free bytes        : %llu\nTotal bytes             : %llu\n"
                          "Total quota free bytes  : %llu\n",
                          &free_bytes, &total, &available),
              3)
        << text;
    EXPECT_GT(total, 0u);
    EXPECT_LE(free_bytes, total);
    // Quota-free space is expected to be at most the free space, which is at most the total.
    EXPECT_LE(available, free_bytes);
}
