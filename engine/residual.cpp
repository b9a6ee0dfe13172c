/*
 * Builds and applies residual sections, which carry what an approximation misses against an error
 * bound. encode_residual quantizes each sample's difference from the approximation into steps, or
 * exact bit differences for floats, and stores samples that still miss as fixed values. It codes
 * the steps with the caller's PayloadEncoder and frames everything with encode_section. Samples
 * counted in a unit become int64 counts first. On reading, read_section validates the framing and
 * apply_section rebuilds samples from the approximation and the caller's q, then overwrites the
 * fixed ones.
 */
#include "engine/residual.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/bytes.h"
#include "engine/round.h"
#include "src/allocation.h"

namespace kestrine::engine {
namespace {

// Float bit patterns as integers in the floats' order (negatives reversed).
int64_t ordered(float v) {
    // Non-negative patterns stay; negative ones flip their magnitude bits, so -0.0 maps to -1,
    // just below +0.0 at 0.
    const int64_t s = std::bit_cast<int32_t>(v);
    return s < 0 ? s ^ 0x7FFFFFFF : s;
}
int64_t ordered(double v) {
    const int64_t s = std::bit_cast<int64_t>(v);
    return s < 0 ? s ^ 0x7FFFFFFFFFFFFFFF : s;
}
// The XOR leaves the sign bit alone, so the same sign test picks the branch both ways.
float from_ordered(int64_t key, float) {
    const int64_t s = key < 0 ? key ^ 0x7FFFFFFF : key;
    return std::bit_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(s)));
}
double from_ordered(int64_t key, double) {
    const int64_t s = key < 0 ? key ^ 0x7FFFFFFFFFFFFFFF : key;
    return std::bit_cast<double>(s);
}
// x's ordered bits minus approx's, modulo 2^64 (always invertible).
template <class T>
int64_t bits_difference(T x, T approx) {
    // Example: x +0.0 over approx -0.0 gives 0 - (-1) = 1, and apply_bits(-0.0, 1) returns +0.0.
    return static_cast<int64_t>(static_cast<uint64_t>(ordered(x)) -
                                static_cast<uint64_t>(ordered(approx)));
}
template <class T>
T apply_bits(T approx, int64_t q) {
    return from_ordered(
        static_cast<int64_t>(static_cast<uint64_t>(ordered(approx)) + static_cast<uint64_t>(q)),
        T{});
}

// Byte comparison lets a NaN match an identical NaN and keeps -0.0 apart from 0.0, unlike ==.
template <class T>
bool same_bits(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        return a == b;
    }
}

// Whether y stands for x within the bound (non-finite x only by its exact
// bits, and every x when the bound is 0: lossless keeps -0.0 apart from 0.0).
template <class T>
bool within(T x, T y, double bound) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(x) || bound == 0.0) return same_bits(x, y);
        // A NaN y for finite x fails here, as every comparison with NaN is false.
        return std::fabs(static_cast<double>(x) - static_cast<double>(y)) <= bound;
    } else if constexpr (sizeof(T) < 8) {
        return static_cast<double>(std::llabs(static_cast<int64_t>(x) - static_cast<int64_t>(y))) <=
               bound;
    } else {
        // The larger minus the smaller, modulo 2^64, is the exact distance.
        const uint64_t distance =
            static_cast<uint64_t>(std::max(x, y)) - static_cast<uint64_t>(std::min(x, y));
        // The bound is floored and capped so its conversion is defined: 2.9 allows a distance of
        // 2.
        const double f = std::floor(bound);
        const uint64_t limit =
            f >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f);
        return distance <= limit;
    }
}

// Float steps compute approx + q * step in double, clipping float results to ±FLT_MAX. Integers
// work modulo 2^64 and clip to T: approx 10, q -3 and step 5 give -5, hence 0 for uint8.
// read_residual_head keeps an integer dtype's step below 2^63, so the int64 conversion is in
// range.
template <class T>
T reconstruct_one(uint8_t mode, T approx, int64_t q, double step) {
    if constexpr (std::is_floating_point_v<T>) {
        if (mode == kModeBits) return apply_bits(approx, q);
        double y = static_cast<double>(approx) + static_cast<double>(q) * step;
        if constexpr (std::is_same_v<T, float>) {
            constexpr double limit = std::numeric_limits<float>::max();
            y = y < -limit ? -limit : y > limit ? limit : y;
        }
        return static_cast<T>(y);
    } else {
        const int64_t wide = static_cast<int64_t>(
            static_cast<uint64_t>(static_cast<int64_t>(approx)) +
            static_cast<uint64_t>(q) * static_cast<uint64_t>(static_cast<int64_t>(step)));
        constexpr auto lo = static_cast<int64_t>(std::numeric_limits<T>::min());
        if constexpr (std::is_same_v<T, uint64_t>) {
            return static_cast<T>(wide < 0 ? 0 : wide);
        } else {
            constexpr auto hi = static_cast<int64_t>(std::numeric_limits<T>::max());
            return static_cast<T>(wide < lo ? lo : wide > hi ? hi : wide);
        }
    }
}

