// A signal made ready for the codec: the samples stored exactly (non-finite,
// fill values, far outliers) split off, the rest as float32 after an offset
// and a power-of-two scale where float32 would lose them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/dtype.h"

namespace kestrine::engine {

struct Prepared {
    Prepared() = default;
    Prepared(Prepared&&) = default;  // `clean` may point into `storage`: moves only
    Prepared& operator=(Prepared&&) = default;

    // The codec's input: the caller's float32 samples themselves where they
    // need no change (they must outlive this), else `storage`.
    std::span<const float> clean;
    std::vector<float> storage;
    std::vector<uint64_t> positions;  // patched samples, ascending
    std::vector<double> originals;    // their values
    double offset = 0.0;              // added to decoded samples
    int16_t exponent = 0;             // decoded samples are scaled by 2^exponent first
};

// The outlier rule: the bulk is a subsample between ranks kTail from each
// end; a sample beyond kMargin bulk widths of it is patched, unless that
// would patch more than a thousandth of the signal (then the tails are the
// signal's own). Patched positions take the linear interpolation of their
// unpatched neighbours. Integer samples are worked as float64.
Prepared prepare(SamplesView samples, std::optional<double> fill_value);

}  // namespace kestrine::engine
