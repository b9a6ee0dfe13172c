// Rounding to the nearest integer, ties to even, as the reference's rint does
// in the default rounding mode; inline, without the library call's
// floating-point environment save and restore.
#pragma once

#include <cmath>

namespace kestrine::engine {

inline double round_even(double x) {
    // Past 2^52 every double is an integer (and NaN and infinities stay).
    if (!(std::fabs(x) < 0x1p52)) return x;
    // Adding 2^52 leaves no fraction bits, so the addition rounds x, ties to even.
    const double big = std::copysign(0x1p52, x);
    return std::copysign((x + big) - big, x);
}

}  // namespace kestrine::engine
