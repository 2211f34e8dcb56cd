// Float-to-integer conversions with every input defined: a plain cast of
// NaN, an infinity or a value outside the target's range is undefined in C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnlow {

// True when the value is finite and its truncation fits in an int32.
inline bool fits_int32(float value) { return value >= -2147483648.0f && value < 2147483648.0f; }

// Truncated toward zero; NaN, infinities and values outside the int32 range
// give INT32_MIN, which every range test of the parameter strings refuses.
inline int32_t float_to_int32(float value) {
    if (!fits_int32(value)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Truncated toward zero to an unsigned count; a negative value wraps to a
// very large count. NaN, infinities and values beyond 64 bits give
// UINT64_MAX, which every count range refuses.
inline uint64_t float_to_count(float value) {
    if (!(value >= -9223372036854775808.0f && value < 18446744073709551616.0f)) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (value >= 0.0f) return static_cast<uint64_t>(value);
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// True when the value is finite and its truncation fits in 16 signed bits.
inline bool fits_int16(float value) { return value > -32769.0f && value < 32768.0f; }

// The low 16 bits of a value, read as a signed number (70000 gives 4464).
inline int16_t low_16_bits(int32_t value) {
    int32_t low = value & 0xFFFF;
    if (low >= 0x8000) low -= 0x10000;
    return static_cast<int16_t>(low);
}

}  // namespace tarnlow
