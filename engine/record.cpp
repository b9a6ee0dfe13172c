/*
 * Writes signal records and reads them back into samples. encode_record appends the body, then
 * patches a CRC-32 of it into the prefix. read_record walks the same layout with a bounds-checked
 * Cursor, checks the CRC from version 2, and validates the residual head and container header it
 * reaches. decode_approximation decompresses the container payload and passes it to
 * approximation_from, which scales, converts and restores the exactly stored samples. A RecordView
 * holds spans into the parsed buffer, so that buffer must outlive it.
 */
#include "engine/record.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/bytes.h"
#include "engine/round.h"
#include "src/allocation.h"
#include "src/decompressor.h"
#include "src/format.h"

namespace kestrine::engine {

// Feeds zlib pieces of at most 2^30 bytes, so each length fits uInt, chaining the running value
// through every call; a 3 GiB span takes three calls.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t value) {
    // zlib takes at most 4 GiB a call.
    std::size_t at = 0;
    do {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        value = static_cast<uint32_t>(::crc32(value, bytes.data() + at, static_cast<uInt>(piece)));
        at += piece;
    } while (at < bytes.size());
    return value;
}

namespace {

// The prefix is 8 + 4 bytes before the body; the head is 8 + 2 + 2 + 8 bytes at the body's start
// from version 2.
constexpr std::size_t kRecordPrefix = 12;  // u64 body length, u32 CRC
constexpr std::size_t kRecordHead = 20;    // f64 offset, i16 exponent, u16 flags, u64 count

// Backslash and quote are escaped, tab, newline and carriage return get their names, other
// printable ASCII stays, and the rest becomes lowercase \xNN: 0xAB gives \xab, from digits[10] and
// digits[11].
std::string hex_repr(std::span<const uint8_t> bytes) {
    // Python's bytes repr, which the tools' messages show.
    std::string text = "b'";
    for (const uint8_t c : bytes) {
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c >= 32 && c < 127) {
            text += static_cast<char>(c);
        } else {
            const char* digits = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text + "'";
}

// Reads fields from a span, refusing what runs past its end.
class Cursor {
  public:
    // offset must lie within buffer, since left() subtracts without a check.
    Cursor(std::span<const uint8_t> buffer, std::size_t offset) : buffer_(buffer), at_(offset) {}

    // On a shortfall it returns a damaged error naming what and leaves at_ unmoved. n is compared
    // as uint64 before narrowing, so a corrupt length near 2^64 is refused rather than wrapped.
    Result<std::span<const uint8_t>> take(uint64_t n, const char* what) {
        const std::size_t left = buffer_.size() - at_;
        if (n > left) {
            return damaged("truncated " + std::string(what) + ": needs " + std::to_string(n) +
                           " bytes at offset " + std::to_string(at_) + ", " + std::to_string(left) +
                           " left");
        }
        const auto piece = buffer_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return piece;
    }
    std::size_t at() const { return at_; }
    std::size_t left() const { return buffer_.size() - at_; }

  private:
    std::span<const uint8_t> buffer_;
    std::size_t at_;
};

}  // namespace

// body is computed up front to equal the bytes appended: 20 head bytes, 16 per patch, 8 for the
// container length plus the container, and 8 plus the section when present. Two patches, a
// 100-byte container and no section give 20 + 32 + 8 + 100 = 160. originals must match positions
// in length, since only positions' size is written.
void encode_record(std::span<const uint8_t> container, const Prepared& prepared,
                   std::span<const uint8_t> residual_section, std::vector<uint8_t>& out) {
    const std::size_t p = prepared.positions.size();
    const std::size_t body = kRecordHead + 16 * p + 8 + container.size() +
                             (residual_section.empty() ? 0 : 8 + residual_section.size());
    const std::size_t start = out.size();
    out.reserve(start + kRecordPrefix + body);
    append<uint64_t>(out, body);
    append<uint32_t>(out, 0);  // the CRC, filled in below
    append<double>(out, prepared.offset);
    append<int16_t>(out, prepared.exponent);
    // An empty section is written as no section: flag 0 and no length field.
    append<uint16_t>(out, residual_section.empty() ? 0 : kFlagResidual);
    append<uint64_t>(out, p);
    append_all<uint64_t>(out, prepared.positions);
    append_all<double>(out, prepared.originals);
    append<uint64_t>(out, container.size());
    append_bytes(out, container);
    if (!residual_section.empty()) {
        append<uint64_t>(out, residual_section.size());
        append_bytes(out, residual_section);
    }
    // The CRC covers only the body, after the 12-byte prefix, so it can only be computed once
    // everything is appended.
    const uint32_t crc = crc32(std::span<const uint8_t>(out).subspan(start + kRecordPrefix));
    // Encoding through append keeps the CRC's byte order the same as every other field before it
    // overwrites the placeholder at prefix offset 8.
    std::vector<uint8_t> field;
    append<uint32_t>(field, crc);
    std::memcpy(out.data() + start + 8, field.data(), 4);
}

// Returns the first failure among length, magic, major version, format tag, wavelet tag, scale,
// coder and finiteness; the minor version is kept unchecked. The payload must fit inside data, but
// bytes past it are allowed.
Result<KestrineHeader> read_container_header(std::span<const uint8_t> data) {
    if (data.size() < kHeaderSize) {
        return damaged("too short for a container: " + std::to_string(data.size()) +
                       " bytes, the header alone is " + std::to_string(kHeaderSize));
    }
    const auto magic = data.first(4);
    if (std::memcmp(magic.data(), "KSTR", 4) != 0) {
        return damaged("not a container: magic is " + hex_repr(magic) + ", expected b'KSTR'");
    }
    if (data[4] != kVersionMajor) {
        return damaged("unsupported container version " + std::to_string(data[4]) + "." +
                       std::to_string(data[5]));
    }
    if (data[6] != 'f' || data[7] != '3') {
        return damaged("unknown format tag " + hex_repr(data.subspan(6, 2)));
    }
    KestrineHeader h;
    h.version_major = data[4];
    h.version_minor = data[5];
    h.method_tag = load<uint32_t>(data.data() + 8);
    if (!method_from_tag(h.method_tag)) {
        return damaged("unknown wavelet tag " + hex_repr(data.subspan(8, 4)));
    }
    h.level_count = data[12];
    h.scale = data[13];
    h.coder = data[14];
    h.reserved_byte = data[15];
    if (!valid_scale(h.scale)) {
        return damaged("scale " + std::to_string(h.scale) + " is outside 6..12");
    }
    if (h.coder >= kCoderCount) {
        return damaged("unknown coder code " + std::to_string(h.coder));
    }
    h.sample_count = load<uint32_t>(data.data() + 16);
    h.minimum = load<float>(data.data() + 20);
    h.maximum = load<float>(data.data() + 24);
    h.mean = load<float>(data.data() + 28);
    h.payload_length = load<uint32_t>(data.data() + 32);
    h.multiplier = load<float>(data.data() + 36);
    if (!(std::isfinite(h.minimum) && std::isfinite(h.maximum) && std::isfinite(h.mean))) {
        return damaged("minimum, maximum or mean is not finite");
    }
    if (data.size() < kHeaderSize + std::size_t{h.payload_length}) {
        return damaged("truncated: the header announces " + std::to_string(h.payload_length) +
                       " payload bytes, only " + std::to_string(data.size() - kHeaderSize) +
                       " follow");
    }
    return h;
}

namespace {

// %.17g round-trips any double; ".0" is added when there is neither '.' nor 'e', so 3 prints as
// 3.0 while 1e+20 stays.
std::string python_float(double v) {
    // repr of a float, enough for messages about corrupt fields.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Bytes 2 and 3 are skipped. It requires mode 1 to 3 and a known dtype code; a unit of 0, or
// finite and positive only with int64; mode 3 exactly for integer dtypes; and a finite step of at
// least 0, below 2^63 in mode 3 so it converts to int64.
Result<ResidualHead> read_residual_head(std::span<const uint8_t> section) {
    if (section.size() < kResidualHeadSize) {
        return damaged("truncated residual");
    }
    const uint8_t* p = section.data();
    ResidualHead h{};
    h.mode = p[0];
    const uint8_t code = p[1];
    h.step = load<double>(p + 4);
    h.unit = load<double>(p + 12);
    h.count = load<uint64_t>(p + 20);
    h.fixed = load<uint64_t>(p + 28);
    if (h.count > kMaxSamples) {
        return damaged("corrupt residual: " + std::to_string(h.count) +
                       " samples is more than a record holds");
    }
    const bool known = h.mode >= 1 && h.mode <= 3 && code < kDTypeCount;
    const auto dtype = static_cast<DType>(code);
    const bool integer = known && !is_float(dtype);
    if (!known ||
        !(h.unit == 0.0 || (std::isfinite(h.unit) && h.unit > 0.0 && dtype == DType::I64)) ||
        (h.mode == 3) != integer || !(std::isfinite(h.step) && h.step >= 0.0) ||
        (h.mode == 3 && h.step >= 0x1p63)) {
        return damaged("corrupt residual: mode " + std::to_string(h.mode) + ", dtype " +
                       std::to_string(code) + ", unit " + python_float(h.unit) + ", step " +
                       python_float(h.step));
    }
    h.dtype = dtype;
    return h;
}

// Version 1 is a bare body at offset with no checksum, offset, exponent or flags, so those stay 0.
// From version 2 the B-byte body is checked against its CRC before any field is parsed, then read
// from its own start. end is absolute in buffer either way.
Result<RecordView> read_record(std::span<const uint8_t> buffer, std::size_t offset, int version) {
    RecordView r;
    Cursor outer(buffer, offset);
    std::span<const uint8_t> body = buffer;
    std::size_t start = offset;
    uint16_t flags = 0;
    uint64_t count = 0;
    if (version >= 2) {
        auto prefix = outer.take(kRecordPrefix, "record");
        if (!prefix) return std::unexpected(prefix.error());
        const uint64_t length = load<uint64_t>(prefix->data());
        const uint32_t stored = load<uint32_t>(prefix->data() + 8);
        auto whole = outer.take(length, "record");
        if (!whole) return std::unexpected(whole.error());
        if (crc32(*whole) != stored) {
            return damaged("checksum mismatch: the record is damaged");
        }
        body = *whole;
        start = 0;
        r.end = outer.at();
    }
    Cursor in(body, start);
    if (version >= 2) {
        auto head = in.take(kRecordHead, "record");
        if (!head) return std::unexpected(head.error());
        r.offset = load<double>(head->data());
        r.exponent = load<int16_t>(head->data() + 8);
        flags = load<uint16_t>(head->data() + 10);
        count = load<uint64_t>(head->data() + 12);
        // Unknown flag bits give Unsupported, not damaged.
        if (flags & ~kFlagResidual) {
            char text[16];
            std::snprintf(text, sizeof text, "%#x", flags);
            return failure(
                EngineErrorKind::Unsupported,
                "unsupported record (flags " + std::string(text) + "): written by a newer version");
        }
    } else {
        auto field = in.take(8, "record");
        if (!field) return std::unexpected(field.error());
        count = load<uint64_t>(field->data());
    }
    // Dividing left keeps 8 * count below from overflowing: with 100 bytes left, 6 patches fit in
    // 96 bytes and a count of 7 is refused.
    if (count > in.left() / 16) {
        return damaged("corrupt record: " + std::to_string(count) +
                       " patched samples cannot fit in " + std::to_string(in.left()) + " bytes");
    }
    auto positions = in.take(8 * count, "positions");
    if (!positions) return std::unexpected(positions.error());
    auto originals = in.take(8 * count, "patched values");
    if (!originals) return std::unexpected(originals.error());
    r.positions.resize(count);
    r.originals.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        r.positions[i] = load<uint64_t>(positions->data() + 8 * i);
        r.originals[i] = load<double>(originals->data() + 8 * i);
    }
    auto length = in.take(8, "record");
    if (!length) return std::unexpected(length.error());
    auto container = in.take(load<uint64_t>(length->data()), "container");
    if (!container) return std::unexpected(container.error());
    r.container = *container;
    std::optional<ResidualHead> residual;
    if (flags & kFlagResidual) {
        auto size = in.take(8, "record");
        if (!size) return std::unexpected(size.error());
        auto section = in.take(load<uint64_t>(size->data()), "residual");
        if (!section) return std::unexpected(section.error());
        r.residual = *section;
        auto head = read_residual_head(r.residual);
        if (!head) return std::unexpected(head.error());
        residual = *head;
        r.sample_count = head->count;
    }
    // An empty container is accepted only beside a residual; with neither, read_container_header
    // rejects the empty span as too short.
    if (!r.container.empty() || r.residual.empty()) {
        auto header = read_container_header(r.container);
        if (!header) return std::unexpected(header.error());
        r.header = *header;
        r.sample_count = header->sample_count;
        if (residual && r.sample_count != residual->count) {
            return damaged(
                "corrupt record: the residual and the container disagree on the sample count");
        }
    }
    // Strictly rising, in-range positions let restore_patches write without checks.
    for (std::size_t i = 0; i < count; ++i) {
        if ((i > 0 && r.positions[i] <= r.positions[i - 1]) || r.positions[i] >= r.sample_count) {
            return damaged(
                "corrupt record: patched positions are not ascending positions inside the signal");
        }
    }
    if (version >= 2) {
        // Trailing bytes in a body are damaged even when the CRC matched.
        if (in.at() != body.size()) {
            return damaged("corrupt record: its length disagrees with its contents");
        }
        if (!std::isfinite(r.offset)) {
            return damaged("corrupt record: the offset is not finite");
        }
    } else {
        r.end = in.at();
    }
    return r;
}

namespace {

// out = samples rounded to the nearest integer (NaN: 0) and clipped to T's range.
template <class T, class S>
void to_integers(std::span<const S> samples, T* out) {
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    // The largest double not above T's maximum (2^63 - 1 rounds up to 2^63).
    double highest = static_cast<double>(std::numeric_limits<T>::max());
    // The 8-byte maxima round up when converted, and converting back would overflow, so highest
    // steps toward 0: 2^63 - 1024 for int64, 2^64 - 2048 for uint64.
    if (highest >= 0x1p63 && sizeof(T) == 8) highest = std::nextafter(highest, 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double v = round_even(static_cast<double>(samples[i]));
        if (std::isnan(v)) v = 0.0;
        // Infinities are clipped like any large value: +inf gives 32767 for int16.
        v = v < lowest ? lowest : v > highest ? highest : v;
        out[i] = static_cast<T>(v);
    }
}

// Integer types route each original through to_integers, so patches round, zero NaN and clip
// exactly as the other samples do.
template <class T>
void restore_patches(std::span<const uint64_t> positions, std::span<const double> originals,
                     T* out) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const double v = originals[i];
        if constexpr (std::is_floating_point_v<T>) {
            out[positions[i]] = static_cast<T>(v);
        } else {
            to_integers<T, double>({&v, 1}, out + positions[i]);
        }
    }
}

}  // namespace

