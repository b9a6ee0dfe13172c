/*
 * Builds the quadrature-mirror high-pass from a low-pass filter and precomputes the multiplier and
 * shift that DividerI32 uses.
 */
#include "wavelet/util.h"

#include <bit>

namespace kestrine::wavelet {

std::vector<float> low_pass_to_high(std::span<const float> low_pass) {
    const std::size_t length = low_pass.size();
    std::vector<float> high(length);
    for (std::size_t k = 0; k < length; ++k) {
        // The filter is reversed and sign-alternated: for taps h0..h3, high becomes h3, -h2, h1,
        // -h0.
        const float h = low_pass[length - 1 - k];
        high[k] = (k % 2 == 0) ? h : -h;
    }
    return high;
}

DividerI32::DividerI32(int32_t divisor) : divisor_(divisor) {
    // Only positive divisors are meaningful for a period; treat anything else as 1.
    const uint32_t d = divisor > 0 ? static_cast<uint32_t>(divisor) : 1u;
    divisor_ = static_cast<int32_t>(d);
    // For d = 5, d - 1 = 4 has 29 leading zeros, so l = 3, shift is 34 and the multiplier is
    // ceil(2^34 / 5) = 3435973837.
    const uint32_t log2_ceil = d == 1 ? 0u : 32u - static_cast<uint32_t>(std::countl_zero(d - 1));
    shift_ = 31 + log2_ceil;
    const uint64_t power = uint64_t{1} << shift_;
    multiplier_ = static_cast<uint32_t>((power + d - 1) / d);
}

}  // namespace kestrine::wavelet
