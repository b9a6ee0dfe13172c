#include "wavelet/cdf97f.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "common/platform.h"
#include "wavelet/buffer.h"
#include "wavelet/completed_dwt_executor.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

// Only x86 gets a vector path: 32-bit ARM NEON flushes subnormals to zero, which
// would change results against the scalar IEEE path.

namespace kestrine::wavelet {

namespace {

// Published CDF 9/7 lifting factors rounded to f32; the inverse scale is its own
// rounding, not the f32 reciprocal of zeta.
constexpr float kAlpha = std::bit_cast<float>(0xBFCB0673u);
constexpr float kBeta = std::bit_cast<float>(0xBD5901AEu);
constexpr float kGamma = std::bit_cast<float>(0x3F620676u);
constexpr float kDelta = std::bit_cast<float>(0x3EE31355u);
constexpr float kZeta = std::bit_cast<float>(0x3F93263Du);
constexpr float kInverseZeta = std::bit_cast<float>(0x3F5EAF70u);

// out[k] = base[k] + (left[k] + right[k]) * c; out is base itself or disjoint from it.
void lift_run(float* out, const float* base, const float* left, const float* right,
              std::size_t count, float c) {
    std::size_t k = 0;
#if KESTRINE_SSE2
    const __m128 cv = _mm_set1_ps(c);
    for (; k + 4 <= count; k += 4) {
        const __m128 sum = _mm_add_ps(_mm_loadu_ps(left + k), _mm_loadu_ps(right + k));
        _mm_storeu_ps(out + k, _mm_add_ps(_mm_loadu_ps(base + k), _mm_mul_ps(sum, cv)));
    }
#endif
    for (; k < count; ++k) {
        out[k] = base[k] + (left[k] + right[k]) * c;
    }
}

// out[k] = in[k] * c
void scale_run(float* out, const float* in, std::size_t count, float c) {
    std::size_t k = 0;
#if KESTRINE_SSE2
    const __m128 cv = _mm_set1_ps(c);
    for (; k + 4 <= count; k += 4) {
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_loadu_ps(in + k), cv));
    }
#endif
    for (; k < count; ++k) {
        out[k] = in[k] * c;
    }
}

}  // namespace

void dwt97_forward_update_even(std::span<float> s, std::span<const float> d, std::size_t lo,
                               std::size_t hi, float c) {
    const std::size_t e = s.size();
    if (lo >= hi) {
        return;
    }
    if (lo == 0) {
        s[0] = s[0] + (d[0] + d[0]) * c;
        lo = 1;
    }
    const std::size_t interior = std::min(hi, e - 1);
    if (lo < interior) {
        lift_run(s.data() + lo, s.data() + lo, d.data() + lo - 1, d.data() + lo, interior - lo, c);
    }
    if (hi == e) {
        s[e - 1] = s[e - 1] + (d[e - 2] + d[d.size() - 1]) * c;
    }
}

void dwt97_predict_odd(std::span<const float> s, std::span<const float> d, std::span<float> out,
                       std::size_t lo, std::size_t hi, float c) {
    const std::size_t e = s.size();
    const std::size_t count = d.size();
    const bool mirrored = e == count;
    const std::size_t interior = std::min(hi, mirrored ? count - 1 : count);
    if (lo < interior) {
        lift_run(out.data() + lo, d.data() + lo, s.data() + lo, s.data() + lo + 1, interior - lo,
                 c);
    }
    if (mirrored && hi == count && lo < hi) {
        out[count - 1] = d[count - 1] + (s[e - 1] + s[e - 1]) * c;
    }
}

