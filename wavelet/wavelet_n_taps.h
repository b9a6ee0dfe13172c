// Orthogonal filter bank for any even tap count. It extends the signal into
// a padded scratch copy with the border writer and filters that copy with
// plain ascending-order sums; the fixed-tap executors must match it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

class WaveletNTaps final : public IncompleteDwtExecutor {
  public:
    WaveletNTaps(BorderMode mode, std::span<const float> low_pass);

    DwtResult<> execute_forward(std::span<const float> input, std::span<float> approximation,
                                std::span<float> details) const override;
    DwtResult<> execute_forward_with_scratch(std::span<const float> input,
                                             std::span<float> approximation,
                                             std::span<float> details,
                                             std::span<float> scratch) const override;
    std::size_t required_scratch_size(std::size_t input_length) const override;
    DwtSize dwt_size(std::size_t input_length) const override;
    DwtResult<> execute_inverse(std::span<const float> approximation,
                                std::span<const float> details,
                                std::span<float> output) const override;
    std::size_t idwt_size(std::size_t approximation_length,
                          std::size_t details_length) const override;
    std::size_t filter_length() const override;

  private:
    // A zero or odd tap count has no band layout; such an executor refuses every transform.
    bool valid_length() const { return length_ >= 2 && length_ % 2 == 0; }

    BorderMode mode_;
    std::vector<float> low_;
    std::vector<float> high_;
    std::size_t length_;
};

}  // namespace kestrine::wavelet
