// The framing the coefficient decoders' fuzz targets share: byte 0 picks the band count
// (0..11), then two bytes per band pick its length (0..4096); the rest is the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct BandInput {
    std::vector<std::size_t> lengths;
    std::size_t total = 0;
    // An exact-size copy, so any read past the stream is caught.
    std::vector<uint8_t> stream;
};

inline std::optional<BandInput> read_band_input(const uint8_t* data, std::size_t size) {
    constexpr std::size_t kMaxBands = 11;
    constexpr std::size_t kMaxLength = 4096;
    if (size < 1) {
        return std::nullopt;
    }
    const std::size_t bands = data[0] % (kMaxBands + 1);
    std::size_t at = 1;
    if (size < at + 2 * bands) {
        return std::nullopt;
    }
    BandInput in;
    in.lengths.resize(bands);
    for (std::size_t& n : in.lengths) {
        n = (data[at] | (std::size_t{data[at + 1]} << 8)) % (kMaxLength + 1);
        at += 2;
        in.total += n;
    }
    in.stream.assign(data + at, data + size);
    return in;
}
