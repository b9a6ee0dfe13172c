// The rules the encoder and the decoder must share.
//
// Every id, tag, range and layout that both sides of the container agree on is
// written here once: the method codes and their header tags, the coder ids,
// the scale and level ranges, the sample-count limit, the multiplier rule, and
// the band layout that follows from the sample count, the wavelet and the
// level count (band lengths are never stored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/limits.h"
#include "wavelet/dwt_executor.h"

namespace kestrine {

// Wavelet method codes (options) and their header tags "cf53" "cf97" "db04" "sym4".
enum class WaveletMethod : uint8_t { Cdf53 = 0, Cdf97 = 1, Db4 = 2, Sym4 = 3 };
inline constexpr uint8_t kMethodCount = 4;

// Dead-zone strength.
enum class Cutoff : uint8_t { Low = 0, Medium = 1, High = 2 };
inline constexpr uint8_t kCutoffCount = 3;

// The coder a container names in its header's coder byte.  Mclass is written only for
// records (the record engine's containers): the containers the module writes and reads
// name the first kCoderCount ids, and its reader refuses Mclass as an unknown coder.
enum class CoderId : uint8_t { Deflate = 0, Arans = 1, Cmodel = 2, Mclass = 3 };
inline constexpr uint8_t kCoderCount = 3;
inline constexpr uint8_t kRecordCoderCount = 4;

// Which coder ids a reader accepts: those of module containers, or those of records.
enum class CoderSet : uint8_t { Container, Record };

constexpr uint8_t coder_count(CoderSet set) {
    return set == CoderSet::Record ? kRecordCoderCount : kCoderCount;
}

// The coder a caller asks for: one of the stored ids, or Auto (the context model).
enum class CoderChoice : uint8_t { Deflate = 0, Arans = 1, Cmodel = 2, Mclass = 3, Auto = 255 };

// The coder id a choice stores.
constexpr CoderId stored_coder(CoderChoice choice) {
    return choice == CoderChoice::Auto ? CoderId::Cmodel : static_cast<CoderId>(choice);
}

inline constexpr unsigned kMinScale = 6;
inline constexpr unsigned kMaxScale = 12;
constexpr bool valid_scale(unsigned scale) {
    return scale >= kMinScale && scale <= kMaxScale;
}

// Level counts a container may hold; the encoder picks at most kMaxPickedLevels.
inline constexpr unsigned kMinLevels = 1;
inline constexpr unsigned kMaxLevels = 10;
inline constexpr unsigned kMaxPickedLevels = 8;

// Samples a container may hold (its count is a 32-bit field, the limit the
// 32-bit target's buffers).
inline constexpr uint32_t kMaxSampleCount = static_cast<uint32_t>(kMaxSize32);

// Header tag of a method (the little-endian word of its four bytes); 0 for a
// code outside the table.
uint32_t method_tag(WaveletMethod method);
std::optional<WaveletMethod> method_from_tag(uint32_t tag);

// The wavelet executor behind a method, the same on both sides; null for a code
// outside the table.
wavelet::SharedDwtExecutor make_executor(WaveletMethod method);

// The default quantisation multiplier 2^scale.
float scale_multiplier(unsigned scale);

// A multiplier the codec can invert: positive and finite, with a finite
// reciprocal. The encoder refuses any other; the decoder falls back to the scale's.
bool usable_multiplier(float multiplier);

// The multiplier a decoder dequantises with: the stored one where usable.
float dequantisation_multiplier(float stored, unsigned scale);

// The bands of a decomposition in band order: the deepest approximation,
// then the details of each level, finest first.
struct BandLayout {
    std::vector<std::size_t> lengths;
    std::size_t total = 0;
    // The transformed length: the sample count, or the filter length for a
    // shorter signal (which the encoder repeats up to that length).
    std::size_t transform_length = 0;
};

// `levels` deep, from the executor's dwt_size alone.
BandLayout band_layout(const wavelet::DwtExecutor& executor, std::size_t sample_count,
                       unsigned levels);

}  // namespace kestrine
