// The environment that the loader sets before it loads a build of the
// library. libgomp and OpenBLAS read theirs once, when they are loaded, so it
// must be set before the build (which pulls them in) is loaded; the
// benchmarks set the same before they start.
#pragma once

#include <cstdint>
#include <string>

#include "address_space.h"

namespace tarnlow::loader {

// Address space that loading a build takes beyond the BLAS buffers: its
// mappings, those of its dependencies and their threads' stacks (a host
// measured 440 MB more after loading it with one BLAS buffer of 128 MB),
// and some room.
constexpr uint64_t kLoadAddressSpaceBytes = uint64_t{336} << 20;

// What a run of the library that runs faiss's products takes as it starts:
// the buffer of a product on one thread, and as much again for the work (it
// is refused with less, ready_blas_for_one_thread).
constexpr uint64_t kRunBlasBytes = 2 * kBlasThreadBufferBytes;

// True when the host left OpenMP's wait policy to the library: it set
// neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT.
bool wait_policy_left_to_library();

// How long libgomp's waiting threads spin before they sleep, in rounds of a
// pause instruction (some 20 to 40 ns each): under a millisecond, longer than
// the gaps between the parallel regions of a k-means step, which an idle
// machine keeps as fast as with libgomp's default (300,000 rounds); then they
// sleep, and leave the core to whatever else runs (its default took up to 5
// times as long for k-means with 4 of 8 cores busy). Sleeping at once (a
// passive policy) made k-means on an idle machine 1.1 to 1.2 times as long.
constexpr const char* kLibrarySpinCount = "30000";

// Sets GOMP_SPINCOUNT to kLibrarySpinCount.
void set_library_wait_policy();

// What the loader sets before it loads a build, where the host has not:
// - the library's wait policy (set_library_wait_policy), unless libgomp is
//   already loaded: it has then read its environment, and keeps its policy.
// - OMP_NUM_THREADS=1 and OPENBLAS_NUM_THREADS=1 under an address-space
//   limit (ulimit -v) that leaves no room for a BLAS buffer per processor of
//   the machine (its affinity does not lower OpenBLAS's count) beside what
//   a run of the library maps as it starts (kRunBlasBytes): OpenBLAS maps
//   them while it is loaded and would retry for ever, and a run would find
//   no room for its own. The library's own OpenMP thread count still
//   follows the run's settings.
// False, with `error` saying why, when the limit leaves no room to load the
// library at all, or for the buffers of the thread counts the host set.
bool set_thread_environment(std::string& error);

}  // namespace tarnlow::loader