// Float64 samples as integer counts of 1 / unit.
int64_t count_of(double v, double unit) {
    if (std::isnan(v)) v = 0.0;
    constexpr double big = std::numeric_limits<double>::max();
    v = v > big ? big : v < -big ? -big : v;
    double scaled = round_even(v * unit);
    scaled = scaled < -0x1p62 ? -0x1p62 : scaled > 0x1p62 ? 0x1p62 : scaled;
    return static_cast<int64_t>(scaled);
}

// Floats with a positive bound use steps of twice the bound, leaving at most half a step of error.
// Integers up to 4 bytes use steps of 2k + 1 with k = floor(bound) and build no fixes. Floats at
// bound 0 and int64 use exact bit differences or wrapping integer steps after checking whether the
// approximation already suffices.
template <class T>
Result<Quantized> quantize_typed(std::span<const T> x, const T* approx, double bound) {
    const std::size_t n = x.size();
    Quantized r;
    if constexpr (std::is_floating_point_v<T>) {
        if (bound > 0) {
            r.mode = kModeFloat;
            // Example: bound 0.5 gives step 1; x 3.2 over approx 1.0 rounds 2.2 to q 2, rebuilding
            // 3.0.
            r.step = 2.0 * bound;
            r.q = make_buffer<int64_t>(n);
            bool nonzero = false;
            for (std::size_t i = 0; i < n; ++i) {
                const double xs = static_cast<double>(x[i]);
                double q = round_even((xs - static_cast<double>(approx[i])) / r.step);
                if (!std::isfinite(q)) q = 0.0;  // non-finite samples are stored exactly
                q = q < -0x1p62 ? -0x1p62 : q > 0x1p62 ? 0x1p62 : q;
                nonzero |= q != 0.0;
                const double y = static_cast<double>(approx[i]) + q * r.step;
                const T decoded = static_cast<T>(y);
                r.q[i] = static_cast<int64_t>(q);
                // Fixed only when both the plain cast and reconstruct_one miss. Non-finite
                // samples, given q 0, land here unless the approximation holds the same bits.
                if (!(std::fabs(xs - static_cast<double>(decoded)) <= bound) &&
                    !within(x[i], reconstruct_one<T>(kModeFloat, approx[i], r.q[i], r.step),
                            bound)) {
                    r.fixed.push_back(i);
                    r.q[i] = 0;  // stored exactly: its q would only cost bits
                }
            }
            // empty means the approximation alone meets the bound.
            r.empty = !nonzero && r.fixed.empty();
            return r;
        }
    } else if constexpr (sizeof(T) <= 4) {
        const double k = std::floor(bound);
        r.mode = kModeInt;
        r.step = 2 * k + 1;
        const auto ki = static_cast<int64_t>(k);
        const auto step = static_cast<int64_t>(r.step);
        r.q = make_buffer<int64_t>(n);
        bool nonzero = false;
        for (std::size_t i = 0; i < n; ++i) {
            const int64_t d = static_cast<int64_t>(x[i]) - static_cast<int64_t>(approx[i]);
            // floor division, as the reference rounds
            int64_t q = d;
            if (step != 1) {
                // Example: bound 2 gives step 5; d 7 gives t 9 and q 1, and d -3 gives t -1,
                // corrected to q -1, each rebuilding within 2.
                const int64_t t = d + ki;
                q = t / step;
                if ((t % step != 0) && ((t < 0) != (step < 0))) --q;
            }
            r.q[i] = q;
            nonzero |= q != 0;
        }
        r.empty = !nonzero;
        return r;
    }
    // The types reaching here are uint64, refused, floats at bound 0 and int64.
    if constexpr (std::is_same_v<T, uint64_t>) {
        return failure(EngineErrorKind::Unsupported, "uint64 samples are not supported");
    } else {
        bool all = true;
        for (std::size_t i = 0; i < n && all; ++i) all = within(x[i], approx[i], bound);
        if (all) {
            r.empty = true;
            return r;
        }
        r.q = make_buffer<int64_t>(n);
        if constexpr (std::is_floating_point_v<T>) {
            // Bits mode needs no step, as apply_bits inverts the difference exactly.
            r.mode = kModeBits;
            r.step = 0.0;
            for (std::size_t i = 0; i < n; ++i) r.q[i] = bits_difference(x[i], approx[i]);
        } else {
            const double k = std::floor(bound);
            r.mode = kModeInt;
            r.step = 2 * k + 1;
            const auto ki = static_cast<int64_t>(k);
            const auto step = static_cast<int64_t>(r.step);
            for (std::size_t i = 0; i < n; ++i) {
                // Modulo 2^64, extreme int64 pairs wrap rather than overflow, matching
                // reconstruct_one.
                const auto d = static_cast<int64_t>(static_cast<uint64_t>(x[i]) -
                                                    static_cast<uint64_t>(approx[i]));
                int64_t q = d;
                if (step != 1) {
                    const auto t =
                        static_cast<int64_t>(static_cast<uint64_t>(d) + static_cast<uint64_t>(ki));
                    q = t / step;
                    if ((t % step != 0) && ((t < 0) != (step < 0))) --q;
                }
                r.q[i] = q;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!within(x[i], reconstruct_one<T>(r.mode, approx[i], r.q[i], r.step), bound)) {
                r.fixed.push_back(i);
                r.q[i] = 0;
            }
        }
        return r;
    }
}

}  // namespace

