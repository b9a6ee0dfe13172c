// CDF 5/3 and 9/7 lifting executors: exact arithmetic against a literal scalar
// reference, worked examples, size rules, multi-level behaviour and every error.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wavelet/cdf53f.h"
#include "wavelet/cdf97f.h"

namespace kestrine::wavelet {
namespace {

using Signal = std::vector<float>;

// The seed is seed + n, so each length gets its own signal and that signal is the same on every
// run.
Signal random_signal(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed + static_cast<unsigned>(n));
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    Signal x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
    // Sizes are checked first, so memcmp never reads past the shorter span. memcmp then compares
    // the raw bytes, sign of zero and NaN payloads included.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Literal reading of the lifting formulas with mirrored neighbours, written
// independently of the executors' pass structure.
struct Reference {
    bool is97;
    // The lifting coefficients are given as exact float bit patterns, so the reference involves no
    // decimal-to-float rounding of its own.
    static constexpr float kAlpha = std::bit_cast<float>(0xBFCB0673u);
    static constexpr float kBeta = std::bit_cast<float>(0xBD5901AEu);
    static constexpr float kGamma = std::bit_cast<float>(0x3F620676u);
    static constexpr float kDelta = std::bit_cast<float>(0x3EE31355u);
    static constexpr float kZeta = std::bit_cast<float>(0x3F93263Du);
    static constexpr float kInvZeta = std::bit_cast<float>(0x3F5EAF70u);

    // Clamps the index into [0, n-1], so a neighbour past either end repeats the edge sample. v
    // must not be empty.
    static float at(const Signal& v, std::ptrdiff_t i) {
        const auto n = static_cast<std::ptrdiff_t>(v.size());
        return v[std::clamp<std::ptrdiff_t>(i, 0, n - 1)];
    }
    // s[j] += (d[j-1] + d[j]) * c. At j = 0 the clamp gives d[0] twice. For odd n, s has one more
    // element than d, so the last update also uses d[last] twice. For example, with n = 5, s[2]
    // uses d[1] + d[1].
    static void update(Signal& s, const Signal& d, float c) {
        for (std::size_t j = 0; j < s.size(); ++j) {
            const auto k = static_cast<std::ptrdiff_t>(j);
            s[j] = s[j] + (at(d, k - 1) + at(d, k)) * c;
        }
    }
    // out[i] = d[i] + (s[i] + s[i+1]) * c. For even n the last s[i+1] clamps to s[i]. d[i] is read
    // before out[i] is written, so passing d as out updates the details in place.
    static void predict(const Signal& s, const Signal& d, Signal& out, float c) {
        for (std::size_t i = 0; i < d.size(); ++i) {
            out[i] = d[i] + (s[i] + at(s, static_cast<std::ptrdiff_t>(i) + 1)) * c;
        }
    }

    std::pair<Signal, Signal> forward(const Signal& x) const {
        const std::size_t n = x.size();
        // The even samples give ceil(n/2) approximation slots and the odd samples floor(n/2)
        // detail slots.
        Signal s(n - n / 2), d(n / 2);
        const float first = is97 ? kAlpha : -0.5f;
        for (std::size_t i = 0; i < d.size(); ++i) {
            // When 2i+2 equals n (even n), the missing right neighbour is mirrored about x[n-1] to
            // x[n-2]. n must be at least 2.
            const float right = 2 * i + 2 < n ? x[2 * i + 2] : x[n - 2];
            d[i] = x[2 * i + 1] + (x[2 * i] + right) * first;
        }
        // The even samples are copied only after the details are built, because the first predict
        // reads the raw input.
        for (std::size_t j = 0; j < s.size(); ++j) s[j] = x[2 * j];
        if (!is97) {
            update(s, d, 0.25f);
            return {s, d};
        }
        update(s, d, kBeta);
        predict(s, d, d, kGamma);
        update(s, d, kDelta);
        // The final scaling multiplies the approximation by kZeta and the details by kInvZeta.
        for (float& v : s) v = v * kZeta;
        for (float& v : d) v = v * kInvZeta;
        return {s, d};
    }

