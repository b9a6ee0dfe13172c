// Compression and decompression pipelines end to end, and every error the
// decompressor reports for a crafted container.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "src/arans.h"
#include "src/cmodel.h"
#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/header.h"

// Largest single allocation since the last reset: shows that a crafted
// container cannot make the decoder allocate more than its input justifies.
// The sanitizers bring their own allocator, so the count is kept only without them.
static std::atomic<std::size_t> g_largest_allocation{0};
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the replacement operators below are left out, so the allocation checks in
// the bomb and huge-sample tests are skipped rather than compared against a count that never
// moves.
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces global operator new for the whole test binary. The loop raises g_largest_allocation to
// size unless a value at least as large is already stored; compare_exchange_weak reloads seen on
// failure, so a spurious failure just retries. A zero-byte request asks malloc for one byte so
// that a usable pointer comes back, and a failed malloc throws std::bad_alloc.
void* operator new(std::size_t size) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both delete forms must release with free because every allocation above came from malloc; the
// sized form ignores its size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace kestrine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const WaveletMethod kMethods[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4,
                                  WaveletMethod::Sym4};
// Auto is not listed here; AutoIsTheContextModelCoder compares it against Cmodel.
const CoderChoice kCoders[] = {CoderChoice::Deflate, CoderChoice::Arans, CoderChoice::Cmodel};

const char* method_name(WaveletMethod m) {
    const char* names[] = {"cdf53", "cdf97", "db4", "sym4"};
    // Indexes by the enum's underlying value, so cdf53 through sym4 must map to 0 to 3 in this
    // order.
    return names[static_cast<int>(m)];
}
const char* coder_name(CoderChoice c) {
    // Any value other than Deflate or Arans, Auto included, is labelled cmodel.
    return c == CoderChoice::Deflate ? "deflate" : c == CoderChoice::Arans ? "arans" : "cmodel";
}

// Deterministic test signals.
std::vector<float> smooth(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        // A slow sine of amplitude 3 plus a slower cosine, shifted by -0.5, so samples stay within
        // [-4.5, 3.5].
        s[i] = 3.0f * std::sin(t * 0.05f) + std::cos(t * 0.013f) - 0.5f;
    }
    return s;
}
std::vector<float> noisy(std::size_t n) {
    std::vector<float> s(n);
    uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Linear congruential step modulo 2^32 through uint32 wraparound; the fixed seed gives
        // every run the same samples.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state divided by 2^24 give [0, 1), then scaled to [-10, 10): for
        // example state >> 8 equal to 8388608 gives 0.5, hence 0.0.
        s[i] = static_cast<float>(state >> 8) / 16777216.0f * 20.0f - 10.0f;
    }
    return s;
}

// Scale defaults to 11, the value expect_close is given for tests that rely on this default.
CodecOptions options_for(WaveletMethod method, CoderChoice coder, uint8_t scale = 11) {
    CodecOptions o;
    o.method = method;
    o.coder = coder;
    o.scale = scale;
    return o;
}

std::vector<uint8_t> compress_ok(std::span<const float> samples, const CodecOptions& o) {
    auto c = compress(samples, o);
    // On failure the error's text is attached to the failed expectation and an empty container is
    // returned, so the test carries on and fails at later checks instead of aborting.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
    return c ? *c : std::vector<uint8_t>{};
}

KestrineHeader header_of(std::span<const uint8_t> container) {
    auto h = KestrineHeader::from_bytes(container);
    EXPECT_TRUE(h.has_value());
    // A default header comes back when parsing fails, after the expectation has already recorded
    // the failure.
    return h ? *h : KestrineHeader{};
}

void set_header(std::vector<uint8_t>& container, const KestrineHeader& h) {
    const auto bytes = h.to_bytes();
    // Overwrites the container's leading bytes in place; the container must be at least as long as
    // the serialized header, and the payload after it is left untouched, so altered fields no
    // longer have to agree with it.
    std::copy(bytes.begin(), bytes.end(), container.begin());
}

std::string decompress_error(std::span<const uint8_t> container) {
    auto r = decompress(container);
    // Success is reported as a marker string so that a comparison against an expected error
    // message fails with readable output.
    return r ? std::string("<decoded>") : r.error().display();
}

// --- Round trips -----------------------------------------------------------

