// What the two binary rANS coders (arans, cmodel) share: the adaptive
// probability, its step tables, the conditional selects, the error texts.
//
// A decision is coded with a 12-bit probability p (of a 0) held per context:
//   0 -> interval [0, p),     frequency p
//   1 -> interval [p, 4096),  frequency 4096 - p
// The state x lives in [2^16, 2^32) between decisions and is renormalised
// 16 bits at a time.
//
// After each decision p moves 1/16 of the way towards it, floored:
//   0:  p' = p + (4096 - p) / 16
//   1:  p' = p - p / 16
// and is clamped to 1..4095. For p in 1..4095 the clamp never acts ((d >> 4) < d
// for every d >= 1, so a 0 leaves p' <= 4095 and a 1 leaves p' >= 1); cells
// start at 2048, so the coders' hot paths use the unclamped steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/platform.h"

namespace kestrine::rans {

inline constexpr uint32_t kProbBits = 12;
inline constexpr uint32_t kProbScale = 1u << kProbBits;  // 4096
inline constexpr uint16_t kProbInit = kProbScale / 2;    // 2048
inline constexpr uint32_t kAdaptShift = 4;
inline constexpr uint32_t kStateLow = 1u << 16;

// Choices that hang on a coded bit are coin tosses: as branches they would be
// mispredicted about half the time, so they are conditional moves.  Compilers
// readily turn a ternary (or a mask) back into a branch, hence the x86 forms in
// assembly; other targets use masks.

// a >= b ? if_ge : if_lt
inline uint32_t pick_ge(uint32_t a, uint32_t b, uint32_t if_ge, uint32_t if_lt) {
#if KESTRINE_X86_ASM
    asm("cmpl %2, %1\n\tcmovael %3, %0" : "+r"(if_lt) : "r"(a), "ri"(b), "rm"(if_ge) : "cc");
    return if_lt;
#else
    return if_lt ^ ((if_lt ^ if_ge) & (0u - static_cast<uint32_t>(a >= b)));
#endif
}

// bit ? if1 : if0 for bit in {0, 1}
inline uint32_t select(uint32_t bit, uint32_t if1, uint32_t if0) {
#if KESTRINE_X86_ASM
    asm("testl %1, %1\n\tcmovnel %2, %0" : "+r"(if0) : "r"(bit), "rm"(if1) : "cc");
    return if0;
#else
    return if0 ^ ((if0 ^ if1) & (0u - bit));
#endif
}

// The unclamped steps, for p in 1..4095.
constexpr uint32_t adapt0(uint32_t p) {
    return p + ((kProbScale - p) >> kAdaptShift);
}
constexpr uint32_t adapt1(uint32_t p) {
    return p - (p >> kAdaptShift);
}

// The full rule, for any cell value.
inline uint16_t adapt(uint16_t p, uint32_t bit) {
    uint32_t q = bit ? p - (p >> kAdaptShift) : p + ((kProbScale - p) >> kAdaptShift);
    q = q < 1 ? 1 : q;
    q = q > kProbScale - 1 ? kProbScale - 1 : q;
    return static_cast<uint16_t>(q);
}

// The adapted cell for every p in 1..4095 and both bits, laid out by a coder's
// own record format: table[record(p, bit)] = p after coding `bit`. A coder that
// records a decision as that index adapts with one load.
template <std::size_t Size, class Record>
constexpr std::array<uint16_t, Size> adaptation_table(Record record) {
    std::array<uint16_t, Size> table{};
    for (uint32_t p = 1; p < kProbScale; ++p) {
        table[record(p, 0u)] = static_cast<uint16_t>(adapt0(p));
        table[record(p, 1u)] = static_cast<uint16_t>(adapt1(p));
    }
    return table;
}

// A coder's message for one of its error variants; texts[i] belongs to the
// variant with value i. Only a cast can make a value outside the enum.
template <class Error, std::size_t N>
constexpr std::string_view error_text(Error error, const std::array<std::string_view, N>& texts) {
    const auto index = static_cast<std::size_t>(error);
    return index < N ? texts[index] : std::string_view("Unknown error");
}

}  // namespace kestrine::rans