void split_predict_odd(std::span<const float> x, std::span<float> s, std::span<float> d,
                       std::size_t lo, std::size_t hi, float c) {
    const std::size_t n = x.size();
    const std::size_t pairs = d.size();
    std::size_t i = lo;
#if KESTRINE_SSE2
    // Four details per round read x[2i .. 2i+9].
    const __m128 cv = _mm_set1_ps(c);
    for (; i + 4 <= hi && 2 * i + 10 <= n; i += 4) {
        const float* p = x.data() + 2 * i;
        const __m128 lo4 = _mm_loadu_ps(p);
        const __m128 hi4 = _mm_loadu_ps(p + 4);
        const __m128 even = _mm_shuffle_ps(lo4, hi4, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(lo4, hi4, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 next =
            _mm_shuffle_ps(_mm_loadu_ps(p + 2), _mm_loadu_ps(p + 6), _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(s.data() + i, even);
        _mm_storeu_ps(d.data() + i, _mm_add_ps(odd, _mm_mul_ps(_mm_add_ps(even, next), cv)));
    }
#endif
    for (; i < hi; ++i) {
        const float right = 2 * i + 2 < n ? x[2 * i + 2] : x[n - 2];
        s[i] = x[2 * i];
        d[i] = x[2 * i + 1] + (x[2 * i] + right) * c;
    }
    if (hi == pairs && s.size() > pairs) {
        s[pairs] = x[2 * pairs];
    }
}

void merge_even_odd(std::span<const float> s, std::span<const float> d, std::span<float> x) {
    const std::size_t pairs = d.size();
    std::size_t k = 0;
#if KESTRINE_SSE2
    for (; k + 4 <= pairs; k += 4) {
        const __m128 even = _mm_loadu_ps(s.data() + k);
        const __m128 odd = _mm_loadu_ps(d.data() + k);
        _mm_storeu_ps(x.data() + 2 * k, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(x.data() + 2 * k + 4, _mm_unpackhi_ps(even, odd));
    }
#endif
    for (; k < pairs; ++k) {
        x[2 * k] = s[k];
        x[2 * k + 1] = d[k];
    }
    if (s.size() > pairs) {
        x[2 * pairs] = s[pairs];
    }
}

namespace detail {

DwtResult<> check_lifting_forward(std::size_t n, std::size_t minimum, std::size_t approximation,
                                  std::size_t details) {
    if (n < minimum) {
        return std::unexpected(VadavuError{VadavuErrorKind::InputTooShort, n, minimum});
    }
    const std::size_t e = n - n / 2;
    const std::size_t d = n / 2;
    if (approximation != e) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::ApproximationSizeMismatch, approximation, e});
    }
    if (details != d) {
        return std::unexpected(VadavuError{VadavuErrorKind::DetailsSizeMismatch, details, d});
    }
    return {};
}

DwtResult<> check_lifting_inverse(std::size_t approximation, std::size_t details, std::size_t n,
                                  std::size_t minimum_details) {
    // Both bands are in memory, so their total cannot wrap.
    if (approximation + details != n) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::OutputSizeMismatch, approximation + details, n});
    }
    const std::size_t e = std::max<std::size_t>(n - n / 2, 2);
    if (approximation != e) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::ApproximationSizeMismatch, approximation, e});
    }
    const std::size_t d = std::max(n / 2, minimum_details);
    if (details != d) {
        return std::unexpected(VadavuError{VadavuErrorKind::DetailsSizeMismatch, details, d});
    }
    return {};
}

std::size_t lifting_idwt_size(std::size_t a, std::size_t b, std::size_t floor) {
    constexpr std::uint64_t kLimit = UINT32_MAX;
    const std::uint64_t sum =
        std::min<std::uint64_t>(a, kLimit) + std::min<std::uint64_t>(b, kLimit);
    return static_cast<std::size_t>(std::max<std::uint64_t>(std::min(sum, kLimit), floor));
}

}  // namespace detail

DwtResult<> LiftingDwtExecutor::execute_forward(std::span<const float> input,
                                                std::span<float> approximation,
                                                std::span<float> details) const {
    if (auto checked = detail::check_lifting_forward(input.size(), minimum_length_,
                                                     approximation.size(), details.size());
        !checked) {
        return checked;
    }
    forward_steps(input, approximation, details);
    return {};
}

DwtResult<> LiftingDwtExecutor::execute_forward_with_scratch(std::span<const float> input,
                                                             std::span<float> approximation,
                                                             std::span<float> details,
                                                             std::span<float>) const {
    return execute_forward(input, approximation, details);
}

std::size_t LiftingDwtExecutor::required_scratch_size(std::size_t) const {
    return 0;
}

DwtResult<> LiftingDwtExecutor::execute_inverse(std::span<const float> approximation,
                                                std::span<const float> details,
                                                std::span<float> output) const {
    if (auto checked = detail::check_lifting_inverse(approximation.size(), details.size(),
                                                     output.size(), minimum_details_);
        !checked) {
        return checked;
    }
    // The odd samples are lifted where the merge reads them, in the output's
    // upper part; only the even ones need a working copy. That copy is not among
    // the buffers reported as AllocationFailed, so exhaustion throws.
    const std::size_t e = approximation.size();
    if (e > kMaxFloats) {
        throw std::bad_alloc();
    }
    const std::unique_ptr<float[]> work(new float[e]);
    const std::span<float> s(work.get(), e);
    const std::span<float> d = output.subspan(e);
    inverse_steps(approximation, s, details, d);
    merge_even_odd(s, d, output);
    return {};
}

