// Decoder robustness: any bytes, any (bounded) band lengths, never a crash, an
// out-of-bounds access, or work and memory beyond what the lengths allow; decoding is
// deterministic.
//
// Input: byte 0 picks the band count (0..11), then two bytes per band pick its length
// (0..4096); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/mclass.h"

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

    std::vector<int16_t> first(total);
    std::vector<int16_t> second(total);
    const auto a = kestrine::mclass::decode_coeffs_into(stream, lengths, first);
    const auto b = kestrine::mclass::decode_coeffs_into(stream, lengths, second);
    if (a.has_value() != b.has_value() || (!a && a.error() != b.error()) ||
        (a && first != second)) {
        std::abort();
    }
    return 0;
}
