// Address space in use and what OpenBLAS maps per thread, shared by the
// loader (before it loads a build) and the library (before a run's BLAS
// calls): under an address-space limit OpenBLAS retries for ever a buffer it
// cannot map.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tarnlow::loader {

// OpenBLAS maps one buffer of this much address space for each thread it
// runs on.
constexpr uint64_t kBlasThreadBufferBytes = (uint64_t{128} << 20) + 4096;

// The process's address space in use (/proc/self/statm), 0 when unreadable.
inline uint64_t address_space_in_use() {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(std::max(0L, pages)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tarnlow::loader
