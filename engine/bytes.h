// Little-endian fields of the engine's formats, read and written in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kestrine::engine {

// Reads a T at any alignment through memcpy; the stored bytes are little-endian, so big-endian
// hosts swap them.
template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                     std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        // Going through the unsigned type of the same size lets float values be byte-swapped too.
        v = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
    }
    return v;
}

// Appends the little-endian bytes of `value`, swapping first on big-endian hosts.
template <class T>
void append(std::vector<uint8_t>& out, T value) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                     std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        value = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

template <class T>
void append_all(std::vector<uint8_t>& out, std::span<const T> values) {
    // When no swap is needed, the whole span is copied in one insert; otherwise each value is
    // appended on its own.
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        out.insert(out.end(), p, p + values.size_bytes());
    } else {
        for (const T v : values) append(out, v);
    }
}

inline void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t value = 0);

}  // namespace kestrine::engine
