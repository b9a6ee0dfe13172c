// Any byte string given to the engine's readers (chunk frames, and signal
// records of each version) yields samples or an error value; a buffer beyond
// the allocation limit may throw std::bad_alloc, nothing else. The first byte
// picks the reader: 0 a chunk frame, 1..3 a record of that version; 4 and 5
// a chunk frame and a version-3 record with their checksums made right first,
// so mutations reach the fields behind them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "engine/bytes.h"
#include "engine/chunk.h"
#include "engine/decode.h"
#include "engine/record.h"

namespace {

// Keep runs fast: huge sample counts only test the allocator.
constexpr uint64_t kMaxSamples = 1u << 22;

// Stands in for the residual coder: q taken from the payload's bytes, cycled,
// so residuals of any size and sign reach the reconstruction.
kestrine::engine::Result<std::vector<int64_t>> payload_values(std::span<const uint8_t> payload,
                                                              uint64_t n) {
    if (n > kMaxSamples || payload.size() < 8) {
        return kestrine::engine::damaged("payload");
    }
    std::vector<int64_t> q(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::memcpy(&q[i], payload.data() + (8 * i) % (payload.size() - 7), 8);
    }
    return q;
}

void store_crc(std::vector<uint8_t>& bytes, std::size_t at, std::size_t from, std::size_t to) {
    const uint32_t crc =
        kestrine::engine::crc32(std::span<const uint8_t>(bytes).subspan(from, to - from));
    std::memcpy(bytes.data() + at, &crc, 4);
}

// Rewrites the CRC of each record from `offset` on, as far as their lengths reach.
void fix_records(std::vector<uint8_t>& bytes, std::size_t offset) {
    while (offset + 12 <= bytes.size()) {
        uint64_t length;
        std::memcpy(&length, bytes.data() + offset, 8);
        if (length > bytes.size() - offset - 12) return;
        store_crc(bytes, offset + 8, offset + 12, offset + 12 + length);
        offset += 12 + length;
    }
}

void fix_frame(std::vector<uint8_t>& bytes) {
    if (bytes.size() < 8 || bytes[3] < 3) return;
    const std::size_t end = 8 + 8 * std::size_t{bytes[6] > 64 ? 64u : bytes[6]};
    if (bytes.size() < end + 4) return;
    store_crc(bytes, end, 0, end);
    fix_records(bytes, end + 4);
}

uint64_t frame_samples(std::span<const uint8_t> frame) {
    if (frame.size() < 7) return 0;
    const unsigned ndim = frame[6] > 64 ? 64 : frame[6];
    const std::size_t start = frame[3] >= 3 ? 8 : 7;
    uint64_t total = 1;
    for (unsigned d = 0; d < ndim && start + 8 * d + 8 <= frame.size(); ++d) {
        uint64_t extent;
        std::memcpy(&extent, frame.data() + start + 8 * d, 8);
        if (extent != 0 && total > kMaxSamples / extent) return kMaxSamples + 1;
        total *= extent;
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> fixed(data + 1, data + size);
    uint8_t mode = data[0];
    if (mode == 4) {
        fix_frame(fixed);
        mode = 0;
    } else if (mode == 5) {
        fix_records(fixed, 0);
        mode = 3;
    }
    const std::span<const uint8_t> input(fixed);
    try {
        if (mode == 0) {
            if (frame_samples(input) > kMaxSamples) return 0;
            auto chunk = kestrine::engine::decode_chunk(input, 2, payload_values);
            if (chunk) {
                uint64_t total = 1;
                for (const uint64_t extent : chunk->shape) total *= extent;
                if (chunk->samples.size() != total * kestrine::engine::itemsize(chunk->dtype)) {
                    std::abort();
                }
            }
        } else if (mode <= 3) {
            const int version = mode;
            auto record = kestrine::engine::read_record(input, 0, version);
            if (!record || record->sample_count > kMaxSamples) return 0;
            auto decoded =
                kestrine::engine::decode_record(input, 0, version, std::nullopt, payload_values);
            if (decoded &&
                (decoded->end != record->end ||
                 decoded->bytes.size() !=
                     record->sample_count * kestrine::engine::itemsize(decoded->dtype))) {
                std::abort();
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
