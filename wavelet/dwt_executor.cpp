/*
 * Supplies the default multi_dwt_bands, which runs multi_dwt and then flattens the per-level bands
 * into one caller buffer.
 */
#include "wavelet/dwt_executor.h"

#include <algorithm>

namespace kestrine::wavelet {

DwtResult<> DwtExecutor::multi_dwt_bands(std::span<float> input, std::size_t levels,
                                         std::span<float> bands) const {
    auto result = multi_dwt(input, levels);
    if (!result) {
        return std::unexpected(result.error());
    }
    const std::vector<float>& approximation = result->levels.back().approximation;
    std::size_t total = approximation.size();
    for (const Dwt& level : result->levels) {
        total += level.details.size();
    }
    // The buffer must match the summed lengths exactly; for example, details 17, 9 and 5 plus
    // approximation 5 need 36 floats.
    if (bands.size() != total) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::InputSizeMismatch, total, bands.size()});
    }
    // The coarsest approximation goes first, then each level's details, finest first.
    auto out = std::copy(approximation.begin(), approximation.end(), bands.begin());
    for (const Dwt& level : result->levels) {
        out = std::copy(level.details.begin(), level.details.end(), out);
    }
    return {};
}

}  // namespace kestrine::wavelet
