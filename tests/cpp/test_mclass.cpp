// Magnitude-class coefficient coder: round trips over coefficient distributions, pinned
// streams, decoder errors on damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/mclass.h"
#include "tests/cpp/laplacian.h"

namespace kestrine::mclass {
namespace {

using Bytes = std::vector<uint8_t>;
using Band = std::vector<int16_t>;

std::vector<std::span<const int16_t>> views(const std::vector<Band>& bands) {
    return {bands.begin(), bands.end()};
}

std::vector<std::size_t> lengths(const std::vector<Band>& bands) {
    std::vector<std::size_t> n;
    for (const Band& b : bands) {
        n.push_back(b.size());
    }
    return n;
}

Band flatten(const std::vector<Band>& bands) {
    Band flat;
    for (const Band& b : bands) {
        flat.insert(flat.end(), b.begin(), b.end());
    }
    return flat;
}

Bytes encode(const std::vector<Band>& bands) {
    auto stream = encode_coeffs(views(bands));
    EXPECT_TRUE(stream.has_value());
    return stream ? *stream : Bytes{};
}

std::expected<Band, MclassError> decode(std::span<const uint8_t> stream,
                                        const std::vector<std::size_t>& n) {
    Band out(std::accumulate(n.begin(), n.end(), std::size_t{0}));
    auto r = decode_coeffs_into(stream, n, out);
    if (!r) {
        return std::unexpected(r.error());
    }
    return out;
}

// A wavelet-like decomposition of `samples`: the approximation, then details from the
// finest (small values) to the coarsest (large ones), each half as long as the one before.
std::vector<Band> pyramid(std::mt19937& rng, std::size_t samples, int levels, double scale) {
    std::vector<Band> bands;
    bands.push_back(laplacian(rng, samples >> levels, 300 * scale));
    for (int level = 1; level <= levels; ++level) {
        bands.push_back(laplacian(rng, samples >> level, scale * std::ldexp(1.0, level - 1)));
    }
    return bands;
}

struct Case {
    std::string name;
    std::vector<Band> bands;
};

std::vector<Case> cases() {
    std::mt19937 rng(25);
    std::vector<Case> out;
    out.push_back({"no_bands", {}});
    out.push_back({"all_zero", {Band(100, 0), Band(50, 0), Band(25, 0)}});
    out.push_back({"one_band", {laplacian(rng, 1000, 20.0)}});
    out.push_back({"single_coefficient", {Band{-7}}});
    out.push_back({"single_one", {Band{0}, Band{1}}});
    out.push_back({"empty_bands", {Band{}, Band{3, -3}, Band{}, Band{}, Band{0, 9}}});
    out.push_back({"widest", {Band{-32768, 32767, -32768, 0, 32767, -1}, Band{-32768, 32767}}});
    // Neighbouring approximation values whose differences wrap modulo 2^16.
    out.push_back({"wrapping_steps", {Band{32767, -32768, 32767, -32768, 0, -32768}, Band{1}}});
    Band every_class;
    for (int k = 0; k <= 15; ++k) {
        const int lo = k == 0 ? 0 : 1 << (k - 1);
        for (const int v : {lo, (lo * 3 + 1) / 2, 2 * lo - 1}) {
            every_class.push_back(static_cast<int16_t>(v));
            every_class.push_back(static_cast<int16_t>(-v));
        }
    }
    every_class.push_back(-32768);
    out.push_back({"every_class_and_half", {every_class, every_class, every_class}});
    out.push_back(
        {"narrow_and_wide",
         {laplacian(rng, 3000, 2.0), laplacian(rng, 3000, 2000.0), laplacian(rng, 1500, 1.0)}});
    out.push_back({"sparse", {Band(5000, 0), [&] {
                                  Band b(20000, 0);
                                  for (std::size_t i = 0; i < b.size(); i += 997) {
                                      b[i] = static_cast<int16_t>(i % 2 ? -1000 : 3);
                                  }
                                  return b;
                              }()}});
    out.push_back({"pyramid_1m", pyramid(rng, 1 << 20, 10, 1.1)});
    // Mostly long stretches of zeros, so coded with runs: narrow and wide tables, runs
    // across blocks and up to the band's end.
    const auto mostly_zero = [&](std::size_t n, double mean) {
        Band b = laplacian(rng, n, mean);
        for (std::size_t i = 0; i < n; ++i) {
            b[i] = (i / 64) % 8 == 3 ? b[i] : 0;
        }
        return b;
    };
    Band tail(200, 0);
    std::fill_n(tail.begin(), 10, int16_t{-3});
    out.push_back(
        {"runs", {mostly_zero(300001, 900.0), mostly_zero(150001, 4.0), Band(33, 0), tail}});
    // Odd lengths around the block size, so blocks end inside bands and bands inside blocks.
    out.push_back({"block_edges",
                   {laplacian(rng, 65535, 5.0), laplacian(rng, 65537, 300.0),
                    laplacian(rng, 1, 3.0), laplacian(rng, 131073, 0.5)}});
    std::vector<Band> many;
    for (int b = 0; b < 255; ++b) {
        many.push_back(laplacian(rng, static_cast<std::size_t>(b % 7), 1.0 + b));
    }
    out.push_back({"most_bands", many});
    return out;
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, DecodesWhatWasEncoded) {
    const auto& bands = GetParam().bands;
    const Bytes stream = encode(bands);
    auto out = decode(stream, lengths(bands));
    ASSERT_TRUE(out.has_value()) << message(out.error());
    EXPECT_EQ(*out, flatten(bands));
}

INSTANTIATE_TEST_SUITE_P(Distributions, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// FNV-1a: a stream's digest, so the exact bytes are pinned on every platform and build.
uint64_t digest(std::span<const uint8_t> bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const uint8_t b : bytes) {
        h = (h ^ b) * 0x100000001b3ull;
    }
    return h;
}

TEST(MclassFormat, KnownStreams) {
    // Small enough to read: an approximation band coded as its differences 0, 2, -5, 4
    // (class 3; symbols 0, 2, 4, 4), four steps, two states and no word (rANS section of 8
    // bytes), then the raw bits: 0 (sign of 2), 1 1 (sign of -5, its low bit), 0 0 (4).
    EXPECT_EQ(encode({Band{0, 2, -3, 1}}),
              (Bytes{0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0xBA, 0x00, 0x26,
                     0x00, 0x15, 0x2B, 0x26, 0x00, 0x06}));
    // Larger ones by digest: several blocks, both table widths, the approximation's
    // differences.
    std::mt19937 rng(7);
    const auto big = pyramid(rng, 1 << 18, 8, 3.0);
    EXPECT_EQ(digest(encode(big)), 14113638971037029352ull);
    const auto all = cases();
    const auto named = [&](const std::string& name) {
        return std::find_if(all.begin(), all.end(), [&](const Case& c) { return c.name == name; });
    };
    ASSERT_NE(named("block_edges"), all.end());
    EXPECT_EQ(digest(encode(named("block_edges")->bands)), 12586908718174299103ull);
    // Bands that are mostly long stretches of zeros are flagged for runs in their band
    // byte (0x80 | class); the all-zero one codes nothing.
    const Bytes runs = encode(named("runs")->bands);
    EXPECT_EQ(Bytes(runs.begin() + 1, runs.begin() + 5), (Bytes{0x80 | 14, 0x80 | 6, 0, 0x80 | 2}));
}

TEST(MclassMessage, FixedTexts) {
    EXPECT_EQ(message(MclassError::StreamTruncated), "Stream truncated");
    EXPECT_EQ(message(MclassError::InconsistentLength),
              "Inconsistent length in coefficient stream");
    EXPECT_EQ(message(MclassError::TooManyBands), "More than 255 bands");
    EXPECT_EQ(message(MclassError::CorruptStream), "Corrupt coefficient stream");
    EXPECT_EQ(message(static_cast<MclassError>(9)), "Unknown error");
}

TEST(MclassEncode, RefusesMoreThan255Bands) {
    const std::vector<Band> bands(256, Band{1});
    auto r = encode_coeffs(views(bands));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MclassError::TooManyBands);
}

struct HeaderCase {
    std::string name;
    Bytes stream;
    std::vector<std::size_t> lengths;
    MclassError error;
};

TEST(MclassDecode, HeaderErrors) {
    const std::vector<HeaderCase> table = {
        {"empty", {}, {1}, MclassError::StreamTruncated},
        {"band_count", {2, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {1}, MclassError::InconsistentLength},
        {"classes_missing", {2, 1}, {1, 1}, MclassError::StreamTruncated},
        {"length_missing", {1, 1, 1, 0, 0, 0, 0, 0}, {1}, MclassError::StreamTruncated},
        {"class_above_16", {1, 17, 1, 0, 0, 0, 0, 0, 0, 0}, {1}, MclassError::CorruptStream},
        {"class_above_16_with_runs",
         {1, 0x91, 1, 0, 0, 0, 0, 0, 0, 0},
         {1},
         MclassError::CorruptStream},
        {"section_past_end",
         {1, 1, 1, 0, 0, 0, 9, 0, 0, 0, 1, 2},
         {1},
         MclassError::StreamTruncated},
        {"no_block", {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {1}, MclassError::StreamTruncated},
        {"more_steps_than_coefficients",
         {1, 1, 2, 0, 0, 0, 0, 0, 0, 0},
         {1},
         MclassError::CorruptStream},
        {"no_steps",
         {1, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
         {1},
         MclassError::CorruptStream},
        {"all_zero_with_spare_bytes",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         {3},
         MclassError::CorruptStream},
    };
    for (const auto& c : table) {
        auto r = decode(c.stream, c.lengths);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(MclassDecode, OutputMustMatchLengths) {
    const Bytes stream = encode({Band{1, 2, 3}});
    Band out(2);
    const std::vector<std::size_t> n = {3};
    auto r = decode_coeffs_into(stream, n, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MclassError::InconsistentLength);
    // Lengths whose sum wraps around must not pass for a small total.
    const std::vector<std::size_t> wrapping = {SIZE_MAX, 4};
    Band three(3);
    EXPECT_EQ(decode_coeffs_into(stream, wrapping, three).error(), MclassError::InconsistentLength);
}

// Every prefix of a stream, and the stream with a byte too many, is refused.
TEST(MclassDecode, EveryTruncationIsReported) {
    std::mt19937 rng(3);
    const std::vector<Band> bands = {laplacian(rng, 200, 400.0), laplacian(rng, 700, 3.0),
                                     laplacian(rng, 350, 30.0)};
    const Bytes stream = encode(bands);
    for (std::size_t size = 0; size < stream.size(); ++size) {
        auto r = decode(std::span(stream).first(size), lengths(bands));
        EXPECT_FALSE(r.has_value()) << size;
    }
    Bytes longer = stream;
    longer.push_back(0);
    auto r = decode(longer, lengths(bands));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MclassError::CorruptStream);
}

// A damaged byte anywhere either fails or decodes to some coefficients: never more work
// or memory than the lengths say (the sanitizer builds and the fuzz target check the rest).
TEST(MclassDecode, DamagedStreamsFailOrDecode) {
    std::mt19937 rng(11);
    const std::vector<Band> bands = {laplacian(rng, 64, 900.0), laplacian(rng, 500, 2.0),
                                     laplacian(rng, 250, 12.0)};
    const Bytes stream = encode(bands);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        Bytes damaged = stream;
        damaged[i] ^= 0x5A;
        refused += !decode(damaged, lengths(bands)).has_value();
    }
    // The state and length checks catch most damage to the coded section.
    EXPECT_GT(refused, stream.size() / 2);
}

}  // namespace
}  // namespace kestrine::mclass
