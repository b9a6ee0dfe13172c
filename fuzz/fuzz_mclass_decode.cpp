// Decoder robustness: any bytes, any (bounded) band lengths, never a crash, an
// out-of-bounds access, or work and memory beyond what the lengths allow; decoding is
// deterministic.
// Input: see band_input.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/band_input.h"
#include "src/mclass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = read_band_input(data, size);
    if (!input) {
        return 0;
    }
    const auto& [lengths, total, stream] = *input;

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
