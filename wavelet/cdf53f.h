// CDF 5/3 lifting transform: one predict and one update step, no scaling, so a
// constant signal keeps gain 1 in the approximation. Shares its steps and
// multi-level operations with the 9/7 transform.
#pragma once

#include <cstddef>
#include <span>

#include "wavelet/cdf97f.h"

namespace kestrine::wavelet {

class Cdf53 final : public LiftingDwtExecutor {
  public:
    Cdf53() : LiftingDwtExecutor(3, 1) {}

    DwtSize dwt_size(std::size_t input_length) const override;
    std::size_t idwt_size(std::size_t approximation_length,
                          std::size_t details_length) const override;
    std::size_t filter_length() const override { return 6; }

  private:
    void forward_steps(std::span<const float> x, std::span<float> s,
                       std::span<float> d) const override;
    void inverse_steps(std::span<const float> approximation, std::span<float> s,
                       std::span<const float> details, std::span<float> d) const override;
};

}  // namespace kestrine::wavelet
