#include "src/quantize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/platform.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

namespace kestrine {

int16_t quantize_value(float x) {
    const float v = std::roundf(x);
    if (std::isnan(v) || v >= 32767.0f) {
        return 32767;
    }
    if (v <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(v);
}

Extremes quantize_band(std::span<const float> in, float multiplier, unsigned threshold,
                       std::span<int16_t> out) {
    const std::size_t n = in.size();
    const float* c = in.data();
    int16_t* q = out.data();
    std::size_t i = 0;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
#if KESTRINE_SSE2
    __m128 vlow = _mm_set1_ps(lowest);
    __m128 vhigh = _mm_set1_ps(highest);
    // Clamping to [-32768, 32767] before rounding gives the same result as
    // after (the bounds are integers) and keeps the truncation in int32 range.
    // min_ps(x, hi) returns hi when x is NaN, which is the NaN rule.
    const __m128 m = _mm_set1_ps(multiplier);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 neg_half = _mm_set1_ps(-0.5f);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(threshold));
    // Thresholds beyond int16 never occur in the codec; the scalar loop takes them.
    const std::size_t simd_end = threshold <= 32767 ? n : 0;
    auto round4 = [&](const float* p) {
        const __m128 raw = _mm_loadu_ps(p);
        vlow = _mm_min_ps(raw, vlow);
        vhigh = _mm_max_ps(raw, vhigh);
        const __m128 x = _mm_max_ps(_mm_min_ps(_mm_mul_ps(raw, m), hi), lo);
        __m128i t = _mm_cvttps_epi32(x);
        // The fractional part x - trunc(x) is exact for |x| <= 32768.
        const __m128 frac = _mm_sub_ps(x, _mm_cvtepi32_ps(t));
        t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
        t = _mm_add_epi32(t, _mm_castps_si128(_mm_cmple_ps(frac, neg_half)));
        return t;
    };
    for (; i + 8 <= simd_end; i += 8) {
        __m128i v = _mm_packs_epi32(round4(c + i), round4(c + i + 4));
        if (threshold > 1) {
            // |v| < threshold, with |-32768| = 32768: compare v and -v against the
            // limit; -(-32768) wraps to -32768, which the upper test then rejects.
            const __m128i neg = _mm_sub_epi16(_mm_setzero_si128(), v);
            __m128i small = _mm_and_si128(_mm_cmplt_epi16(v, limit), _mm_cmplt_epi16(neg, limit));
            small = _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(-32768)), small);
            v = _mm_andnot_si128(small, v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), v);
    }
    alignas(16) float lows[4];
    alignas(16) float highs[4];
    _mm_store_ps(lows, vlow);
    _mm_store_ps(highs, vhigh);
    for (int k = 0; k < 4; ++k) {
        lowest = std::min(lowest, lows[k]);
        highest = std::max(highest, highs[k]);
    }
#endif
    for (; i < n; ++i) {
        lowest = std::min(lowest, c[i]);
        highest = std::max(highest, c[i]);
        const int16_t v = quantize_value(c[i] * multiplier);
        const int magnitude = v < 0 ? -int{v} : int{v};
        q[i] = static_cast<unsigned>(magnitude) < threshold ? int16_t{0} : v;
    }
    return {lowest, highest};
}

bool saturates(Extremes band, float multiplier) {
    if (!(band.lowest <= band.highest)) {
        return false;  // empty band
    }
    return std::roundf(band.highest * multiplier) > 32767.0f ||
           std::roundf(band.lowest * multiplier) < -32768.0f;
}

unsigned dead_zone_threshold(unsigned scale, unsigned cutoff) {
    static constexpr unsigned kBase[] = {0, 0, 1, 1, 2, 2};
    static constexpr unsigned kFactor[] = {1, 3, 7};
    const unsigned base = scale >= 6 && scale <= 11 ? kBase[scale - 6] : 3;
    return base * kFactor[cutoff < 3 ? cutoff : 0];
}

void dequantize(std::span<const uint8_t> bytes, float reciprocal, std::span<float> out) {
    const std::size_t n = out.size();
    const uint8_t* b = bytes.data();
    float* f = out.data();
    std::size_t i = 0;
#if KESTRINE_SSE2
    // x86 is little-endian: a 16-byte load is eight int16 lanes in order.
    const __m128 r = _mm_set1_ps(reciprocal);
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * i));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_ps(f + i, _mm_mul_ps(r, _mm_cvtepi32_ps(lo)));
        _mm_storeu_ps(f + i + 4, _mm_mul_ps(r, _mm_cvtepi32_ps(hi)));
    }
#endif
    for (; i < n; ++i) {
        const auto v = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
        f[i] = reciprocal * static_cast<float>(v);
    }
}

}  // namespace kestrine
