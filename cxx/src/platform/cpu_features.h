// What the CPU offers beyond the x86-64 baseline, for the hand-written
// vector code that picks its form at run time.
#pragma once

namespace tarnlow {

// Whether this CPU runs AVX2 code; checked once.
bool cpu_has_avx2();

}  // namespace tarnlow
