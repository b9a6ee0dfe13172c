// The residual section: what takes a record's approximation to the samples
// within an error bound, down to exact.
//
//   bound > 0, float samples   q = rint((x - approx) / (2 bound)),
//                              y = approx + q * 2 bound   (float64, then the samples' dtype)
//   integer samples            k = floor(bound), q = floor((x - approx + k) / (2k + 1)),
//                              y = approx + q (2k + 1)    (exact; k = 0 is lossless)
//   bound = 0, float samples   q = ordered bits of x - ordered bits of approx
//
// Samples the float64 rounding still takes past the bound are stored exactly
// ("fixes"). Section, little-endian:
//   u8 mode (1 float steps, 2 float bits, 3 integer steps), u8 dtype,
//   u16 0, f64 step, f64 unit, u64 n, u64 F, F x u64 positions,
//   F x itemsize values, u64 L, L bytes of coded q (coded outside the engine).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/dtype.h"
#include "engine/error.h"
#include "engine/record.h"

namespace kestrine::engine {

inline constexpr uint8_t kModeFloat = 1, kModeBits = 2, kModeInt = 3;

struct SectionView {
    ResidualHead head;
    std::vector<uint64_t> positions;
    std::span<const uint8_t> values;   // F values of head.dtype, little-endian
    std::span<const uint8_t> payload;  // empty: every q is 0
};

Result<SectionView> read_section(std::span<const uint8_t> section);

// The samples a section makes of `approx` (head.wanted() dtype, n samples)
// and its decoded q (n values, or empty for an empty payload), written to
// `out` as head.wanted() too (float64 for counts of a unit).
void apply_section(const SectionView& section, const void* approx, std::span<const int64_t> q,
                   void* out);

// Integers q that take approx to x within `bound`, by the rules above, and
// the positions stored exactly. For float bounds > 0 the caller may prefer
// exact bits where the fixes are many (see the tools' choice).
struct Quantized {
    uint8_t mode = kModeFloat;
    double step = 0.0;
    std::vector<int64_t> q;
    std::vector<uint64_t> fixed;
    bool empty = false;  // approx already meets the bound: no section
};

// x and approx of the same dtype (float32, float64 or integers up to 64 bits but uint64).
Result<Quantized> quantize(SamplesView x, const void* approx, double bound);

// The section bytes around an already coded payload.
std::vector<uint8_t> encode_section(SamplesView x, uint8_t mode, double step,
                                    std::span<const uint64_t> fixed, double unit,
                                    std::span<const uint8_t> payload);

// Codes a section's integers (outside the engine); empty bytes when every q is 0.
using PayloadEncoder = std::function<Result<std::vector<uint8_t>>(std::span<const int64_t> q)>;

// The section taking `approx` (x's dtype and length) to x within `bound`, or
// no bytes where approx already meets it. With `unit` (> 0), x holds float64
// counts k / unit and the bound is met on the counts. Where a float bound
// needs many fixes, steps and exact bits are both coded on a stretch of the
// signal and the smaller decides.
Result<std::vector<uint8_t>> encode_residual(SamplesView x, const void* approx, double bound,
                                             double unit, const PayloadEncoder& code);

// A section leaving its approximation as it is (every q 0), for a record
// without a container whose samples all lie within the bound of 0.
std::vector<uint8_t> zeros_section(SamplesView x, double bound, double unit);

}  // namespace kestrine::engine
