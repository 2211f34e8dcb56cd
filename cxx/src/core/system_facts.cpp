/*
 * Gathers host facts on Linux into a system_facts_record: memory totals from sysinfo, the host
 * name and architecture from gethostname and uname, free space of the home folder from statvfs,
 * and two environment flags. The record's tagged constructor calls collect_system_facts, so a
 * record built with from_system is filled while it is constructed. Every probe turns a failed
 * system call into 0 or an empty string instead of an error, so the record is always filled in but
 * may hold blanks.
 */
#include "core/system_facts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/paths.h"

namespace tarnlow {
namespace {

// Empty when the name cannot be read. Linux names may be longer than the
// 15 characters a Windows computer name has; they are kept whole.
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

std::string machine_name() {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string bytes_line(const char* label, unsigned long long bytes) {
    char line[96];
    std::snprintf(line, sizeof line, "%s: %llu\n", label, bytes);
    return line;
}

}  // namespace

// This is how the global record in settings.cpp fills itself while the library loads.
system_facts_record::system_facts_record(from_system_t) { collect_system_facts(*this); }

uint64_t total_physical_memory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // sysinfo counts totalram in units of mem_unit bytes, so the product gives bytes.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

bool env_flag_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

std::string total_virtual_memory_text() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::string();
    const unsigned long long total =
        (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
    return std::to_string(total);
}

const char* architecture_name(const std::string& machine) {
    if (machine == "x86_64") return "AMD64";
    // Matches any four-letter "i?86" name, so i386 through i686 all give INTEL.
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "INTEL";
    if (machine == "ia64") return "IA64";
    // 32-bit arm only: the 64-bit architecture had no word of its own.
    if (machine.compare(0, 3, "arm") == 0) return "ARM";
    return "UNKNOWN";
}

std::string cpu_host_text() { return host_name() + " " + architecture_name(machine_name()); }

std::string disk_free_text() {
    struct statvfs fs {};
    if (statvfs(safe_convert(home_dir()).c_str(), &fs) != 0) return std::string();
    // Block counts are in units of f_frsize. f_bavail excludes blocks reserved for the superuser,
    // which is why the quota line can be smaller than the free line.
    const unsigned long long unit = fs.f_frsize;
    return bytes_line("Total free bytes        ", fs.f_bfree * unit) +
           bytes_line("Total bytes             ", fs.f_blocks * unit) +
           bytes_line("Total quota free bytes  ", fs.f_bavail * unit);
}

void collect_system_facts(system_facts_record& facts) {
    facts.total_physical_mem = total_physical_memory();
    facts.total_system_mem = total_physical_memory();
    facts.total_virtual_mem = total_virtual_memory_text();
    facts.is_jupyter = env_flag_set("JPY_PARENT_PID");
    // The Colab flag has no test of its own and simply follows the Jupyter flag.
    facts.is_colab = facts.is_jupyter;
    facts.unit_test = env_flag_set("UNIT_TEST");
    const std::string host = host_name();
    facts.server_name = host.empty() ? std::string() : host + "\n";
    facts.device = cpu_host_text();
    facts.cache_dir = home_dir();
}

}  // namespace tarnlow
