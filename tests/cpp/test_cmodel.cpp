// Context-model coefficient coder: byte-exact streams, round trips, decoder errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/cmodel.h"
#include "src/rans_bits.h"
#include "src/rans_reciprocal.h"
#include "tests/cpp/laplacian.h"

namespace kestrine::cmodel {
namespace {

using Bytes = std::vector<uint8_t>;
using Band = std::vector<int16_t>;

// A band for the reference encoder: values may be +32768 and the width is free, so it
// can write streams the real encoder never produces.
struct RefBand {
    uint32_t width;
    std::vector<int32_t> values;
};

uint32_t natural_width(const Band& band) {
    uint32_t largest = 0;
    for (int16_t c : band) {
        largest = std::max(largest, static_cast<uint32_t>(std::abs(int32_t{c})));
    }
    return largest == 0 ? 1 : static_cast<uint32_t>(std::bit_width(largest));
}

// The coder written the plain way: (frequency, start) pairs, a division per decision,
// bytes emitted in reverse and the whole string reversed at the end.
Bytes reference_encode(const std::vector<RefBand>& bands) {
    std::vector<uint16_t> probs;
    std::vector<std::pair<uint32_t, uint32_t>> symbols;
    for (const RefBand& band : bands) {
        const std::size_t base = probs.size();
        probs.resize(base + (std::size_t{1} << band.width) + 3, rans::kProbInit);
        const auto put = [&](std::size_t ctx, uint32_t bit) {
            const uint32_t p = probs[base + ctx];
            symbols.emplace_back(bit ? 4096 - p : p, bit ? p : 0);
            probs[base + ctx] = rans::adapt(probs[base + ctx], bit);
        };
        bool prev = false;
        for (int32_t c : band.values) {
            put(prev ? 1 : 0, c != 0);
            prev = c != 0;
            if (c == 0) {
                continue;
            }
            put(2, c < 0);
            const uint32_t m = static_cast<uint32_t>(std::abs(c)) - 1;
            uint32_t node = 1;
            for (uint32_t k = band.width; k-- > 0;) {
                const uint32_t bit = (m >> k) & 1;
                put(3 + node, bit);
                node = 2 * node + bit;
            }
        }
    }
    uint32_t x = 1u << 16;
    Bytes rev;
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const auto [f, s] = symbols[i];
        while (x >= f << 20) {
            rev.push_back(static_cast<uint8_t>(x >> 8));
            rev.push_back(static_cast<uint8_t>(x));
            x >>= 16;
        }
        x = (x / f) * 4096 + (x % f) + s;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        rev.push_back(static_cast<uint8_t>(x >> shift));
    }
    Bytes out{static_cast<uint8_t>(bands.size())};
    for (const RefBand& band : bands) {
        out.push_back(static_cast<uint8_t>(band.width));
    }
    out.insert(out.end(), rev.rbegin(), rev.rend());
    return out;
}

Bytes reference_encode(const std::vector<Band>& bands) {
    std::vector<RefBand> ref;
    for (const Band& band : bands) {
        ref.push_back({natural_width(band), std::vector<int32_t>(band.begin(), band.end())});
    }
    return reference_encode(ref);
}

Bytes encode(const std::vector<Band>& bands) {
    std::vector<std::span<const int16_t>> views(bands.begin(), bands.end());
    return encode_coeffs(views).value();
}

std::vector<std::size_t> lengths_of(const std::vector<Band>& bands) {
    std::vector<std::size_t> lengths;
    for (const Band& band : bands) {
        lengths.push_back(band.size());
    }
    return lengths;
}

// Decodes with both entry points and checks that they agree.
std::expected<std::vector<Band>, CModelError> decode_both(const Bytes& stream,
                                                          const std::vector<std::size_t>& lengths) {
    auto nested = decode_coeffs(stream, lengths);
    std::size_t total = 0;
    for (std::size_t n : lengths) {
        total += n;
    }
    Band flat(total);
    auto into = decode_coeffs_into(stream, lengths, flat);
    EXPECT_EQ(nested.has_value(), into.has_value());
    if (!nested) {
        if (!into) {
            EXPECT_EQ(nested.error(), into.error());
        }
        return nested;
    }
    Band joined;
    for (const Band& band : *nested) {
        joined.insert(joined.end(), band.begin(), band.end());
    }
    EXPECT_EQ(joined, flat);
    return nested;
}

TEST(CModelMessage, FixedTexts) {
    EXPECT_EQ(message(CModelError::StreamTruncated), "Stream truncated");
    EXPECT_EQ(message(CModelError::InconsistentLength),
              "Inconsistent length in coefficient stream");
}

TEST(CModelLayout, OffsetsAndTotal) {
    struct Case {
        std::vector<uint32_t> widths;
        std::vector<uint32_t> offsets;
        uint32_t total;
    };
    const Case cases[] = {
        {{}, {}, 0},
        {{1}, {0}, 5},
        {{0, 2}, {0, 4}, 11},
        {{3, 1, 16}, {0, 11, 16}, 16 + 65539},
    };
    for (const Case& c : cases) {
        const Layout lay = layout(c.widths);
        EXPECT_EQ(lay.offsets, c.offsets);
        EXPECT_EQ(lay.bits, c.widths);
        EXPECT_EQ(lay.total, c.total);
    }
}

TEST(CModelFormat, KnownStreams) {
    struct Case {
        std::vector<Band> bands;
        Bytes stream;
    };
    const Case cases[] = {
        {{}, {0x00, 0x00, 0x00, 0x01, 0x00}},
        {{{0}}, {0x01, 0x01, 0x00, 0x00, 0x02, 0x00}},
        {{{3, 0, -1}}, {0x01, 0x02, 0x80, 0x29, 0x25, 0x02}},
        {{{5, -3}, {0, 0, 1, 0}, {-32768, 32767, 0}},
         {0x03, 0x03, 0x01, 0x10, 0x74, 0x2A, 0x13, 0x00, 0x3F, 0x5F, 0xD8, 0xF9, 0x00, 0x46}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stream));
        EXPECT_EQ(encode(c.bands), c.stream);
        EXPECT_EQ(reference_encode(c.bands), c.stream);
        auto decoded = decode_both(c.stream, lengths_of(c.bands));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bands);
    }
}

