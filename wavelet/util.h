// Filter helpers shared by the orthogonal executors: the quadrature-mirror
// high-pass and an exact integer remainder without a division per call.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrine::wavelet {

// g[k] = (-1)^k h[L - 1 - k]
std::vector<float> low_pass_to_high(std::span<const float> low_pass);

template <std::size_t L>
constexpr std::array<float, L> low_pass_to_high_from_arr(const std::array<float, L>& low_pass) {
    std::array<float, L> high{};
    for (std::size_t k = 0; k < L; ++k) {
        const float h = low_pass[L - 1 - k];
        high[k] = (k % 2 == 0) ? h : -h;
    }
    return high;
}

// Band length of an orthogonal bank with L (even) taps: floor((n + L - 1) / 2),
// written so that no intermediate can wrap for any n.
constexpr std::size_t orthogonal_band_size(std::size_t n, std::size_t taps) {
    return n / 2 + (taps - 2) / 2 + (n & 1);
}

// Synthesis length 2a - L + 2. Bands too short to cover one output give 0
// rather than a wrapped huge length, and the result saturates at the 32-bit
// word so every platform answers as the 32-bit target would without wrapping.
constexpr std::size_t orthogonal_output_size(std::size_t approximation, std::size_t taps) {
    const uint64_t a = std::min<uint64_t>(approximation, UINT32_MAX);
    const uint64_t doubled = 2 * a + 2;
    if (doubled < taps) {
        return 0;
    }
    return static_cast<std::size_t>(std::min<uint64_t>(doubled - taps, UINT32_MAX));
}

// Division of a signed 32-bit value by a fixed positive 32-bit divisor d
// through one multiply and one shift.
//
// For |x| < 2^31 and l = ceil(log2 d), take s = 31 + l and m = ceil(2^s / d).
// Then 0 <= m d - 2^s < d <= 2^l = 2^(s - 31), so the error of x m / 2^s
// against x / d stays below x 2^(s-31) / 2^s < 1 / d, which never carries
// floor(x / d) to the next integer: floor(|x| m / 2^s) = floor(|x| / d).
// m < 2^32 (d = 2^l gives m = 2^31, otherwise d > 2^(l-1) bounds it), so the
// product |x| m is a 32 x 32 -> 64-bit multiply, cheap on 32-bit targets too.
class DividerI32 {
  public:
    explicit DividerI32(int32_t divisor);

    int32_t divisor() const { return divisor_; }

    // floor(|x| / d) for |x| <= 2^31 - 1.
    uint32_t divide_magnitude(uint32_t magnitude) const {
        return static_cast<uint32_t>((static_cast<uint64_t>(magnitude) * multiplier_) >> shift_);
    }

    // x mod d in [0, d), for x > INT32_MIN.
    int32_t remainder(int32_t x) const {
        const uint32_t magnitude =
            x < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(x)) : static_cast<uint32_t>(x);
        const uint32_t d = static_cast<uint32_t>(divisor_);
        const uint32_t r = magnitude - divide_magnitude(magnitude) * d;
        if (x >= 0 || r == 0) {
            return static_cast<int32_t>(r);
        }
        return static_cast<int32_t>(d - r);
    }

  private:
    int32_t divisor_;
    uint32_t multiplier_;
    uint32_t shift_;
};

}  // namespace kestrine::wavelet