    // Runs the forward steps in reverse with negated coefficients, starting by undoing the
    // scaling. In the last predict, the clamp makes s[i+1] past the end equal s[i], which then
    // holds x[n-2]: the same neighbour the forward mirror used.
    Signal inverse(Signal s, Signal d) const {
        if (is97) {
            for (float& v : s) v = v * kInvZeta;
            for (float& v : d) v = v * kZeta;
            update(s, d, -kDelta);
            predict(s, d, d, -kGamma);
            update(s, d, -kBeta);
            predict(s, d, d, -kAlpha);
        } else {
            update(s, d, -0.25f);
            predict(s, d, d, 0.5f);
        }
        Signal x(s.size() + d.size());
        // Interleaves the bands back into one signal: even positions take s[i/2] and odd positions
        // take d[i/2].
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? d[i / 2] : s[i / 2];
        return x;
    }
};

struct Method {
    const char* name;
    std::function<std::shared_ptr<const DwtExecutor>()> make;
    std::size_t minimum;
    std::size_t filter_length;
    bool is97;
};

// minimum is the shortest accepted input, and filter_length is the value each executor must
// report.
const Method kMethods[] = {
    {"cdf53", [] { return std::make_shared<const Cdf53>(); }, 3, 6, false},
    {"cdf97", [] { return std::make_shared<const Cdf97>(); }, 4, 10, true},
};

// gtest uses this overload to print the parameter by name when an assertion fails.
void PrintTo(const Method& m, std::ostream* os) {
    *os << m.name;
}

class Lifting : public ::testing::TestWithParam<Method> {};

// The name generator gives each instance its executor's name, for example
// Both/Lifting.Sizes/cdf53.
INSTANTIATE_TEST_SUITE_P(Both, Lifting, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

// Every length exercises a different split between the vector body and the
// scalar tail and both border cases, so the whole range is compared bit for bit.
// Long signals are lifted in blocks of 4096 samples, both ways: the lengths
// either side of one, two and three blocks put the last block's borders
// everywhere.
TEST_P(Lifting, SingleLevelMatchesReferenceBitForBit) {
    const Method& m = GetParam();
    const auto ex = m.make();
    const Reference ref{m.is97};
    std::vector<std::size_t> lengths;
    // Every length from the minimum up to 300.
    for (std::size_t n = m.minimum; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t blocks = 1; blocks <= 3; ++blocks) {
        // Six lengths either side of each multiple of 4096, for one to three blocks.
        for (std::size_t n = 4096 * blocks - 6; n <= 4096 * blocks + 6; ++n) lengths.push_back(n);
    }
    // A long odd length and a long even length.
    lengths.push_back(100003);
    lengths.push_back(100004);
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const Signal x = random_signal(n);
        const auto [s, d] = ref.forward(x);
        // The outputs are prefilled with NaN, so any slot the executor leaves unwritten shows up
        // as a bit mismatch.
        Signal a(s.size(), NAN), det(d.size(), NAN);
        ASSERT_TRUE(ex->execute_forward(x, a, det));
        ASSERT_TRUE(same_bits(a, s));
        ASSERT_TRUE(same_bits(det, d));

        Signal y(n, NAN);
        ASSERT_TRUE(ex->execute_inverse(a, det, y));
        // The executor's forward output already matched the reference, so the two inverses start
        // from the same bands and must agree exactly.
        ASSERT_TRUE(same_bits(y, ref.inverse(s, d)));
    }
}

// Below the top level the multi-level inverse lifts the even samples in the
// buffer holding the approximation they start from. Two levels at lengths
// either side of one to six blocks put both levels' block borders everywhere.
TEST_P(Lifting, TwoLevelInverseInPlaceMatchesReferenceBitForBit) {
    const Method& m = GetParam();
    const auto ex = m.make();
    const Reference ref{m.is97};
    for (std::size_t blocks = 1; blocks <= 6; ++blocks) {
        for (std::size_t n = 4096 * blocks - 6; n <= 4096 * blocks + 6; ++n) {
            SCOPED_TRACE(n);
            const auto [s1, d1] = ref.forward(random_signal(n));
            // The second level transforms the first level's approximation, as the multi-level
            // forward does.
            const auto [s2, d2] = ref.forward(s1);
            // The detail bands are listed finest first, as multi_idwt expects.
            const std::span<const float> details[] = {d1, d2};
            const auto y = ex->multi_idwt({details, s2});
            ASSERT_TRUE(y);
            ASSERT_TRUE(same_bits(*y, ref.inverse(ref.inverse(s2, d2), d1)));
        }
    }
}

TEST(Cdf53, WorkedExampleOnThreeSamples) {
    const Cdf53 ex;
    // Traced: d0 = 2 + (1 + 4) * -0.5 = -0.5; s0 = 1 + (d0 + d0) * 0.25 = 0.75; and s1 = 4 + (d0 +
    // d0) * 0.25 = 3.75, because the clamp repeats d0 for the missing d1.
    const Signal x{1.0f, 2.0f, 4.0f};
    Signal a(2), d(1);
    ASSERT_TRUE(ex.execute_forward(x, a, d));
    EXPECT_EQ(a, (Signal{0.75f, 3.75f}));
    EXPECT_EQ(d, (Signal{-0.5f}));
    Signal y(3);
    ASSERT_TRUE(ex.execute_inverse(a, d, y));
    EXPECT_EQ(y, x);
}

// Hand-expanded N = 4: the last detail sees x[2] doubled in the first predict and
// s[1] doubled in the second.
TEST(Cdf97, WorkedExampleOnFourSamples) {
    using R = Reference;
    const Signal x{3.0f, -1.0f, 2.5f, 7.0f};
    // Each line repeats the reference's float operations in the same order, so the forward result
    // can be compared bit for bit. The round trip is checked only to within 1e-5.
    float d0 = x[1] + (x[0] + x[2]) * R::kAlpha;
    float d1 = x[3] + (x[2] + x[2]) * R::kAlpha;
    float s0 = x[0] + (d0 + d0) * R::kBeta;
    float s1 = x[2] + (d0 + d1) * R::kBeta;
    d0 = d0 + (s0 + s1) * R::kGamma;
    d1 = d1 + (s1 + s1) * R::kGamma;
    s0 = s0 + (d0 + d0) * R::kDelta;
    s1 = s1 + (d0 + d1) * R::kDelta;
    const Signal want_a{s0 * R::kZeta, s1 * R::kZeta};
    const Signal want_d{d0 * R::kInvZeta, d1 * R::kInvZeta};

    const Cdf97 ex;
    Signal a(2), d(2);
    ASSERT_TRUE(ex.execute_forward(x, a, d));
    EXPECT_TRUE(same_bits(a, want_a));
    EXPECT_TRUE(same_bits(d, want_d));
    Signal y(4);
    ASSERT_TRUE(ex.execute_inverse(a, d, y));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(y[i], x[i], 1e-5f);
}

// Odd N: the last approximation takes its single detail neighbour twice, and the
// inverse puts it back at output[N-1].
TEST(Cdf53, OddLengthLastApproximation) {
    const Cdf53 ex;
    // Traced: d0 = 2 + (1 + 4) * -0.5 = -0.5 and d1 = 8 + (4 + 16) * -0.5 = -2, so a[2] = 16 +
    // (-4) * 0.25 = 15. Every value is exact in float, so the round trip is compared with
    // EXPECT_EQ.
    const Signal x{1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    Signal a(3), d(2);
    ASSERT_TRUE(ex.execute_forward(x, a, d));
    EXPECT_EQ(d, (Signal{-0.5f, -2.0f}));
    EXPECT_EQ(a[2], 16.0f + (-2.0f + -2.0f) * 0.25f);
    Signal y(5);
    ASSERT_TRUE(ex.execute_inverse(a, d, y));
    EXPECT_EQ(y, x);
}

TEST_P(Lifting, ConstantSignal) {
    const Method& m = GetParam();
    const auto ex = m.make();
    // The shortest accepted length, an odd length and an even length.
    for (std::size_t n : {m.minimum, std::size_t{9}, std::size_t{64}}) {
        const Signal x(n, 3.0f);
        auto r = ex->dwt(x, 1);
        ASSERT_TRUE(r);
        // cdf53 must give exactly zero details and keep the constant. cdf97 is held to tolerances,
        // and its approximation is expected at 3 * sqrt(2).
        for (float v : r->details) EXPECT_NEAR(v, 0.0f, m.is97 ? 1e-5f : 0.0f);
        for (float v : r->approximation) {
            if (m.is97) {
                EXPECT_NEAR(v, 3.0f * std::sqrt(2.0f), 1e-4f);
            } else {
                EXPECT_EQ(v, 3.0f);
            }
        }
    }
}

TEST_P(Lifting, Sizes) {
    const Method& m = GetParam();
    const auto ex = m.make();
    EXPECT_EQ(ex->filter_length(), m.filter_length);
    // Lifting works in place and needs no scratch, whatever the length.
    EXPECT_EQ(ex->required_scratch_size(1000), 0u);
    const std::size_t min_details = m.is97 ? 2 : 1;
    for (std::size_t n = 0; n < 12; ++n) {
        // dwt_size never reports fewer than two approximation slots or min_details detail slots.
        // For example, n = 0 gives {2, 1} for cdf53, and n = 5 gives {3, 2}.
        EXPECT_EQ(ex->dwt_size(n),
                  (DwtSize{std::max<std::size_t>((n + 1) / 2, 2), std::max(n / 2, min_details)}))
            << n;
    }
    // Empty bands report the minimum length, and otherwise the two band lengths add up, as 5 + 4 =
    // 9 shows.
    EXPECT_EQ(ex->idwt_size(0, 0), m.minimum);
    EXPECT_EQ(ex->idwt_size(5, 4), 9u);
    // Saturates instead of wrapping, as on a 32-bit target.
    EXPECT_EQ(ex->idwt_size(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
}

// Level counts the signal supports, from one up to the first that runs too deep.
std::size_t deepest_level(std::size_t n, std::size_t minimum) {
    // Counts the levels while the current length is at least minimum, each level keeping
    // ceil(n/2). For example, with n = 7: 7 → 4 → 2 gives two levels for minimum 3 and for minimum
    // 4.
    std::size_t levels = 0;
    while (n >= minimum) {
        ++levels;
        n -= n / 2;
    }
    return levels;
}

// b must hold at least as many samples as a.
float max_error(std::span<const float> a, std::span<const float> b) {
    float err = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) err = std::max(err, std::fabs(a[i] - b[i]));
    return err;
}

TEST_P(Lifting, MultiLevelRoundTrip) {
    const Method& m = GetParam();
    const auto ex = m.make();
    auto round_trip = [&](std::size_t n, std::size_t levels) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " levels=" << levels);
        const Signal x = random_signal(n);
        auto bands = ex->multi_dwt(x, levels);
        ASSERT_TRUE(bands);
        // A depth of 0 still yields one level, so at least one entry is expected.
        ASSERT_EQ(bands->levels.size(), std::max<std::size_t>(levels, 1));
        std::vector<std::span<const float>> details;
        for (const Dwt& level : bands->levels) details.emplace_back(level.details);
        auto y = ex->multi_idwt({details, bands->levels.back().approximation});
        ASSERT_TRUE(y) << y.error().message();
        ASSERT_EQ(y->size(), n);
        // Absolute float error on samples of magnitude up to 100.
        EXPECT_LE(max_error(*y, x), 2e-4f);  // samples up to 100 in magnitude
    };
    // Every depth each short length supports, from 1 up to deepest_level.
    for (std::size_t n = m.minimum; n <= 300; ++n) {
        for (std::size_t levels = 1; levels <= deepest_level(n, m.minimum); ++levels) {
            round_trip(n, levels);
        }
    }
    // Two long signals, one odd and one a power of two, at shallow, middle and deep levels.
    for (std::size_t levels : {1, 4, 8}) {
        round_trip(100003, levels);
        round_trip(65536, levels);
    }
}

TEST_P(Lifting, MultiLevelStructure) {
    const Method& m = GetParam();
    const auto ex = m.make();
    const Signal x = random_signal(37);
    // Depth 0 is accepted and must give the same single level as depth 1.
    auto zero = ex->multi_dwt(x, 0);
    auto one = ex->multi_dwt(x, 1);
    ASSERT_TRUE(zero && one);
    ASSERT_EQ(zero->levels.size(), 1u);
    EXPECT_EQ(zero->levels[0].approximation, one->levels[0].approximation);
    EXPECT_EQ(zero->levels[0].details, one->levels[0].details);

    auto three = ex->multi_dwt(x, 3);
    ASSERT_TRUE(three);
    // 37 splits into 19 and 18, then 19 into 10 and 9, then 10 into 5 and 5.
    const std::size_t expect_sizes[3][2] = {{19, 18}, {10, 9}, {5, 5}};
    Signal input = x;
    for (std::size_t i = 0; i < 3; ++i) {
        const Dwt& level = three->levels[i];
        EXPECT_EQ(level.approximation.size(), expect_sizes[i][0]);
        EXPECT_EQ(level.details.size(), expect_sizes[i][1]);
        // Each entry is one forward level of the previous entry's approximation.
        auto single = ex->dwt(input, 1);
        ASSERT_TRUE(single);
        EXPECT_EQ(single->approximation, level.approximation);
        EXPECT_EQ(single->details, level.details);
        input = level.approximation;
    }
    // dwt at a depth returns only that level.
    auto deep = ex->dwt(x, 3);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->approximation, three->levels[2].approximation);
    EXPECT_EQ(deep->details, three->levels[2].details);
    // dwt at depth 0 also returns the first level.
    auto level0 = ex->dwt(x, 0);
    ASSERT_TRUE(level0);
    EXPECT_EQ(level0->details, one->levels[0].details);