// NaN fails bound >= 0, so NaN, negative and infinite bounds are all usage errors.
Result<Quantized> quantize(SamplesView x, const void* approx, double bound) {
    if (!(bound >= 0) || std::isinf(bound)) {
        return failure(EngineErrorKind::Usage, "the error bound must be finite and at least 0");
    }
    if (x.size > kMaxSamples) {
        return failure(EngineErrorKind::Usage, "a record holds at most 2147483647 samples");
    }
    return visit_dtype(x.dtype, [&](auto zero) {
        using T = decltype(zero);
        return quantize_typed<T>({static_cast<const T*>(x.data), x.size},
                                 static_cast<const T*>(approx), bound);
    });
}

// The head is 1 + 1 + 2 + 8 * 4 = 36 bytes, then fixed positions, the fixed samples copied from x
// in their dtype, and the length-prefixed payload. Each fixed position must index x.
std::vector<uint8_t> encode_section(SamplesView x, uint8_t mode, double step,
                                    std::span<const uint64_t> fixed, double unit,
                                    std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    const std::size_t size = itemsize(x.dtype);
    out.reserve(kResidualHeadSize + fixed.size() * (8 + size) + 8 + payload.size());
    append<uint8_t>(out, mode);
    append<uint8_t>(out, static_cast<uint8_t>(x.dtype));
    append<uint16_t>(out, 0);
    append<double>(out, step);
    append<double>(out, unit);
    append<uint64_t>(out, x.size);
    append<uint64_t>(out, fixed.size());
    append_all<uint64_t>(out, fixed);
    visit_dtype(x.dtype, [&](auto zero) {
        using T = decltype(zero);
        const auto* values = static_cast<const T*>(x.data);
        for (const uint64_t i : fixed) append<T>(out, values[i]);
    });
    append<uint64_t>(out, payload.size());
    append_bytes(out, payload);
    return out;
}

// The fixed count is checked against the bytes left before multiplying: 100 bytes of float64 fixes
// hold at most 6 at 16 bytes each. The payload length must cover exactly the rest.
Result<SectionView> read_section(std::span<const uint8_t> section) {
    auto head = read_residual_head(section);
    if (!head) return std::unexpected(head.error());
    SectionView v;
    v.head = *head;
    std::size_t at = kResidualHeadSize;
    const std::size_t size = itemsize(head->dtype);
    if (head->fixed > (section.size() - at) / (8 + size)) {
        return damaged("corrupt residual: more fixed samples than bytes");
    }
    const auto count = static_cast<std::size_t>(head->fixed);
    v.positions.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        v.positions[i] = load<uint64_t>(section.data() + at + 8 * i);
    at += 8 * count;
    v.values = section.subspan(at, size * count);
    at += size * count;
    if (section.size() < at + 8) {
        return damaged("truncated residual");
    }
    const uint64_t length = load<uint64_t>(section.data() + at);
    at += 8;
    if (length != section.size() - at) {
        return damaged("corrupt residual: its length disagrees with its contents");
    }
    for (std::size_t i = 0; i < count; ++i) {
        if ((i > 0 && v.positions[i] <= v.positions[i - 1]) || v.positions[i] >= head->count) {
            return damaged(
                "corrupt residual: fixed positions are not ascending positions inside the signal");
        }
    }
    v.payload = section.subspan(at);
    return v;
}