DwtResult<Dwt> LiftingDwtExecutor::dwt(std::span<const float> input, std::size_t level) const {
    if (input.size() < minimum_length_) {
        return std::unexpected(VadavuError{VadavuErrorKind::LevelTooDeep});
    }
    if (level <= 1) {
        return detail::forward_level(*this, input);
    }
    auto result = detail::forward_levels(*this, input, level, minimum_length_, false);
    if (!result) {
        return std::unexpected(result.error());
    }
    return std::move(result->levels.back());
}

DwtResult<MultiDwt> LiftingDwtExecutor::multi_dwt(std::span<const float> input,
                                                  std::size_t levels) const {
    if (input.size() < minimum_length_) {
        return std::unexpected(VadavuError{VadavuErrorKind::LevelTooDeep});
    }
    if (levels <= 1) {
        auto single = detail::forward_level(*this, input);
        if (!single) {
            return std::unexpected(single.error());
        }
        MultiDwt result;
        result.levels.push_back(std::move(*single));
        return result;
    }
    return detail::forward_levels(*this, input, levels, minimum_length_, true);
}

DwtResult<> LiftingDwtExecutor::multi_dwt_bands(std::span<float> input, std::size_t levels,
                                                std::span<float> bands) const {
    levels = std::max<std::size_t>(levels, 1);
    std::size_t n = input.size();
    std::size_t total = 0;
    for (std::size_t level = 0; level < levels; ++level) {
        if (n < minimum_length_) {
            return std::unexpected(VadavuError{VadavuErrorKind::LevelTooDeep});
        }
        total += n / 2;
        n -= n / 2;
    }
    total += n;
    if (bands.size() != total) {
        return std::unexpected(
            VadavuError{VadavuErrorKind::InputSizeMismatch, total, bands.size()});
    }
    // Each level's approximation replaces the front of its own input (the split
    // writes s[j] only after reading x[2j]), so the input is the only working
    // buffer; the details go straight to their band.
    const std::size_t coarsest = n;
    std::size_t offset = coarsest;
    n = input.size();
    for (std::size_t level = 0; level < levels; ++level) {
        const std::size_t e = n - n / 2;
        forward_steps(input.first(n), input.first(e), bands.subspan(offset, n / 2));
        offset += n / 2;
        n = e;
    }
    std::copy_n(input.begin(), coarsest, bands.begin());
    return {};
}

DwtResult<std::vector<float>> LiftingDwtExecutor::idwt(const DwtView& view) const {
    auto output = zeroed_buffer(view.approximation.size() + view.details.size());
    if (!output) {
        return std::unexpected(output.error());
    }
    if (auto done = execute_inverse(view.approximation, view.details, *output); !done) {
        return std::unexpected(done.error());
    }
    return std::move(*output);
}

DwtResult<std::vector<float>> LiftingDwtExecutor::multi_idwt_by_level(
    const MultiDwtView& view) const {
    // Nothing is cut between levels: each reconstruction must be exactly the next
    // finer approximation, or the inverse step's size check reports it.
    const std::size_t count = view.details.size();
    auto restored = idwt(DwtView{view.approximation, view.details[count - 1]});
    for (std::size_t i = count - 1; restored && i-- > 0;) {
        restored = idwt(DwtView{*restored, view.details[i]});
    }
    return restored;
}

