/*
 * Encodes a 1-D signal as a record within an error bound: a wavelet container at a chosen
 * multiplier exponent, or none, plus a residual section against the container's reconstruction.
 * Builder makes a Candidate for one sample range and exponent from the shared Prepared data (clean
 * samples, patches, offset, exponent). encode_bounded_record measures probe windows from
 * windows_of, caches each exponent's payload size in a map, walks downhill from the start
 * bases_for gives, and compares the best with no container. The winner is reused when the probe
 * covers the whole signal; otherwise it is rebuilt over all samples.
 */
#include "engine/bounded.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "engine/prepare.h"
#include "engine/record.h"
#include "engine/round.h"
#include "src/allocation.h"
#include "src/compressor.h"
#include "src/header.h"

namespace kestrine::engine {
namespace {

// Exponents are clamped to 1..12; the probe is two windows of 16,384 samples.
constexpr int kLowest = 1, kHighest = 12;  // multiplier exponents tried
constexpr std::size_t kWindow = 16'384;
constexpr std::size_t kWindows = 2;

// An empty container means the candidate uses no wavelet and the residual carries everything.
struct Candidate {
    std::vector<uint8_t> container;
    std::vector<uint8_t> section;
};

// max - min, each widened first (as the reference measures it).
double span_of(std::span<const float> clean) {
    if (clean.empty()) return 0.0;
    const auto [lo, hi] = std::minmax_element(clean.begin(), clean.end());
    return static_cast<double>(*hi) - static_cast<double>(*lo);
}

// A window of the prepared signal: its samples and the patches inside it.
struct Window {
    std::span<const float> clean;
    std::vector<uint64_t> positions;
    std::vector<double> originals;
};

// Keeps only patches whose positions fall in [start, stop), rebased so a patch at start + 5
// appears at 5.
Window window_of(const Prepared& p, std::size_t start, std::size_t stop) {
    Window w{std::span<const float>(p.clean).subspan(start, stop - start), {}, {}};
    for (std::size_t i = 0; i < p.positions.size(); ++i) {
        if (p.positions[i] >= start && p.positions[i] < stop) {
            w.positions.push_back(p.positions[i] - start);
            w.originals.push_back(p.originals[i]);
        }
    }
    return w;
}

class Builder {
  public:
    Builder(SamplesView target, const Prepared& prepared, const BoundedOptions& options,
            const PayloadEncoder& code)
        : target_(target), prepared_(prepared), options_(options), code_(code) {}

    // The container with multiplier 2^k (the scale's own at 6..12; none for
    // no k) and the residual against it, for samples [start, stop). With
    // `span`, the multiplier keeps the whole signal's step in a window.
    Result<Candidate> build(std::size_t start, std::size_t stop, std::optional<int> k,
                            double span) {
        const Window w = window_of(prepared_, start, stop);
        const std::size_t n = stop - start;
        Candidate c;
        std::vector<float> reconstruction;
        if (k) {
            CodecOptions codec;
            codec.method = options_.method;
            // Exponents 6..12 use that scale directly with no multiplier; k = 3 uses scale 6 with
            // multiplier 2^3 = 8.
            const int scale = std::clamp(*k, 6, 12);
            codec.scale = static_cast<uint8_t>(scale);
            std::optional<double> multiplier;
            if (*k != scale) multiplier = std::ldexp(1.0, *k);
            // A window narrower than the whole signal gets its multiplier scaled by local / span
            // so the quantisation step matches the whole signal's: k = 10 with local = span / 2
            // gives 512. A span of 0 disables this.
            if (span != 0.0) {
                const double local = span_of(w.clean);
                if (0 < local && local < span) multiplier = std::ldexp(local / span, *k);
            }
            if (multiplier) {
                codec.has_multiplier = true;
                codec.multiplier = static_cast<float>(*multiplier);
            }
            // The reconstruction is captured so the residual is taken against what a decoder will
            // produce.
            auto container = compress(w.clean, codec, &reconstruction);
            if (!container) return failure(EngineErrorKind::Codec, container.error().display());
            c.container = std::move(*container);
        }
        // Counts of a unit need float64 approximations; otherwise the target's own dtype is used.
        const DType dtype = options_.unit != 0.0 ? DType::F64 : target_.dtype;
        auto approx = make_buffer<uint8_t>(n * itemsize(dtype));
        // A null reconstruction builds the approximation from the prepared offset and patches
        // alone, for the no-container candidate.
        approximation_from(k ? reconstruction.data() : nullptr,
                           {n, prepared_.offset, prepared_.exponent, w.positions, w.originals},
                           dtype, approx.data());
        const auto* base =
            static_cast<const uint8_t*>(target_.data) + start * itemsize(target_.dtype);
        auto section = encode_residual({base, n, target_.dtype}, approx.data(), options_.bound,
                                       options_.unit, code_);
        if (!section) return std::unexpected(section.error());
        c.section = std::move(*section);
        return c;
    }

