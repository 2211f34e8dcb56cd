// What the CPU offers beyond the x86-64 baseline, for the hand-written
// vector code that picks its form at run time.
#pragma once

namespace tarnlow {

// Whether this CPU runs AVX2 code; checked once.
bool cpu_has_avx2();

// Whether this CPU (and the system, which must save the 512-bit registers)
// runs AVX-512 code with byte and word operations, byte permutes and VNNI
// dot products; checked once.
bool cpu_has_avx512_vnni();

}  // namespace tarnlow
