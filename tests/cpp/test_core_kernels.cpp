// The signal kernels around the transform: sanitising, normalisation,
// quantisation with its dead zone, dequantisation and de-normalisation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <vector>

#include "src/normalize.h"
#include "src/quantize.h"

namespace kestrine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The kernel must match roundf with the NaN and saturation rules on every
// float. Each slice runs through quantize_band (the vector path for all but a
// tail). From 2^23 up every float is an integer and roundf returns it
// unchanged, so the reference skips the libm call there; two threads share
// the work to keep the test quick.
// Under an emulator all 2^32 floats take too long: KESTRINE_TEST_SAMPLE=N
// checks every Nth slice plus the slices holding the rounding and saturation
// boundaries.
constexpr std::size_t kSlice = std::size_t{1} << 16;

uint64_t sample_stride() {
    const char* text = std::getenv("KESTRINE_TEST_SAMPLE");
    const unsigned long long n = text ? std::strtoull(text, nullptr, 10) : 0;
    return n > 1 ? n : 1;
}

bool sampled(uint64_t base, uint64_t stride) {
    if ((base / kSlice) % stride == 0) {
        return true;
    }
    for (float x : {0.5f, 1.5f, 8388608.0f, 32766.5f, 32767.0f, 32767.5f, 32768.0f, kInf, kNaN}) {
        for (float v : {x, -x}) {
            if (std::bit_cast<uint32_t>(v) / kSlice == base / kSlice) {
                return true;
            }
        }
    }
    return false;
}

uint64_t count_rounding_mismatches(uint64_t begin, uint64_t end, uint32_t& first_bad) {
    const uint64_t stride = sample_stride();
    std::vector<float> in(kSlice);
    std::vector<int16_t> out(kSlice);
    uint64_t mismatches = 0;
    for (uint64_t base = begin; base < end; base += kSlice) {
        if (!sampled(base, stride)) {
            continue;
        }
        for (std::size_t i = 0; i < kSlice; ++i) {
            in[i] = std::bit_cast<float>(static_cast<uint32_t>(base + i));
        }
        quantize_band(in, 1.0f, 0, out);
        for (std::size_t i = 0; i < kSlice; ++i) {
            const float x = in[i];
            const float r = std::fabs(x) < 8388608.0f ? std::roundf(x) : x;
            const int16_t expected = r != r           ? int16_t{32767}
                                     : r >= 32767.0f  ? int16_t{32767}
                                     : r <= -32768.0f ? int16_t{-32768}
                                                      : static_cast<int16_t>(r);
            if (out[i] != expected && mismatches++ == 0) {
                first_bad = static_cast<uint32_t>(base + i);
            }
        }
    }
    return mismatches;
}

TEST(Quantize, MatchesRoundfOnEveryFloat) {
    constexpr uint64_t kHalf = uint64_t{1} << 31;
    uint32_t first_bad[2] = {0, 0};
    auto upper = std::async(std::launch::async, count_rounding_mismatches, kHalf, 2 * kHalf,
                            std::ref(first_bad[1]));
    const uint64_t lower = count_rounding_mismatches(0, kHalf, first_bad[0]);
    const uint64_t high = upper.get();
    EXPECT_EQ(lower, 0u) << "first mismatch at bits 0x" << std::hex << first_bad[0];
    EXPECT_EQ(high, 0u) << "first mismatch at bits 0x" << std::hex << first_bad[1];
}

TEST(Quantize, ValueRules) {
    struct Case {
        float x;
        int16_t q;
    } cases[] = {{0.5f, 1},         {-0.5f, -1},         {1.5f, 2},           {2.5f, 3},
                 {-2.5f, -3},       {0.49999997f, 0},    {-0.49999997f, 0},   {32766.5f, 32767},
                 {32767.5f, 32767}, {-32768.4f, -32768}, {-32768.5f, -32768}, {1e30f, 32767},
                 {-1e30f, -32768},  {kInf, 32767},       {-kInf, -32768},     {kNaN, 32767},
                 {-0.0f, 0},        {8388609.0f, 32767}};
    for (const auto& c : cases) {
        EXPECT_EQ(quantize_value(c.x), c.q) << c.x;
    }
}