struct RoundTripCase {
    WaveletMethod method;
    CoderChoice coder;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every coefficient is off by at most 0.5/m after rounding plus (T - 1)/m
// from the dead zone; the synthesis over the levels amplifies that by a small
// bounded gain. The bound allows a gain of 6 (the four wavelets stay below
// 1) and scales with the signal's range.
void expect_close(std::span<const float> in, std::span<const float> out, uint8_t scale,
                  const std::string& what) {
    ASSERT_EQ(in.size(), out.size()) << what;
    float mn = kInf, mx = -kInf;
    for (float v : in) {
        mn = std::fmin(mn, v);
        mx = std::fmax(mx, v);
    }
    // m is 2^scale, for example 2048 at scale 11.
    const float m = static_cast<float>(1u << scale);
    // Half a step for rounding plus the dead-zone term, which is 3 from scale 12 up, 2 for scales
    // 10 and 11, and 1 below that.
    const float step = 0.5f + static_cast<float>(scale >= 12 ? 3 : scale >= 10 ? 2 : 1);
    // Worked example: a range of 8 at scale 11 gives 8 × 6 × 2.5 / 2048 ≈ 0.0586. The relative
    // term leaves room for float rounding at large magnitudes such as the 3e38 values in
    // RangeBeyondFloatIsRefused.
    const float bound = (mx - mn) * 6.0f * step / m + 1e-5f * std::fabs(mx);
    float worst = 0.0f;
    for (std::size_t i = 0; i < in.size(); ++i) {
        worst = std::fmax(worst, std::fabs(in[i] - out[i]));
    }
    EXPECT_LE(worst, bound) << what;
}

TEST_P(RoundTrip, SignalsComeBackWithinTheQuantisationBound) {
    const auto [method, coder] = GetParam();
    struct Signal {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<Signal> signals = {{"smooth", smooth(1000)},
                                   {"noisy", noisy(512)},
                                   {"odd_length", smooth(1001)},
                                   {"prime_length", noisy(83)}};
    // Lengths 1 to 20 include signals shorter than the filters, which the compressor extends by
    // repetition (see ShortSignalIsRepeatedToTheFilterLength).
    for (std::size_t n = 1; n <= 20; ++n) {
        signals.push_back({"short", smooth(n)});
    }
    // Scale 6 is the lowest scale decompress_core accepts and 12 the highest, as
    // ScaleIsCheckedAfterLevels shows.
    for (uint8_t scale : {uint8_t{6}, uint8_t{11}, uint8_t{12}}) {
        for (const auto& s : signals) {
            const std::string what = std::string(method_name(method)) + "/" + coder_name(coder) +
                                     "/" + s.name + "/n=" + std::to_string(s.samples.size()) +
                                     "/scale=" + std::to_string(scale);
            const auto container = compress_ok(s.samples, options_for(method, coder, scale));
            const auto h = header_of(container);
            EXPECT_EQ(h.sample_count, s.samples.size()) << what;
            // The stored depth must equal pick_levels for these signals; only
            // SaturatingDepthIsReduced expects a shallower depth.
            EXPECT_EQ(h.level_count, pick_levels(s.samples.size(), method)) << what;
            EXPECT_EQ(h.coder, static_cast<uint8_t>(coder)) << what;
            // payload_length must account for every byte after the header, with no padding or
            // trailer.
            EXPECT_EQ(h.payload_length + kHeaderSize, container.size()) << what;
            auto out = decompress(container);
            ASSERT_TRUE(out.has_value()) << what << ": " << out.error().display();
            expect_close(s.samples, *out, scale, what);
        }
    }
}

TEST_P(RoundTrip, ConstantSignalIsExact) {
    const auto [method, coder] = GetParam();
    // A constant signal must decode bit for bit, without the quantisation tolerance used
    // elsewhere.
    for (std::size_t n : {1u, 7u, 300u}) {
        const std::vector<float> in(n, -3.25f);
        const auto container = compress_ok(in, options_for(method, coder));
        const auto h = header_of(container);
        EXPECT_EQ(h.minimum, -3.25f);
        EXPECT_EQ(h.maximum, -3.25f);
        // The header's mean is expected to be zero here, not the sample value.
        EXPECT_EQ(h.mean, 0.0f);
        auto out = decompress(container);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, in);
    }
}

std::vector<RoundTripCase> all_pairs() {
    std::vector<RoundTripCase> cases;
    for (auto m : kMethods) {
        // Each of the four methods is paired with each of the three coders, giving twelve
        // instances.
        for (auto c : kCoders) cases.push_back({m, c});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(MethodsAndCoders, RoundTrip, ::testing::ValuesIn(all_pairs()),
                         [](const auto& info) {
                             // Instance names come out as, for example, cdf97_arans, so both name
                             // helpers must return text that is valid in a test name.
                             return std::string(method_name(info.param.method)) + "_" +
                                    coder_name(info.param.coder);
                         });

// --- Compression ------------------------------------------------------------

TEST(PickLevels, Table) {
    const std::size_t sizes[] = {1, 19, 20, 39, 40, 59, 60, 79, 80};
    // For lengths up to 80 the four methods share these depths. Depth rises by one at each
    // multiple of 20 up to 60, but 80 samples get 3 levels, fewer than 79 get, so depth is not
    // monotonic in length.
    const unsigned levels[] = {1, 1, 2, 2, 3, 3, 4, 4, 3};
    for (auto m : kMethods) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            EXPECT_EQ(pick_levels(sizes[i], m), levels[i]) << method_name(m) << " n=" << sizes[i];
        }
    }
    // Past the shared table the methods differ: cdf53 goes one level deeper than the others at
    // 1000 samples.
    EXPECT_EQ(pick_levels(1000, WaveletMethod::Cdf53), 7u);
    EXPECT_EQ(pick_levels(1000, WaveletMethod::Cdf97), 6u);
    EXPECT_EQ(pick_levels(1000, WaveletMethod::Db4), 6u);
    EXPECT_EQ(pick_levels(1000, WaveletMethod::Sym4), 6u);
    EXPECT_EQ(pick_levels(1535, WaveletMethod::Cdf53), 7u);
    EXPECT_EQ(pick_levels(1536, WaveletMethod::Cdf53), 8u);
    // Depth grows slowly at large lengths: cdf97 has 6 levels at 1000 samples and only 8 at a
    // hundred million.
    EXPECT_EQ(pick_levels(100000000, WaveletMethod::Cdf97), 8u);
}

TEST(Compress, EmptySignalIsRefused) {
    // An empty span is refused with this exact message.
    auto c = compress({}, CodecOptions{});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(),
              "Unsupported compression configuration 'Can't compress empty data'");
}

