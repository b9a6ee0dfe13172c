#include "src/decompressor.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "src/allocation.h"
#include "src/arans.h"
#include "src/cmodel.h"
#include "src/header.h"
#include "src/mclass.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace kestrine {
namespace {

using Failure = std::unexpected<KestrineError>;

Failure decompression(std::string reason) {
    return Failure(KestrineError::decompression(std::move(reason)));
}

// Inflates at most `limit` bytes: the output never grows past what the header
// says the coefficients take, however small the payload. Input that ends before
// the final block yields the bytes produced so far.
std::expected<std::vector<uint8_t>, KestrineError> inflate_raw(std::span<const uint8_t> payload,
                                                               std::size_t limit) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) {
        throw std::bad_alloc();
    }
    std::vector<uint8_t> out;
    std::size_t produced = 0;
    std::size_t capacity = limit < std::size_t{1} << 16 ? limit : std::size_t{1} << 16;
    zs.next_in = const_cast<Bytef*>(payload.data());
    // Payloads above 4 GiB are beyond the 32-bit header field anyway.
    zs.avail_in = static_cast<uInt>(payload.size());
    int status = Z_OK;
    while (produced < limit) {
        if (produced == out.size()) {
            out.resize(capacity);
            capacity = capacity > limit / 2 ? limit : capacity * 2;
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        status = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (status == Z_STREAM_END) {
            break;
        }
        if (status == Z_BUF_ERROR || (status == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
            break;  // input exhausted before the final block
        }
        if (status != Z_OK) {
            inflateEnd(&zs);
            if (status == Z_MEM_ERROR) {
                throw std::bad_alloc();
            }
            return decompression("corrupt deflate stream");
        }
    }
    inflateEnd(&zs);
    out.resize(produced);
    return out;
}

// Decoded coefficients, read as little-endian int16 byte pairs whatever the coder.
// The band coders' buffer is sized by the header and left unfilled, so a tiny crafted
// payload only costs the pages its decoder actually writes.
struct Coefficients {
    std::vector<uint8_t> bytes;
    std::unique_ptr<int16_t[]> values;
    std::size_t value_count = 0;

    std::span<const uint8_t> le_bytes() const {
        if (values) {
            return {reinterpret_cast<const uint8_t*>(values.get()), value_count * 2};
        }
        return bytes;
    }
};

std::expected<Coefficients, KestrineError> decode_payload(std::span<const uint8_t> payload,
                                                          CoderId coder,
                                                          std::span<const std::size_t> band_lengths,
                                                          std::size_t total) {
    Coefficients result;
    if (coder == CoderId::Deflate) {
        auto bytes = inflate_raw(payload, 2 * total);
        if (!bytes) {
            return Failure(bytes.error());
        }
        result.bytes = std::move(*bytes);
    } else if (coder == CoderId::Arans) {
        // Only the pairs the header's bands need are decoded: the stream's own
        // count cannot make the call do more work or hold more memory.
        auto bytes = arans::decode_stream(payload, 2 * total);
        if (!bytes) {
            return decompression(std::string(arans::message(bytes.error())));
        }
        result.bytes = std::move(*bytes);
    } else {
        result.values = make_uninitialized<int16_t>(total);
        result.value_count = total;
        const std::span<int16_t> values(result.values.get(), total);
        if (coder == CoderId::Mclass) {
            auto decoded = mclass::decode_coeffs_into(payload, band_lengths, values);
            if (!decoded) {
                return decompression(std::string(mclass::message(decoded.error())));
            }
        } else {
            auto decoded = cmodel::decode_coeffs_into(payload, band_lengths, values);
            if (!decoded) {
                return decompression(std::string(cmodel::message(decoded.error())));
            }
        }
        if constexpr (std::endian::native != std::endian::little) {
            for (int16_t& v : values) {
                v = static_cast<int16_t>(std::byteswap(static_cast<uint16_t>(v)));
            }
        }
    }
    return result;
}

// The tail of decoding shared with the encoder; `release` runs once the
// coefficients are dequantised and no longer read.
template <class Release>
std::expected<std::vector<float>, KestrineError> reconstruct_from(
    std::span<const uint8_t> coefficients, const KestrineHeader& header, Release release) {
    const uint32_t sample_count = header.sample_count;
    const unsigned levels = header.level_count;
    const auto executor = make_executor(*method_from_tag(header.method_tag));
    // A stored multiplier that cannot be inverted falls back to the scale's.
    const float multiplier = dequantisation_multiplier(header.multiplier, header.scale);
    const BandLayout layout = band_layout(*executor, sample_count, levels);
    const std::vector<std::size_t>& band_lengths = layout.lengths;
    const std::size_t total = layout.total;
    const float reciprocal = 1.0f / multiplier;
    auto value_storage = make_uninitialized<float>(total);
    const std::span<float> values(value_storage.get(), total);
    dequantize(coefficients.first(2 * total), reciprocal, values);
    release();

    std::vector<std::span<const float>> details(levels);
    std::size_t offset = band_lengths[0];
    for (std::size_t i = 0; i < levels; ++i) {
        details[i] = std::span<const float>(values.subspan(offset, band_lengths[i + 1]));
        offset += band_lengths[i + 1];
    }
    const wavelet::MultiDwtView view{details, values.first(band_lengths[0])};
    auto reconstructed = executor->multi_idwt(view);
    if (!reconstructed) {
        // Exhaustion is MemoryError at the boundary, never a wavelet message.
        if (reconstructed.error().kind == wavelet::VadavuErrorKind::AllocationFailed) {
            throw std::bad_alloc();
        }
        return Failure(KestrineError::wavelet(reconstructed.error().message()));
    }
    value_storage.reset();

    std::vector<float> out = std::move(*reconstructed);
    if (out.size() > sample_count) {
        out.resize(sample_count);
    }
    denormalize(out, header.minimum, header.maximum, header.mean);
    if (out.size() < sample_count) {
        require_allocatable<float>(sample_count);
        out.resize(sample_count, 0.0f);
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, KestrineError> decompress(std::span<const uint8_t> data,
                                                            CoderSet coders) {
    auto header = KestrineHeader::from_bytes(data, coders);
    if (!header) {
        return Failure(header.error());
    }
    const std::size_t payload_length = header->payload_length;
    if (data.size() - kHeaderSize < payload_length) {
        return decompression("Minimum data size is " +
                             std::to_string(uint64_t{kHeaderSize} + payload_length) +
                             ", but it was " + std::to_string(data.size()));
    }
    return decompress_core(data.subspan(kHeaderSize, payload_length), *header, coders);
}

std::expected<std::vector<float>, KestrineError> decompress_core(std::span<const uint8_t> payload,
                                                                 const KestrineHeader& header,
                                                                 CoderSet coders) {
    const uint32_t sample_count = header.sample_count;
    const unsigned levels = header.level_count;
    if (sample_count > kMaxSampleCount) {
        return decompression("Can't decompress data bigger than " +
                             std::to_string(kMaxSampleCount) + ", but data was " +
                             std::to_string(sample_count));
    }
    if (levels > kMaxLevels) {
        return decompression("Max supported level is " + std::to_string(kMaxLevels) +
                             " but it was " + std::to_string(levels));
    }
    if (levels < kMinLevels) {
        return decompression("Min supported level is " + std::to_string(kMinLevels) +
                             " but it was " + std::to_string(levels));
    }
    if (!valid_scale(header.scale)) {
        return decompression("Supported scales only [" + std::to_string(kMinScale) + ", " +
                             std::to_string(kMaxScale) + "] but it was " +
                             std::to_string(header.scale));
    }
    if (header.coder >= coder_count(coders)) {
        return decompression("Unknown entropy coder " + std::to_string(header.coder));
    }
    const auto method = method_from_tag(header.method_tag);
    const auto executor = method ? make_executor(*method) : nullptr;
    if (!executor) {
        return decompression("Unknown wavelet method");
    }
    const auto coder = static_cast<CoderId>(header.coder);

    const BandLayout layout = band_layout(*executor, sample_count, levels);
    const std::vector<std::size_t>& band_lengths = layout.lengths;
    const std::size_t total = layout.total;
    // Every large buffer of the call holds at most `total` floats (the finest
    // reconstruction included); refuse what a 32-bit target cannot hold.
    require_allocatable<float>(total + 1);

    auto decoded = decode_payload(payload, coder, band_lengths, total);
    if (!decoded) {
        return Failure(decoded.error());
    }
    const std::span<const uint8_t> bytes = decoded->le_bytes();
    const std::size_t available = bytes.size() / 2;
    if (available < total) {
        return decompression("Coefficient stream holds " + std::to_string(available) +
                             " values but " + std::to_string(total) + " are needed");
    }

    // The decoded coefficients are freed once dequantised: the peak stays at
    // what it was before the transform's buffers.
    return reconstruct_from(bytes.first(2 * total), header, [&] { decoded = Coefficients{}; });
}

std::expected<std::vector<float>, KestrineError> reconstruct(std::span<const uint8_t> coefficients,
                                                             const KestrineHeader& header) {
    return reconstruct_from(coefficients, header, [] {});
}

}  // namespace kestrine