// Random band lists of every shape, byte-compared with the reference and decoded back.
TEST(CModelRoundTrip, MatchesReferenceOnRandomBands) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> full(-32768, 32767);
    for (int round = 0; round < 300; ++round) {
        std::vector<Band> bands(rng() % 12);
        for (Band& band : bands) {
            const std::size_t n = rng() % 5 == 0 ? 0 : rng() % 400;
            switch (rng() % 5) {
                case 0:
                    band.assign(n, 0);
                    break;
                case 1:
                    band.resize(n);
                    for (int16_t& c : band) {
                        c = static_cast<int16_t>(full(rng));
                    }
                    break;
                case 2:
                    band.resize(n);
                    for (int16_t& c : band) {
                        const int16_t ends[] = {-32768, 32767, 0, -1, 1};
                        c = ends[rng() % 5];
                    }
                    break;
                default:
                    band = laplacian(rng, n, std::ldexp(1.0, static_cast<int>(rng() % 14)) / 4);
                    break;
            }
        }
        const Bytes stream = encode(bands);
        ASSERT_EQ(stream, reference_encode(bands)) << "round " << round;
        auto decoded = decode_both(stream, lengths_of(bands));
        ASSERT_TRUE(decoded.has_value()) << "round " << round;
        ASSERT_EQ(*decoded, bands) << "round " << round;
    }
}

TEST(CModelRoundTrip, ElevenLargeLaplacianBands) {
    std::mt19937 rng(7);
    std::vector<Band> bands;
    bands.push_back(laplacian(rng, 1'000'000, 3000.0));
    for (int level = 0; level < 10; ++level) {
        bands.push_back(laplacian(rng, 1'000'000, std::ldexp(1.0, level) / 2));
    }
    const Bytes stream = encode(bands);
    auto decoded = decode_both(stream, lengths_of(bands));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bands);
    // The plain reference keeps 8 bytes per decision: compare one long band only.
    EXPECT_EQ(encode({bands[5]}), reference_encode({bands[5]}));
}

