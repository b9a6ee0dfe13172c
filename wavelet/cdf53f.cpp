#include "wavelet/cdf53f.h"

#include <algorithm>
#include <bit>

namespace kestrine::wavelet {

namespace {

constexpr float kPredict = std::bit_cast<float>(0xBF000000u);         // -0.5
constexpr float kUpdate = std::bit_cast<float>(0x3E800000u);          // 0.25
constexpr float kInverseUpdate = std::bit_cast<float>(0xBE800000u);   // -0.25
constexpr float kInversePredict = std::bit_cast<float>(0x3F000000u);  // 0.5

}  // namespace

void Cdf53::forward_steps(std::span<const float> x, std::span<float> s, std::span<float> d) const {
    split_predict_odd(x, s, d, kPredict);
    dwt97_forward_update_even(s, d, kUpdate);
}

DwtSize Cdf53::dwt_size(std::size_t input_length) const {
    return {std::max<std::size_t>(input_length - input_length / 2, 2),
            std::max<std::size_t>(input_length / 2, 1)};
}

void Cdf53::inverse_steps(std::span<const float> approximation, std::span<float> s,
                          std::span<const float> details, std::span<float> d) const {
    if (approximation.data() != s.data()) {
        std::copy(approximation.begin(), approximation.end(), s.begin());
    }
    dwt97_forward_update_even(s, details, kInverseUpdate);
    dwt97_predict_odd(s, details, d, kInversePredict);
}

std::size_t Cdf53::idwt_size(std::size_t approximation_length, std::size_t details_length) const {
    return detail::lifting_idwt_size(approximation_length, details_length, 3);
}

}  // namespace kestrine::wavelet
