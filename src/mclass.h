// Magnitude-class coefficient coder (coder code 3): one adaptive multi-symbol decision
// per coefficient, two interleaved rANS states, low bits raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kestrine::mclass {

enum class MclassError : uint8_t {
    StreamTruncated = 0,
    InconsistentLength = 1,
    TooManyBands = 2,
    CorruptStream = 3,
};

std::string_view message(MclassError error) noexcept;

// Fails only for more than 255 bands.  The bands are expected in the codec's band order
// (approximation, then details from the finest): each detail band but the last is
// modelled with the band after it as its parent, which any list decodes correctly but
// only that order compresses well.
std::expected<std::vector<uint8_t>, MclassError> encode_coeffs(
    std::span<const std::span<const int16_t>> bands);

// The bands land back to back in `out`, whose size must be the sum of band_lengths.
// The work and every allocation are bounded by band_lengths and the stream's size.
std::expected<void, MclassError> decode_coeffs_into(std::span<const uint8_t> stream,
                                                    std::span<const std::size_t> band_lengths,
                                                    std::span<int16_t> out);

}  // namespace kestrine::mclass
