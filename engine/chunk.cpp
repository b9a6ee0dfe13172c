/*
 * Encodes an N-dimensional array as a chunk frame and decodes it back. Encoding writes the
 * checksummed head and splits the array into lanes along the time axis. Under parallel_for, each
 * lane is gathered into contiguous samples and encoded either as a bounded record or as a
 * prepared, compressed record, and the records are appended in lane order. Decoding checks the
 * head, then walks the records serially, since each starts where the previous one ends, and
 * decodes their residual payloads. Only then does it take the output buffer and decode lanes in
 * parallel, scattering each into the array's memory order. Errors are kept per lane and the lowest
 * lane's error is returned, so the outcome does not depend on the thread count.
 */
#include "engine/chunk.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/bounded.h"
#include "engine/bytes.h"
#include "engine/decode.h"
#include "engine/pool.h"
#include "engine/prepare.h"
#include "engine/record.h"
#include "engine/residual.h"
#include "src/allocation.h"

namespace kestrine::engine {
namespace {

// Every frame starts with these three bytes; decode_chunk rejects anything else as not a chunk.
constexpr uint8_t kMagic[3] = {'K', 'S', 'Z'};
// Written when no bound is given; decode_chunk reads versions 1 through kBoundedVersion and
// reports higher ones as Unsupported.
constexpr uint8_t kVersion = 3;
constexpr uint8_t kBoundedVersion = 4;
// The shortest record (version 1): u64 patch count, u64 container length, a container header.
constexpr std::size_t kMinRecord = 8 + 8 + 52;

// Frame dtype codes 1..8 and the engine's dtypes.
constexpr DType kCodes[] = {DType::F32, DType::F64, DType::I8,  DType::U8,
                            DType::I16, DType::U16, DType::I32, DType::U32};

// The frame code is the index in kCodes plus one, so F64 gives 2; int64 and uint64 have no code
// and give nullopt, which encode_chunk turns into a Usage error.
std::optional<uint8_t> code_of(DType dtype) {
    for (uint8_t c = 0; c < 8; ++c) {
        if (kCodes[c] == dtype) return static_cast<uint8_t>(c + 1);
    }
    return std::nullopt;
}

// Indexed by the enum value, so this table follows DType's order, including the two 64-bit types
// the frame cannot hold.
const char* dtype_name(DType t) {
    constexpr const char* names[] = {"float32", "float64", "int8",   "uint8", "int16",
                                     "uint16",  "int32",   "uint32", "int64", "uint64"};
    return names[static_cast<uint8_t>(t)];
}

// Formats like a Python tuple: {} gives "()", {5} gives "(5,)" and {2, 3} gives "(2, 3)".
std::string shape_text(std::span<const uint64_t> shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Lane `lane` (C order over the axes other than `axis`) and its element stride.
const uint8_t* lane_start(const ArrayView& a, unsigned axis, std::size_t lane) {
    // Peels the lane index from the last axis to the first, skipping `axis`, so lanes are numbered
    // in C order over the other axes; for shape (2, 3, 4) with axis 1, lane 5 lands at index 1 on
    // axis 2 and 1 on axis 0. Byte strides may be negative.
    const uint8_t* p = a.data;
    for (std::size_t d = a.shape.size(); d-- > 0;) {
        if (d == axis) continue;
        const auto extent = static_cast<std::size_t>(a.shape[d]);
        p += static_cast<std::ptrdiff_t>(lane % extent) * a.strides[d];
        lane /= extent;
    }
    return p;
}

// Copies `count` samples of `item` bytes between strided places, with the
// sample size known to the compiler (one load and store each, no call).
template <class Word>
void copy_words(const uint8_t* from, std::ptrdiff_t from_stride, uint8_t* to,
                std::ptrdiff_t to_stride, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        Word w;
        std::memcpy(&w, from + static_cast<std::ptrdiff_t>(i) * from_stride, sizeof w);
        std::memcpy(to + static_cast<std::ptrdiff_t>(i) * to_stride, &w, sizeof w);
    }
}

void copy_strided(const uint8_t* from, std::ptrdiff_t from_stride, uint8_t* to,
                  std::ptrdiff_t to_stride, std::size_t count, std::size_t item) {
    // itemsize yields only 1, 2, 4 or 8, so the default case serves the 8-byte types.
    switch (item) {
        case 1:
            return copy_words<uint8_t>(from, from_stride, to, to_stride, count);
        case 2:
            return copy_words<uint16_t>(from, from_stride, to, to_stride, count);
        case 4:
            return copy_words<uint32_t>(from, from_stride, to, to_stride, count);
        default:
            return copy_words<uint64_t>(from, from_stride, to, to_stride, count);
    }
}

}  // namespace

bool chunk_supports(DType dtype) {
    return code_of(dtype).has_value();
}

Result<unsigned> time_axis(std::span<const uint64_t> shape, std::optional<int> axis) {
    const auto ndim = static_cast<int>(shape.size());
    // A zero-dimensional chunk gets axis 0, which decode_chunk accepts because it checks the axis
    // against max(ndim, 1).
    if (ndim == 0) return 0u;
    if (!axis) {
        unsigned best = 0;
        // Using >= lets the last of equal extents win: shape (3, 5, 5) gives axis 2.
        for (unsigned i = 1; i < shape.size(); ++i) {
            if (shape[i] >= shape[best]) best = i;
        }
        return best;
    }
    if (*axis < -ndim || *axis >= ndim) {
        return failure(EngineErrorKind::Usage, "time axis " + std::to_string(*axis) +
                                                   " is out of range for a chunk of " +
                                                   std::to_string(ndim) + " dimension(s)");
    }
    // Negative axes count from the end: -1 with 3 dimensions gives 2.
    return static_cast<unsigned>((*axis + ndim) % ndim);
}

Result<std::vector<uint8_t>> encode_chunk(const ArrayView& array, const ChunkOptions& options) {
    const auto code = code_of(array.dtype);
    if (!code) {
        return failure(EngineErrorKind::Usage,
                       std::string("Kestrine codec encodes float32, float64 or 8- to 32-bit "
                                   "integer data only, got dtype ") +
                           dtype_name(array.dtype));
    }
    const std::size_t ndim = array.shape.size();
    // ndim and the axis each occupy one byte of the head, and decode_chunk rejects more than
    // kMaxNdim dimensions.
    if (ndim > kMaxNdim) {
        return failure(
            EngineErrorKind::Usage,
            "Kestrine codec supports at most 64 dimensions, got " + std::to_string(ndim));
    }
    auto axis = time_axis(array.shape, options.axis);
    if (!axis) return std::unexpected(axis.error());
    std::vector<uint8_t> out;
    out.insert(out.end(), kMagic, kMagic + 3);
    // The version byte tells a decoder whether records may carry residual sections.
    append<uint8_t>(out, options.max_error ? kBoundedVersion : kVersion);
    append<uint8_t>(out, *code);
    append<uint8_t>(out, array.fortran ? 1 : 0);
    append<uint8_t>(out, static_cast<uint8_t>(ndim));
    append<uint8_t>(out, static_cast<uint8_t>(*axis));
    std::size_t size = 1;
    for (const uint64_t extent : array.shape) {
        append<uint64_t>(out, extent);
        size *= static_cast<std::size_t>(extent);
    }
    // The CRC covers every head byte written so far: magic, version, code, order, ndim, axis and
    // shape.
    append<uint32_t>(out, crc32(out));
    // An empty array has no lanes, so the frame is the head alone; decode_chunk insists that
    // nothing follows it.
    if (size == 0) return out;

    // With no dimensions the single element forms one lane of length 1, so the stride is never
    // stepped.
    const std::size_t length = ndim ? static_cast<std::size_t>(array.shape[*axis]) : 1;
    const std::size_t lanes = size / length;
    const std::ptrdiff_t stride = ndim ? array.strides[*axis] : 0;
    const std::size_t item = itemsize(array.dtype);
    std::vector<std::vector<uint8_t>> records(lanes);
    // Errors are stored by lane index, so the loop after the join reports the lowest failing lane
    // whatever the thread schedule.
    std::vector<std::optional<EngineError>> errors(lanes);
    parallel_for(lanes, options.threads, [&](std::size_t lane) {
        // The lane gathered into contiguous samples, as the codec reads them.
        auto samples = make_buffer<uint8_t>(length * item);
        const uint8_t* p = lane_start(array, *axis, lane);
        // The destination stride is the item size, which packs the lane contiguously.
        copy_strided(p, stride, samples.data(), static_cast<std::ptrdiff_t>(item), length, item);
        const SamplesView lane_samples{samples.data(), length, array.dtype};
        if (options.max_error) {
            auto record = encode_bounded_record(
                lane_samples, {*options.max_error, 0.0, options.fill_value, options.codec.method},
                options.payloads);
            if (!record) {
                errors[lane] = record.error();
                return;
            }
            records[lane] = std::move(*record);
            return;
        }
        const Prepared prepared = prepare(lane_samples, options.fill_value);
        // Without a bound the lane is prepared (patched, offset and scaled as needed) and its
        // float32 samples compressed; encode_record receives `prepared` as well as the container.
        auto container = compress(prepared.clean, options.codec);
        if (!container) {
            errors[lane] = EngineError{EngineErrorKind::Codec, container.error().display()};
            return;
        }
        encode_record(*container, prepared, {}, records[lane]);
    });
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (errors[lane]) return std::unexpected(*errors[lane]);
    }
    std::size_t total = out.size();
    for (const auto& r : records) total += r.size();
    // Reserving the exact total keeps the concatenation to one allocation.
    out.reserve(total);
    for (const auto& r : records) append_bytes(out, r);
    return out;
}

