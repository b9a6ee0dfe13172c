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

// Whether a signal of this range is stored as a constant: only when there is
// no spread, or when 1 / range overflows and the spread cannot be normalised.
// Tiny ranges (EEG in volts, MEG in tesla) are ordinary signals.
bool constant_range(float range);

// values[i] = (values[i] - minimum) * (1 / range) - mean; a constant range
// zeroes everything. Returns the mean.
//
// The mean is summed by one float accumulator in index order, the rounding the
// format has always had. That sum stalls on long signals (near 2^24 it stops
// growing), so a double sum runs beside it: when the float mean is further than
// `tolerance` from the double mean rounded to float, the rounded double mean
// is used instead. Callers pass a small fraction of a quantisation step, so
// every signal whose float mean was accurate keeps its bytes.
float normalize(std::span<float> values, float minimum, float range, float tolerance);

// values[i] = minimum + (maximum - minimum) * (mean + values[i]), each step rounded.
void denormalize(std::span<float> values, float minimum, float maximum, float mean);

}  // namespace kestrine
