/*
 * Maps Daubechies and Symlet family members to their double-precision filter tables, rounds those
 * tables to f32, and picks a single-level executor from the low-pass length. Lengths 2, 4, 6, 8,
 * 10, 12 and 16 get a WaveletTaps instantiation whose tap count is fixed at compile time. Any
 * other length is handed as a span to WaveletNTaps.
 */
#include "wavelet/dwt_factory.h"

#include <algorithm>
#include <array>
#include <memory>

#include "wavelet/filter_tables.h"
#include "wavelet/wavelet_n_taps.h"
#include "wavelet/wavelet_taps.h"

namespace kestrine::wavelet {

namespace {

// Members past the end of a family clamp to its last member rather than read
// outside the table.
template <std::size_t N>
std::span<const double> member_filter(const std::array<std::span<const double>, N>& table,
                                      std::size_t member) {
    // An out-of-range member reads the table's last entry; for example, member 30 in a 24-entry
    // table reads entry 23.
    return table[std::min(member, N - 1)];
}

std::vector<float> to_f32(std::span<const double> taps) {
    std::vector<float> out(taps.size());
    // Each double tap is narrowed to float one by one, so the result has exactly as many taps as
    // the table entry.
    std::transform(taps.begin(), taps.end(), out.begin(),
                   [](double v) { return static_cast<float>(v); });
    return out;
}

template <std::size_t L>
SharedIncompleteExecutor make_fixed(std::span<const float> low_pass, BorderMode mode) {
    // taps starts uninitialised and copy_n fills all L slots; the length switch guarantees
    // low_pass holds exactly L values.
    std::array<float, L> taps;
    std::copy_n(low_pass.begin(), L, taps.begin());
    return std::make_shared<const WaveletTaps<L>>(mode, taps);
}

}  // namespace

std::span<const double> daubechies_filter(DaubechiesFamily member) {
    return member_filter(kDaubechiesFilters, static_cast<std::size_t>(member));
}

std::span<const double> symlet_filter(SymletFamily member) {
    return member_filter(kSymletFilters, static_cast<std::size_t>(member));
}

std::vector<float> get_wavelet(DaubechiesFamily member) {
    return to_f32(daubechies_filter(member));
}

std::vector<float> get_wavelet(SymletFamily member) {
    return to_f32(symlet_filter(member));
}

SharedIncompleteExecutor make_orthogonal_executor(std::span<const float> low_pass,
                                                  BorderMode mode) {
    // Only the span's length selects the case; the tap values themselves are not checked here.
    switch (low_pass.size()) {
        case 2:
            return make_fixed<2>(low_pass, mode);
        case 4:
            return make_fixed<4>(low_pass, mode);
        case 6:
            return make_fixed<6>(low_pass, mode);
        case 8:
            return make_fixed<8>(low_pass, mode);
        case 10:
            return make_fixed<10>(low_pass, mode);
        case 12:
            return make_fixed<12>(low_pass, mode);
        case 16:
            return make_fixed<16>(low_pass, mode);
        default:
            return std::make_shared<const WaveletNTaps>(mode, low_pass);
    }
}

}  // namespace kestrine::wavelet