TEST(Compress, NonFiniteSamplesActAsTheirReplacements) {
    // NaN of either sign is expected to act as 0.0, +inf as 1.0 and -inf as 0.0, because the dirty
    // and clean containers must be byte-identical for every coder.
    const std::vector<float> dirty = {kNaN, 0.5f, kInf, -kInf, 0.25f, -kNaN, 0.75f, kInf, 0.1f};
    const std::vector<float> clean = {0.0f, 0.5f, 1.0f, 0.0f, 0.25f, 0.0f, 0.75f, 1.0f, 0.1f};
    for (auto coder : kCoders) {
        const auto o = options_for(WaveletMethod::Cdf97, coder);
        EXPECT_EQ(compress_ok(dirty, o), compress_ok(clean, o)) << coder_name(coder);
    }
    // The replacements count toward the stored range: minimum 0 and maximum 1, although the finite
    // samples span only 0.1 to 0.75.
    const auto h = header_of(compress_ok(dirty, CodecOptions{}));
    EXPECT_EQ(h.minimum, 0.0f);
    EXPECT_EQ(h.maximum, 1.0f);
}

TEST(Compress, ShortSignalIsRepeatedToTheFilterLength) {
    // Exact sums: the 5 samples and their repetition normalise to the same values.
    const std::vector<float> five = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f};
    std::vector<float> ten = five;
    ten.insert(ten.end(), five.begin(), five.end());
    for (auto coder : kCoders) {
        const auto o = options_for(WaveletMethod::Cdf97, coder);
        // compress_core is called with one level so both inputs get the same depth. Only payloads
        // are compared, because the sample counts in the headers differ.
        auto short_core = compress_core(five, o, 1);
        auto long_core = compress_core(ten, o, 1);
        ASSERT_TRUE(short_core && long_core);
        EXPECT_EQ(short_core->payload, long_core->payload) << coder_name(coder);
    }
    // Through the full path the five samples are still stored as five, at one level.
    const auto container = compress_ok(five, CodecOptions{});
    const auto h = header_of(container);
    EXPECT_EQ(h.sample_count, 5u);
    EXPECT_EQ(h.level_count, 1);
    auto out = decompress(container);
    ASSERT_TRUE(out.has_value());
    expect_close(five, *out, 11, "five");
}

TEST(Compress, AutoIsTheContextModelCoder) {
    const auto in = smooth(777);
    const auto automatic = compress_ok(in, options_for(WaveletMethod::Db4, CoderChoice::Auto));
    const auto cmodel = compress_ok(in, options_for(WaveletMethod::Db4, CoderChoice::Cmodel));
    EXPECT_EQ(automatic, cmodel);
    // Auto is not stored as such: the header records coder tag 2, the tag Cmodel gets in the round
    // trips.
    EXPECT_EQ(header_of(automatic).coder, 2);
}

// Coefficients of a deflate container, for checks on the quantised values.
std::vector<int16_t> inflate_coefficients(std::span<const uint8_t> container) {
    // The 1 MiB buffer limits the read to 2^19 coefficients. The payload starts right after the
    // header and is raw deflate (negative window bits, no zlib wrapper).
    std::vector<uint8_t> out(1 << 20);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(container.data() + kHeaderSize);
    zs.avail_in = static_cast<uInt>(container.size() - kHeaderSize);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    std::vector<int16_t> values(out.size() / 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each pair of bytes is a little-endian int16; an odd final byte is dropped.
        values[i] = static_cast<int16_t>(out[2 * i] | out[2 * i + 1] << 8);
    }
    return values;
}