TEST(Quantize, ProductIsRoundedBeforeRounding) {
    // 0.1f * 5 rounds to 0.5 exactly in float, so it quantises to 1.
    std::vector<float> in(16, 0.1f);
    std::vector<int16_t> out(16);
    quantize_band(in, 5.0f, 0, out);
    for (int16_t q : out) EXPECT_EQ(q, 1);
}

TEST(DeadZone, ThresholdTable) {
    const unsigned expected[3][7] = {
        {0, 0, 1, 1, 2, 2, 3}, {0, 0, 3, 3, 6, 6, 9}, {0, 0, 7, 7, 14, 14, 21}};
    for (unsigned cutoff = 0; cutoff < 3; ++cutoff) {
        for (unsigned scale = 6; scale <= 12; ++scale) {
            EXPECT_EQ(dead_zone_threshold(scale, cutoff), expected[cutoff][scale - 6])
                << "scale " << scale << " cutoff " << cutoff;
        }
    }
}

TEST(DeadZone, ZeroesMagnitudesBelowThreshold) {
    // Both the vector body (first 16) and the scalar tail (last 3) see every value.
    const std::vector<float> in = {0, 1,  -1,  20, -20, 21, -21, 22, 32767, -32768,
                                   5, -5, 100, 13, -14, 15, 3,   0,  -21};
    std::vector<int16_t> out(in.size());
    for (unsigned threshold : {0u, 1u, 14u, 21u, 40000u}) {
        quantize_band(in, 1.0f, threshold, out);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const auto q = static_cast<int>(in[i]);
            const int magnitude = q < 0 ? -q : q;
            EXPECT_EQ(out[i], magnitude < static_cast<int>(threshold) ? 0 : q)
                << "threshold " << threshold << " value " << q;
        }
    }
}

TEST(Dequantize, MultipliesEveryValueByTheReciprocal) {
    const std::vector<int16_t> values = {0, 1, -1, 2, 32767, -32768, 1000, -999, 7, 3, -3};
    std::vector<uint8_t> bytes;
    for (int16_t v : values) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    const float reciprocal = 1.0f / 3.0f;
    std::vector<float> out(values.size());
    dequantize(bytes, reciprocal, out);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]),
                  std::bit_cast<uint32_t>(reciprocal * static_cast<float>(values[i])));
    }
}

TEST(Sanitize, ReplacesNonFiniteAndTracksRange) {
    for (std::size_t n : {3u, 9u}) {  // scalar only, and vector plus tail
        std::vector<float> in = {kNaN, 0.25f, kInf, -kInf, -2.0f, 0.5f, 0.75f, -0.5f, 0.0f};
        in.resize(n);
        std::vector<float> out(n);
        const Range r = sanitize(in, out);
        const std::vector<float> expected = {0.0f, 0.25f, 1.0f,  0.0f, -2.0f,
                                             0.5f, 0.75f, -0.5f, 0.0f};
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expected[i]) << i;
        EXPECT_EQ(r.minimum, n == 3 ? 0.0f : -2.0f);
        EXPECT_EQ(r.maximum, 1.0f);
    }
}

TEST(Sanitize, FirstZeroDecidesTheSignOfAZeroExtreme) {
    // A scalar min keeps the first of equal values; the vector path must agree.
    for (std::size_t first = 0; first < 9; ++first) {
        for (float head : {0.0f, -0.0f}) {
            std::vector<float> in(9, 0.0f);
            for (std::size_t i = 0; i < 9; ++i) in[i] = (i % 2) ? 0.0f : -0.0f;
            in[first] = head;
            for (std::size_t i = 0; i < first; ++i) in[i] = 1.0f;
            std::vector<float> out(9);
            const Range r = sanitize(in, out);
            EXPECT_EQ(std::signbit(r.minimum), std::signbit(head)) << first;
            if (first > 0) {
                EXPECT_EQ(r.maximum, 1.0f);
            }
        }
    }
}

