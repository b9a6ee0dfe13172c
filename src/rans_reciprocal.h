// Division-free rANS encoding step for 12-bit frequencies.
//
// The encoder step x' = (x div f) * 4096 + (x mod f) + s needs x div f for a
// frequency f in 1..4095 and a renormalised state x < f * 2^20.  With
// r = ceil(2^44 / f) = 2^44 / f + e (0 <= e < 1):
//
//   x * r / 2^44 = x / f + x * e / 2^44,   and   x * e / 2^44 < 2^32 / 2^44 = 2^-12 <= 1 / f.
//
// The fractional part of x / f is at most (f - 1) / f, so adding less than 1/f
// never reaches the next integer: floor(x * r / 2^44) = x div f exactly.  The
// product fits 64 bits: x * r <= (f * 2^20 - 1)(2^44 + f - 1) / f < 2^64 whenever
// f * (f - 1) < 2^24, which holds for every f <= 4096.
#pragma once

#include <array>
#include <cstdint>

#include "src/rans_bits.h"

namespace kestrine::rans {

inline constexpr uint32_t kReciprocalShift = 44;

// kReciprocal[f] = ceil(2^44 / f); entry 0 is unused.
inline constexpr std::array<uint64_t, kProbScale> kReciprocal = [] {
    std::array<uint64_t, kProbScale> table{};
    for (uint64_t f = 1; f < kProbScale; ++f) {
        table[f] = ((uint64_t{1} << kReciprocalShift) + f - 1) / f;
    }
    return table;
}();

// x div f for f in 1..4095 and x < f * 2^20.
inline uint32_t div_by_freq(uint32_t x, uint32_t f) {
    return static_cast<uint32_t>((uint64_t{x} * kReciprocal[f]) >> kReciprocalShift);
}

}  // namespace kestrine::rans