TEST(Compress, DeadZoneSparesTheApproximation) {
    // cdf53 on 160 samples: 4 levels, approximation band of 10 coefficients first.
    // Low, middle and high thirds: the middle sits at the mean, so its
    // approximation coefficients are small but not zero.
    std::vector<float> in = noisy(160);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The noise scaled by 0.0002 stays within ±0.002, laid on plateaus of 0, 0.5 and 1 over
        // samples 0–39, 40–119 and 120–159.
        in[i] = in[i] * 0.0002f + (i < 40 ? 0.0f : i < 120 ? 0.5f : 1.0f);
    }
    // Deflate is chosen so that inflate_coefficients can read the quantised values back.
    auto o = options_for(WaveletMethod::Cdf53, CoderChoice::Deflate, 12);
    o.cutoff = Cutoff::High;
    const auto high = inflate_coefficients(compress_ok(in, o));
    o.cutoff = Cutoff::Low;
    const auto low = inflate_coefficients(compress_ok(in, o));
    ASSERT_EQ(high.size(), low.size());
    ASSERT_EQ(pick_levels(160, WaveletMethod::Cdf53), 4u);
    // 160 samples halved four times leaves 10 approximation coefficients, which come first in the
    // stream.
    const std::size_t approximation = 10;
    bool small_kept = false;
    for (std::size_t i = 0; i < high.size(); ++i) {
        const int magnitude = std::abs(int{low[i]});
        if (i < approximation) {
            EXPECT_EQ(high[i], low[i]);
            // At least one approximation coefficient of magnitude 1 to 20 must survive; otherwise
            // the equality above would say nothing about sparing the approximation.
            small_kept |= magnitude > 0 && magnitude <= 20;
        } else {
            // For detail coefficients, the high cutoff zeroes each value whose low-cutoff
            // magnitude is 20 or less and leaves larger ones unchanged.
            EXPECT_EQ(high[i], magnitude <= 20 ? 0 : low[i]) << i;
        }
    }
    EXPECT_TRUE(small_kept);
    // Scale 6 and 7 never zero anything.
    for (uint8_t scale : {uint8_t{6}, uint8_t{7}}) {
        auto a = options_for(WaveletMethod::Cdf53, CoderChoice::Deflate, scale);
        a.cutoff = Cutoff::High;
        auto b = a;
        b.cutoff = Cutoff::Low;
        // At these scales both cutoffs must produce byte-identical containers.
        EXPECT_EQ(compress_ok(in, a), compress_ok(in, b));
    }
}

// A step's approximation grows with each level until it would saturate int16:
// the codec decomposes less deeply instead of storing clipped coefficients.
TEST(Compress, SaturatingDepthIsReduced) {
    std::vector<float> step(20000, 0.0f);
    // A block of 200 ones at the start of 20000 zeros.
    std::fill_n(step.begin(), 200, 1.0f);
    for (const WaveletMethod method : {WaveletMethod::Cdf97, WaveletMethod::Db4}) {
        const auto o = options_for(method, CoderChoice::Cmodel, 12);
        const auto container = compress_ok(step, o);
        const unsigned levels = header_of(container).level_count;
        EXPECT_LT(levels, pick_levels(step.size(), method));
        auto out = decompress(container);
        ASSERT_TRUE(out.has_value());
        float worst = 0.0f;
        for (std::size_t i = 0; i < step.size(); ++i) {
            worst = std::max(worst, std::fabs((*out)[i] - step[i]));
        }
        // At scale 12 the error must stay within four steps of 1/4096.
        EXPECT_LE(worst, 4.0f / 4096.0f) << static_cast<int>(method);
        // One level deeper would have clipped: the depth is the largest that fits.
        auto deeper = compress_core(step, o, levels + 1);
        ASSERT_TRUE(deeper.has_value());
        // Asked for one level more than it stored, compress_core settles on the same depth, which
        // shows the stored depth is the deepest that avoids clipping.
        EXPECT_EQ(deeper->levels, levels);
    }
}

// An explicit multiplier that saturates even one level is refused, naming the
// largest multiplier that fits; that one is accepted and the next float is not.
TEST(Compress, SaturatingMultiplierIsRefusedWithTheLargestThatFits) {
    auto o = options_for(WaveletMethod::Cdf97, CoderChoice::Deflate);
    o.has_multiplier = true;
    o.multiplier = 1e7f;
    const auto refused = compress(smooth(200), o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), KestrineErrorKind::UnsupportedConfiguration);
    const std::string text = refused.error().display();
    const std::string lead = "the largest that fits this signal is ";
    ASSERT_NE(text.find("quant_multiplier 1e+07 saturates"), std::string::npos) << text;
    const std::size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    // The number after the lead is parsed back, so the message must print it precisely enough for
    // strtof to recover the boundary float.
    const float fit = std::strtof(text.c_str() + at + lead.size(), nullptr);

    o.multiplier = fit;
    const auto container = compress_ok(smooth(200), o);
    EXPECT_EQ(header_of(container).multiplier, fit);
    EXPECT_EQ(header_of(container).level_count, 1);
    // The next float above the reported value is refused, so the reported value is exactly the
    // largest that fits.
    o.multiplier = std::nextafter(fit, 1e30f);
    EXPECT_FALSE(compress(smooth(200), o).has_value());
}

