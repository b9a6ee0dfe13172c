// Builds the whole-signal operations (dwt, multi_dwt, idwt, multi_idwt) on top
// of a single-level filter bank.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

class CompletedDwtExecutor final : public DwtExecutor {
  public:
    explicit CompletedDwtExecutor(SharedIncompleteExecutor inner);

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

    DwtResult<Dwt> dwt(std::span<const float> input, std::size_t level) const override;
    DwtResult<MultiDwt> multi_dwt(std::span<const float> input, std::size_t levels) const override;
    DwtResult<std::vector<float>> idwt(const DwtView& view) const override;
    DwtResult<std::vector<float>> multi_idwt(const MultiDwtView& view) const override;
    DwtResult<> multi_dwt_bands(std::span<float> input, std::size_t levels,
                                std::span<float> bands) const override;

  private:
    DwtResult<std::vector<float>> multi_idwt_by_level(const MultiDwtView& view) const;

    SharedIncompleteExecutor inner_;
    std::size_t filter_length_;
};

// Multi-level drivers shared by the adapter and the lifting executors.
namespace detail {

// One forward level into fresh zero-filled bands of dwt_size(input length).
DwtResult<Dwt> forward_level(const DwtForwardExecutor& executor, std::span<const float> input);

// Runs `levels` forward levels, failing with LevelTooDeep when a level's input is shorter
// than `minimum`. With keep_all false only the last level is returned.
DwtResult<MultiDwt> forward_levels(const DwtForwardExecutor& executor, std::span<const float> input,
                                   std::size_t levels, std::size_t minimum, bool keep_all);

}  // namespace detail

}  // namespace kestrine::wavelet