// With no container, or with an offset or exponent, values are built in float64 as decoded *
// 2^exponent + offset and clipped to the finite double range: 1.5 with exponent 2 and offset 10
// gives 16. Without a container the offset and exponent are not applied and the float64 buffer is
// used as make_buffer returns it.
void approximation_from(const float* decoded, const ApproximationParts& parts, DType dtype,
                        void* out) {
    const std::size_t n = parts.sample_count;
    // Samples the record holds in float64: an offset or scale, or no container.
    const bool wide = decoded == nullptr || parts.offset != 0.0 || parts.exponent != 0;
    std::vector<double> unscaled;
    if (wide) {
        unscaled = make_buffer<double>(n);
        if (decoded != nullptr) {
            constexpr double limit = std::numeric_limits<double>::max();
            for (std::size_t i = 0; i < n; ++i) {
                const double v =
                    std::ldexp(static_cast<double>(decoded[i]), parts.exponent) + parts.offset;
                unscaled[i] = v < -limit ? -limit : v > limit ? limit : v;
            }
        }
    }
    // float narrows with clipping to its finite range, double copies or widens, and integers
    // convert from whichever buffer holds the values.
    visit_dtype(dtype, [&](auto zero) {
        using T = decltype(zero);
        T* dest = static_cast<T*>(out);
        if constexpr (std::is_same_v<T, float>) {
            if (wide) {
                constexpr double limit = std::numeric_limits<float>::max();
                for (std::size_t i = 0; i < n; ++i) {
                    const double v = unscaled[i];
                    dest[i] = static_cast<float>(v < -limit ? -limit : v > limit ? limit : v);
                }
            } else {
                std::memcpy(dest, decoded, n * sizeof(float));
            }
        } else if constexpr (std::is_same_v<T, double>) {
            if (wide) {
                std::memcpy(dest, unscaled.data(), n * sizeof(double));
            } else {
                for (std::size_t i = 0; i < n; ++i) dest[i] = decoded[i];
            }
        } else if (wide) {
            to_integers<T, double>(unscaled, dest);
        } else {
            to_integers<T, float>({decoded, n}, dest);
        }
        // Patches go last so the exact originals replace whatever the conversion produced.
        restore_patches(parts.positions, parts.originals, dest);
    });
}

// Only payload_length bytes after the container header are decompressed, and a codec failure
// becomes a Codec error. read_record leaves header empty only for a record with a residual and no
// container, which passes null here.
Result<void> decode_approximation(const RecordView& record, DType dtype, void* out) {
    std::vector<float> decoded;
    if (record.header) {
        auto samples = decompress_core(
            record.container.subspan(kHeaderSize, record.header->payload_length), *record.header);
        if (!samples) {
            return failure(EngineErrorKind::Codec, samples.error().display());
        }
        decoded = std::move(*samples);
    }
    approximation_from(record.header ? decoded.data() : nullptr,
                       {static_cast<std::size_t>(record.sample_count), record.offset,
                        record.exponent, record.positions, record.originals},
                       dtype, out);
    return {};
}

}  // namespace kestrine::engine