    // One detail band: multi_idwt is idwt.
    const std::span<const float> finest[] = {one->levels[0].details};
    auto via_multi = ex->multi_idwt({finest, one->levels[0].approximation});
    auto via_single = ex->idwt({one->levels[0].approximation, one->levels[0].details});
    ASSERT_TRUE(via_multi && via_single);
    EXPECT_EQ(*via_multi, *via_single);
}

// Seven samples: cdf97 runs 7 -> 4 -> 2 and cdf53 7 -> 4 -> 2, so two levels fit
// and the third level's two-sample input is too short for both.
TEST_P(Lifting, SevenSamplesLevelLimit) {
    const auto ex = GetParam().make();
    const Signal x = random_signal(7);
    auto two = ex->multi_dwt(x, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->levels[0].approximation.size(), 4u);
    EXPECT_EQ(two->levels[1].approximation.size(), 2u);
    // Depth 3 is refused by multi_dwt and by dwt with the same error kind and message.
    for (auto result : {ex->multi_dwt(x, 3).error(), ex->dwt(x, 3).error()}) {
        EXPECT_EQ(result.kind, VadavuErrorKind::LevelTooDeep);
        EXPECT_EQ(result.message(), "Buffer was too small for provided level");
    }
}

// One error scenario: a label, a call that must fail, and the exact message it must produce.
struct ErrorCase {
    const char* what;
    std::function<VadavuError(const DwtExecutor&)> run;
    std::string message;
};

template <class T>
VadavuError error_of(const DwtResult<T>& r) {
    EXPECT_FALSE(r.has_value());
    // If the call unexpectedly succeeds, the failure is recorded and an Overflow error is
    // returned, so error() is never read from a value and the message check fails as well.
    return r ? VadavuError{VadavuErrorKind::Overflow} : r.error();
}

// Sizes give (approximation, details, output) for execute_inverse; the output
// holds a sentinel that must survive the failed call.
VadavuError inverse_error(const DwtExecutor& ex, std::size_t e, std::size_t d, std::size_t n) {
    const Signal a(e, 1.0f), det(d, 1.0f);
    Signal out(n, 42.0f);
    auto r = ex.execute_inverse(a, det, out);
    // A refused inverse must leave every output sample untouched.
    for (float v : out) EXPECT_EQ(v, 42.0f);
    return error_of(r);
}

VadavuError forward_error(const DwtExecutor& ex, std::size_t n, std::size_t e, std::size_t d) {
    const Signal x(n, 1.0f);
    Signal a(e, 42.0f), det(d, 42.0f);
    auto r = ex.execute_forward(x, a, det);
    // A refused forward call must leave both output bands untouched.
    for (float v : a) EXPECT_EQ(v, 42.0f);
    for (float v : det) EXPECT_EQ(v, 42.0f);
    return error_of(r);
}

void expect_errors(const DwtExecutor& ex, const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(ex).message(), c.message);
    }
}

