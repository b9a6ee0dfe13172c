// Orthogonal two-channel filter bank with a fixed, even tap count L.
//
// Analysis keeps every second output of the full convolution of the
// extended signal: approx[o] = sum_k h[k] x[2o + k - (L - 2)] (details with g),
// summed in ascending k from 0. Only the first L/2 - 1 coefficients and those
// from n/2 on reach past an end; they gather their window through the border
// rule, every other coefficient reads the input directly, so no padded copy
// and no scratch is needed.
//
// Synthesis is the exact transpose: y[2j + k - (L - 2)] += d[j] g[k], then
// += a[j] h[k], for j ascending. Seen from one output sample, y[2s] takes
// (d, a)[s + r] with taps L - 2 - 2r and y[2s + 1] with taps L - 1 - 2r for
// r = 0 .. L/2 - 1; every such s + r lies inside the bands for every output
// sample, so the output-side loop needs no bounds checks at all and adds
// each output's contributions in the same order as the coefficient-side form.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "common/platform.h"
#include "wavelet/dwt_executor.h"
#include "wavelet/filter_padding.h"
#include "wavelet/util.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

namespace kestrine::wavelet {

namespace detail {

// sum = ((0 + t[0] x[0]) + t[1] x[1]) + ... in ascending k.
template <std::size_t L>
inline float dot_ascending(const std::array<float, L>& taps, const float* x) {
    float sum = 0.0f;
    [&]<std::size_t... k>(std::index_sequence<k...>) {
        ((sum = sum + taps[k] * x[k]), ...);
    }(std::make_index_sequence<L>{});
    return sum;
}

// y = ((y + d[r] g[o - 2r]) + a[r] h[o - 2r]) for r ascending, o = L - 2 or L - 1.
template <std::size_t L, std::size_t Offset>
inline float synthesis_sample(float y, const std::array<float, L>& low,
                              const std::array<float, L>& high, const float* approximation,
                              const float* details) {
    [&]<std::size_t... r>(std::index_sequence<r...>) {
        ((y = (y + details[r] * high[Offset - 2 * r]) + approximation[r] * low[Offset - 2 * r]),
         ...);
    }(std::make_index_sequence<L / 2>{});
    return y;
}

#if KESTRINE_SSE2
// Each tap broadcast to all four lanes.
template <std::size_t L>
struct TapVectors {
    __m128 v[L];
};

template <std::size_t L>
inline TapVectors<L> broadcast(const std::array<float, L>& taps) {
    TapVectors<L> out;
    for (std::size_t k = 0; k < L; ++k) {
        out.v[k] = _mm_set1_ps(taps[k]);
    }
    return out;
}

// Four consecutive analysis coefficients o .. o + 3 whose windows lie inside
// the input; x points at the first window's first sample. Lane i holds
// coefficient o + i and sums its taps in ascending order like the scalar form.
template <std::size_t L>
inline void analysis_block4(const TapVectors<L>& low, const TapVectors<L>& high, const float* x,
                            float* approximation, float* details) {
    __m128 a = _mm_setzero_ps();
    __m128 d = _mm_setzero_ps();
    [&]<std::size_t... p>(std::index_sequence<p...>) {
        (
            [&] {
                const __m128 first = _mm_loadu_ps(x + 2 * p);
                const __m128 second = _mm_loadu_ps(x + 2 * p + 4);
                const __m128 even = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 odd = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
                a = _mm_add_ps(a, _mm_mul_ps(low.v[2 * p], even));
                d = _mm_add_ps(d, _mm_mul_ps(high.v[2 * p], even));
                a = _mm_add_ps(a, _mm_mul_ps(low.v[2 * p + 1], odd));
                d = _mm_add_ps(d, _mm_mul_ps(high.v[2 * p + 1], odd));
            }(),
            ...);
    }(std::make_index_sequence<L / 2>{});
    _mm_storeu_ps(approximation, a);
    _mm_storeu_ps(details, d);
}

// Output samples 2s .. 2s + 7, lanes holding s .. s + 3.
template <std::size_t L>
inline void synthesis_block4(const TapVectors<L>& low, const TapVectors<L>& high,
                             const float* approximation, const float* details, float* y) {
    const __m128 first = _mm_loadu_ps(y);
    const __m128 second = _mm_loadu_ps(y + 4);
    __m128 even = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 odd = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
    [&]<std::size_t... r>(std::index_sequence<r...>) {
        (
            [&] {
                const __m128 dv = _mm_loadu_ps(details + r);
                const __m128 av = _mm_loadu_ps(approximation + r);
                even = _mm_add_ps(_mm_add_ps(even, _mm_mul_ps(dv, high.v[L - 2 - 2 * r])),
                                  _mm_mul_ps(av, low.v[L - 2 - 2 * r]));
                odd = _mm_add_ps(_mm_add_ps(odd, _mm_mul_ps(dv, high.v[L - 1 - 2 * r])),
                                 _mm_mul_ps(av, low.v[L - 1 - 2 * r]));
            }(),
            ...);
    }(std::make_index_sequence<L / 2>{});
    _mm_storeu_ps(y, _mm_unpacklo_ps(even, odd));
    _mm_storeu_ps(y + 4, _mm_unpackhi_ps(even, odd));
}
#endif

}  // namespace detail

template <std::size_t L>
class WaveletTaps final : public IncompleteDwtExecutor {
    static_assert(L >= 2 && L % 2 == 0, "an orthogonal bank has an even number of taps");

