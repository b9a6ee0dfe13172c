#include "wavelet/completed_dwt_executor.h"

#include <utility>

#include "wavelet/buffer.h"

namespace kestrine::wavelet {

namespace detail {

DwtResult<Dwt> forward_level(const DwtForwardExecutor& executor, std::span<const float> input) {
    const DwtSize size = executor.dwt_size(input.size());
    auto approximation = zeroed_buffer(size.approximation);
    if (!approximation) {
        return std::unexpected(approximation.error());
    }
    auto details = zeroed_buffer(size.details);
    if (!details) {
        return std::unexpected(details.error());
    }
    if (auto done = executor.execute_forward(input, *approximation, *details); !done) {
        return std::unexpected(done.error());
    }
    return Dwt{std::move(*approximation), std::move(*details)};
}

DwtResult<MultiDwt> forward_levels(const DwtForwardExecutor& executor,
                                   std::span<const float> input, std::size_t levels,
                                   std::size_t minimum, bool keep_all) {
    // Each level reads the approximation stored for the level before it, so the
    // stored bands are the only buffers: no working copies of the signal.
    MultiDwt result;
    result.levels.reserve(keep_all ? levels : 1);
    Dwt previous;
    std::span<const float> level_input = input;
    for (std::size_t level = 0; level < levels; ++level) {
        if (level_input.size() < minimum) {
            return std::unexpected(VadavuError{VadavuErrorKind::LevelTooDeep});
        }
        auto bands = forward_level(executor, level_input);
        if (!bands) {
            return std::unexpected(bands.error());
        }
        // Moving a Dwt keeps its heap buffers, so level_input stays valid.
        if (keep_all) {
            result.levels.push_back(std::move(*bands));
            level_input = result.levels.back().approximation;
        } else {
            previous = std::move(*bands);
            level_input = previous.approximation;
        }
    }
    if (!keep_all) {
        result.levels.push_back(std::move(previous));
    }
    return result;
}

}  // namespace detail

CompletedDwtExecutor::CompletedDwtExecutor(SharedIncompleteExecutor inner)
    : inner_(std::move(inner)), filter_length_(inner_->filter_length()) {}

DwtResult<> CompletedDwtExecutor::execute_forward(std::span<const float> input,
                                                  std::span<float> approximation,
                                                  std::span<float> details) const {
    return inner_->execute_forward(input, approximation, details);
}

DwtResult<> CompletedDwtExecutor::execute_forward_with_scratch(std::span<const float> input,
                                                               std::span<float> approximation,
                                                               std::span<float> details,
                                                               std::span<float> scratch) const {
    return inner_->execute_forward_with_scratch(input, approximation, details, scratch);
}

std::size_t CompletedDwtExecutor::required_scratch_size(std::size_t input_length) const {
    return inner_->required_scratch_size(input_length);
}

DwtSize CompletedDwtExecutor::dwt_size(std::size_t input_length) const {
    return inner_->dwt_size(input_length);
}

DwtResult<> CompletedDwtExecutor::execute_inverse(std::span<const float> approximation,
                                                  std::span<const float> details,
                                                  std::span<float> output) const {
    return inner_->execute_inverse(approximation, details, output);
}

std::size_t CompletedDwtExecutor::idwt_size(std::size_t approximation_length,
                                            std::size_t details_length) const {
    return inner_->idwt_size(approximation_length, details_length);
}

std::size_t CompletedDwtExecutor::filter_length() const { return filter_length_; }

DwtResult<Dwt> CompletedDwtExecutor::dwt(std::span<const float> input, std::size_t level) const {
    // A single level leaves a too-short input to the executor (InputTooShort).
    if (level <= 1) {
        return detail::forward_level(*inner_, input);
    }
    auto result = detail::forward_levels(*inner_, input, level, filter_length_, false);
    if (!result) {
        return std::unexpected(result.error());
    }
    return std::move(result->levels.back());
}

DwtResult<MultiDwt> CompletedDwtExecutor::multi_dwt(std::span<const float> input,
                                                    std::size_t levels) const {
    if (levels <= 1) {
        auto single = detail::forward_level(*inner_, input);
        if (!single) {
            return std::unexpected(single.error());
        }
        MultiDwt result;
        result.levels.push_back(std::move(*single));
        return result;
    }
    return detail::forward_levels(*inner_, input, levels, filter_length_, true);
}

DwtResult<std::vector<float>> CompletedDwtExecutor::idwt(const DwtView& view) const {
    const std::size_t approximation_length = view.approximation.size();
    const std::size_t details_length = view.details.size();
    if (approximation_length != details_length) {
        return std::unexpected(VadavuError{VadavuErrorKind::ApproxDetailsMismatch,
                                           approximation_length, details_length});
    }
    auto output = zeroed_buffer(inner_->idwt_size(details_length, details_length));
    if (!output) {
        return std::unexpected(output.error());
    }
    if (auto done = inner_->execute_inverse(view.approximation, view.details, *output); !done) {
        return std::unexpected(done.error());
    }
    return std::move(*output);
}

DwtResult<std::vector<float>> CompletedDwtExecutor::multi_idwt(const MultiDwtView& view) const {
    const std::size_t count = view.details.size();
    if (count == 0 || view.approximation.empty()) {
        return std::unexpected(VadavuError{VadavuErrorKind::ZeroSizedInput});
    }
    auto restored = idwt(DwtView{view.approximation, view.details[count - 1]});
    for (std::size_t i = count - 1; restored && i-- > 0;) {
        const std::span<const float> details = view.details[i];
        if (restored->size() < details.size()) {
            return std::unexpected(VadavuError{VadavuErrorKind::ApproxDetailsMismatch,
                                               restored->size(), details.size()});
        }
        // Odd lengths reconstruct one sample too many; the finer band says how many to keep.
        const std::span<const float> approximation(restored->data(), details.size());
        restored = idwt(DwtView{approximation, details});
    }
    return restored;
}

}  // namespace kestrine::wavelet