// kTwo is below the cdf53 minimum of 3, and kThree is below the cdf97 minimum of 4.
const Signal kTwo(2, 1.0f);
const Signal kThree(3, 1.0f);

TEST(Cdf53, Errors) {
    // For cdf53, five input samples need 3 approximation and 2 detail slots, bands of 3 and 2
    // rebuild 5 samples, and the floors are 2 approximation and 1 detail.
    expect_errors(
        Cdf53{},
        {
            {"forward too short", [](auto& ex) { return forward_error(ex, 2, 1, 1); },
             "Input size 2 can't be less than 3"},
            {"forward empty", [](auto& ex) { return forward_error(ex, 0, 2, 1); },
             "Input size 0 can't be less than 3"},
            {"forward approximation", [](auto& ex) { return forward_error(ex, 5, 2, 1); },
             "Approximate size 2 does not match required size 3"},
            {"forward details", [](auto& ex) { return forward_error(ex, 5, 3, 3); },
             "Details size 3 does not match required size 2"},
            {"inverse output", [](auto& ex) { return inverse_error(ex, 3, 2, 6); },
             "Output size should be 5, but it was 6"},
            {"inverse bands differ by two", [](auto& ex) { return inverse_error(ex, 4, 2, 6); },
             "Approximate size 4 does not match required size 3"},
            {"inverse approximation floor", [](auto& ex) { return inverse_error(ex, 1, 1, 2); },
             "Approximate size 1 does not match required size 2"},
            {"inverse details floor", [](auto& ex) { return inverse_error(ex, 2, 0, 2); },
             "Details size 0 does not match required size 1"},
            {"dwt short", [](auto& ex) { return error_of(ex.dwt(kTwo, 1)); },
             "Buffer was too small for provided level"},
            {"multi_dwt short level 0", [](auto& ex) { return error_of(ex.multi_dwt(kTwo, 0)); },
             "Buffer was too small for provided level"},
            {"idwt mismatch", [](auto& ex) { return error_of(ex.idwt({kTwo, Signal{}})); },
             "Details size 0 does not match required size 1"},
        });
}