namespace {

// Per-lane decode state: the parsed record, its residual section if any, and that section's
// decoded integers; it is filled serially before the parallel pass reads it.
struct Lane {
    RecordView record;
    std::optional<SectionView> section;
    std::vector<int64_t> q;
};

}  // namespace

Result<DecodedChunk> decode_chunk(std::span<const uint8_t> data, unsigned threads,
                                  const PayloadDecoder& payloads, const SampleBuffer& place) {
    // Seven bytes cover the magic, version, code, order and ndim bytes read next.
    if (data.size() < 7) {
        return damaged("Kestrine chunk is truncated: " + std::to_string(data.size()) + " bytes");
    }
    const uint8_t version = data[3], code = data[4], fortran = data[5], ndim = data[6];
    // A valid magic with a version above 4 is reported as Unsupported rather than Damaged, which
    // tells newer frames apart from garbage.
    if (std::memcmp(data.data(), kMagic, 3) == 0 && version > kBoundedVersion) {
        return failure(
            EngineErrorKind::Unsupported,
            "Kestrine chunk version " + std::to_string(version) + ": written by a newer version");
    }
    if (std::memcmp(data.data(), kMagic, 3) != 0 || version < 1) {
        return damaged("not a Kestrine chunk (bad magic or version)");
    }
    // Version 3 added the axis byte at offset 7, which moves the shape one byte on.
    const std::size_t start = version >= 3 ? 8 : 7;
    // Clamping ndim keeps `end` small for a bogus ndim byte, and the ndim check below rejects such
    // a frame. Version 1 has no trailing CRC.
    const std::size_t end =
        start + 8 * std::min<std::size_t>(ndim, kMaxNdim) + (version >= 2 ? 4 : 0);
    if (data.size() < end) {
        return damaged("Kestrine chunk is truncated");
    }
    // The CRC covers everything before its own four bytes.
    if (version >= 2 && crc32(data.first(end - 4)) != load<uint32_t>(data.data() + end - 4)) {
        return damaged("Kestrine chunk: checksum mismatch: the frame header is damaged");
    }
    const unsigned axis = version >= 3 ? data[7] : 0;
    // Versions before 3 held only float32 and float64 (codes 1 and 2). The axis must name a real
    // dimension, or be 0 when there are none.
    if (code < 1 || code > 8 || (version < 3 && code > 2) || fortran > 1 || ndim > kMaxNdim ||
        axis >= std::max<unsigned>(ndim, 1)) {
        return damaged("corrupt Kestrine chunk frame");
    }
    DecodedChunk chunk;
    chunk.dtype = kCodes[code - 1];
    chunk.fortran = fortran == 1;
    // The element count, saturated: a frame cannot hold that many lanes anyway
    // (a zero extent still makes it 0).
    uint64_t size = 1;
    for (unsigned d = 0; d < ndim; ++d) {
        chunk.shape.push_back(load<uint64_t>(data.data() + start + 8 * d));
        if (__builtin_mul_overflow(size, chunk.shape.back(), &size)) {
            size = std::numeric_limits<uint64_t>::max();
        }
    }
    const std::string where = std::string("Kestrine chunk (") + dtype_name(chunk.dtype) +
                              ", shape " + shape_text(chunk.shape) + ")";
    // An empty chunk must end right after the head.
    if (size == 0) {
        if (data.size() != end) return damaged("corrupt " + where + ": data after an empty chunk");
        return chunk;
    }
    const auto samples = static_cast<uint64_t>(size);
    // Versions 1 and 2 store one record holding every sample; from version 3 on, each lane holds
    // the extent of the time axis.
    const uint64_t length = version < 3 ? samples : ndim ? chunk.shape[axis] : 1;
    const uint64_t count = samples / length;
    // Each record takes at least kMinRecord bytes, so lane counts the data cannot hold are
    // rejected before `lanes` is allocated; for example, 100 bytes after the head fit at most one
    // lane.
    if (count > (data.size() - end) / kMinRecord) {
        return damaged("corrupt " + where + ": " + std::to_string(count) + " lanes cannot fit in " +
                       std::to_string(data.size() - end) + " bytes");
    }
    // Records first, one after the other (each ends where the next begins).
    std::vector<Lane> lanes(static_cast<std::size_t>(count));
    std::size_t offset = end;
    for (auto& lane : lanes) {
        auto record = read_record(data, offset, version);
        if (!record) {
            return std::unexpected(
                EngineError{record.error().kind, where + ": " + record.error().message});
        }
        // Every record must hold exactly one lane of samples, which the output indexing below
        // relies on.
        if (record->sample_count != length) {
            return damaged("corrupt " + where + ": the frame holds " + std::to_string(length) +
                           " values per lane, the container " +
                           std::to_string(record->sample_count));
        }
        offset = record->end;
        lane.record = std::move(*record);
    }
    if (offset != data.size()) {
        return damaged("corrupt " + where + ": data after the last lane");
    }
    // Payloads are decoded serially on the calling thread, before any output buffer is requested.
    for (auto& lane : lanes) {
        if (lane.record.residual.empty()) continue;
        auto section = read_section(lane.record.residual);
        if (!section) return std::unexpected(section.error());
        auto q = decode_payload(*section, payloads);
        if (!q) return std::unexpected(q.error());
        lane.q = std::move(*q);
        lane.section = std::move(*section);
    }

    const std::size_t item = itemsize(chunk.dtype);
    const auto bytes = static_cast<std::size_t>(samples) * item;
    // The caller's buffer is requested only now, after the whole frame has been parsed and
    // checked.
    if (place) {
        chunk.samples = place(bytes);
    } else {
        chunk.bytes = make_buffer<uint8_t>(bytes);
        chunk.samples = chunk.bytes;
    }
    // Element strides of the decoded array in its memory order.
    std::vector<std::size_t> strides(ndim);
    // Strides are in elements: in C order the last axis has stride 1 and each earlier axis
    // multiplies the later extents, so shape (2, 3) gives {3, 1} in C order and {1, 2} in Fortran
    // order.
    std::size_t step = 1;
    for (unsigned k = 0; k < ndim; ++k) {
        const unsigned d = chunk.fortran ? k : ndim - 1 - k;
        strides[d] = step;
        step *= static_cast<std::size_t>(chunk.shape[d]);
    }
    std::vector<std::optional<EngineError>> errors(lanes.size());
    parallel_for(lanes.size(), threads, [&](std::size_t index) {
        const Lane& lane = lanes[index];
        const auto n = static_cast<std::size_t>(length);
        // Versions 1 and 2 hold the chunk flattened in its memory order.
        std::size_t base = 0, rest = index;
        // The same C-order decomposition of the lane index as lane_start, here in elements against
        // the output's strides; it is skipped for versions 1 and 2, whose single lane starts at 0.
        for (std::size_t d = ndim; d-- > 0 && version >= 3;) {
            if (d == axis) continue;
            const auto extent = static_cast<std::size_t>(chunk.shape[d]);
            base += (rest % extent) * strides[d];
            rest /= extent;
        }
        const std::size_t along = ndim && version >= 3 ? strides[axis] : 1;
        // A lane that is contiguous in the output is decoded in place.
        std::vector<uint8_t> gathered;
        uint8_t* target = chunk.samples.data() + base * item;
        // A strided lane is decoded into `gathered` and afterwards scattered with step `along`.
        if (along != 1) {
            gathered = make_buffer<uint8_t>(n * item);
            target = gathered.data();
        }
        auto done = decode_samples(lane.record, lane.section ? &*lane.section : nullptr, lane.q,
                                   chunk.dtype, target);
        if (!done) {
            errors[index] = done.error();  // named as the record's decoder names it
            return;
        }
        if (along != 1) {
            copy_strided(gathered.data(), static_cast<std::ptrdiff_t>(item),
                         chunk.samples.data() + base * item,
                         static_cast<std::ptrdiff_t>(along * item), n, item);
        }
    });
    // Checked after all lanes finish, in index order, so the lowest failing lane is reported.
    for (const auto& error : errors) {
        if (error) return std::unexpected(*error);
    }
    return chunk;
}

}  // namespace kestrine::engine
