// Orthogonal filter banks: the family tables and the single-level executor
// chosen by filter length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

// Member k: k + 1 vanishing moments, 2k + 2 taps (db1 .. db24).
enum class DaubechiesFamily : uint8_t {};
// Member k: k + 2 vanishing moments, 2k + 4 taps (sym2 .. sym20).
enum class SymletFamily : uint8_t {};

inline constexpr unsigned kDaubechiesMembers = 24;
inline constexpr unsigned kSymletMembers = 19;

// Reconstruction low-pass filters in double precision, analysis orientation.
std::span<const double> daubechies_filter(DaubechiesFamily member);
std::span<const double> symlet_filter(SymletFamily member);

// The member's low-pass filter rounded to f32.
std::vector<float> get_wavelet(DaubechiesFamily member);
std::vector<float> get_wavelet(SymletFamily member);

// g[k] = (-1)^k h[L - 1 - k]
std::vector<float> low_pass_to_high(std::span<const float> low_pass);

// Builds the fixed-tap executor for 2, 4, 6, 8, 10, 12 or 16 taps, else WaveletNTaps.
SharedIncompleteExecutor make_orthogonal_executor(std::span<const float> low_pass, BorderMode mode);

}  // namespace kestrine::wavelet
