/*
 * Implements an orthogonal filter bank whose tap count is known only at runtime. The constructor
 * copies the low-pass taps and derives the high-pass set from them. The forward path checks sizes,
 * writes a border-extended copy of the input into scratch, then takes dot products at every second
 * position; execute_forward allocates that scratch itself. The inverse spreads each coefficient
 * pair across the output as the transpose of analysis. Every transform refuses an invalid tap
 * count.
 */
#include "wavelet/wavelet_n_taps.h"

#include "wavelet/buffer.h"
#include "wavelet/filter_padding.h"
#include "wavelet/util.h"

namespace kestrine::wavelet {

WaveletNTaps::WaveletNTaps(BorderMode mode, std::span<const float> low_pass)
    : mode_(mode),
      low_(low_pass.begin(), low_pass.end()),
      high_(low_pass_to_high(low_pass)),
      length_(low_pass.size()) {}

DwtResult<> WaveletNTaps::execute_forward(std::span<const float> input,
                                          std::span<float> approximation,
                                          std::span<float> details) const {
    // Allocation failure is returned as an error value. An invalid tap count yields size 0 here,
    // and the call below then reports InvalidWaveletLength.
    auto scratch = zeroed_buffer(required_scratch_size(input.size()));
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    return execute_forward_with_scratch(input, approximation, details, *scratch);
}

DwtResult<> WaveletNTaps::execute_forward_with_scratch(std::span<const float> input,
                                                       std::span<float> approximation,
                                                       std::span<float> details,
                                                       std::span<float> scratch) const {
    if (!valid_length()) {
        return std::unexpected(VadavuError{VadavuErrorKind::InvalidWaveletLength});
    }
    const std::size_t n = input.size();
    const std::size_t taps = length_;
    // At least one full window of real samples is required before any padding.
    if (n < taps) {
        return std::unexpected(VadavuError{VadavuErrorKind::InputTooShort, n, taps});
    }
    const std::size_t m = orthogonal_band_size(n, taps);
    if (approximation.size() != m) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::UnexpectedBandSize, approximation.size()});
    }
    if (details.size() != m) {
        return std::unexpected(VadavuError{VadavuErrorKind::UnexpectedBandSize, details.size()});
    }
    // padded equals 2(m - 1) + L, one past the last arena index that the final window reaches,
    // since window o starts at 2o and spans L samples.
    const std::size_t padded = required_scratch_size(n);
    if (scratch.size() < padded) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::ScratchTooSmall, padded, scratch.size()});
    }

    // L - 2 samples before x[0]; after x[n - 1] as many as the last window needs.
    const std::size_t left = (padded - n) / 2;
    // right takes the remainder, so left + n + right fills padded exactly. When the padding is
    // odd, the extra sample goes on the right.
    const std::size_t right = padded - n - left;
    const std::span<float> arena = scratch.first(padded);
    // The border writer fills the arena according to mode_, and any failure it reports is returned
    // unchanged.
    const ArenaWriter1d write_arena = MakeArenaFactoryProvider::make_arena_writer_1d_executor();
    if (auto written = write_arena(input, arena, left, right, mode_); !written) {
        return written;
    }

    const float* h = low_.data();
    const float* g = high_.data();
    // Coefficient o reads the window starting at arena index 2o, which is the downsampling by two.
    // With L = 4, o = 1 sums arena[2..5].
    for (std::size_t o = 0; o < m; ++o) {
        const float* window = arena.data() + 2 * o;
        float a = 0.0f;
        float d = 0.0f;
        // Sums run over ascending k in exactly this order, which the fixed-tap executors
        // reproduce; changing the order changes the float rounding.
        for (std::size_t k = 0; k < taps; ++k) {
            a = a + h[k] * window[k];
            d = d + g[k] * window[k];
        }
        approximation[o] = a;
        details[o] = d;
    }
    return {};
}

// Returns 0 for an invalid tap count, so callers allocate nothing and the forward pass then fails
// its length check.
std::size_t WaveletNTaps::required_scratch_size(std::size_t input_length) const {
    if (!valid_length()) {
        return 0;
    }
    return length_ - 2 + 2 * orthogonal_band_size(input_length, length_);
}

DwtSize WaveletNTaps::dwt_size(std::size_t input_length) const {
    if (!valid_length()) {
        return {0, 0};
    }
    const std::size_t m = orthogonal_band_size(input_length, length_);
    return {m, m};
}

DwtResult<> WaveletNTaps::execute_inverse(std::span<const float> approximation,
                                          std::span<const float> details,
                                          std::span<float> output) const {
    if (!valid_length()) {
        return std::unexpected(VadavuError{VadavuErrorKind::InvalidWaveletLength});
    }
    const std::size_t a = approximation.size();
    if (a != details.size()) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::ApproxDetailsMismatch, a, details.size()});
    }
    const std::size_t expected = orthogonal_output_size(a, length_);
    if (output.size() != expected) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::OutputSizeMismatch, expected, output.size()});
    }

    // Transpose of the analysis; contributions outside the output are dropped.
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(length_) - 2;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(expected);
    for (std::size_t j = 0; j < a; ++j) {
        // Coefficient j reaches outputs 2j - (L - 2) through 2j + 1. With L = 4 and j = 0, t runs
        // from -2 to 1, so only output[0] and output[1] receive it.
        const std::ptrdiff_t base = 2 * static_cast<std::ptrdiff_t>(j) - shift;
        for (std::size_t k = 0; k < length_; ++k) {
            const std::ptrdiff_t t = base + static_cast<std::ptrdiff_t>(k);
            if (t >= 0 && t < size) {
                float& y = output[static_cast<std::size_t>(t)];
                // Adds to whatever output already holds, so a plain reconstruction starts from
                // zeros. Details come before approximation for each tap, the same order the
                // fixed-tap synthesis uses.
                y = (y + details[j] * high_[k]) + approximation[j] * low_[k];
            }
        }
    }
    return {};
}

// The details length is ignored because the approximation length alone sets the size;
// execute_inverse rejects bands of unequal length.
std::size_t WaveletNTaps::idwt_size(std::size_t approximation_length, std::size_t) const {
    if (!valid_length()) {
        return 0;
    }
    return orthogonal_output_size(approximation_length, length_);
}

std::size_t WaveletNTaps::filter_length() const {
    return length_;
}

}  // namespace kestrine::wavelet
