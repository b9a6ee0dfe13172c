// Samples -> container, in the order the data flows:
//   sanitise -> normalise -> lengthen -> multi-level DWT -> quantise + dead zone
//   -> entropy code -> header.
#include "src/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "src/allocation.h"
#include "src/arans.h"
#include "src/cmodel.h"
#include "src/decompressor.h"
#include "src/header.h"
#include "src/mclass.h"
#include "src/normalize.h"
#include "src/quantize.h"

namespace kestrine {
namespace {

using Failure = std::unexpected<KestrineError>;

// Options the Python layer cannot produce, and multipliers that would store a
// container that does not decode to the signal.
std::expected<void, KestrineError> check_options(const CodecOptions& options) {
    if (static_cast<uint8_t>(options.method) >= kMethodCount) {
        return Failure(KestrineError::unsupported_configuration("Unknown wavelet method"));
    }
    if (!valid_scale(options.scale)) {
        return Failure(KestrineError::unsupported_scale(options.scale));
    }
    if (static_cast<uint8_t>(options.cutoff) >= kCutoffCount) {
        return Failure(KestrineError::unsupported_configuration("Unknown cutoff"));
    }
    if (static_cast<uint8_t>(options.coder) >= kRecordCoderCount &&
        options.coder != CoderChoice::Auto) {
        return Failure(KestrineError::unsupported_configuration("Unknown entropy coder"));
    }
    if (options.has_multiplier && !usable_multiplier(options.multiplier)) {
        return Failure(KestrineError::unsupported_configuration(
            "quant_multiplier must be positive and finite with a finite reciprocal"));
    }
    return {};
}

// The wavelet layer reports exhaustion as a value; the codec's one rule for
// exhaustion is the exception, so it reaches Python as MemoryError.
KestrineError wavelet_failure(const wavelet::VadavuError& error) {
    if (error.kind == wavelet::VadavuErrorKind::AllocationFailed) {
        throw std::bad_alloc();
    }
    return KestrineError::wavelet(error.message());
}

// A mean within an eighth of the scale's quantisation step of the exact one
// changes nothing that matters; past that the float sum has stalled. The
// scale, not an explicit multiplier, sets it: the coefficients, and so the
// largest multiplier that fits them, must not depend on the multiplier.
float mean_tolerance(unsigned scale) {
    return std::ldexp(1.0f, -static_cast<int>(scale) - 3);
}

// The quantised bands of one decomposition, in band order.
struct Quantized {
    std::unique_ptr<int16_t[]> storage;
    BandLayout layout;
    Range range{};
    float mean = 0.0f;
    // The finest level with a band that saturated int16 (the approximation
    // belongs to the deepest level), or 0 when nothing did.
    unsigned saturated_level = 0;
    // Extremes of every band's coefficients, before scaling.
    Extremes extremes{};
};

std::expected<Quantized, KestrineError> quantize_signal(std::span<const float> samples,
                                                        const CodecOptions& options,
                                                        unsigned levels, float multiplier) {
    const std::size_t n = samples.size();
    const auto executor = make_executor(options.method);
    Quantized q;
    q.layout = band_layout(*executor, n, levels);
    const std::size_t length = q.layout.transform_length;

    // Room for the lengthened signal up front; every element is written below.
    auto signal_storage = make_uninitialized<float>(length);
    const std::span<float> signal(signal_storage.get(), length);

    q.range = sanitize(samples, signal.first(n));
    const float span = q.range.maximum - q.range.minimum;
    if (!std::isfinite(span)) {
        return Failure(
            KestrineError::unsupported_configuration("Signal range does not fit in 32-bit floats"));
    }
    q.mean = normalize(signal.first(n), q.range.minimum, span, mean_tolerance(options.scale));
    if (!std::isfinite(q.mean)) {
        return Failure(
            KestrineError::unsupported_configuration("Signal mean does not fit in 32-bit floats"));
    }
    // A signal shorter than the filter is repeated from its start up to it.
    for (std::size_t i = n; i < length; ++i) {
        signal[i] = signal[(i - n) % n];
    }

    // The transform writes every band into one buffer and works in the signal's
    // storage, which it may overwrite.
    auto band_storage = make_uninitialized<float>(q.layout.total);
    const std::span<float> transformed(band_storage.get(), q.layout.total);
    if (auto done = executor->multi_dwt_bands(signal, levels, transformed); !done) {
        return Failure(wavelet_failure(done.error()));
    }
    signal_storage.reset();

    q.storage = make_uninitialized<int16_t>(q.layout.total);
    const std::span<int16_t> coefficients(q.storage.get(), q.layout.total);
    // The approximation keeps every value; the detail bands share one dead zone.
    const unsigned threshold =
        dead_zone_threshold(options.scale, static_cast<unsigned>(options.cutoff));
    q.extremes = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    std::size_t offset = 0;
    for (std::size_t b = 0; b < q.layout.lengths.size(); ++b) {
        const std::size_t band_length = q.layout.lengths[b];
        const Extremes band =
            quantize_band(transformed.subspan(offset, band_length), multiplier,
                          b == 0 ? 0u : threshold, coefficients.subspan(offset, band_length));
        offset += band_length;
        q.extremes.lowest = std::min(q.extremes.lowest, band.lowest);
        q.extremes.highest = std::max(q.extremes.highest, band.highest);
        const auto level = static_cast<unsigned>(b == 0 ? levels : b);
        if (saturates(band, multiplier) && (q.saturated_level == 0 || level < q.saturated_level)) {
            q.saturated_level = level;
        }
    }
    return q;
}

// The largest multiplier at which no coefficient within these extremes
// saturates: roundf(c * m) stays in int16 while c * m lies in (-32768.5, 32767.5).
float largest_fitting_multiplier(Extremes extremes) {
    const double high = std::max(extremes.highest, 0.0f);
    const double low = std::min(extremes.lowest, 0.0f);
    double bound = std::numeric_limits<double>::infinity();
    if (high > 0.0) bound = std::min(bound, 32767.5 / high);
    if (low < 0.0) bound = std::min(bound, 32768.5 / -low);
    auto m = static_cast<float>(std::min(bound, double{std::numeric_limits<float>::max()}));
    // The float nearest the bound may sit a step either side of the answer.
    for (int step = 0; step < 8 && m > 0.0f && saturates(extremes, m); ++step) {
        m = std::nextafter(m, 0.0f);
    }
    for (int step = 0; step < 8; ++step) {
        const float next = std::nextafter(m, std::numeric_limits<float>::infinity());
        if (!std::isfinite(next) || saturates(extremes, next)) break;
        m = next;
    }
    return m;
}

std::string shortest_text(float value) {
    char text[32];
    const auto done = std::to_chars(text, text + sizeof text, value);
    return std::string(text, done.ptr);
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

std::expected<std::vector<uint8_t>, KestrineError> encode_payload(
    std::span<const int16_t> coefficients, const BandLayout& layout, CoderId coder) {
    if (coder == CoderId::Cmodel || coder == CoderId::Mclass) {
        std::vector<std::span<const int16_t>> bands;
        bands.reserve(layout.lengths.size());
        std::size_t offset = 0;
        for (const std::size_t band_length : layout.lengths) {
            bands.push_back(coefficients.subspan(offset, band_length));
            offset += band_length;
        }
        if (coder == CoderId::Mclass) {
            auto payload = mclass::encode_coeffs(bands);
            if (!payload) {
                return Failure(KestrineError::unsupported_configuration(
                    std::string(mclass::message(payload.error()))));
            }
            return std::move(*payload);
        }
        auto payload = cmodel::encode_coeffs(bands);
        if (!payload) {
            return Failure(KestrineError::unsupported_configuration(
                std::string(cmodel::message(payload.error()))));
        }
        return std::move(*payload);
    }
    // Deflate and arans see one sequence of 2-byte coefficients in band order.
    if (layout.total > kMaxSize32 / sizeof(int16_t)) {
        return Failure(KestrineError::out_of_memory(layout.total - layout.lengths[0]));
    }
    std::vector<uint8_t> swapped;
    const auto bytes = as_le_bytes(coefficients, swapped);
    if (coder == CoderId::Deflate) {
        return deflate_raw(bytes);
    }
    return arans::encode_stream(bytes);
}

KestrineHeader container_header(const CoreResult& core, WaveletMethod method,
                                std::size_t sample_count) {
    KestrineHeader header;
    header.method_tag = method_tag(method);
    header.level_count = core.levels;
    header.scale = core.scale;
    header.coder = static_cast<uint8_t>(core.coder);
    header.sample_count = static_cast<uint32_t>(sample_count);
    header.minimum = core.minimum;
    header.maximum = core.maximum;
    header.mean = core.mean;
    header.payload_length = static_cast<uint32_t>(core.payload.size());
    header.multiplier = core.multiplier;
    return header;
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
    return std::clamp(levels, kMinLevels, kMaxPickedLevels);
}

std::expected<CoreResult, KestrineError> compress_core(std::span<const float> samples,
                                                       const CodecOptions& options, unsigned levels,
                                                       std::vector<float>* reconstruction) {
    if (auto ok = check_options(options); !ok) {
        return Failure(ok.error());
    }
    if (samples.empty()) {
        return Failure(KestrineError::unsupported_configuration("Can't compress empty data"));
    }
    if (levels < kMinLevels || levels > kMaxLevels) {
        return Failure(KestrineError::unsupported_configuration(
            "Level count " + std::to_string(levels) + " is outside " + std::to_string(kMinLevels) +
            ".." + std::to_string(kMaxLevels)));
    }
    const float multiplier =
        options.has_multiplier ? options.multiplier : scale_multiplier(options.scale);

    // Each level can grow the approximation by up to sqrt(2): a signal whose
    // coefficients would saturate int16 is decomposed less deeply instead of
    // being stored clipped. The bands of levels finer than the one that
    // saturated do not depend on the depth, so one retry usually settles it.
    auto quantized = quantize_signal(samples, options, levels, multiplier);
    while (quantized && quantized->saturated_level != 0) {
        if (levels == 1) {
            return Failure(KestrineError::unsupported_configuration(
                "quant_multiplier " + shortest_text(multiplier) +
                " saturates 16-bit coefficients even at one level; the largest that fits "
                "this signal is " +
                shortest_text(largest_fitting_multiplier(quantized->extremes))));
        }
        levels = std::clamp(quantized->saturated_level - 1, 1u, levels - 1);
        quantized = quantize_signal(samples, options, levels, multiplier);
    }
    if (!quantized) {
        return Failure(quantized.error());
    }

    const CoderId coder = stored_coder(options.coder);
    const std::span<const int16_t> coefficients(quantized->storage.get(), quantized->layout.total);
    auto payload = encode_payload(coefficients, quantized->layout, coder);
    if (!payload) {
        return Failure(payload.error());
    }
    CoreResult result{std::move(*payload),
                      quantized->range.minimum,
                      quantized->range.maximum,
                      quantized->mean,
                      multiplier,
                      options.scale,
                      coder,
                      static_cast<uint8_t>(levels)};
    if (reconstruction != nullptr) {
        std::vector<uint8_t> swapped;
        auto samples_out = reconstruct(as_le_bytes(coefficients, swapped),
                                       container_header(result, options.method, samples.size()));
        if (!samples_out) {
            return Failure(samples_out.error());
        }
        *reconstruction = std::move(*samples_out);
    }
    return result;
}

std::expected<std::vector<uint8_t>, KestrineError> compress(std::span<const float> samples,
                                                            const CodecOptions& options,
                                                            std::vector<float>* reconstruction) {
    if (samples.empty()) {
        return Failure(KestrineError::unsupported_configuration("Can't compress empty data"));
    }
    if (auto ok = check_options(options); !ok) {
        return Failure(ok.error());
    }
    // The header stores the count in 32 bits; the allocation limit keeps it there.
    require_allocatable<float>(samples.size());
    auto core = compress_core(samples, options, pick_levels(samples.size(), options.method),
                              reconstruction);
    if (!core) {
        return Failure(core.error());
    }
    require_allocatable<uint8_t>(kHeaderSize + core->payload.size());

    const KestrineHeader header = container_header(*core, options.method, samples.size());
    std::vector<uint8_t> container;
    container.reserve(kHeaderSize + core->payload.size());
    const auto head = header.to_bytes();
    container.insert(container.end(), head.begin(), head.end());
    container.insert(container.end(), core->payload.begin(), core->payload.end());
    return container;
}

}  // namespace kestrine
