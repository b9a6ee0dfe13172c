/*
 * Parses and writes the 52-byte container header at fixed little-endian offsets. from_bytes checks
 * fields in offset order and returns the first failure, carrying the offending raw bytes where it
 * can. to_bytes writes every field back at the same offsets without checking anything. Floats pass
 * through their bit patterns, so non-finite statistics are caught before conversion.
 */
#include "src/header.h"

#include <bit>

#include "common/le_bytes.h"

namespace kestrine {
namespace {

// The IEEE 754 single-precision pattern with an all-ones exponent. Any magnitude at or above it is
// infinity or NaN.
constexpr uint32_t kFiniteLimit = 0x7F800000;

std::array<uint8_t, 4> bytes4(const uint8_t* p) {
    return {p[0], p[1], p[2], p[3]};
}

bool finite_bits(uint32_t bits) {
    // Clearing the sign bit lets one compare cover both signs. For example, 0xFF800000 (negative
    // infinity) masks to 0x7F800000 and fails.
    return (bits & 0x7FFFFFFF) < kFiniteLimit;
}

}  // namespace

std::expected<KestrineHeader, KestrineError> KestrineHeader::from_bytes(
    std::span<const uint8_t> bytes, CoderSet coders) {
    // Shorter input fails before any byte is read. Longer input is accepted, and only its first
    // kHeaderSize bytes are examined.
    if (bytes.size() < kHeaderSize) {
        return std::unexpected(KestrineError::invalid_header());
    }
    const uint8_t* p = bytes.data();
    KestrineHeader h;
    h.magic = load_le32(p);
    if (h.magic != kMagic) {
        return std::unexpected(KestrineError::invalid_magic(bytes4(p)));
    }
    h.version_major = p[4];
    h.version_minor = p[5];
    // Only the major version must match; any minor version is accepted.
    if (h.version_major != kVersionMajor) {
        return std::unexpected(KestrineError::invalid_version({p[4], p[5]}));
    }
    h.format_tag = load_le16(p + 6);
    if (h.format_tag != kFormatTag) {
        return std::unexpected(KestrineError::invalid_format_tag({p[6], p[7]}));
    }
    h.method_tag = load_le32(p + 8);
    if (!method_from_tag(h.method_tag)) {
        return std::unexpected(KestrineError::invalid_method(bytes4(p + 8)));
    }
    h.level_count = p[12];
    h.scale = p[13];
    if (!valid_scale(h.scale)) {
        return std::unexpected(KestrineError::unsupported_scale(h.scale));
    }
    h.coder = p[14];
    // The limit is 3 for containers and 4 for records, so coder 3 passes only with
    // CoderSet::Record.
    if (h.coder >= coder_count(coders)) {
        return std::unexpected(KestrineError::unknown_coder(h.coder));
    }
    const uint32_t minimum = load_le32(p + 20);
    const uint32_t maximum = load_le32(p + 24);
    const uint32_t mean = load_le32(p + 28);
    // The multiplier is not checked here; dequantisation_multiplier substitutes 2^scale when it is
    // unusable.
    if (!finite_bits(minimum) || !finite_bits(maximum) || !finite_bits(mean)) {
        return std::unexpected(KestrineError::invalid_header());
    }
    // The remaining fields are copied as they stand, including the reserved words.
    h.reserved_byte = p[15];
    h.sample_count = load_le32(p + 16);
    h.minimum = std::bit_cast<float>(minimum);
    h.maximum = std::bit_cast<float>(maximum);
    h.mean = std::bit_cast<float>(mean);
    h.payload_length = load_le32(p + 32);
    h.multiplier = std::bit_cast<float>(load_le32(p + 36));
    for (std::size_t i = 0; i < 3; ++i) {
        h.reserved[i] = load_le32(p + 40 + 4 * i);
    }
    return h;
}

std::array<uint8_t, kHeaderSize> KestrineHeader::to_bytes() const {
    std::array<uint8_t, kHeaderSize> out{};
    uint8_t* p = out.data();
    // Offsets mirror from_bytes exactly and cover all 52 bytes, so writing a parsed header
    // reproduces its input bytes.
    store_le32(p, magic);
    p[4] = version_major;
    p[5] = version_minor;
    store_le16(p + 6, format_tag);
    store_le32(p + 8, method_tag);
    p[12] = level_count;
    p[13] = scale;
    p[14] = coder;
    p[15] = reserved_byte;
    store_le32(p + 16, sample_count);
    store_le32(p + 20, std::bit_cast<uint32_t>(minimum));
    store_le32(p + 24, std::bit_cast<uint32_t>(maximum));
    store_le32(p + 28, std::bit_cast<uint32_t>(mean));
    store_le32(p + 32, payload_length);
    store_le32(p + 36, std::bit_cast<uint32_t>(multiplier));
    for (std::size_t i = 0; i < 3; ++i) {
        store_le32(p + 40 + 4 * i, reserved[i]);
    }
    return out;
}

}  // namespace kestrine
