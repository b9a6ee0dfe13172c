#include "wavelet/cdf53f.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "wavelet/buffer.h"

namespace kestrine::wavelet {

namespace {

constexpr float kPredict = std::bit_cast<float>(0xBF000000u);         // -0.5
constexpr float kUpdate = std::bit_cast<float>(0x3E800000u);          // 0.25
constexpr float kInverseUpdate = std::bit_cast<float>(0xBE800000u);   // -0.25
constexpr float kInversePredict = std::bit_cast<float>(0x3F000000u);  // 0.5

// An uninitialised buffer of `count` floats, or AllocationFailed with its size in bytes.
DwtResult<std::unique_ptr<float[]>> uninitialised_buffer(std::size_t count) {
    const std::size_t bytes = float_bytes(count);
    if (count > kMaxFloats) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[count]);
    if (!buffer) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
    return buffer;
}

}  // namespace

DwtResult<> Cdf53::execute_forward(std::span<const float> input, std::span<float> approximation,
                                   std::span<float> details) const {
    if (auto checked = detail::check_lifting_forward(input.size(), 3, approximation.size(),
                                                     details.size());
        !checked) {
        return checked;
    }
    split_predict_odd(input, approximation, details, kPredict);
    dwt97_forward_update_even(approximation, details, kUpdate);
    return {};
}

DwtSize Cdf53::dwt_size(std::size_t input_length) const {
    return {std::max<std::size_t>(input_length - input_length / 2, 2),
            std::max<std::size_t>(input_length / 2, 1)};
}

DwtResult<> Cdf53::execute_inverse(std::span<const float> approximation,
                                   std::span<const float> details, std::span<float> output) const {
    if (auto checked =
            detail::check_lifting_inverse(approximation.size(), details.size(), output.size(), 1);
        !checked) {
        return checked;
    }
    const std::size_t e = approximation.size();
    const std::size_t count = details.size();
    // The approximation copy is outside what AllocationFailed covers, the odd sequence is not.
    if (e > kMaxAllocationBytes / sizeof(float)) {
        throw std::bad_alloc();
    }
    std::unique_ptr<float[]> even(new float[e]);
    auto odd = uninitialised_buffer(count);
    if (!odd) {
        return std::unexpected(odd.error());
    }
    std::span<float> s(even.get(), e);
    std::span<float> o(odd->get(), count);
    std::copy(approximation.begin(), approximation.end(), s.begin());
    dwt97_forward_update_even(s, details, kInverseUpdate);
    dwt97_predict_odd(s, details, o, kInversePredict);
    merge_even_odd(s, o, output);
    return {};
}

std::size_t Cdf53::idwt_size(std::size_t approximation_length, std::size_t details_length) const {
    return detail::lifting_idwt_size(approximation_length, details_length, 3);
}

}  // namespace kestrine::wavelet
