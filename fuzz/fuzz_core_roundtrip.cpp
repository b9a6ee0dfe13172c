// Arbitrary samples and options through compress and decompress: the codec
// refuses or succeeds cleanly, the output has the input's length, and every
// sample lies within the error the scale implies (a decomposition that would
// saturate a coefficient is made shallower, never stored clipped).
//
// Input: byte 0 method, 1 scale, 2 cutoff, 3 coder, 4 bit 0 "explicit
// multiplier", bytes 5-8 the multiplier (float); the rest is the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace {

using kestrine::CodecOptions;

// Largest reconstruction error per unit of quantisation error, over every
// wavelet and level count: measured at up to 3.7 (cdf53), taken about 3x.
constexpr float kGain = 12.0f;

CodecOptions options_from(const uint8_t* p) {
    constexpr kestrine::CoderChoice kCoders[] = {
        kestrine::CoderChoice::Deflate, kestrine::CoderChoice::Arans, kestrine::CoderChoice::Cmodel,
        kestrine::CoderChoice::Auto, kestrine::CoderChoice::Mclass};
    CodecOptions options;
    options.method = static_cast<kestrine::WaveletMethod>(p[0] % 4);
    options.scale = static_cast<uint8_t>(6 + p[1] % 7);
    options.cutoff = static_cast<kestrine::Cutoff>(p[2] % 3);
    options.coder = kCoders[p[3] % 5];
    options.has_multiplier = (p[4] & 1) != 0;
    std::memcpy(&options.multiplier, p + 5, sizeof(float));
    return options;
}

bool usable_multiplier(float m) {
    return m > 0.0f && std::isfinite(m) && std::isfinite(1.0f / m);
}

// What the codec works on, computed independently of its container: the
// sanitised samples, their range and their mean.
struct Reference {
    std::vector<float> clean;
    kestrine::Range range{};
    float mean = 0.0f;
};

Reference reference(std::span<const float> samples, unsigned scale) {
    Reference ref;
    ref.clean.resize(samples.size());
    ref.range = kestrine::sanitize(samples, ref.clean);
    const float span = ref.range.maximum - ref.range.minimum;
    if (!std::isfinite(span)) {
        return ref;
    }
    std::vector<float> work = ref.clean;
    ref.mean = kestrine::normalize(work, ref.range.minimum, span,
                                   std::ldexp(1.0f, -static_cast<int>(scale) - 3));
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    constexpr std::size_t kOptionBytes = 9;
    constexpr std::size_t kMaxSamples = std::size_t{1} << 16;
    if (size < kOptionBytes) {
        return 0;
    }
    const CodecOptions options = options_from(data);
    std::vector<float> samples(std::min((size - kOptionBytes) / sizeof(float), kMaxSamples));
    if (!samples.empty()) {
        std::memcpy(samples.data(), data + kOptionBytes, samples.size() * sizeof(float));
    }

    const auto container = kestrine::compress(samples, options);
    const bool refusable =
        samples.empty() || (options.has_multiplier && !usable_multiplier(options.multiplier));
    if (refusable) {
        if (container) {
            std::abort();
        }
        return 0;
    }
    const float multiplier =
        options.has_multiplier ? options.multiplier : static_cast<float>(1u << options.scale);
    const Reference ref = reference(samples, options.scale);
    const float span = ref.range.maximum - ref.range.minimum;
    if (!container) {
        // Only a range or mean beyond float, or an explicit multiplier that
        // saturates even one level, may be refused.
        const bool saturating = options.has_multiplier &&
                                container.error().display().find("saturates") != std::string::npos;
        if (container.error().kind() != kestrine::KestrineErrorKind::UnsupportedConfiguration ||
            (std::isfinite(span) && std::isfinite(ref.mean) && !saturating)) {
            std::abort();
        }
        return 0;
    }

    const auto decoded = kestrine::decompress(*container, kestrine::CoderSet::Record);
    if (!decoded || decoded->size() != samples.size()) {
        std::abort();
    }
    const float magnitude = std::fabs(ref.range.minimum) + std::fabs(ref.range.maximum);
    const float threshold = static_cast<float>(
        kestrine::dead_zone_threshold(options.scale, static_cast<unsigned>(options.cutoff)));
    // Quantisation and the dead zone scale with the range; float rounding in
    // the normalisation scales with the magnitude of the samples.
    float bound =
        kestrine::constant_range(span) ? span : kGain * span * (threshold + 0.5f) / multiplier;
    // Tiny ranges reconstruct through subnormal products.
    bound += 0x1p-19f * (magnitude + span) + 16 * std::numeric_limits<float>::denorm_min();
    // Near the float limit a reconstruction within the bound may round to
    // infinity: nothing to check there.
    if (!(std::max(std::fabs(ref.range.minimum), std::fabs(ref.range.maximum)) + bound <
          std::numeric_limits<float>::max())) {
        return 0;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!(std::fabs((*decoded)[i] - ref.clean[i]) <= bound)) {
            std::abort();
        }
    }
    return 0;
}
