#include "src/normalize.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/platform.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

namespace kestrine {
namespace {

float clean(float x) {
    if (std::isnan(x)) {
        return 0.0f;
    }
    if (std::isinf(x)) {
        return x > 0.0f ? 1.0f : 0.0f;
    }
    return x;
}

// Min/max of SIMD lanes lose index order only between 0.0 and -0.0; the first
// zero in index order settles the sign.
[[maybe_unused]] float first_equal(std::span<const float> values, float target) {
    if (target != 0.0f) {
        return target;
    }
    for (float v : values) {
        if (v == 0.0f) {
            return v;
        }
    }
    return target;
}

}  // namespace

Range sanitize(std::span<const float> in, std::span<float> out) {
    const std::size_t n = in.size();
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    std::size_t i = 0;
#if KESTRINE_SSE2
    if (n >= 4) {
        const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const __m128 one = _mm_set1_ps(1.0f);
        __m128 vmn = _mm_set1_ps(mn);
        __m128 vmx = _mm_set1_ps(mx);
        for (; i + 4 <= n; i += 4) {
            __m128 x = _mm_loadu_ps(in.data() + i);
            const __m128 nan = _mm_cmpunord_ps(x, x);
            const __m128 pinf = _mm_cmpeq_ps(x, inf);
            const __m128 ninf = _mm_cmpeq_ps(x, _mm_sub_ps(_mm_setzero_ps(), inf));
            x = _mm_andnot_ps(_mm_or_ps(_mm_or_ps(nan, pinf), ninf), x);
            x = _mm_or_ps(x, _mm_and_ps(pinf, one));
            _mm_storeu_ps(out.data() + i, x);
            // min_ps(a, b) keeps b unless a < b: the earlier value wins ties.
            vmn = _mm_min_ps(x, vmn);
            vmx = _mm_max_ps(x, vmx);
        }
        alignas(16) float lmn[4];
        alignas(16) float lmx[4];
        _mm_store_ps(lmn, vmn);
        _mm_store_ps(lmx, vmx);
        for (int k = 0; k < 4; ++k) {
            mn = lmn[k] < mn ? lmn[k] : mn;
            mx = lmx[k] > mx ? lmx[k] : mx;
        }
    }
#endif
    for (; i < n; ++i) {
        const float x = clean(in[i]);
        out[i] = x;
        mn = x < mn ? x : mn;
        mx = x > mx ? x : mx;
    }
#if KESTRINE_SSE2
    if (n >= 4) {
        mn = first_equal(out, mn);
        mx = first_equal(out, mx);
    }
#endif
    return {mn, mx};
}

bool constant_range(float range) {
    return range == 0.0f || !std::isfinite(1.0f / range);
}

float normalize(std::span<float> values, float minimum, float range, float tolerance) {
    const std::size_t n = values.size();
    if (constant_range(range)) {
        std::memset(values.data(), 0, n * sizeof(float));
        return 0.0f;
    }
    const float inv = 1.0f / range;
    float* v = values.data();
    // One accumulator in index order: the sum's rounding is part of the format.
    float sum = 0.0f;
    // The check sum's order is free but fixed: four double lanes over groups
    // of four, folded as (0 + 2) + (1 + 3), then the tail in order. Every
    // platform adds in this order, so the chosen mean is the same everywhere.
    double wide = 0.0;
    std::size_t i = 0;
#if KESTRINE_SSE2
    const __m128 vmin = _mm_set1_ps(minimum);
    const __m128 vinv = _mm_set1_ps(inv);
    __m128d wide_low = _mm_setzero_pd();
    __m128d wide_high = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_mul_ps(vinv, _mm_sub_ps(_mm_loadu_ps(v + i), vmin));
        _mm_storeu_ps(v + i, x);
        wide_low = _mm_add_pd(wide_low, _mm_cvtps_pd(x));
        wide_high = _mm_add_pd(wide_high, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
        sum += v[i];
        sum += v[i + 1];
        sum += v[i + 2];
        sum += v[i + 3];
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_add_pd(wide_low, wide_high));
    wide = lanes[0] + lanes[1];
#else
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            v[i + k] = inv * (v[i + k] - minimum);
            sum += v[i + k];
            lanes[k] += v[i + k];
        }
    }
    wide = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
#endif
    for (; i < n; ++i) {
        v[i] = inv * (v[i] - minimum);
        sum += v[i];
        wide += v[i];
    }
    float mean = sum / static_cast<float>(n);
    const auto accurate = static_cast<float>(wide / static_cast<double>(n));
    if (!(std::fabs(mean - accurate) <= tolerance)) {
        mean = accurate;
    }
    i = 0;
#if KESTRINE_SSE2
    const __m128 vmean = _mm_set1_ps(mean);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(v + i, _mm_sub_ps(_mm_loadu_ps(v + i), vmean));
    }
#endif
    for (; i < n; ++i) {
        v[i] = v[i] - mean;
    }
    return mean;
}

namespace {

constexpr float kLargest = std::numeric_limits<float>::max();

// The stored range is finite, so a result beyond it is overshoot of the
// reconstruction near the float limit, not a value the signal held: keep it
// finite rather than hand back an infinity the input never had.
float clamp_finite(float y) {
    if (y > kLargest) {
        return kLargest;
    }
    if (y < -kLargest) {
        return -kLargest;
    }
    return y;
}

}  // namespace

void denormalize(std::span<float> values, float minimum, float maximum, float mean) {
    const float range = maximum - minimum;
    float* v = values.data();
    const std::size_t n = values.size();
    std::size_t i = 0;
#if KESTRINE_SSE2
    const __m128 vmin = _mm_set1_ps(minimum);
    const __m128 vrange = _mm_set1_ps(range);
    const __m128 vmean = _mm_set1_ps(mean);
    const __m128 vlargest = _mm_set1_ps(kLargest);
    const __m128 vsmallest = _mm_set1_ps(-kLargest);
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_add_ps(vmean, _mm_loadu_ps(v + i));
        const __m128 y = _mm_add_ps(vmin, _mm_mul_ps(vrange, x));
        // Operand order keeps a NaN (from a crafted header) as it is.
        _mm_storeu_ps(v + i, _mm_max_ps(vsmallest, _mm_min_ps(vlargest, y)));
    }
#endif
    for (; i < n; ++i) {
        v[i] = clamp_finite(minimum + range * (mean + v[i]));
    }
}

}  // namespace kestrine
