// Facts about the machine and the environment, gathered once at load for the
// usage report and the memory report, and the two texts those reports ask
// for anew each time (free disk space, device).
//
// Everything comes from the system directly (sysinfo, gethostname, uname,
// statvfs); no program is started. A change of the environment after load
// is not seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tarnlow {

struct system_facts_record {
    struct from_system_t {};
    static constexpr from_system_t from_system{};

    // Every text empty, every flag false, every size 0.
    system_facts_record() = default;
    // Filled from the system and the environment (collect_system_facts).
    explicit system_facts_record(from_system_t);
    system_facts_record(const system_facts_record&) = delete;
    system_facts_record& operator=(const system_facts_record&) = delete;

    uint64_t total_system_mem = 0;    // bytes of physical memory (second reading)
    uint64_t total_physical_mem = 0;  // bytes of physical memory (first reading)
    std::string total_virtual_mem;    // total_virtual_memory_text()
    // Written by the memory report, possibly from several workers at once.
    std::atomic<uint64_t> current_virtual_mem{0};   // bytes of the process's address space
    std::atomic<uint64_t> current_physical_mem{0};  // bytes of the process's resident set
    bool has_cuda = false;
    bool is_jupyter = false;  // JPY_PARENT_PID set
    bool is_colab = false;    // the same test as is_jupyter
    bool is_ec2 = false;
    bool is_docker = false;
    bool is_google = false;
    bool is_databricks = false;
    bool is_sagemaker = false;
    bool unit_test = false;  // UNIT_TEST set
    bool is_wsl = false;
    bool is_arm = false;
    std::string server_name;  // host name with the "\n" the hostname command prints
    std::string device;       // cpu_host_text()
    std::wstring cache_dir;   // home folder (home_dir()): the crash-report token folder
};

// The process's record, filled at load (defined in settings.cpp).
extern system_facts_record system_facts;

// Fills `facts` from the system and the environment; never fails: a value
// that cannot be read stays empty, false or 0.
void collect_system_facts(system_facts_record& facts);

// True when the variable holds a non-empty value.
bool env_flag_set(const char* name);

// Bytes of physical memory, read now (0 when unknown).
uint64_t total_physical_memory();

// Physical memory plus swap in bytes, as a decimal text ("" when unknown).
std::string total_virtual_memory_text();

// Architecture word of a uname machine name: "AMD64" (x86_64), "INTEL"
// (i386..i686), "ARM" (32-bit arm), "IA64", otherwise "UNKNOWN".
const char* architecture_name(const std::string& machine);

// The host name, a blank and architecture_name() of this machine.
std::string cpu_host_text();

// Free, total and caller-available bytes of the home folder's file system,
// one "label : bytes" line each; "" when the folder cannot be asked.
std::string disk_free_text();

}  // namespace tarnlow
