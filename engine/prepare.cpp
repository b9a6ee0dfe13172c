/*
 * Turns a lane of samples into the float32 input the codec compresses, plus what is needed to
 * restore it; integers are widened to float64 first. prepare_typed finds the extremes and asks
 * patch_mask which samples to keep exactly: non-finite values, fill-value matches and a few
 * outliers beyond quantile fences. It records their positions and original values, then fills
 * their slots by interpolate. Finally it picks an offset (float64 only) and a power-of-two
 * exponent when the range needs them, narrowing the result to float32 in `storage`. `clean` points
 * there, or at the caller's samples for unpatched float32 lanes.
 */
#include "engine/prepare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "common/platform.h"
#include "src/allocation.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

namespace kestrine::engine {
namespace {

// patch_mask takes about this many values, one every n / 4096, to estimate quantiles.
constexpr std::size_t kSubsample = 4096;
// The fences start from the 0.5% and 99.5% quantiles of that subsample.
constexpr double kTail = 0.005;
// Each fence lies this many inter-quantile widths beyond its quantile.
constexpr double kMargin = 4.0;
// With fewer subsampled values than this, the fences stay at float32's range.
constexpr std::size_t kMinBulk = 8;
// Outliers are patched only when there are at most n / 1000 of them, or at most 2.
constexpr double kMaxOutlierFraction = 1.0 / 1000;
// A magnitude above 2^100 or below 2^-100 is rescaled by a power of two.
const double kScaleAbove = std::ldexp(1.0, 100);
const double kScaleBelow = std::ldexp(1.0, -100);
// Float64 lanes whose midpoint exceeds 16 times their range are shifted by that midpoint.
constexpr double kOffsetRatio = 16.0;
constexpr double kF32Max = std::numeric_limits<float>::max();

// float64 -> float32, nearest; out of range becomes infinite.
std::vector<float> narrow(std::span<const double> in) {
    std::vector<float> out(in.size());
    std::size_t i = 0;
#if KESTRINE_SSE2
    // cvtpd2ps rounds each element exactly like the scalar conversion.
    for (; i + 4 <= in.size(); i += 4) {
        // Each conversion turns two doubles into the low half of a register, and movelh joins the
        // two halves into four floats.
        const __m128 low = _mm_cvtpd_ps(_mm_loadu_pd(in.data() + i));
        const __m128 high = _mm_cvtpd_ps(_mm_loadu_pd(in.data() + i + 2));
        _mm_storeu_ps(out.data() + i, _mm_movelh_ps(low, high));
    }
#endif
    for (; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
    return out;
}

// A float64 setting compared with samples of type T the way the samples'
// own type holds it (float32 samples see it rounded to float32).
template <class T>
T as_sample(double value) {
    return static_cast<T>(value);
}

#if KESTRINE_SSE2
// One SSE2 register of T, for the reductions below.
template <class T>
struct Lanes;
template <>
struct Lanes<float> {
    static constexpr std::size_t width = 4;
    static __m128 set1(float v) { return _mm_set1_ps(v); }
    static __m128 zero() { return _mm_setzero_ps(); }
    static __m128 load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, __m128 v) { _mm_store_ps(p, v); }
    static __m128 unord(__m128 a, __m128 b) { return _mm_cmpunord_ps(a, b); }
    static __m128 bit_or(__m128 a, __m128 b) { return _mm_or_ps(a, b); }
    static __m128 min(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
    static __m128 max(__m128 a, __m128 b) { return _mm_max_ps(a, b); }
    static bool any(__m128 v) { return _mm_movemask_ps(v) != 0; }
};
template <>
struct Lanes<double> {
    static constexpr std::size_t width = 2;
    static __m128d set1(double v) { return _mm_set1_pd(v); }
    static __m128d zero() { return _mm_setzero_pd(); }
    static __m128d load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, __m128d v) { _mm_store_pd(p, v); }
    static __m128d unord(__m128d a, __m128d b) { return _mm_cmpunord_pd(a, b); }
    static __m128d bit_or(__m128d a, __m128d b) { return _mm_or_pd(a, b); }
    static __m128d min(__m128d a, __m128d b) { return _mm_min_pd(a, b); }
    static __m128d max(__m128d a, __m128d b) { return _mm_max_pd(a, b); }
    static bool any(__m128d v) { return _mm_movemask_pd(v) != 0; }
};
#endif

// min and max with NaN winning, as a reduction that propagates it. The sign
// of a zero extreme is free: nothing downstream tells -0.0 from 0.0.
template <class T>
void extremes(std::span<const T> values, double& lo, double& hi) {
    if (values.empty()) {
        lo = hi = 0.0;
        return;
    }
    T mn = values[0], mx = values[0];
    bool nan = false;
    std::size_t i = 0;
#if KESTRINE_SSE2
    using L = Lanes<T>;
    if (values.size() >= L::width) {
        // Both accumulators start at the first sample, so every register lane holds a real value.
        auto vmn = L::set1(mn), vmx = vmn, unordered = L::zero();
        for (; i + L::width <= values.size(); i += L::width) {
            const auto x = L::load(values.data() + i);
            // x is unordered with itself exactly when it is NaN. The mask is needed because minps
            // and maxps return their second operand when either operand is NaN, so a NaN sample
            // never reaches vmn or vmx.
            unordered = L::bit_or(unordered, L::unord(x, x));
            vmn = L::min(x, vmn);
            vmx = L::max(x, vmx);
        }
        alignas(16) T lmn[L::width], lmx[L::width];
        L::store(lmn, vmn);
        L::store(lmx, vmx);
        // Folds the register lanes into the scalar extremes; the scalar loop then handles the
        // tail.
        for (std::size_t k = 0; k < L::width; ++k) {
            mn = lmn[k] < mn ? lmn[k] : mn;
            mx = lmx[k] > mx ? lmx[k] : mx;
        }
        nan = L::any(unordered);
    }
#endif
    for (; i < values.size(); ++i) {
        const T v = values[i];
        nan |= std::isnan(v);
        // A NaN v fails both comparisons and leaves mn and mx unchanged, so the flag records it.
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    lo = nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(mn);
    hi = nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(mx);
}

// The mask of samples to store exactly; empty when there are none.
template <class T>
std::vector<uint8_t> patch_mask(std::span<const T> values, double lo, double hi,
                                std::optional<double> fill_value) {
    const std::size_t n = values.size();
    std::vector<uint8_t> special;
    // Finite extremes prove that every sample is finite, so the non-finite scan runs only when lo
    // or hi is NaN or infinite.
    if (!(std::isfinite(lo) && std::isfinite(hi))) {
        special = make_buffer<uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) special[i] = !std::isfinite(values[i]);
    }
    const bool has_fill = fill_value.has_value();
    const T fill = has_fill ? as_sample<T>(*fill_value) : T{};
    // A NaN fill never compares equal, and NaN samples are already marked through the extremes.
    if (has_fill && !std::isnan(*fill_value)) {
        bool any = false;
        for (const T v : values) any |= v == fill;
        if (any) {
            if (special.empty()) special = make_buffer<uint8_t>(n);
            for (std::size_t i = 0; i < n; ++i) special[i] |= values[i] == fill;
        }
    }
    // For n = 10000 the stride is 2, so about 5000 finite, non-fill values are taken.
    const std::size_t stride = std::max<std::size_t>(1, n / kSubsample);
    std::vector<T> sub;
    sub.reserve(n / stride + 1);
    for (std::size_t i = 0; i < n; i += stride) {
        const T v = values[i];
        if (std::isfinite(v) && !(has_fill && v == fill)) sub.push_back(v);
    }
    double low_fence = -kF32Max, high_fence = kF32Max;
    if (sub.size() >= kMinBulk) {
        const std::size_t m = sub.size();
        const auto k =
            std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(m) * kTail));
        std::nth_element(sub.begin(), sub.begin() + k, sub.end());
        const double q_lo = static_cast<double>(sub[k]);
        // The first partition leaves only elements no smaller than sub[k] after it, so the second
        // searches just that range.
        std::nth_element(sub.begin() + k, sub.begin() + (m - 1 - k), sub.end());
        const double q_hi = static_cast<double>(sub[m - 1 - k]);
        const double width = q_hi - q_lo;
        // Because the fences are clamped to float32's range, finite float64 values beyond that
        // range lie outside them.
        low_fence = std::max(q_lo - kMargin * width, -kF32Max);
        high_fence = std::min(q_hi + kMargin * width, kF32Max);
    }
    // No special samples and every value inside the fences means nothing is patched.
    if (special.empty() && low_fence <= lo && hi <= high_fence) {
        return {};
    }
    const T low = as_sample<T>(low_fence), high = as_sample<T>(high_fence);
    std::size_t count = 0;
    std::vector<uint8_t> outside = make_buffer<uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Samples already marked special are not counted as outliers.
        const bool out = (values[i] < low || values[i] > high) && !(!special.empty() && special[i]);
        outside[i] = out;
        count += out;
    }
    const auto limit = std::max<std::size_t>(
        2, static_cast<std::size_t>(static_cast<double>(n) * kMaxOutlierFraction));
    // When there are too many outliers (3 already exceeds the limit when n = 1000), they stay in
    // the signal and only the special samples are returned, which may be none.
    if (count > 0 && count <= limit) {
        if (!special.empty()) {
            for (std::size_t i = 0; i < n; ++i) outside[i] |= special[i];
        }
        return outside;
    }
    return special;
}

