// Adaptive binary rANS over two byte planes (coder code 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kestrine::arans {

enum class AransError : uint8_t { StreamTruncated = 0, InconsistentLength = 1 };

std::string_view message(AransError error) noexcept;

std::vector<uint8_t> encode_stream(std::span<const uint8_t> input);
// Decodes at most `limit` bytes: a stream holding more yields its first `limit`
// (an even count keeps whole pairs) and the rest is never decoded. The default
// decodes everything.
std::expected<std::vector<uint8_t>, AransError> decode_stream(
    std::span<const uint8_t> stream, std::size_t limit = static_cast<std::size_t>(-1));

std::vector<uint8_t> encode_plane(std::span<const uint8_t> plane, unsigned context_bits);
std::expected<std::vector<uint8_t>, AransError> decode_plane(std::span<const uint8_t> stream,
                                                             std::size_t n, unsigned context_bits);

// One unsigned LEB128 number of up to 64 bits at `position`, which is advanced past it.
std::expected<uint64_t, AransError> rv(std::span<const uint8_t> stream, std::size_t& position);

}  // namespace kestrine::arans