TEST(Compress, ExplicitMultiplierIsUsedAndStored) {
    const auto in = smooth(300);
    auto o = options_for(WaveletMethod::Sym4, CoderChoice::Arans);
    o.has_multiplier = true;
    // 3000.5 is exactly representable as a float, so the header must hold it unchanged.
    o.multiplier = 3000.5f;
    const auto container = compress_ok(in, o);
    EXPECT_EQ(header_of(container).multiplier, 3000.5f);
    auto out = decompress(container);
    ASSERT_TRUE(out.has_value());
    expect_close(in, *out, 11, "explicit");
    // The smallest normal float has a finite reciprocal and is accepted.
    o.multiplier = std::numeric_limits<float>::min();
    EXPECT_TRUE(compress(in, o).has_value());
}

TEST(Compress, MultiplierThatCannotBeInvertedIsRefused) {
    // The same kinds of value as in MultiplierFallback: zero of either sign, a negative, the
    // infinities, NaN and subnormals. Compress refuses each of them outright, while decompress
    // replaces them.
    const float bad[] = {0.0f,
                         -0.0f,
                         -2048.0f,
                         kInf,
                         -kInf,
                         kNaN,
                         std::bit_cast<float>(0x00000001u),
                         std::bit_cast<float>(0x001FFFFFu)};
    for (float m : bad) {
        auto o = CodecOptions{};
        o.has_multiplier = true;
        o.multiplier = m;
        auto c = compress(smooth(50), o);
        ASSERT_FALSE(c.has_value()) << m;
        // Every rejected value gets the same message.
        EXPECT_EQ(c.error().display(),
                  "Unsupported compression configuration 'quant_multiplier must be positive "
                  "and finite with a finite reciprocal'");
    }
}

TEST(Compress, RangeBeyondFloatIsRefused) {
    // The first signal spans 6e38 and the second 6.8e38. Both exceed the largest float, about
    // 3.4e38, so maximum minus minimum cannot be formed.
    for (const auto& in : {std::vector<float>{-3e38f, 3e38f},
                           std::vector<float>{3.4e38f, 1.0f, -3.4e38f, 0.0f, 1.0f}}) {
        auto c = compress(in, CodecOptions{});
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().display(),
                  "Unsupported compression configuration 'Signal range does not fit in 32-bit "
                  "floats'");
    }
    // The largest finite values on one side are fine.
    const std::vector<float> wide = {3e38f, 0.0f, 1e38f, 2e38f};
    auto out = decompress(compress_ok(wide, CodecOptions{}));
    ASSERT_TRUE(out.has_value());
    expect_close(wide, *out, 11, "wide");
}

// Overshoot at a step up to the float limit must not turn into infinities.
TEST(Decompress, OvershootNearTheFloatLimitStaysFinite) {
    std::vector<float> step(100, 0.0f);
    // From index 13 on, samples sit at 3.4e38, just under the float limit; scale 6 gives the
    // coarsest steps.
    std::fill(step.begin() + 13, step.end(), 3.4e38f);
    for (WaveletMethod method : kMethods) {
        CodecOptions options;
        options.method = method;
        options.scale = 6;
        auto out = decompress(compress_ok(step, options));
        ASSERT_TRUE(out.has_value());
        for (float y : *out) {
            // Only finiteness is checked here, not closeness to the input.
            ASSERT_TRUE(std::isfinite(y)) << method_name(method);
        }
    }
}

// --- Decompression ------------------------------------------------------------

TEST(Decompress, ExtraBytesAreIgnored) {
    for (auto coder : kCoders) {
        auto container = compress_ok(noisy(300), options_for(WaveletMethod::Cdf53, coder));
        auto expected = decompress(container);
        ASSERT_TRUE(expected.has_value());
        // Four bytes appended after the declared payload must not change the decoded signal for
        // any coder.
        container.insert(container.end(), {1, 2, 3, 0xFF});
        EXPECT_EQ(decompress(container), expected) << coder_name(coder);
    }
}