// work[i] for each patched i: the line through its unpatched neighbours at
// i, the nearest unpatched value beyond the ends. When the line's arithmetic
// gives NaN (an infinite slope), it is taken from the other neighbour.
void interpolate(std::span<double> work, std::span<const uint8_t> patch) {
    const std::size_t n = work.size();
    std::size_t left = n;  // last unpatched index seen, n for none
    std::size_t i = 0;
    while (i < n) {
        if (!patch[i]) {
            left = i++;
            continue;
        }
        std::size_t right = i;
        while (right < n && patch[right]) ++right;
        for (std::size_t j = i; j < right; ++j) {
            // A leading run copies the first unpatched value after it, and a trailing run the last
            // one before it; prepare calls this only when some sample is unpatched. For [1, P, P,
            // 7] the line gives 3 and 5.
            if (left == n) {
                work[j] = work[right];
            } else if (right == n) {
                work[j] = work[left];
            } else {
                const double ya = work[left], yb = work[right];
                const double slope =
                    (yb - ya) / (static_cast<double>(right) - static_cast<double>(left));
                double y = slope * (static_cast<double>(j) - static_cast<double>(left)) + ya;
                if (std::isnan(y)) {
                    y = slope * (static_cast<double>(j) - static_cast<double>(right)) + yb;
                    if (std::isnan(y) && ya == yb) y = ya;
                }
                work[j] = y;
            }
        }
        i = right;
    }
}

