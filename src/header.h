// The 52-byte little-endian container header: its record, parser and writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "src/error.h"
#include "src/format.h"

namespace kestrine {

inline constexpr std::size_t kHeaderSize = 52;
inline constexpr uint32_t kMagic = 0x5254534B;  // "KSTR"
inline constexpr uint16_t kFormatTag = 0x3366;  // "f3"
inline constexpr uint8_t kVersionMajor = 1;
inline constexpr uint8_t kVersionMinor = 2;

// Fields in container order; the tags are the little-endian words of their bytes.
struct KestrineHeader {
    uint32_t magic = kMagic;
    uint8_t version_major = kVersionMajor;
    uint8_t version_minor = kVersionMinor;
    uint16_t format_tag = kFormatTag;
    uint32_t method_tag = 0;
    uint8_t level_count = 0;
    uint8_t scale = 0;
    uint8_t coder = 0;
    uint8_t reserved_byte = 0;
    uint32_t sample_count = 0;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float mean = 0.0f;
    uint32_t payload_length = 0;
    float multiplier = 0.0f;
    std::array<uint32_t, 3> reserved{};

    // Reads only the first 52 bytes of `bytes`.
    // `coders`: the coder ids accepted (record coders only for the record engine).
    static std::expected<KestrineHeader, KestrineError> from_bytes(
        std::span<const uint8_t> bytes, CoderSet coders = CoderSet::Container);

    std::array<uint8_t, kHeaderSize> to_bytes() const;

    friend bool operator==(const KestrineHeader&, const KestrineHeader&) = default;
};

}  // namespace kestrine
