// Container -> samples.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "src/error.h"
#include "src/header.h"

namespace kestrine {

// `coders`: the coder ids accepted; the module reads containers only, the record engine
// records too.
std::expected<std::vector<float>, KestrineError> decompress(std::span<const uint8_t> data,
                                                            CoderSet coders = CoderSet::Container);

// Decodes a payload as the header describes it; the header's own fields are
// checked again here (levels, scale, coder, method, sample count), so a header
// built in code gets the same answers as one parsed from bytes.
std::expected<std::vector<float>, KestrineError> decompress_core(
    std::span<const uint8_t> payload, const KestrineHeader& header,
    CoderSet coders = CoderSet::Container);

// The samples of decoded coefficients (2 bytes each, little-endian, band
// order, as many as the header's layout holds): what decompress_core returns
// once the payload is decoded. The encoder calls it with its own quantised
// coefficients, so a caller gets the reconstruction without entropy decoding.
// The header's fields are trusted (checked by decompress_core, or written by
// the encoder).
std::expected<std::vector<float>, KestrineError> reconstruct(std::span<const uint8_t> coefficients,
                                                             const KestrineHeader& header);

}  // namespace kestrine