template <class T>
Prepared prepare_typed(std::span<const T> values, std::optional<double> fill_value) {
    constexpr bool wide = std::is_same_v<T, double>;
    const std::size_t n = values.size();
    double lo, hi;
    extremes(values, lo, hi);
    Prepared p;
    std::vector<double> work;  // float64 samples, made only when patching
    const auto patch = patch_mask(values, lo, hi, fill_value);
    if (!patch.empty()) {
        work = make_buffer<double>(n);
        std::size_t good = 0;
        for (std::size_t i = 0; i < n; ++i) {
            work[i] = static_cast<double>(values[i]);
            if (patch[i]) {
                p.positions.push_back(i);
                // Originals keep each patched sample's value as float64.
                p.originals.push_back(work[i]);
            } else {
                ++good;
            }
        }
        if (good) {
            interpolate(work, patch);
            // The range is recomputed over unpatched samples only.
            lo = std::numeric_limits<double>::infinity();
            hi = -lo;
            for (std::size_t i = 0; i < n; ++i) {
                if (!patch[i]) {
                    lo = std::min(lo, work[i]);
                    hi = std::max(hi, work[i]);
                }
            }
        } else {
            // With every sample patched, the approximation is all zeros and the range is 0.
            std::fill(work.begin(), work.end(), 0.0);
            lo = hi = 0.0;
        }
    }
    // Only float64 input, including widened integers, may get an offset. For lo = 1000 and hi =
    // 1002 the midpoint 1001 exceeds 16 × 2, so the offset is 1001 and the stored values become -1
    // and 1.
    if (wide && std::fabs(lo + hi) / 2 > kOffsetRatio * (hi - lo)) {
        p.offset = lo / 2 + hi / 2;  // halves first: the sum may overflow
    }
    const double magnitude = std::max(std::fabs(lo - p.offset), std::fabs(hi - p.offset));
    // frexp writes the magnitude as m × 2^e with m in [0.5, 1), so scaling by 2^-e maps the
    // largest value into that interval; 2^120 gives e = 121. A zero magnitude is left unscaled.
    if (magnitude > kScaleAbove || (0 < magnitude && magnitude < kScaleBelow)) {
        int e;
        std::frexp(magnitude, &e);
        p.exponent = static_cast<int16_t>(e);
    }
    const auto sample = [&](std::size_t i) {
        return work.empty() ? static_cast<double>(values[i]) : work[i];
    };
    if (p.offset != 0.0 || p.exponent != 0) {
        p.storage.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            p.storage[i] = static_cast<float>(std::ldexp(sample(i) - p.offset, -p.exponent));
        }
    } else if constexpr (std::is_same_v<T, float>) {
        if (work.empty()) {
            // This span aliases the caller's samples, so they must outlive every use of `clean`.
            p.clean = values;  // already the codec's input
            return p;
        }
        p.storage = narrow(work);
    } else {
        // The float64 path always copies into `storage`, so `clean` never refers to the input
        // here.
        p.storage = narrow(work.empty() ? values : std::span<const double>(work));
    }
    p.clean = p.storage;
    return p;
}

}  // namespace

Prepared prepare(SamplesView samples, std::optional<double> fill_value) {
    if (samples.dtype == DType::F32) {
        return prepare_typed<float>({static_cast<const float*>(samples.data), samples.size},
                                    fill_value);
    }
    if (samples.dtype == DType::F64) {
        return prepare_typed<double>({static_cast<const double*>(samples.data), samples.size},
                                     fill_value);
    }
    // Integers are worked as float64.
    auto wide = make_buffer<double>(samples.size);
    // This float64 copy is local; prepare_typed<double> always narrows into `storage`, so the
    // result does not refer to it.
    visit_dtype(samples.dtype, [&](auto zero) {
        using T = decltype(zero);
        const auto* in = static_cast<const T*>(samples.data);
        for (std::size_t i = 0; i < samples.size; ++i) wide[i] = static_cast<double>(in[i]);
    });
    return prepare_typed<double>(wide, fill_value);
}

}  // namespace kestrine::engine
