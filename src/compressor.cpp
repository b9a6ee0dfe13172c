#include "src/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "src/allocation.h"
#include "src/arans.h"
#include "src/cmodel.h"
#include "src/header.h"
#include "src/method.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace kestrine {
namespace {

using Failure = std::unexpected<KestrineError>;

bool usable_multiplier(float m) {
    return m > 0.0f && std::isfinite(m) && std::isfinite(1.0f / m);
}

// Options the Python layer cannot produce, and multipliers that would store a
// container that does not decode to the signal.
std::expected<void, KestrineError> check_options(const CodecOptions& options) {
    if (static_cast<uint8_t>(options.method) > 3) {
        return Failure(KestrineError::unsupported_configuration("Unknown wavelet method"));
    }
    if (options.scale < 6 || options.scale > 12) {
        return Failure(KestrineError::unsupported_scale(options.scale));
    }
    if (static_cast<uint8_t>(options.cutoff) > 2) {
        return Failure(KestrineError::unsupported_configuration("Unknown cutoff"));
    }
    const auto coder = static_cast<uint8_t>(options.coder);
    if (coder > 2 && options.coder != CoderChoice::Auto) {
        return Failure(KestrineError::unsupported_configuration("Unknown entropy coder"));
    }
    if (options.has_multiplier && !usable_multiplier(options.multiplier)) {
        return Failure(KestrineError::unsupported_configuration(
            "quant_multiplier must be positive and finite with a finite reciprocal"));
    }
    return {};
}

std::expected<std::vector<uint8_t>, KestrineError> deflate_raw(std::span<const uint8_t> bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Failure(KestrineError::io(zs.msg ? zs.msg : "deflate initialisation failed"));
    }
    const uLong bound = deflateBound(&zs, static_cast<uLong>(bytes.size()));
    require_allocatable<uint8_t>(bound);
    std::vector<uint8_t> out(bound);
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    if (status != Z_STREAM_END) {
        std::string text = zs.msg ? zs.msg : zError(status);
        deflateEnd(&zs);
        if (status == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        return Failure(KestrineError::io(std::move(text)));
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The coefficients as 2 bytes each, low byte first.
std::span<const uint8_t> as_le_bytes(std::span<const int16_t> values,
                                     std::vector<uint8_t>& swapped) {
    if constexpr (std::endian::native == std::endian::little) {
        return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 2};
    } else {
        swapped.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto v = static_cast<uint16_t>(values[i]);
            swapped[2 * i] = static_cast<uint8_t>(v);
            swapped[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return swapped;
    }
}

}  // namespace

unsigned pick_levels(std::size_t sample_count, WaveletMethod method) {
    if (sample_count < 20) return 1;
    if (sample_count < 40) return 2;
    if (sample_count < 60) return 3;
    if (sample_count < 80) return 4;
    const auto executor = make_executor(method);
    const std::size_t filter = executor ? executor->filter_length() : 0;
    if (filter == 0 || sample_count < filter) {
        return 1;
    }
    const std::size_t q = sample_count / filter;
    const unsigned levels = static_cast<unsigned>(std::bit_width(q)) - 1;
    return levels == 0 ? 1 : (levels > 8 ? 8 : levels);
}

std::expected<CoreResult, KestrineError> compress_core(std::span<const float> samples,
                                                       const CodecOptions& options,
                                                       unsigned levels) {
    if (auto ok = check_options(options); !ok) {
        return Failure(ok.error());
    }
    const std::size_t n = samples.size();
    if (n == 0) {
        return Failure(KestrineError::unsupported_configuration("Can't compress empty data"));
    }
    const auto executor = make_executor(options.method);
    const std::size_t filter = executor->filter_length();
    const std::size_t length = n < filter ? filter : n;

    // Room for the lengthened signal up front; every element is written below.
    auto signal_storage = make_uninitialized<float>(length);
    const std::span<float> signal(signal_storage.get(), length);

    const Range range = sanitize(samples, signal.first(n));
    const float span = range.maximum - range.minimum;
    if (!std::isfinite(span)) {
        return Failure(
            KestrineError::unsupported_configuration("Signal range does not fit in 32-bit floats"));
    }
    const float mean = normalize(signal.first(n), range.minimum, span);
    if (!std::isfinite(mean)) {
        return Failure(
            KestrineError::unsupported_configuration("Signal mean does not fit in 32-bit floats"));
    }
    for (std::size_t i = n; i < length; ++i) {
        signal[i] = signal[(i - n) % n];
    }

    // Band lengths follow from the signal length alone, in band order: the
    // coarsest approximation, then the details finest first. No signal halves
    // 64 times; deeper requests fail in the transform as too deep.
    const std::size_t depth = std::clamp<std::size_t>(levels, 1, 64);
    std::vector<std::size_t> band_lengths(depth + 1);
    std::size_t total = 0;
    std::size_t level_length = length;
    for (std::size_t b = 1; b < band_lengths.size(); ++b) {
        const wavelet::DwtSize size = executor->dwt_size(level_length);
        band_lengths[b] = size.details;
        total += size.details;
        level_length = size.approximation;
    }
    band_lengths[0] = level_length;
    total += level_length;

    // The transform writes every band into one buffer and works in the signal's
    // storage, which it may overwrite.
    auto band_storage = make_uninitialized<float>(total);
    const std::span<float> transformed(band_storage.get(), total);
    if (auto done = executor->multi_dwt_bands(signal, levels, transformed); !done) {
        return Failure(KestrineError::wavelet(done.error().message()));
    }
    signal_storage.reset();

    const float multiplier =
        options.has_multiplier ? options.multiplier : static_cast<float>(1u << options.scale);

    const bool flat_coder =
        options.coder == CoderChoice::Deflate || options.coder == CoderChoice::Arans;
    if (flat_coder && total > kMaxAllocationBytes / sizeof(int16_t)) {
        return Failure(KestrineError::out_of_memory(total - band_lengths[0]));
    }
    auto coefficient_storage = make_uninitialized<int16_t>(total);
    const std::span<int16_t> coefficients(coefficient_storage.get(), total);
    // The approximation keeps every value; the detail bands share one dead zone.
    const unsigned threshold =
        dead_zone_threshold(options.scale, static_cast<unsigned>(options.cutoff));
    quantize_band(transformed.first(band_lengths[0]), multiplier, 0u,
                  coefficients.first(band_lengths[0]));
    quantize_band(transformed.subspan(band_lengths[0]), multiplier, threshold,
                  coefficients.subspan(band_lengths[0]));
    band_storage.reset();
    std::vector<std::span<const int16_t>> bands;
    bands.reserve(band_lengths.size());
    std::size_t offset = 0;
    for (const std::size_t band_length : band_lengths) {
        bands.push_back(coefficients.subspan(offset, band_length));
        offset += band_length;
    }

    CoreResult result{{}, range.minimum, range.maximum, mean, multiplier, options.scale, 2};
    if (flat_coder) {
        std::vector<uint8_t> swapped;
        const auto bytes = as_le_bytes(coefficients, swapped);
        if (options.coder == CoderChoice::Deflate) {
            auto payload = deflate_raw(bytes);
            if (!payload) {
                return Failure(payload.error());
            }
            result.payload = std::move(*payload);
            result.coder = 0;
        } else {
            result.payload = arans::encode_stream(bytes);
            result.coder = 1;
        }
    } else {
        result.payload = cmodel::encode_coeffs(bands);
    }
    return result;
}

std::expected<std::vector<uint8_t>, KestrineError> compress(std::span<const float> samples,
                                                            const CodecOptions& options) {
    if (samples.empty()) {
        return Failure(KestrineError::unsupported_configuration("Can't compress empty data"));
    }
    if (auto ok = check_options(options); !ok) {
        return Failure(ok.error());
    }
    // The header stores the count in 32 bits; the allocation limit keeps it there.
    require_allocatable<float>(samples.size());
    const unsigned levels = pick_levels(samples.size(), options.method);
    auto core = compress_core(samples, options, levels);
    if (!core) {
        return Failure(core.error());
    }
    require_allocatable<uint8_t>(kHeaderSize + core->payload.size());

    KestrineHeader header;
    header.method_tag = method_tag(options.method);
    header.level_count = static_cast<uint8_t>(levels);
    header.scale = options.scale;
    header.coder = core->coder;
    header.sample_count = static_cast<uint32_t>(samples.size());
    header.minimum = core->minimum;
    header.maximum = core->maximum;
    header.mean = core->mean;
    header.payload_length = static_cast<uint32_t>(core->payload.size());
    header.multiplier = core->multiplier;

    std::vector<uint8_t> container;
    container.reserve(kHeaderSize + core->payload.size());
    const auto head = header.to_bytes();
    container.insert(container.end(), head.begin(), head.end());
    container.insert(container.end(), core->payload.begin(), core->payload.end());
    return container;
}

}  // namespace kestrine
