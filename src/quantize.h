// Float coefficients <-> signed 16-bit integers, with the detail dead zone.
#pragma once

#include <cstdint>
#include <span>

namespace kestrine {

// roundf(x) (half away from zero), NaN -> 32767, saturated to int16.
int16_t quantize_value(float x);

// The smallest and largest coefficient of a band (+inf / -inf when empty).
struct Extremes {
    float lowest;
    float highest;
};

// out[i] = quantize_value(in[i] * multiplier), then zeroed where |out[i]| < threshold.
// in.size() == out.size(). Returns the band's extremes before scaling, so the
// caller can tell whether anything saturated without another pass.
Extremes quantize_band(std::span<const float> in, float multiplier, unsigned threshold,
                       std::span<int16_t> out);

// Whether quantising a band with these extremes by a positive multiplier
// saturates a value: roundf(c * m) is monotonic in c, so the extremes decide.
bool saturates(Extremes band, float multiplier);

// Dead-zone threshold for a scale (6..12) and a cutoff code (0 low, 1 medium, 2 high).
unsigned dead_zone_threshold(unsigned scale, unsigned cutoff);

// out[i] = reciprocal * v[i], v[i] read as little-endian int16 from `bytes`
// (2 * out.size() bytes).
void dequantize(std::span<const uint8_t> bytes, float reciprocal, std::span<float> out);

}  // namespace kestrine
