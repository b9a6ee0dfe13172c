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
    // The update of s[k] reads d[k - 1] and d[k], so it keeps up with the split.
    const std::size_t e = s.size();
    const std::size_t pairs = d.size();
    std::size_t split = 0, update = 0;
    for_each_lifting_block(pairs, [&](std::size_t end, bool last) {
        split_predict_odd(x, s, d, split, end, kPredict);
        split = end;
        const std::size_t update_end = last ? e : end;
        dwt97_forward_update_even(s, d, update, update_end, kUpdate);
        update = update_end;
    });
}

DwtSize Cdf53::dwt_size(std::size_t input_length) const {
    return {std::max<std::size_t>(input_length - input_length / 2, 2),
            std::max<std::size_t>(input_length / 2, 1)};
}

void Cdf53::inverse_steps(std::span<const float> approximation, std::span<float> s,
                          std::span<const float> details, std::span<float> d) const {
    // The update reads only the details, so it runs to the block's end; the
    // predict reads the next even sample, so it stops one pair short.
    const std::size_t e = s.size();
    const std::size_t pairs = d.size();
    const bool copy = approximation.data() != s.data();
    std::size_t update = 0, predict = 0;
    for_each_lifting_block(pairs, [&](std::size_t end, bool last) {
        const std::size_t update_end = last ? e : end;
        if (copy) {
            std::copy_n(approximation.data() + update, update_end - update, s.data() + update);
        }
        dwt97_forward_update_even(s, details, update, update_end, kInverseUpdate);
        update = update_end;
        const std::size_t predict_end = last ? pairs : end - 1;
        dwt97_predict_odd(s, details, d, predict, predict_end, kInversePredict);
        predict = predict_end;
    });
}

std::size_t Cdf53::idwt_size(std::size_t approximation_length, std::size_t details_length) const {
    return detail::lifting_idwt_size(approximation_length, details_length, 3);
}

}  // namespace kestrine::wavelet
