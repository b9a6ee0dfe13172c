// Container -> samples.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "src/compressor.h"
#include "src/error.h"

namespace kestrine {

std::expected<std::vector<float>, KestrineError> decompress(std::span<const uint8_t> data);

std::expected<std::vector<float>, KestrineError> decompress_core(
    std::span<const uint8_t> payload, WaveletMethod method, float minimum, float maximum,
    float mean, float multiplier, uint8_t levels, uint32_t sample_count, uint8_t scale,
    uint8_t coder);

}  // namespace kestrine
