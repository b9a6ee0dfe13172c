/*
 * Holds the rules that the encoder and the decoder both apply. Method codes map to four-byte
 * header tags and back, and each method maps to its wavelet executor. Multipliers are checked,
 * with 2^scale as the fallback. Band lengths are worked out from the executor's dwt_size, so the
 * container never has to store them.
 */
#include "src/format.h"

#include <cmath>

#include "common/le_bytes.h"
#include "wavelet/vadavu.h"

namespace kestrine {
namespace {

constexpr char kMethodTags[] = "cf53cf97db04sym4";

}  // namespace

uint32_t method_tag(WaveletMethod method) {
    const auto code = static_cast<uint8_t>(method);
    // Codes past the table give tag 0. Every table character is nonzero, so no real tag equals 0.
    if (code >= kMethodCount) {
        return 0;
    }
    // Each method owns four consecutive characters of the table, read as one little-endian word.
    // For example, code 2 reads bytes 8 to 11.
    return load_le32(reinterpret_cast<const uint8_t*>(kMethodTags) + 4 * std::size_t{code});
}

std::optional<WaveletMethod> method_from_tag(uint32_t tag) {
    // A linear search through every code. A tag outside the table, 0 included, gives nullopt.
    for (uint8_t code = 0; code < kMethodCount; ++code) {
        if (method_tag(static_cast<WaveletMethod>(code)) == tag) {
            return static_cast<WaveletMethod>(code);
        }
    }
    return std::nullopt;
}

wavelet::SharedDwtExecutor make_executor(WaveletMethod method) {
    using wavelet::Vadavu;
    switch (method) {
        case WaveletMethod::Cdf53:
            return Vadavu::make_cdf53_f32();
        case WaveletMethod::Cdf97:
            return Vadavu::make_cdf97_f32();
        case WaveletMethod::Db4:
            return Vadavu::make_daubechies_f32(wavelet::DaubechiesFamily{3},
                                               wavelet::BorderMode::Wrap);
        case WaveletMethod::Sym4:
            return Vadavu::make_symlet_f32(wavelet::SymletFamily{2}, wavelet::BorderMode::Wrap);
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

float scale_multiplier(unsigned scale) {
    // For example, scale 8 gives 256.
    return static_cast<float>(1u << scale);
}

bool usable_multiplier(float multiplier) {
    // The reciprocal check rejects tiny positive values whose inverse overflows to infinity.
    return multiplier > 0.0f && std::isfinite(multiplier) && std::isfinite(1.0f / multiplier);
}

float dequantisation_multiplier(float stored, unsigned scale) {
    return usable_multiplier(stored) ? stored : scale_multiplier(scale);
}

BandLayout band_layout(const wavelet::DwtExecutor& executor, std::size_t sample_count,
                       unsigned levels) {
    BandLayout layout;
    const std::size_t filter = executor.filter_length();
    // A signal shorter than the filter is laid out at the filter length.
    layout.transform_length = sample_count < filter ? filter : sample_count;
    layout.lengths.resize(std::size_t{levels} + 1);
    std::size_t length = layout.transform_length;
    // Each level splits the current length into details, stored at index level + 1 (finest first),
    // and an approximation that the next level splits again.
    for (std::size_t level = 0; level < levels; ++level) {
        const wavelet::DwtSize size = executor.dwt_size(length);
        layout.lengths[level + 1] = size.details;
        layout.total += size.details;
        length = size.approximation;
    }
    // The deepest approximation goes to index 0, ahead of the details in band order.
    layout.lengths[0] = length;
    layout.total += length;
    return layout;
}

}  // namespace kestrine
