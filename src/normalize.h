// Sample cleaning and the min/max normalisation around the wavelet transform.
#pragma once

#include <span>

namespace kestrine {

struct Range {
    float minimum;
    float maximum;
};

// out[i] = in[i] with NaN -> 0, +inf -> 1, -inf -> 0; returns the min/max of
// the cleaned values (the first of equal values wins, so -0.0 vs 0.0 is decided
// by index order). out.size() == in.size() > 0.
Range sanitize(std::span<const float> in, std::span<float> out);

// The normalisation threshold: ranges at or below it count as constant.
inline constexpr float kConstantRange = 0x1.4f8b58p-17f;  // bits 0x3727C5AC

// values[i] = (values[i] - minimum) * (1 / range) - mean, mean summed by one
// float accumulator in index order; a range <= kConstantRange zeroes everything.
// Returns the mean.
float normalize(std::span<float> values, float minimum, float range);

// values[i] = minimum + (maximum - minimum) * (mean + values[i]), each step rounded.
void denormalize(std::span<float> values, float minimum, float maximum, float mean);

}  // namespace kestrine
