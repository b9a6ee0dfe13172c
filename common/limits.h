// The one size limit of every layer: what a 32-bit target can hold.
//
// Buffers, sample counts and stream lengths beyond it are refused on every
// platform, so the same bytes give the same answer everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrine {

inline constexpr std::size_t kMaxSize32 = 0x7FFFFFFF;

}  // namespace kestrine
