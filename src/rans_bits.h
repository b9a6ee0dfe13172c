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

// Choices that hang on a coded bit are coin tosses: as branches they would be
// mispredicted about half the time, so they are conditional moves.  Compilers
// readily turn a ternary (or a mask) back into a branch, hence the x86 forms in
// assembly; other targets use masks.

// a >= b ? if_ge : if_lt
inline uint32_t pick_ge(uint32_t a, uint32_t b, uint32_t if_ge, uint32_t if_lt) {
#if defined(__x86_64__) || defined(__i386__)
    asm("cmpl %2, %1\n\tcmovael %3, %0" : "+r"(if_lt) : "r"(a), "ri"(b), "rm"(if_ge) : "cc");
    return if_lt;
#else
    return if_lt ^ ((if_lt ^ if_ge) & (0u - static_cast<uint32_t>(a >= b)));
#endif
}

// bit ? if1 : if0 for bit in {0, 1}
inline uint32_t select(uint32_t bit, uint32_t if1, uint32_t if0) {
#if defined(__x86_64__) || defined(__i386__)
    asm("testl %1, %1\n\tcmovnel %2, %0" : "+r"(if0) : "r"(bit), "rm"(if1) : "cc");
    return if0;
#else
    return if0 ^ ((if0 ^ if1) & (0u - bit));
#endif
}

// Moves p 1/16 of the way towards the coded bit, kept within 1..4095.
inline uint16_t adapt(uint16_t p, uint32_t bit) {
    uint32_t q = bit ? p - (p >> kAdaptShift) : p + ((kProbScale - p) >> kAdaptShift);
    q = q < 1 ? 1 : q;
    q = q > kProbScale - 1 ? kProbScale - 1 : q;
    return static_cast<uint16_t>(q);
}

}  // namespace kestrine::rans
