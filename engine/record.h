// The signal record: a container, the samples stored exactly beside it, an
// offset and power-of-two scale, and (from version 3) an optional residual
// section. Chunk frames and archives both carry records.
//
//   u64 B, u32 CRC-32 of the B body bytes, body:
//     f64 offset, i16 exponent, u16 flags (version 2: 0), u64 P,
//     P x u64 positions, P x f64 values, u64 L, L bytes container,
//     [flag 1: u64 R, R bytes residual section]
//   Version 1: the body alone from u64 P on, without B and CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/dtype.h"
#include "engine/error.h"
#include "engine/prepare.h"
#include "src/header.h"

namespace kestrine::engine {

inline constexpr int kRecordVersion = 3;
inline constexpr uint16_t kFlagResidual = 1;
inline constexpr uint64_t kMaxSamples = 0x7FFFFFFF;

// Appends the record of `container` (may be empty with a section) to `out`.
void encode_record(std::span<const uint8_t> container, const Prepared& prepared,
                   std::span<const uint8_t> residual_section, std::vector<uint8_t>& out);

// The fixed part of a residual section, checked as a reader must before
// trusting its count.
struct ResidualHead {
    uint8_t mode;
    DType dtype;  // the samples' dtype
    double step;
    double unit;     // 0: none; else the samples are float64 counts of 1 / unit
    uint64_t count;  // samples
    uint64_t fixed;  // samples stored exactly
    // The dtype the approximation is worked in: float64 with a unit.
    DType wanted() const { return unit != 0.0 ? DType::F64 : dtype; }
};
inline constexpr std::size_t kResidualHeadSize = 36;
Result<ResidualHead> read_residual_head(std::span<const uint8_t> section);

// A parsed record; its spans point into the buffer it was read from.
struct RecordView {
    std::span<const uint8_t> container;  // empty: no container (a residual against zeros)
    std::optional<KestrineHeader> header;
    std::vector<uint64_t> positions;
    std::vector<double> originals;
    double offset = 0.0;
    int16_t exponent = 0;
    std::span<const uint8_t> residual;
    uint64_t sample_count = 0;
    std::size_t end = 0;  // offset just past the record
};

// Parses and (from version 2) verifies the record at `offset`.
Result<RecordView> read_record(std::span<const uint8_t> buffer, std::size_t offset, int version);

// The container header as the tools check it (payload present).
Result<KestrineHeader> read_container_header(std::span<const uint8_t> container);

// What a record decodes to without its residual, from its container's
// decoded samples (null for a record without a container: zeros).
struct ApproximationParts {
    std::size_t sample_count;
    double offset;
    int16_t exponent;
    std::span<const uint64_t> positions;
    std::span<const double> originals;
};
void approximation_from(const float* decoded, const ApproximationParts& parts, DType dtype,
                        void* out);

// What the record decodes to without its residual, as `dtype` (clipped to a
// float type's finite range; integers rounded to nearest, NaN to 0, clipped),
// patched samples restored. `out` holds sample_count elements of `dtype`.
Result<void> decode_approximation(const RecordView& record, DType dtype, void* out);

}  // namespace kestrine::engine