// The encoder models and packs a chunk at a time (2^18 coefficients, 4 * (2^16 + 3) at
// width 16; the last band is one chunk), last chunk first, the first pass of each band
// running while the band after it is packed.  Bands around and across those lengths,
// with the zero-flag predecessor of a chunk start both zero and non-zero, must still give
// the reference's bytes.
TEST(CModelRoundTrip, ChunkBoundaries) {
    constexpr std::size_t kChunk = std::size_t{1} << 18;
    constexpr std::size_t kChunk16 = 4 * ((std::size_t{1} << 16) + 3);
    std::mt19937 rng(31);
    // Mostly zeros with rare wide values: width 16 without 18 decisions per coefficient.
    const auto sparse_wide = [&rng](std::size_t n) {
        Band band = laplacian(rng, n, 3000.0);
        for (std::size_t i = 0; i < n; ++i) {
            if (rng() % 10 != 0) {
                band[i] = 0;
            }
        }
        band[n / 2] = -32768;
        return band;
    };
    struct Case {
        const char* name;
        std::vector<Band> bands;
    };
    std::vector<Case> cases;
    {
        std::vector<Band> bands = {laplacian(rng, kChunk - 1, 3.0), laplacian(rng, kChunk, 1.0),
                                   laplacian(rng, kChunk + 1, 2.0), Band{5, -1}};
        bands[2][kChunk - 1] = 7;
        cases.push_back({"one short of a chunk, one chunk, one over", std::move(bands)});
        // Packed first, so one chunk however long.
        cases.push_back({"long last band", {Band{1, 0, -2}, laplacian(rng, 2 * kChunk + 5, 2.0)}});
    }
    {
        std::vector<Band> bands = {
            Band{},    sparse_wide(2 * kChunk16 + 1), Band{},
            Band{0},   Band(kChunk + 2, 0),           laplacian(rng, 3 * kChunk / 2, 6.0),
            Band{0, 3}};
        bands[1][kChunk16 - 1] = 0;
        bands[1][2 * kChunk16 - 1] = 1;
        bands[5][kChunk - 1] = 0;
        cases.push_back({"width 16 chunks, empty and tiny bands between", std::move(bands)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = encode(c.bands);
        ASSERT_EQ(stream, reference_encode(c.bands));
        auto decoded = decode_both(stream, lengths_of(c.bands));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bands);
    }
}

TEST(CModelRoundTrip, MostBandsRepresentable) {
    std::vector<Band> bands(255, Band{1, -2});
    const Bytes stream = encode(bands);
    EXPECT_EQ(stream, reference_encode(bands));
    auto decoded = decode_both(stream, lengths_of(bands));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bands);

    // 256 bands cannot be framed: an error rather than a stream that decodes wrongly.
    bands.emplace_back();
    std::vector<std::span<const int16_t>> views(bands.begin(), bands.end());
    const auto refused = encode_coeffs(views);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(message(refused.error()), "More than 255 bands");
}

// Streams the encoder does not write but a decoder must take as they are.
TEST(CModelDecode, ForeignWidths) {
    struct Case {
        const char* name;
        std::vector<RefBand> bands;
        std::vector<Band> expected;
    };
    const Case cases[] = {
        // No magnitude bits: every non-zero coefficient is +-1.
        {"width 0", {{0, {0, 5, -7, 0, 1}}}, {{0, 1, -1, 0, 1}}},
        // Magnitude bits 0x7FFF with a positive sign: 32768 wraps to -32768.
        {"positive 32768", {{16, {32768, -32768, 32767, 0}}}, {{-32768, -32768, 32767, 0}}},
        {"wider than needed", {{5, {3, -1}}, {16, {2}}}, {{3, -1}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_both(reference_encode(c.bands), lengths_of(c.expected));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.expected);
    }
}

TEST(CModelDecode, LengthsFromCaller) {
    const std::vector<Band> bands = {{4, 0, -2}, {9, 9, 9, 0, 1}};
    Bytes stream = encode(bands);
    stream.push_back(0xEE);  // bytes after the last word are ignored
    stream.push_back(0x77);
    auto decoded = decode_both(stream, {3, 5});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bands);

    // A shorter last band yields its prefix.
    decoded = decode_both(stream, {3, 2});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)[1], (Band{9, 9}));
}