DwtResult<std::vector<float>> LiftingDwtExecutor::multi_idwt(const MultiDwtView& view) const {
    const std::size_t count = view.details.size();
    if (count == 0 || view.approximation.empty()) {
        return std::unexpected(VadavuError{VadavuErrorKind::ZeroSizedInput});
    }
    // Bands the level-by-level form would refuse go that way, so that it reports them.
    std::size_t length = view.approximation.size();
    std::size_t finest_approximation = 0;
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t d = view.details[i].size();
        if (length + d > kMaxFloats ||
            !detail::check_lifting_inverse(length, d, length + d, minimum_details_)) {
            return multi_idwt_by_level(view);
        }
        finest_approximation = length;
        length += d;
    }
    auto output = zeroed_buffer(length);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto scratch = uninitialised_buffer(finest_approximation);
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    // Levels alternate between the output and one scratch buffer of the finest
    // approximation's length, so level 0 lands in the output. A level lifts its
    // even samples where the coarser level merged them and its odd ones in the
    // upper part of its own destination, then merges there.
    float* const buffers[2] = {output->data(), scratch->get()};
    std::span<const float> approximation = view.approximation;
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t e = approximation.size();
        const std::span<float> destination(buffers[i % 2], e + view.details[i].size());
        const std::span<float> s(buffers[(i + 1) % 2], e);
        const std::span<float> d = destination.subspan(e);
        inverse_steps(approximation, s, view.details[i], d);
        merge_even_odd(s, d, destination);
        approximation = destination;
    }
    return std::move(*output);
}

DwtSize Cdf97::dwt_size(std::size_t input_length) const {
    return {std::max<std::size_t>(input_length - input_length / 2, 2),
            std::max<std::size_t>(input_length / 2, 2)};
}

// The six steps run block by block (for_each_lifting_block). Each step stops
// where what it reads is not final yet: the second predict and update one pair
// short of the block's end (the predict reads the next even sample, the update
// the detail that predict made), the detail scale two short (the second update
// of the next even sample still reads it).
// Every value gets the same operations in the same order as with whole
// passes; the last block takes each step to its end.
void Cdf97::forward_steps(std::span<const float> x, std::span<float> s, std::span<float> d) const {
    const std::size_t e = s.size();
    const std::size_t pairs = d.size();
    std::size_t split = 0, beta = 0, gamma = 0, delta = 0, scaled = 0;
    for_each_lifting_block(pairs, [&](std::size_t end, bool last) {
        split_predict_odd(x, s, d, split, end, kAlpha);
        split = end;
        const std::size_t beta_end = last ? e : end;
        dwt97_forward_update_even(s, d, beta, beta_end, kBeta);
        beta = beta_end;
        const std::size_t gamma_end = last ? pairs : end - 1;
        dwt97_predict_odd(s, d, d, gamma, gamma_end, kGamma);
        gamma = gamma_end;
        const std::size_t delta_end = last ? e : end - 1;
        dwt97_forward_update_even(s, d, delta, delta_end, kDelta);
        scale_run(s.data() + delta, s.data() + delta, delta_end - delta, kZeta);
        delta = delta_end;
        const std::size_t scaled_end = last ? pairs : end - 2;
        scale_run(d.data() + scaled, d.data() + scaled, scaled_end - scaled, kInverseZeta);
        scaled = scaled_end;
    });
}

// The forward blocking in reverse: both scales and the first update run to the
// block's end (the update reads scaled details up to its own index only), the
// first predict and second update one pair short (the predict reads the next
// even sample, the update the detail that predict made), the last predict two
// short (the second update of the next even sample still reads the detail it
// would change).
void Cdf97::inverse_steps(std::span<const float> approximation, std::span<float> s,
                          std::span<const float> details, std::span<float> d) const {
    const std::size_t e = s.size();
    const std::size_t pairs = d.size();
    std::size_t delta = 0, gamma = 0, beta = 0, alpha = 0;
    for_each_lifting_block(pairs, [&](std::size_t end, bool last) {
        const std::size_t delta_end = last ? e : end;
        scale_run(s.data() + delta, approximation.data() + delta, delta_end - delta, kInverseZeta);
        // Before the last block, delta is also where the details were scaled to.
        scale_run(d.data() + delta, details.data() + delta, end - delta, kZeta);
        dwt97_forward_update_even(s, d, delta, delta_end, -kDelta);
        delta = delta_end;
        const std::size_t gamma_end = last ? pairs : end - 1;
        dwt97_predict_odd(s, d, d, gamma, gamma_end, -kGamma);
        gamma = gamma_end;
        const std::size_t beta_end = last ? e : end - 1;
        dwt97_forward_update_even(s, d, beta, beta_end, -kBeta);
        beta = beta_end;
        const std::size_t alpha_end = last ? pairs : end - 2;
        dwt97_predict_odd(s, d, d, alpha, alpha_end, -kAlpha);
        alpha = alpha_end;
    });
}

std::size_t Cdf97::idwt_size(std::size_t approximation_length, std::size_t details_length) const {
    return detail::lifting_idwt_size(approximation_length, details_length, 4);
}

}  // namespace kestrine::wavelet
