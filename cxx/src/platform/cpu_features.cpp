/*
 * Answers whether the CPU supports the vector extensions used by run-time-dispatched code; builds
 * that are not GCC-style x86-64 always answer false.
 */
#include "platform/cpu_features.h"

namespace tarnlow {

bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    // A function-local static is initialised once, on the first call, even with threads.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

bool cpu_has_avx512_vnni() {
#if defined(__x86_64__) && defined(__GNUC__)
    // GCC's checks include the system's support for the 512-bit state.
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                                  __builtin_cpu_supports("avx512vnni");
    return supported;
#else
    return false;
#endif
}

}  // namespace tarnlow
