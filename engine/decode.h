// A record's samples: its approximation, the residual section applied, in
// the dtype the caller asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/dtype.h"
#include "engine/error.h"
#include "engine/record.h"
#include "engine/residual.h"

namespace kestrine::engine {

// Decodes a residual section's coded integers (n of them); residual payloads
// are coded outside the engine.
using PayloadDecoder =
    std::function<Result<std::vector<int64_t>>(std::span<const uint8_t> payload, uint64_t n)>;

// A section's q: empty for an empty payload, else exactly n values from `payloads`.
Result<std::vector<int64_t>> decode_payload(const SectionView& section,
                                            const PayloadDecoder& payloads);

// The dtype a record decodes to when none is asked for: the residual's, else
// float32 unless an offset, a scale, no container or a patched value beyond
// float32 needs float64.
DType natural_dtype(const RecordView& record, const SectionView* section);

// Writes the record's sample_count samples as `dtype` to `out` (integers
// rounded to nearest and clipped, floats clipped to their finite range).
// `section` and its decoded `q` (empty for an empty payload) when the record
// has a residual.
Result<void> decode_samples(const RecordView& record, const SectionView* section,
                            std::span<const int64_t> q, DType dtype, void* out);

struct DecodedRecord {
    DType dtype;
    std::vector<uint8_t> bytes;  // sample_count samples, native byte order
    std::size_t end;             // offset just past the record
};

// Reads and decodes the record at `offset`, as `dtype` or its natural one.
Result<DecodedRecord> decode_record(std::span<const uint8_t> buffer, std::size_t offset,
                                    int version, std::optional<DType> dtype,
                                    const PayloadDecoder& payloads);

}  // namespace kestrine::engine