TEST(Normalize, OneAccumulatorInIndexOrder) {
    std::vector<float> values(1001);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = std::sin(static_cast<float>(i) * 0.37f) * 3.0f + 0.001f * static_cast<float>(i);
    }
    auto expected = values;
    float mn = kInf, mx = -kInf;
    for (float v : values) {
        mn = std::fmin(mn, v);
        mx = std::fmax(mx, v);
    }
    const float range = mx - mn;
    const float inv = 1.0f / range;
    float sum = 0.0f;
    for (float& v : expected) {
        v = inv * (v - mn);
        sum += v;
    }
    const float mean = sum / static_cast<float>(expected.size());
    for (float& v : expected) v = v - mean;

    EXPECT_EQ(normalize(values, mn, range, 0x1p-15f), mean);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(expected[i])) << i;
    }
}

// Only a zero range, or one whose reciprocal overflows, is a constant: tiny
// ranges (signals in volts or tesla) are normalised like any other.
TEST(Normalize, OnlyZeroOrUninvertibleRangeIsConstant) {
    const float smallest_invertible = std::bit_cast<float>(0x00200001u);  // just above 2^-128
    ASSERT_TRUE(std::isfinite(1.0f / smallest_invertible));
    ASSERT_FALSE(std::isfinite(1.0f / std::nextafter(smallest_invertible, 0.0f)));
    struct Case {
        float range;
        bool constant;
    };
    for (const Case c : {Case{0.0f, true}, Case{std::nextafter(smallest_invertible, 0.0f), true},
                         Case{smallest_invertible, false}, Case{1e-30f, false},
                         Case{std::bit_cast<float>(0x3727C5ACu), false}, Case{1.0f, false}}) {
        EXPECT_EQ(constant_range(c.range), c.constant) << c.range;
        std::vector<float> tiny = {0.0f, c.range, 0.0f, c.range};
        const float mean = normalize(tiny, 0.0f, c.range, 0x1p-15f);
        if (c.constant) {
            EXPECT_EQ(mean, 0.0f);
            EXPECT_EQ(tiny, std::vector<float>(4, 0.0f));
        } else {
            EXPECT_EQ(mean, 0.5f) << c.range;
            EXPECT_EQ(tiny, (std::vector<float>{-0.5f, 0.5f, -0.5f, 0.5f})) << c.range;
        }
    }
}

// The float sum stalls at 2^24 on long signals; the mean then comes from the
// double sum. Short signals keep the float sum's rounding.
TEST(Normalize, StalledFloatSumFallsBackToDoubleMean) {
    std::vector<float> values((std::size_t{1} << 25) + 3, 1.0f);
    values[0] = 0.0f;
    const float mean = normalize(values, 0.0f, 1.0f, 0x1p-15f);
    EXPECT_NEAR(mean, 1.0f, 1e-6f);
    EXPECT_NEAR(values[1], 0.0f, 1e-6f);

    // 0.1 summed ten times in float is 1.0000001; the double mean differs by
    // far less than the tolerance, so the float result stays.
    std::vector<float> short_values(10, 0.1f);
    short_values[0] = 0.0f;
    short_values[1] = 1.0f;
    std::vector<float> copy = short_values;
    float sum = 0.0f;
    for (float& v : copy) sum += v;
    EXPECT_EQ(normalize(short_values, 0.0f, 1.0f, 0x1p-15f), sum / 10.0f);
}

TEST(Denormalize, StepsRoundedSeparately) {
    std::vector<float> values = {0.1f, -0.3f, 0.7f, 1e-3f, 0.5f, -0.5f, 0.3333f};
    const float mn = -1.7f, mx = 3.9f, mean = 0.123f;
    auto expected = values;
    for (float& v : expected) {
        const float range = mx - mn;
        const float shifted = mean + v;
        const float scaled = range * shifted;
        v = mn + scaled;
    }
    denormalize(values, mn, mx, mean);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(expected[i]));
    }
}

}  // namespace
}  // namespace kestrine