TEST(Decompress, MultiplierFallback) {
    const auto container =
        compress_ok(smooth(300), options_for(WaveletMethod::Cdf97, CoderChoice::Cmodel, 9));
    const auto reference = decompress(container);
    ASSERT_TRUE(reference.has_value());
    const float fallbacks[] = {0.0f,
                               -0.0f,
                               -512.0f,
                               kInf,
                               -kInf,
                               kNaN,
                               std::bit_cast<float>(0x00000001u),
                               std::bit_cast<float>(0x001FFFFFu)};
    for (float m : fallbacks) {
        auto crafted = container;
        auto h = header_of(crafted);
        h.multiplier = m;
        set_header(crafted, h);
        // Each invalid stored multiplier must decode identically to the untouched container, so
        // the decoder replaces it with something equivalent to what compress stored.
        EXPECT_EQ(decompress(crafted), reference) << m;
    }
    // A positive subnormal with a finite reciprocal is used as stored.
    auto crafted = container;
    auto h = header_of(crafted);
    h.multiplier = std::bit_cast<float>(0x007FFFFFu);
    set_header(crafted, h);
    const auto payload = std::span<const uint8_t>(crafted).subspan(kHeaderSize);
    // decompress_core on the payload with the same header gives the expected result for this
    // stored multiplier.
    const auto direct = decompress_core(payload, h);
    ASSERT_TRUE(direct.has_value());
    const auto via_header = decompress(crafted);
    ASSERT_TRUE(via_header.has_value());
    // Compared as bits: the huge reciprocal produces infinities and NaNs.
    EXPECT_EQ(0, std::memcmp(via_header->data(), direct->data(), direct->size() * sizeof(float)));
    // The result must also differ from the reference, which shows the stored value was not
    // replaced.
    EXPECT_NE(0, std::memcmp(reference->data(), direct->data(), direct->size() * sizeof(float)));
}

TEST(Decompress, AllZeroCoefficientsGiveTheMinimum) {
    auto container = compress_ok(std::vector<float>(300, 0.0f),
                                 options_for(WaveletMethod::Db4, CoderChoice::Deflate));
    auto h = header_of(container);
    h.minimum = 7.5f;
    h.maximum = 9.0f;
    set_header(container, h);
    auto out = decompress(container);
    ASSERT_TRUE(out.has_value());
    // With every coefficient zero, each sample decodes to the header minimum, whatever the maximum
    // says.
    EXPECT_EQ(*out, std::vector<float>(300, 7.5f));
}

struct ReasonCase {
    const char* name;
    // Receives the parsed header and the container; the header is written back afterwards, so
    // header edits survive even when craft resizes the container.
    void (*craft)(KestrineHeader&, std::vector<uint8_t>&);
    // An empty reason accepts any outcome except a level-limit message; a leading '=' makes the
    // rest the whole expected message; otherwise the standard prefix is added.
    std::string reason;
};

class DecompressReason : public ::testing::TestWithParam<ReasonCase> {};

