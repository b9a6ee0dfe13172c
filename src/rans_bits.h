// Pieces shared by the two binary rANS coders (arans, cmodel).
//
// A decision is coded with a 12-bit probability p (of a 0) held per context:
//   0 -> interval [0, p),     frequency p
//   1 -> interval [p, 4096),  frequency 4096 - p
// The state x lives in [2^16, 2^32) between decisions and is renormalised
// 16 bits at a time.
#pragma once

#include <cstdint>

namespace kestrine::rans {

inline constexpr uint32_t kProbBits = 12;
inline constexpr uint32_t kProbScale = 1u << kProbBits;  // 4096
inline constexpr uint16_t kProbInit = kProbScale / 2;     // 2048
inline constexpr uint32_t kAdaptShift = 4;
inline constexpr uint32_t kStateLow = 1u << 16;

// Moves p 1/16 of the way towards the coded bit, kept within 1..4095.
inline uint16_t adapt(uint16_t p, uint32_t bit) {
    uint32_t q = bit ? p - (p >> kAdaptShift) : p + ((kProbScale - p) >> kAdaptShift);
    q = q < 1 ? 1 : q;
    q = q > kProbScale - 1 ? kProbScale - 1 : q;
    return static_cast<uint16_t>(q);
}

}  // namespace kestrine::rans