// With a unit, approx and out are float64: the approximation becomes int64 counts, the arithmetic
// runs in a local buffer, and results are divided by the unit, so count 25 with unit 100 gives
// 0.25. q must be empty, meaning the approximation alone, or hold count values.
void apply_section(const SectionView& section, const void* approx, std::span<const int64_t> q,
                   void* out) {
    const ResidualHead& h = section.head;
    const auto n = static_cast<std::size_t>(h.count);
    visit_dtype(h.dtype, [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> counted;  // the approximation as counts of the unit
        const T* a = static_cast<const T*>(approx);
        if (h.unit != 0.0) {
            // A unit comes only with int64 samples; the constexpr guard lets other types compile.
            if constexpr (std::is_same_v<T, int64_t>) {
                counted = make_buffer<T>(n);
                const auto* wide = static_cast<const double*>(approx);
                for (std::size_t i = 0; i < n; ++i) counted[i] = count_of(wide[i], h.unit);
                a = counted.data();
            }
        }
        std::vector<T> local;
        T* y = static_cast<T*>(out);
        if (h.unit != 0.0) {
            local = make_buffer<T>(n);
            y = local.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = q.empty() ? a[i] : reconstruct_one<T>(h.mode, a[i], q[i], h.step);
        }
        for (std::size_t i = 0; i < section.positions.size(); ++i) {
            y[section.positions[i]] = load<T>(section.values.data() + sizeof(T) * i);
        }
        if (h.unit != 0.0) {
            auto* wide = static_cast<double*>(out);
            for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<double>(y[i]) / h.unit;
        }
    });
}

namespace {

constexpr std::size_t kChoice = 1 << 16;  // samples that decide between steps and exact bits

std::vector<int64_t> counts(std::span<const double> values, double unit) {
    auto out = make_buffer<int64_t>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = count_of(values[i], unit);
    return out;
}

Result<std::vector<uint8_t>> coded_section(SamplesView x, uint8_t mode, double step,
                                           std::span<const uint64_t> fixed, double unit,
                                           std::span<const int64_t> q, const PayloadEncoder& code) {
    auto payload = code(q);
    if (!payload) return std::unexpected(payload.error());
    return encode_section(x, mode, step, fixed, unit, *payload);
}

template <class T>
std::vector<int64_t> bits_differences(std::span<const T> x, const T* approx) {
    auto q = make_buffer<int64_t>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) q[i] = bits_difference(x[i], approx[i]);
    return q;
}

// Float samples whose bound needs many fixes: steps or exact bits, whichever
// codes smaller on the whole signal or a stretch from its middle.
template <class T>
Result<std::vector<uint8_t>> steps_or_bits(SamplesView x, const T* approx, const Quantized& steps,
                                           const PayloadEncoder& code) {
    const std::span<const T> values(static_cast<const T*>(x.data), x.size);
    // Fixed positions are relative to lo, because encode_section indexes the part; bits mode has
    // none.
    const auto both = [&](std::size_t lo, std::size_t hi, std::span<const uint64_t> fixed)
        -> Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> {
        const SamplesView part{values.data() + lo, hi - lo, x.dtype};
        auto a = coded_section(part, kModeFloat, steps.step, fixed, 0.0,
                               std::span<const int64_t>(steps.q).subspan(lo, hi - lo), code);
        if (!a) return std::unexpected(a.error());
        auto b = coded_section(part, kModeBits, 0.0, {}, 0.0,
                               bits_differences<T>(values.subspan(lo, hi - lo), approx + lo), code);
        if (!b) return std::unexpected(b.error());
        return std::pair(std::move(*a), std::move(*b));
    };
    // Small signals are coded whole both ways and the smaller kept, steps on a tie.
    if (x.size <= kChoice) {
        auto sections = both(0, x.size, steps.fixed);
        if (!sections) return std::unexpected(sections.error());
        return sections->first.size() <= sections->second.size() ? std::move(sections->first)
                                                                 : std::move(sections->second);
    }
    // Longer signals are judged on the middle kChoice samples and then coded whole in the winning
    // mode: 200000 samples use 67232 to 132768.
    const std::size_t a = x.size / 2 - kChoice / 2;
    std::vector<uint64_t> inside;
    for (const uint64_t i : steps.fixed) {
        if (i >= a && i < a + kChoice) inside.push_back(i - a);
    }
    auto sections = both(a, a + kChoice, inside);
    if (!sections) return std::unexpected(sections.error());
    if (sections->first.size() <= sections->second.size()) {
        return coded_section(x, kModeFloat, steps.step, steps.fixed, 0.0, steps.q, code);
    }
    return coded_section(x, kModeBits, 0.0, {}, 0.0, bits_differences<T>(values, approx), code);
}

}  // namespace