TEST(Cdf97, Errors) {
    // For cdf97, six input samples need 3 and 3 slots, bands of 3 and 3 rebuild 6 samples, the
    // detail floor is 2, and empty bands are refused on the approximation first.
    expect_errors(
        Cdf97{},
        {
            {"forward too short", [](auto& ex) { return forward_error(ex, 3, 2, 1); },
             "Input size 3 can't be less than 4"},
            {"forward approximation", [](auto& ex) { return forward_error(ex, 6, 2, 3); },
             "Approximate size 2 does not match required size 3"},
            {"forward details", [](auto& ex) { return forward_error(ex, 6, 3, 2); },
             "Details size 2 does not match required size 3"},
            {"inverse output", [](auto& ex) { return inverse_error(ex, 3, 3, 5); },
             "Output size should be 6, but it was 5"},
            {"inverse bands differ by two", [](auto& ex) { return inverse_error(ex, 4, 2, 6); },
             "Approximate size 4 does not match required size 3"},
            {"inverse details floor", [](auto& ex) { return inverse_error(ex, 2, 1, 3); },
             "Details size 1 does not match required size 2"},
            {"inverse empty", [](auto& ex) { return inverse_error(ex, 0, 0, 0); },
             "Approximate size 0 does not match required size 2"},
            {"dwt short level 1", [](auto& ex) { return error_of(ex.dwt(kThree, 1)); },
             "Buffer was too small for provided level"},
            {"multi_dwt short", [](auto& ex) { return error_of(ex.multi_dwt(kThree, 2)); },
             "Buffer was too small for provided level"},
        });
}

