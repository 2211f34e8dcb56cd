#include "platform/cpu_features.h"

namespace tarnlow {

bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

}  // namespace tarnlow