  private:
    SamplesView target_;
    const Prepared& prepared_;
    const BoundedOptions& options_;
    const PayloadEncoder& code_;
};

// Signals up to 49,152 samples are probed whole. For n = 100,000 the centres are 25,000 and
// 75,000, giving windows [16,808, 33,192) and [66,808, 83,192).
std::vector<std::pair<std::size_t, std::size_t>> windows_of(std::size_t n) {
    if (n <= kWindow * (kWindows + 1)) return {{0, n}};
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < kWindows; ++i) {
        const double centre =
            static_cast<double>(n) * static_cast<double>(2 * i + 1) / (2 * kWindows);
        const auto start = static_cast<std::size_t>(round_even(centre)) - kWindow / 2;
        out.emplace_back(start, start + kWindow);
    }
    return out;
}

// The exponents worth trying, ascending, and the one the search starts from.
std::pair<std::vector<int>, std::size_t> bases_for(std::span<const float> clean, double bound,
                                                   int exponent, double unit) {
    const double span = span_of(clean);
    // The bound is converted into the codec's units, divided by unit when set and scaled by
    // 2^-exponent.
    const double codec_bound = std::ldexp(unit != 0.0 ? bound / unit : bound, -exponent);
    if (span <= 0) return {{kHighest}, 0};
    // Span 1000 and codec bound 1 give centre round(log2 1000) = 10, candidates 7..11, start index
    // 1 (exponent 8); a zero bound sets the centre to 12, leaving 9..12.
    const int centre =
        codec_bound <= 0 ? kHighest : static_cast<int>(round_even(std::log2(span / codec_bound)));
    std::vector<int> ks;
    for (int k = centre - 3; k < centre + 2; ++k) ks.push_back(std::clamp(k, kLowest, kHighest));
    if (centre > kHighest) {
        // Far below the wavelet's error which scale leaves the least noise depends on the signal.
        ks.insert(ks.end(), {6, 8, 10});
    }
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    // With centre 15 every candidate clamps to 12, so the list is {6, 8, 10, 12} and the search
    // starts at 8.
    if (centre > kHighest) {
        return {ks, static_cast<std::size_t>(std::find(ks.begin(), ks.end(), 8) - ks.begin())};
    }
    return {ks, std::min<std::size_t>(1, ks.size() - 1)};
}

// Bytes that grow with the samples: the container and section heads left out.
std::size_t payload_size(const Candidate& c) {
    // Subtracting the fixed heads compares candidates only by bytes that scale with the samples;
    // sizes below a head count as 0.
    constexpr std::size_t section_head = kResidualHeadSize + 8;
    return (c.container.size() > kHeaderSize ? c.container.size() - kHeaderSize : 0) +
           (c.section.size() > section_head ? c.section.size() - section_head : 0);
}

}  // namespace

Result<std::vector<uint8_t>> encode_bounded_record(SamplesView samples,
                                                   const BoundedOptions& options,
                                                   const PayloadEncoder& code) {
    if (options.unit != 0.0 && samples.dtype != DType::F64) {
        return failure(EngineErrorKind::Usage, "samples in counts of a unit must be float64");
    }
    const Prepared prepared = prepare(samples, options.fill_value);
    Builder builder(samples, prepared, options, code);
    const auto windows = windows_of(samples.size);
    const double span = span_of(prepared.clean);
    // Measured candidates: none (no container) sorts first.
    std::map<std::optional<int>, std::pair<std::size_t, std::vector<Candidate>>> measured;
    std::optional<EngineError> error;
    // On failure the first error is kept and 0 is returned, which ends the walk through the !error
    // test.
    const auto size = [&](std::optional<int> base) -> std::size_t {
        auto found = measured.find(base);
        if (found == measured.end()) {
            std::vector<Candidate> parts;
            std::size_t total = 0;
            for (const auto& [a, b] : windows) {
                auto part = builder.build(a, b, base, span);
                if (!part) {
                    if (!error) error = part.error();
                    return 0;
                }
                total += payload_size(*part);
                parts.push_back(std::move(*part));
            }
            found = measured.emplace(base, std::pair(total, std::move(parts))).first;
        }
        return found->second.first;
    };
    const auto [bases, start] =
        bases_for(prepared.clean, options.bound, prepared.exponent, options.unit);
    std::size_t at = start;
    // Walks down first while each step is strictly smaller; if that moved, upward is not tried.
    // Ties end the walk.
    for (const int step : {-1, 1}) {
        std::size_t moved = at;
        while (!error) {
            const auto next = static_cast<std::ptrdiff_t>(moved) + step;
            if (next < 0 || next >= static_cast<std::ptrdiff_t>(bases.size())) break;
            if (!(size(bases[static_cast<std::size_t>(next)]) < size(bases[moved]))) break;
            moved = static_cast<std::size_t>(next);
        }
        if (moved != at) {
            at = moved;
            break;
        }
    }
    // The strict comparison means a tie with no container chooses no container.
    const std::size_t none = size(std::nullopt);
    const std::optional<int> chosen =
        size(bases[at]) < none ? std::optional(bases[at]) : std::nullopt;
    // Checked only now because size reports failures as 0 rather than returning.
    if (error) return std::unexpected(*error);
    Candidate record;
    // Both chosen candidates were already measured, so with one whole-signal window its stored
    // candidate is the record; otherwise it is rebuilt with span 0, so no local rescaling applies.
    if (windows.size() == 1 && windows[0] == std::pair<std::size_t, std::size_t>(0, samples.size)) {
        record = std::move(measured[chosen].second[0]);
    } else {
        auto whole = builder.build(0, samples.size, chosen, 0.0);
        if (!whole) return std::unexpected(whole.error());
        record = std::move(*whole);
    }
    if (record.container.empty() && record.section.empty()) {
        // Every sample within the bound of 0: the section still records the length.
        record.section = zeros_section(samples, options.bound, options.unit);
    }
    std::vector<uint8_t> out;
    encode_record(record.container, prepared, record.section, out);
    return out;
}

}  // namespace kestrine::engine