// A 300-sample cdf97 container per coder, altered by the case.
TEST_P(DecompressReason, ExactText) {
    const auto& c = GetParam();
    for (auto coder : kCoders) {
        auto container = compress_ok(smooth(300), options_for(WaveletMethod::Cdf97, coder));
        auto h = header_of(container);
        // craft runs before set_header, so a container shortened by craft still gets the altered
        // header in its first bytes.
        c.craft(h, container);
        set_header(container, h);
        if (c.reason.empty()) {
            const auto text = decompress_error(container);
            // A successful decode also passes here, since "<decoded>" contains no level text.
            EXPECT_EQ(text.find("supported level"), std::string::npos) << text;
        } else {
            const std::string expected = c.reason[0] == '='
                                             ? c.reason.substr(1)
                                             : "Can't decompress data, reason: " + c.reason;
            EXPECT_EQ(decompress_error(container), expected) << coder_name(coder);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressReason,
    ::testing::Values(
        ReasonCase{"payload_longer_than_input",
                   [](KestrineHeader& h, std::vector<uint8_t>& c) {
                       h.payload_length = static_cast<uint32_t>(c.size() - kHeaderSize + 1);
                       // Only 100 bytes are kept and the payload length is then set to 49. The
                       // expected text reports the minimum size the header demands next to the 100
                       // bytes present.
                       c.resize(100);
                       h.payload_length = 49;
                   },
                   "Minimum data size is 101, but it was 100"},
        ReasonCase{"payload_length_max",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.payload_length = 0xFFFFFFFF; },
                   ""},
        ReasonCase{"sample_count_2_pow_31",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.sample_count = 0x80000000; },
                   "Can't decompress data bigger than 2147483647, but data was 2147483648"},
        ReasonCase{"sample_count_before_levels",
                   [](KestrineHeader& h, std::vector<uint8_t>&) {
                       // Sample count and level count are both invalid, and the sample-count
                       // message is the one reported, so that check comes first.
                       h.sample_count = 0xFFFFFFFF;
                       h.level_count = 0;
                   },
                   "Can't decompress data bigger than 2147483647, but data was 4294967295"},
        ReasonCase{"levels_11",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.level_count = 11; },
                   "Max supported level is 10 but it was 11"},
        ReasonCase{"levels_255",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.level_count = 255; },
                   "Max supported level is 10 but it was 255"},
        ReasonCase{"levels_0", [](KestrineHeader& h, std::vector<uint8_t>&) { h.level_count = 0; },
                   "Min supported level is 1 but it was 0"},
        ReasonCase{"levels_10_pass_level_checks",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.level_count = 10; }, ""},
        ReasonCase{"levels_1_pass_level_checks",
                   [](KestrineHeader& h, std::vector<uint8_t>&) { h.level_count = 1; }, ""},
        ReasonCase{"header_error_first",
                   [](KestrineHeader& h, std::vector<uint8_t>&) {
                       // A NaN mean together with level 0 yields only the header error, without
                       // the usual prefix, so header validation precedes the level check.
                       h.mean = kNaN;
                       h.level_count = 0;
                   },
                   "=Header is invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// A container whose header claims `samples` cdf97 samples and whose payload is given.
std::vector<uint8_t> crafted(uint8_t coder, uint32_t samples, std::vector<uint8_t> payload,
                             uint8_t levels = 1) {
    KestrineHeader h;
    h.method_tag = method_tag(WaveletMethod::Cdf97);
    h.level_count = levels;
    h.scale = 11;
    h.coder = coder;
    h.sample_count = samples;
    h.minimum = 0.0f;
    h.maximum = 1.0f;
    h.multiplier = 2048.0f;
    // The header is built for cdf97 at scale 11 with range 0 to 1 and multiplier 2048 (2^11), and
    // the mean is left at its default. payload_length covers exactly the given bytes, and the
    // header is written into kHeaderSize bytes inserted in front.
    h.payload_length = static_cast<uint32_t>(payload.size());
    payload.insert(payload.begin(), kHeaderSize, 0);
    const auto head = h.to_bytes();
    std::copy(head.begin(), head.end(), payload.begin());
    return payload;
}

std::vector<uint8_t> deflate_bytes(std::span<const uint8_t> in, int flush = Z_FINISH) {
    // One deflate call into a buffer of the input size plus 1024. With Z_SYNC_FLUSH the stream
    // ends on a flush boundary without a final block, which the unfinished-stream cases need.
    std::vector<uint8_t> out(in.size() + 1024);
    z_stream zs{};
    // Compression level 6, raw deflate with a 32 KiB window (negative window bits) and memory
    // level 8.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Decompress, DeflatePayloads) {
    // 20 samples, cdf97, one level: 10 + 10 coefficients, 40 bytes.
    std::vector<uint8_t> coefficient_bytes(40, 0);
    coefficient_bytes[0] = 0x00;
    coefficient_bytes[1] = 0x08;  // 2048: the approximation's first value is 1.0
    const auto full = deflate_bytes(coefficient_bytes);
    auto reference = decompress(crafted(0, 20, full));
    ASSERT_TRUE(reference.has_value()) << reference.error().display();

    // Bytes after the end of the stream, and surplus coefficients, are ignored.
    auto trailing = full;
    trailing.insert(trailing.end(), {0xDE, 0xAD});
    EXPECT_EQ(decompress(crafted(0, 20, trailing)), reference);
    auto longer = coefficient_bytes;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    // Five bytes beyond the 40 needed must be ignored.
    EXPECT_EQ(decompress(crafted(0, 20, deflate_bytes(longer))), reference);

    // A stream that stops before its final block yields what it produced.
    const auto unfinished = deflate_bytes(coefficient_bytes, Z_SYNC_FLUSH);
    EXPECT_EQ(decompress(crafted(0, 20, unfinished)), reference);
    auto partial = coefficient_bytes;
    // 31 bytes hold 15 whole coefficients; the odd byte does not count toward them.
    partial.resize(31);
    EXPECT_EQ(
        decompress_error(crafted(0, 20, deflate_bytes(partial, Z_SYNC_FLUSH))),
        "Can't decompress data, reason: Coefficient stream holds 15 values but 20 are needed");
    EXPECT_EQ(decompress_error(crafted(0, 20, {})),
              "Can't decompress data, reason: Coefficient stream holds 0 values but 20 are needed");

    // Reserved block type 3.
    EXPECT_EQ(decompress_error(crafted(0, 20, {0x07, 0x00})),
              "Can't decompress data, reason: corrupt deflate stream");
}

TEST(Decompress, DeflateBombStopsAtTheNeededBytes) {
    // 64 MiB of zeros in about 64 KiB of payload, for a header that needs 40 bytes.
    const std::vector<uint8_t> zeros(std::size_t{64} << 20, 0);
    // The bomb is built before the counter is reset, so its own buffers are not counted.
    const auto bomb = deflate_bytes(zeros);
    const auto container = crafted(0, 20, bomb);
    g_largest_allocation = 0;
    auto out = decompress(container);
    if (kCountsAllocations) {
        // The largest allocation must stay under 1 MiB although the stream expands to 64 MiB, so
        // inflation has to stop once the 40 needed bytes are produced.
        EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
    }
    ASSERT_TRUE(out.has_value());
    // With minimum 0 and all-zero coefficients, every sample decodes to 0.
    EXPECT_EQ(*out, std::vector<float>(20, 0.0f));
}

TEST(Decompress, HugeSampleCountWithTinyPayload) {
    // 400 million samples pass the limit checks; the empty stream fails
    // before anything of that size is allocated.
    g_largest_allocation = 0;
    // This payload yields no coefficients, as the expected message states.
    EXPECT_EQ(decompress_error(crafted(0, 400000000, {0x03, 0x00})),
              "Can't decompress data, reason: Coefficient stream holds 0 values but 400000000 are "
              "needed");
    if (kCountsAllocations) {
        EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
    }
    // Beyond what a 32-bit target can hold: refused as an allocation failure.
    for (uint8_t coder : {0, 1, 2}) {
        // For each coder tag, std::bad_alloc must escape decompress as an exception rather than
        // come back as an error value.
        EXPECT_THROW((void)decompress(crafted(coder, 0x7FFFFFFF, {0x03, 0x00})), std::bad_alloc);
    }
}

TEST(Decompress, CoderErrorsCarryTheirMessages) {
    for (auto coder : {CoderChoice::Arans, CoderChoice::Cmodel}) {
        const auto container = compress_ok(smooth(300), options_for(WaveletMethod::Cdf97, coder));
        const auto h = header_of(container);
        const auto payload = std::span(container).subspan(kHeaderSize);
        // These five band lengths sum to 300 and hold only for the four-level depth asserted
        // below.
        const std::vector<std::size_t> bands = {19, 150, 75, 37, 19};
        int coder_errors = 0;
        // Prefixes grow in steps of seven bytes, and each gets a matching payload_length so that
        // decompress treats it as a complete payload.
        for (std::size_t keep = 0; keep < payload.size(); keep += 7) {
            auto cut = std::vector<uint8_t>(
                container.begin(), container.begin() + static_cast<long>(kHeaderSize + keep));
            auto hh = h;
            hh.payload_length = static_cast<uint32_t>(keep);
            set_header(cut, hh);
            std::string expected;
            if (coder == CoderChoice::Arans) {
                // The expected message comes from running the coder directly on the same prefix;
                // prefixes the coder accepts are skipped.
                auto r = arans::decode_stream(payload.first(keep));
                if (!r) expected = std::string(arans::message(r.error()));
            } else {
                ASSERT_EQ(h.level_count, 4);
                std::vector<int16_t> out(300);
                auto r = cmodel::decode_coeffs_into(payload.first(keep), bands, out);
                if (!r) expected = std::string(cmodel::message(r.error()));
            }
            if (expected.empty()) continue;
            ++coder_errors;
            EXPECT_EQ(decompress_error(cut), "Can't decompress data, reason: " + expected);
        }
        // At least one prefix must fail inside the coder, otherwise the loop tested nothing.
        EXPECT_GT(coder_errors, 0) << coder_name(coder);
    }
}

TEST(DecompressCore, ScaleIsCheckedAfterLevels) {
    // With an empty payload, every case must fail on header values before any payload is read.
    const std::vector<uint8_t> payload;
    auto call = [&](uint8_t levels, uint8_t scale) {
        KestrineHeader h;
        h.method_tag = method_tag(WaveletMethod::Cdf97);
        h.level_count = levels;
        h.sample_count = 100;
        h.scale = scale;
        h.coder = 2;
        h.maximum = 1.0f;
        h.multiplier = 2048.0f;
        auto r = decompress_core(payload, h);
        return r ? std::string() : r.error().display();
    };
    EXPECT_EQ(call(3, 13),
              "Can't decompress data, reason: Supported scales only [6, 12] but it was 13");
    EXPECT_EQ(call(3, 5),
              "Can't decompress data, reason: Supported scales only [6, 12] but it was 5");
    // Level 0 combined with an out-of-range scale reports the level, so levels are checked before
    // scale.
    EXPECT_EQ(call(0, 13), "Can't decompress data, reason: Min supported level is 1 but it was 0");
}

// Truncated or altered containers give an error or some signal, never a crash
// (run under the sanitizers to see reads past the end).
TEST(Decompress, DamagedContainersNeverCrash) {
    for (auto method : kMethods) {
        for (auto coder : kCoders) {
            const auto container = compress_ok(noisy(120), options_for(method, coder));
            // std::bad_alloc from a damaged field is tolerated; a successful decode must return
            // exactly the sample count its header states.
            auto check = [&](std::span<const uint8_t> data) {
                try {
                    auto r = decompress(data);
                    if (r) {
                        EXPECT_EQ(r->size(), header_of(data).sample_count);
                    }
                } catch (const std::bad_alloc&) {
                }
            };
            for (std::size_t n = 0; n < container.size(); ++n) {
                // Every proper prefix, from zero bytes up to one byte short of the full container.
                check(std::span(container).first(n));
            }
            for (std::size_t i = 0; i < container.size(); ++i) {
                if (i >= 16 && i < 20) continue;  // sample count: covered above
                // For each byte: its lowest bit, its highest bit, and all bits at once.
                for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                    auto damaged = container;
                    damaged[i] ^= flip;
                    check(damaged);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrine
