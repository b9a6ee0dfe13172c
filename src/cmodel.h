// Context-model binary rANS over quantised coefficient bands (coder code 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kestrine::cmodel {

enum class CModelError : uint8_t { StreamTruncated = 0, InconsistentLength = 1, TooManyBands = 2 };

std::string_view message(CModelError error) noexcept;

struct Layout {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> bits;
    uint32_t total = 0;
};

Layout layout(std::span<const uint32_t> widths);

// Fails only for more than 255 bands.
std::expected<std::vector<uint8_t>, CModelError> encode_coeffs(
    std::span<const std::span<const int16_t>> bands);

std::expected<std::vector<std::vector<int16_t>>, CModelError> decode_coeffs(
    std::span<const uint8_t> stream, std::span<const std::size_t> band_lengths);

// As decode_coeffs, but the bands land back to back in `out`, whose size must be
// the sum of band_lengths.
std::expected<void, CModelError> decode_coeffs_into(std::span<const uint8_t> stream,
                                                    std::span<const std::size_t> band_lengths,
                                                    std::span<int16_t> out);

}  // namespace kestrine::cmodel
