// Decoder robustness: any bytes, any (bounded) band lengths, never a crash or an
// out-of-bounds access, and both decode entry points agree.
// Input: see band_input.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/band_input.h"
#include "src/cmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = read_band_input(data, size);
    if (!input) {
        return 0;
    }
    const auto& [lengths, total, stream] = *input;
    const std::size_t bands = lengths.size();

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