// An empty result means the approximation already meets the bound and no section is needed.
Result<std::vector<uint8_t>> encode_residual(SamplesView x, const void* approx, double bound,
                                             double unit, const PayloadEncoder& code) {
    if (!(bound >= 0) || std::isinf(bound)) {
        return failure(EngineErrorKind::Usage, "the error bound must be finite and at least 0");
    }
    if (unit != 0.0) {
        if (x.dtype != DType::F64) {
            return failure(EngineErrorKind::Usage, "samples in counts of a unit must be float64");
        }
        // Counts turn the bound into bound * unit counts; the section then holds int64 counts, the
        // unit and no fixes.
        const auto xi = counts({static_cast<const double*>(x.data), x.size}, unit);
        const auto ai = counts({static_cast<const double*>(approx), x.size}, unit);
        const double limit = bound * unit;
        bool meets = true;
        for (std::size_t i = 0; i < x.size && meets; ++i) {
            const auto d =
                static_cast<int64_t>(static_cast<uint64_t>(ai[i]) - static_cast<uint64_t>(xi[i]));
            // Unsigned negation gives a defined magnitude even for the most negative int64.
            meets = static_cast<double>(d < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(d))
                                              : d) <= limit;
        }
        if (meets) return std::vector<uint8_t>{};
        const double k = std::floor(limit);
        const auto step = static_cast<int64_t>(2 * k + 1);
        const auto ki = static_cast<int64_t>(k);
        auto q = make_buffer<int64_t>(x.size);
        for (std::size_t i = 0; i < x.size; ++i) {
            const auto r =
                static_cast<int64_t>(static_cast<uint64_t>(xi[i]) - static_cast<uint64_t>(ai[i]));
            if (step == 1) {
                q[i] = r;
                continue;
            }
            const auto t =
                static_cast<int64_t>(static_cast<uint64_t>(r) + static_cast<uint64_t>(ki));
            // step is positive, so only a negative remainder needs correcting: limit 2 gives step
            // 5, and r -3 gives t -1 and q -1.
            q[i] = t / step - ((t % step != 0) && (t < 0) ? 1 : 0);
        }
        return coded_section({xi.data(), x.size, DType::I64}, kModeInt,
                             static_cast<double>(2 * k + 1), {}, unit, q, code);
    }
    auto quantized = quantize(x, approx, bound);
    if (!quantized) return std::unexpected(quantized.error());
    if (quantized->empty) return std::vector<uint8_t>{};
    // More than one fix per 64 samples qualifies: 157 fixes in 10000.
    if (quantized->mode == kModeFloat && quantized->fixed.size() * 64 > x.size) {
        // A bound near the samples' own resolution: the exact bits may be smaller.
        if (x.dtype == DType::F32)
            return steps_or_bits(x, static_cast<const float*>(approx), *quantized, code);
        return steps_or_bits(x, static_cast<const double*>(approx), *quantized, code);
    }
    return coded_section(x, quantized->mode, quantized->step, quantized->fixed, 0.0, quantized->q,
                         code);
}

// Writes a head with no fixes and an empty payload. A unit turns samples into int64 counts and
// scales the bound, selecting integer mode; bound 2.5 gives step 5 on integers and 5.0 on floats.
std::vector<uint8_t> zeros_section(SamplesView x, double bound, double unit) {
    std::vector<int64_t> counted;
    if (unit != 0.0) {
        counted = counts({static_cast<const double*>(x.data), x.size}, unit);
        x = {counted.data(), x.size, DType::I64};
        bound *= unit;
    }
    const bool integer = !is_float(x.dtype);
    return encode_section(x, integer ? kModeInt : kModeFloat,
                          integer ? 2 * std::floor(bound) + 1 : 2.0 * bound, {}, unit, {});
}

}  // namespace kestrine::engine
