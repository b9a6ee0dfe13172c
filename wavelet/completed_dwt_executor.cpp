/*
 * Builds the multi-level and whole-signal operations on top of an inner executor that only does
 * single levels, by forwarding the single-level calls to it. The forward paths use `forward_level`
 * to allocate one level's bands and `forward_levels` to chain levels, where each level reads the
 * approximation stored for the level before it. `multi_idwt` and `multi_dwt_bands` first check
 * every size, then ping-pong between the caller's buffer and one scratch buffer so that a level
 * never reads the buffer it writes. Shapes that don't fit this plan go to a slower path that does
 * the real checking and reports the error.
 */
#include "wavelet/completed_dwt_executor.h"

#include <algorithm>
#include <utility>

#include "wavelet/buffer.h"

namespace kestrine::wavelet {

namespace detail {

// The band sizes come from the executor's own `dwt_size`, so its `execute_forward` gets buffers of
// exactly the length it checks for. Either allocation failing returns `AllocationFailed` before
// any transform runs.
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

// The length check runs before every level, including the first, so `LevelTooDeep` wins over the
// executor's own `InputTooShort`. When `keep_all` is false, only the last level survives and each
// earlier one is freed as the next replaces it.
DwtResult<MultiDwt> forward_levels(const DwtForwardExecutor& executor, std::span<const float> input,
                                   std::size_t levels, std::size_t minimum, bool keep_all) {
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
    // With `keep_all` false, `result.levels` is still empty here, so the single coarsest level
    // becomes element 0.
    if (!keep_all) {
        result.levels.push_back(std::move(previous));
    }
    return result;
}

}  // namespace detail

// The filter length is read once here and is used as the minimum length per level in `dwt`,
// `multi_dwt` and `multi_dwt_bands`.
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

std::size_t CompletedDwtExecutor::filter_length() const {
    return filter_length_;
}

// A level of 0 is treated like 1: a single forward level.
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

// This path needs bands of equal length, and it sizes the output as `idwt_size(details, details)`.
// Leaving the approximation's length out of that call is harmless, since it has just been checked
// to be the same.
DwtResult<std::vector<float>> CompletedDwtExecutor::idwt(const DwtView& view) const {
    const std::size_t approximation_length = view.approximation.size();
    const std::size_t details_length = view.details.size();
    if (approximation_length != details_length) {
        return std::unexpected(VadavuError{VadavuErrorKind::ApproxDetailsMismatch,
                                           approximation_length, details_length});
    }
    // The output is zero-filled because the inner synthesis adds into the buffer it is given.
    auto output = zeroed_buffer(inner_->idwt_size(details_length, details_length));
    if (!output) {
        return std::unexpected(output.error());
    }
    if (auto done = inner_->execute_inverse(view.approximation, view.details, *output); !done) {
        return std::unexpected(done.error());
    }
    return std::move(*output);
}

// Reconstructs from the coarsest level down, with a fresh vector per level. This is the path that
// reports whatever problem the fast form skipped. It needs at least one detail band, which
// `multi_idwt` ensures.
DwtResult<std::vector<float>> CompletedDwtExecutor::multi_idwt_by_level(
    const MultiDwtView& view) const {
    const std::size_t count = view.details.size();
    auto restored = idwt(DwtView{view.approximation, view.details[count - 1]});
    for (std::size_t i = count - 1; restored && i-- > 0;) {
        const std::span<const float> details = view.details[i];
        // A reconstruction shorter than the next finer detail band can't be cut down to it, so the
        // mismatch is reported here rather than read out of bounds.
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

// Gives the same result as `multi_idwt_by_level`, but allocates only the output and one scratch
// buffer.
DwtResult<std::vector<float>> CompletedDwtExecutor::multi_idwt(const MultiDwtView& view) const {
    const std::size_t count = view.details.size();
    if (count == 0 || view.approximation.empty()) {
        return std::unexpected(VadavuError{VadavuErrorKind::ZeroSizedInput});
    }
    // Sizes first, by the level-by-level form's rules; bands it would refuse go
    // that way, so that it reports them.
    std::vector<std::size_t> lengths(count);
    std::size_t approximation = view.approximation.size();
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t details = view.details[i].size();
        // Below the coarsest level, `approximation` is set to the finer band's own length (the cut
        // made in the loop further down), so in practice only the coarsest pair is compared here.
        if (approximation != details) {
            return multi_idwt_by_level(view);
        }
        lengths[i] = inner_->idwt_size(details, details);
        // A reconstruction must be at least as long as the finer band it is cut to. For example, a
        // length of 10 can feed a band of 9, but 8 cannot.
        if (lengths[i] > kMaxFloats || (i > 0 && lengths[i] < view.details[i - 1].size())) {
            return multi_idwt_by_level(view);
        }
        approximation = i > 0 ? view.details[i - 1].size() : 0;
    }
    // Even levels reconstruct into the output, odd ones into one scratch buffer.
    std::size_t scratch_length = 0;
    // Odd levels share the scratch buffer, so it takes the largest odd length. Even levels above 0
    // reuse the output, so each must fit within `lengths[0]`.
    for (std::size_t i = 1; i < count; ++i) {
        if (i % 2 == 1) {
            scratch_length = std::max(scratch_length, lengths[i]);
        } else if (lengths[i] > lengths[0]) {
            return multi_idwt_by_level(view);
        }
    }
    auto output = zeroed_buffer(lengths[0]);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto scratch = uninitialised_buffer(scratch_length);
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    float* const buffers[2] = {output->data(), scratch->get()};
    // The output comes zeroed from `zeroed_buffer`, so only its first use can skip the fill. With
    // count 3: level 2 (output) skips it and clears the flag, level 1 fills the scratch, and level
    // 0 fills the output again.
    bool output_zeroed = true;
    std::span<const float> restored = view.approximation;
    for (std::size_t i = count; i-- > 0;) {
        const std::span<const float> details = view.details[i];
        // Neighbouring levels have opposite parity, so `restored` (the previous destination)
        // always lies in the other buffer from the one being written.
        const std::span<float> destination(buffers[i % 2], lengths[i]);
        // Synthesis adds into its output.
        if (i % 2 == 1 || !output_zeroed) {
            std::fill(destination.begin(), destination.end(), 0.0f);
        }
        output_zeroed = output_zeroed && i % 2 == 1;
        // Odd lengths reconstruct one sample too many; the finer band says how many to keep.
        if (auto done =
                inner_->execute_inverse(restored.first(details.size()), details, destination);
            !done) {
            return std::unexpected(done.error());
        }
        restored = destination;
    }
    return std::move(*output);
}

// Writes the coarsest approximation first, then the detail bands from the finest level to the
// coarsest. With two or more levels, the front of `input` is overwritten by odd levels'
// approximations.
DwtResult<> CompletedDwtExecutor::multi_dwt_bands(std::span<float> input, std::size_t levels,
                                                  std::span<float> bands) const {
    levels = std::max<std::size_t>(levels, 1);
    // Sizes first. Level l's approximation goes to a scratch buffer for even l
    // and back into the input's front for odd l; shapes where it would not fit
    // take the general path.
    std::size_t n = input.size();
    std::size_t total = 0;
    std::size_t scratch_length = 0;
    for (std::size_t level = 0; level < levels; ++level) {
        // A single level is left to the inner executor's own length check.
        if (levels > 1 && n < filter_length_) {
            return std::unexpected(VadavuError{VadavuErrorKind::LevelTooDeep});
        }
        const DwtSize size = inner_->dwt_size(n);
        if (level % 2 == 0) {
            scratch_length = std::max(scratch_length, size.approximation);
        } else if (size.approximation > input.size()) {
            return DwtExecutor::multi_dwt_bands(input, levels, bands);
        }
        total += size.details;
        n = size.approximation;
    }
    total += n;
    if (bands.size() != total) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::InputSizeMismatch, total, bands.size()});
    }
    auto scratch = uninitialised_buffer(scratch_length);
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    // Every bank writes each coefficient of its bands, so none needs zeroing.
    float* const targets[2] = {scratch->get(), input.data()};
    std::span<const float> level_input = input;
    // `n` is now the coarsest approximation's length, the span that the details follow in `bands`.
    std::size_t offset = n;
    for (std::size_t level = 0; level < levels; ++level) {
        const DwtSize size = inner_->dwt_size(level_input.size());
        const std::span<float> approximation(targets[level % 2], size.approximation);
        if (auto done = inner_->execute_forward(level_input, approximation,
                                                bands.subspan(offset, size.details));
            !done) {
            return std::unexpected(done.error());
        }
        offset += size.details;
        level_input = approximation;
    }
    // After the loop, `level_input` holds the coarsest approximation, in whichever buffer the last
    // level wrote.
    std::copy(level_input.begin(), level_input.end(), bands.begin());
    return {};
}

}  // namespace kestrine::wavelet
