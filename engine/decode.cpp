/*
 * Turns a parsed record into samples of a requested dtype. decode_payload gets a residual
 * section's integers from the caller's decoder, and natural_dtype picks the dtype when none is
 * asked for. decode_samples decodes the approximation, applies the section, and converts the
 * result when the section's working dtype differs from the target. decode_record chains these
 * steps for one record read from a buffer.
 */
#include "engine/decode.h"

#include <cmath>
#include <limits>

#include "engine/round.h"
#include "src/allocation.h"

namespace kestrine::engine {
namespace {

// Converts samples of the record's working dtype to the chunk's, as the
// tools do for a residual of another dtype than the chunk's.
template <class From, class To>
void convert(const From* in, To* out, std::size_t n) {
    if constexpr (std::is_floating_point_v<To>) {
        // Finite values are clamped to the target's finite range; infinities and NaN pass through
        // unchanged.
        constexpr double limit = std::numeric_limits<To>::max();
        for (std::size_t i = 0; i < n; ++i) {
            double v = static_cast<double>(in[i]);
            if (std::isfinite(v)) v = v < -limit ? -limit : v > limit ? limit : v;
            out[i] = static_cast<To>(v);
        }
    } else {
        constexpr double lowest = static_cast<double>(std::numeric_limits<To>::min());
        double highest = static_cast<double>(std::numeric_limits<To>::max());
        // For 64-bit targets the maximum rounds up to 2^63 or 2^64 as a double, one past the
        // range, so it is stepped down to the largest double below; for int64 that is 2^63 - 1024,
        // which converts exactly.
        if (sizeof(To) == 8 && highest >= 0x1p63) highest = std::nextafter(highest, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            double v = round_even(static_cast<double>(in[i]));
            // NaN has no integer value and becomes 0.
            if (std::isnan(v)) v = 0.0;
            out[i] = static_cast<To>(v < lowest ? lowest : v > highest ? highest : v);
        }
    }
}

bool needs_f64(std::span<const double> originals) {
    for (const double v : originals) {
        // True when any patched original lies beyond float32's finite range.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return true;
    }
    return false;
}

}  // namespace

Result<std::vector<int64_t>> decode_payload(const SectionView& section,
                                            const PayloadDecoder& payloads) {
    // An empty payload gives an empty q without consulting the decoder, so such a section decodes
    // even with none given.
    if (section.payload.empty()) return std::vector<int64_t>{};
    if (!payloads) {
        return failure(EngineErrorKind::Unsupported, "residual sections need a payload decoder");
    }
    auto q = payloads(section.payload, section.head.count);
    // A decoder error passes through as it is; only a successful result of the wrong length is
    // reported as damage.
    if (q && q->size() != section.head.count) {
        return damaged("corrupt residual: payload length disagrees with the sample count");
    }
    return q;
}

DType natural_dtype(const RecordView& record, const SectionView* section) {
    if (section != nullptr) return section->head.wanted();
    // No header, an offset or a scale exponent means the stored float32 values are not the samples
    // themselves, so float64 is used.
    if (!record.header || record.offset != 0.0 || record.exponent != 0) return DType::F64;
    return needs_f64(record.originals) ? DType::F64 : DType::F32;
}

Result<void> decode_samples(const RecordView& record, const SectionView* section,
                            std::span<const int64_t> q, DType dtype, void* out) {
    if (section == nullptr) {
        return decode_approximation(record, dtype, out);
    }
    const auto n = static_cast<std::size_t>(record.sample_count);
    const DType wanted = section->head.wanted();
    auto approx = make_buffer<uint8_t>(n * itemsize(wanted));
    if (auto done = decode_approximation(record, wanted, approx.data()); !done) {
        return done;
    }
    // When the section's dtype is the target, the section is applied straight into `out`;
    // otherwise it goes into `y` and is then converted.
    if (wanted == dtype) {
        apply_section(*section, approx.data(), q, out);
        return {};
    }
    auto y = make_buffer<uint8_t>(n * itemsize(wanted));
    apply_section(*section, approx.data(), q, y.data());
    // The nested visits instantiate convert for every pair of dtypes.
    visit_dtype(wanted, [&](auto from) {
        visit_dtype(dtype, [&](auto to) {
            using From = decltype(from);
            using To = decltype(to);
            convert<From, To>(reinterpret_cast<const From*>(y.data()), static_cast<To*>(out), n);
        });
    });
    return {};
}

Result<DecodedRecord> decode_record(std::span<const uint8_t> buffer, std::size_t offset,
                                    int version, std::optional<DType> dtype,
                                    const PayloadDecoder& payloads) {
    auto record = read_record(buffer, offset, version);
    if (!record) return std::unexpected(record.error());
    std::optional<SectionView> section;
    std::vector<int64_t> q;
    if (!record->residual.empty()) {
        auto parsed = read_section(record->residual);
        if (!parsed) return std::unexpected(parsed.error());
        auto decoded = decode_payload(*parsed, payloads);
        if (!decoded) return std::unexpected(decoded.error());
        q = std::move(*decoded);
        section = std::move(*parsed);
    }
    const SectionView* s = section ? &*section : nullptr;
    // `end` from the record lets a caller go on to the next record in the buffer.
    DecodedRecord out{dtype.value_or(natural_dtype(*record, s)), {}, record->end};
    out.bytes =
        make_buffer<uint8_t>(static_cast<std::size_t>(record->sample_count) * itemsize(out.dtype));
    if (auto done = decode_samples(*record, s, q, out.dtype, out.bytes.data()); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

}  // namespace kestrine::engine
