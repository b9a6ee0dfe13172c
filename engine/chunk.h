// The chunk frame of the numcodecs and Zarr codecs: a small head naming the
// dtype, shape, memory order and time axis, then one signal record per lane
// (each 1-D run of samples along the time axis, in the C order of the other
// axes).
//
//   "KSZ", u8 version (3; 4 when records carry residual sections; 1 and 2
//   are read), u8 dtype (1 f32, 2 f64, 3 i8, 4 u8, 5 i16, 6 u16, 7 i32,
//   8 u32), u8 order (0 C, 1 Fortran), u8 ndim (0..64), u8 axis,
//   ndim x u64 shape, u32 CRC-32 of the bytes above, the records.
//   Versions 1 and 2 have no axis byte (1 no CRC either) and one record: the
//   chunk flattened in its memory order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/decode.h"
#include "engine/dtype.h"
#include "engine/error.h"
#include "engine/residual.h"
#include "src/compressor.h"

namespace kestrine::engine {

inline constexpr unsigned kMaxNdim = 64;

// An array as the caller holds it: strides in bytes, any sign.
struct ArrayView {
    const uint8_t* data = nullptr;
    DType dtype = DType::F32;
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    bool fortran = false;  // the memory order a decoder gives back
};

struct ChunkOptions {
    CodecOptions codec;
    std::optional<double> fill_value;
    std::optional<int> axis;  // none: the longest axis, the last on a tie
    unsigned threads = 1;     // 0: one per core
    // With a bound (0: lossless) every sample comes back within it (frame
    // version 4); the residual payloads are coded by `payloads`, which may be
    // called from several threads at once.
    std::optional<double> max_error;
    PayloadEncoder payloads;
};

// Whether the frame holds this dtype.
bool chunk_supports(DType dtype);

// The axis lanes run along, or an error for an axis out of range.
Result<unsigned> time_axis(std::span<const uint64_t> shape, std::optional<int> axis);

// The frame of `array`: version 3, or 4 with a bound.
Result<std::vector<uint8_t>> encode_chunk(const ArrayView& array, const ChunkOptions& options);

// A decoded chunk: the samples in the memory order the frame names.
struct DecodedChunk {
    DType dtype = DType::F32;
    std::vector<uint64_t> shape;
    bool fortran = false;
    std::vector<uint8_t> bytes;  // the samples (native byte order), unless given a place
    std::span<uint8_t> samples;  // where they are: `bytes`, or the caller's buffer
};

// Hands the decoder the buffer for a chunk's samples (`size` bytes), once the
// frame has shown they are real; called once, on the calling thread.
using SampleBuffer = std::function<std::span<uint8_t>(std::size_t size)>;

Result<DecodedChunk> decode_chunk(std::span<const uint8_t> frame, unsigned threads,
                                  const PayloadDecoder& payloads, const SampleBuffer& place = {});

}  // namespace kestrine::engine