TEST_P(Lifting, MultiIdwtErrors) {
    const auto ex = GetParam().make();
    const Signal band(4, 1.0f);
    const std::span<const float> one[] = {band};
    // A missing detail list and an empty approximation are both refused before any level is
    // rebuilt.
    auto no_details = ex->multi_idwt({{}, band});
    auto no_approximation = ex->multi_idwt({one, {}});
    for (const auto& r : {no_details, no_approximation}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Zero sized input is not supported");
    }
    // Nothing is cut: the 8-sample reconstruction is not the approximation that a
    // 2-sample finer detail band needs.
    const Signal finer(2, 1.0f);
    // The bands are finest first, so finer is level 0 and band is the coarsest level. Rebuilding
    // band with band gives 8 samples, which the finer level refuses as its approximation.
    const std::span<const float> two[] = {finer, band};
    auto r = ex->multi_idwt({two, band});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Approximate size 8 does not match required size 5");
}

// The output buffer is refused before anything is read, so the bands need not
// be backed by that much memory.
TEST_P(Lifting, IdwtRefusesOversizedOutput) {
    const auto ex = GetParam().make();
    static const float backing[1] = {};
    // Each span claims 2^29 floats but is backed by one. The 2^30-sample output must be refused
    // with AllocationFailed before either band is read.
    const std::size_t half = std::size_t{1} << 29;
    const std::span<const float> huge(backing, half);
    auto r = ex->idwt({huge, huge});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VadavuErrorKind::AllocationFailed);
    EXPECT_TRUE(r.error().message().starts_with("Cannot allocate "));
}

}  // namespace
}  // namespace kestrine::wavelet
