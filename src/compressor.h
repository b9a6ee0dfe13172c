// Samples + options -> container (52-byte header + payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "src/error.h"
#include "src/format.h"

namespace kestrine {

struct CodecOptions {
    WaveletMethod method = WaveletMethod::Cdf97;
    uint8_t scale = 11;
    Cutoff cutoff = Cutoff::Low;
    // Mclass writes a record's container: only decompress(..., CoderSet::Record) reads it.
    CoderChoice coder = CoderChoice::Auto;
    bool has_multiplier = false;
    float multiplier = 0.0f;
};

struct CoreResult {
    std::vector<uint8_t> payload;
    float minimum;
    float maximum;
    float mean;
    float multiplier;
    uint8_t scale;
    CoderId coder;
    // The decomposition depth used: at most the one asked for, less where a
    // deeper one would saturate 16-bit coefficients.
    uint8_t levels;
};

// With `reconstruction`, also what decompress returns for the container,
// bit for bit, formed from the quantised coefficients (no entropy decoding).
std::expected<std::vector<uint8_t>, KestrineError> compress(
    std::span<const float> samples, const CodecOptions& options,
    std::vector<float>* reconstruction = nullptr);

unsigned pick_levels(std::size_t sample_count, WaveletMethod method);

// Decomposes `levels` deep (kMinLevels..kMaxLevels), or less where that would
// saturate a coefficient; refuses an explicit multiplier that saturates even
// at one level.
// With `reconstruction`, also the samples the result decodes to.
std::expected<CoreResult, KestrineError> compress_core(
    std::span<const float> samples, const CodecOptions& options, unsigned levels,
    std::vector<float>* reconstruction = nullptr);

}  // namespace kestrine