  public:
    WaveletTaps(BorderMode mode, const std::array<float, L>& low_pass)
        : mode_(mode), low_(low_pass), high_(low_pass_to_high_from_arr(low_pass)) {}

    DwtResult<> execute_forward(std::span<const float> input, std::span<float> approximation,
                                std::span<float> details) const override {
        const std::size_t n = input.size();
        if (n < L) {
            return std::unexpected(VadavuError{VadavuErrorKind::InputTooShort, n, L});
        }
        const std::size_t m = orthogonal_band_size(n, L);
        if (approximation.size() != m) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::UnexpectedBandSize, approximation.size()});
        }
        if (details.size() != m) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::UnexpectedBandSize, details.size()});
        }

        const std::array<float, L> h = low_;
        const std::array<float, L> g = high_;
        const BorderRule rule(n, mode_);
        const auto border = [&](std::size_t o) {
            std::array<float, L> window;
            const std::ptrdiff_t start =
                2 * static_cast<std::ptrdiff_t>(o) - static_cast<std::ptrdiff_t>(L - 2);
            for (std::size_t k = 0; k < L; ++k) {
                window[k] = rule.sample(input, start + static_cast<std::ptrdiff_t>(k));
            }
            approximation[o] = detail::dot_ascending(h, window.data());
            details[o] = detail::dot_ascending(g, window.data());
        };

        // Coefficients [first, last) read only x[0 .. n - 1]; n >= L keeps first <= last.
        constexpr std::size_t first = (L - 2) / 2;
        const std::size_t last = n / 2;
        for (std::size_t o = 0; o < first; ++o) {
            border(o);
        }
        const float* x = input.data();
        std::size_t o = first;
#if KESTRINE_SSE2
        const auto hv = detail::broadcast(h);
        const auto gv = detail::broadcast(g);
        for (; o + 4 <= last; o += 4) {
            detail::analysis_block4<L>(hv, gv, x + 2 * o - (L - 2), approximation.data() + o,
                                       details.data() + o);
        }
#endif
        for (; o < last; ++o) {
            const float* window = x + 2 * o - (L - 2);
            approximation[o] = detail::dot_ascending(h, window);
            details[o] = detail::dot_ascending(g, window);
        }
        for (o = last; o < m; ++o) {
            border(o);
        }
        return {};
    }

    DwtResult<> execute_forward_with_scratch(std::span<const float> input,
                                             std::span<float> approximation,
                                             std::span<float> details,
                                             std::span<float>) const override {
        return execute_forward(input, approximation, details);
    }

    std::size_t required_scratch_size(std::size_t) const override { return 0; }

    DwtSize dwt_size(std::size_t input_length) const override {
        const std::size_t m = orthogonal_band_size(input_length, L);
        return {m, m};
    }

    DwtResult<> execute_inverse(std::span<const float> approximation,
                                std::span<const float> details,
                                std::span<float> output) const override {
        const std::size_t a = approximation.size();
        if (a != details.size()) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::ApproxDetailsMismatch, a, details.size()});
        }
        const std::size_t expected = orthogonal_output_size(a, L);
        if (output.size() != expected) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::OutputSizeMismatch, expected, output.size()});
        }

        const std::array<float, L> h = low_;
        const std::array<float, L> g = high_;
        const float* ap = approximation.data();
        const float* dp = details.data();
        float* y = output.data();
        const std::size_t pairs = expected / 2;
        std::size_t s = 0;
#if KESTRINE_SSE2
        const auto hv = detail::broadcast(h);
        const auto gv = detail::broadcast(g);
        for (; s + 4 <= pairs; s += 4) {
            detail::synthesis_block4<L>(hv, gv, ap + s, dp + s, y + 2 * s);
        }
#endif
        for (; s < pairs; ++s) {
            y[2 * s] = detail::synthesis_sample<L, L - 2>(y[2 * s], h, g, ap + s, dp + s);
            y[2 * s + 1] = detail::synthesis_sample<L, L - 1>(y[2 * s + 1], h, g, ap + s, dp + s);
        }
        return {};
    }

    std::size_t idwt_size(std::size_t approximation_length, std::size_t) const override {
        return orthogonal_output_size(approximation_length, L);
    }

    std::size_t filter_length() const override { return L; }

  private:
    BorderMode mode_;
    std::array<float, L> low_;
    std::array<float, L> high_;
};

using Wavelet2Taps = WaveletTaps<2>;
using Wavelet4Taps = WaveletTaps<4>;
using Wavelet6Taps = WaveletTaps<6>;
using Wavelet8Taps = WaveletTaps<8>;
using Wavelet10Taps = WaveletTaps<10>;
using Wavelet12Taps = WaveletTaps<12>;
using Wavelet16Taps = WaveletTaps<16>;

extern template class WaveletTaps<2>;
extern template class WaveletTaps<4>;
extern template class WaveletTaps<6>;
extern template class WaveletTaps<8>;
extern template class WaveletTaps<10>;
extern template class WaveletTaps<12>;
extern template class WaveletTaps<16>;

}  // namespace kestrine::wavelet