TEST(CModelDecode, HeaderErrors) {
    using enum CModelError;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::size_t> lengths;
        CModelError error;
    };
    const Case cases[] = {
        {"empty stream", {}, {}, StreamTruncated},
        {"empty stream, bands given", {}, {1}, StreamTruncated},
        {"count above bands given", {0x02, 0x01, 0x01, 0, 0, 1, 0}, {1}, InconsistentLength},
        {"count below bands given", {0x00, 0, 0, 1, 0}, {0}, InconsistentLength},
        {"count checked before widths", {0x03}, {1, 1}, InconsistentLength},
        {"widths cut off", {0x03, 0x01, 0x01}, {1, 1, 1}, StreamTruncated},
        {"width above 16", {0x02, 0x01, 0x11, 0, 0, 1, 0}, {1, 1}, InconsistentLength},
        {"width 255", {0x01, 0xFF, 0, 0, 1, 0}, {0}, InconsistentLength},
        {"width checked before state", {0x01, 0x11}, {1}, InconsistentLength},
        {"no state", {0x01, 0x01}, {1}, StreamTruncated},
        {"state cut", {0x01, 0x01, 0x00, 0x00, 0x02}, {1}, StreamTruncated},
        {"state cut, no bands", {0x00, 0x00, 0x00, 0x01}, {}, StreamTruncated},
        {"word needed past the end", {0x01, 0x10, 0x00, 0x00, 0x01, 0x00}, {64}, StreamTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_both(c.stream, c.lengths);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// The decoder reads exactly the words the encoder wrote, so any shortening shows.
// Each prefix sits in its own exact-size buffer so a sanitiser sees any over-read.
TEST(CModelDecode, EveryTruncationIsReported) {
    std::mt19937 rng(99);
    const std::vector<Band> bands = {
        laplacian(rng, 40, 200.0), {}, laplacian(rng, 300, 2.0), Band(17, 0), {-32768, 32767}};
    const Bytes stream = encode(bands);
    const std::vector<std::size_t> lengths = lengths_of(bands);
    ASSERT_TRUE(decode_both(stream, lengths).has_value());
    for (std::size_t size = 1 + bands.size(); size < stream.size(); ++size) {
        const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
        auto decoded = decode_both(cut, lengths);
        ASSERT_FALSE(decoded.has_value()) << "size " << size;
        EXPECT_EQ(decoded.error(), CModelError::StreamTruncated) << "size " << size;
    }
}

TEST(CModelDecode, FlatOutputMustMatchLengths) {
    const Bytes stream = encode({{1, 2}, {3}});
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::vector<std::size_t> lengths;
        std::size_t out_size;
    };
    const Case cases[] = {{{2, 1}, 2}, {{2, 1}, 4}, {{2, 1}, 0}, {{huge, 4}, 3}};
    for (const Case& c : cases) {
        Band out(c.out_size);
        auto result = decode_coeffs_into(stream, c.lengths, out);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CModelError::InconsistentLength);
    }
}

// Band lengths come from a container header; the nested form allocates them itself and
// must refuse more than the 32-bit target could hold before touching memory (allocation
// failure, as everywhere), while lengths whose sum overflows are inconsistent, as they
// are for the flat form.
TEST(CModelDecode, RefusesOversizedBands) {
    const Bytes stream = encode({{1}, {2}});
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    const std::vector<std::size_t> too_big[] = {{1u << 30, 0}, {(1u << 30) - 1, 1}};
    for (const auto& lengths : too_big) {
        EXPECT_THROW((void)decode_coeffs(stream, lengths), std::bad_alloc);
    }
    if constexpr (sizeof(std::size_t) == sizeof(uint64_t)) {
        const std::vector<std::size_t> overflowing = {huge, 2};
        auto overflow = decode_coeffs(stream, overflowing);
        ASSERT_FALSE(overflow.has_value());
        EXPECT_EQ(overflow.error(), CModelError::InconsistentLength);
    }
    // Header errors still come first.
    auto result = decode_coeffs(Bytes{0x02, 0x01}, too_big[0]);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CModelError::StreamTruncated);
}

// floor(x * ceil(2^44 / f) / 2^44) == x / f for every f in 1..4095 and x < f * 2^20.
// The excess over x / f grows with x, so the top quotients are checked in full and the
// rest densely, each at both ends of its step (x = q f and x = q f + f - 1).
TEST(CModelReciprocal, ExactForAllFrequencies) {
    for (uint32_t f = 1; f < rans::kProbScale; ++f) {
        const uint32_t top = 1u << 20;
        for (uint32_t q = 0; q < top; q = q + 1 < top - 4096 ? q + 97 : q + 1) {
            const uint32_t low = q * f;
            const uint32_t high = low + f - 1;
            ASSERT_EQ(rans::div_by_freq(low, f), q) << "f " << f << " x " << low;
            ASSERT_EQ(rans::div_by_freq(high, f), q) << "f " << f << " x " << high;
        }
    }
}

// The coder adapts without the clamp of rans::adapt, which must therefore never act.
TEST(CModelReciprocal, AdaptNeverClamps) {
    for (uint32_t p = 1; p < rans::kProbScale; ++p) {
        EXPECT_EQ(rans::adapt(static_cast<uint16_t>(p), 0), p + ((4096 - p) >> 4));
        EXPECT_EQ(rans::adapt(static_cast<uint16_t>(p), 1), p - (p >> 4));
    }
}

}  // namespace
}  // namespace kestrine::cmodel
