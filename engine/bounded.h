// Records that meet an error bound: the wavelet container chosen for the
// bound, and a residual section for the rest.
//
// The candidates are the multipliers 2^k around range / bound (k from
// log2(range / bound) - 3 to + 1, within 2^1 .. 2^12; below 2^6 coarser than
// any scale; scales 6, 8 and 10 as well for bounds below the finest) and no
// container at all. They are measured on a probe, two windows of 16,384
// samples a quarter and three quarters in, by the bytes that grow with the
// samples; the probe's size is close to unimodal in the exponent, so the
// search walks downhill from the likely best instead of trying each. The
// chosen base then codes the whole signal. The residual is taken against
// the encoder's own reconstruction, which is what a decoder gets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/dtype.h"
#include "engine/error.h"
#include "engine/residual.h"
#include "src/format.h"

namespace kestrine::engine {

struct BoundedOptions {
    double bound = 0.0;  // 0: lossless
    double unit = 0.0;   // > 0: float64 samples are counts of 1 / unit
    std::optional<double> fill_value;
    WaveletMethod method = WaveletMethod::Cdf97;
};

// The record of 1-D samples within the bound (float32, float64 or integers).
Result<std::vector<uint8_t>> encode_bounded_record(SamplesView samples,
                                                   const BoundedOptions& options,
                                                   const PayloadEncoder& code);

}  // namespace kestrine::engine
