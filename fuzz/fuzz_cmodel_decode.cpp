// Decoder robustness: any bytes, any (bounded) band lengths, never a crash or an
// out-of-bounds access, and both decode entry points agree.
//
// Input: byte 0 picks the band count (0..11), then two bytes per band pick its length
// (0..4096); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/cmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    constexpr std::size_t kMaxBands = 11;
    constexpr std::size_t kMaxLength = 4096;
    if (size < 1) {
        return 0;
    }
    const std::size_t bands = data[0] % (kMaxBands + 1);
    std::size_t at = 1;
    if (size < at + 2 * bands) {
        return 0;
    }
    std::vector<std::size_t> lengths(bands);
    std::size_t total = 0;
    for (std::size_t& n : lengths) {
        n = (data[at] | (std::size_t{data[at + 1]} << 8)) % (kMaxLength + 1);
        at += 2;
        total += n;
    }
    // An exact-size copy, so any read past the stream is caught.
    const std::vector<uint8_t> stream(data + at, data + size);

    auto nested = kestrine::cmodel::decode_coeffs(stream, lengths);
    std::vector<int16_t> flat(total);
    auto into = kestrine::cmodel::decode_coeffs_into(stream, lengths, flat);
    if (nested.has_value() != into.has_value()) {
        std::abort();
    }
    if (!nested) {
        if (nested.error() != into.error()) {
            std::abort();
        }
        return 0;
    }
    std::size_t k = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        if ((*nested)[b].size() != lengths[b]) {
            std::abort();
        }
        for (const int16_t c : (*nested)[b]) {
            if (c != flat[k++]) {
                std::abort();
            }
        }
    }
    return 0;
}
