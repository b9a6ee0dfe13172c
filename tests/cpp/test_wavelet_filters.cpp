// Filter tables of the orthogonal families and the helpers derived from them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "wavelet/dwt_factory.h"
#include "wavelet/util.h"

namespace kestrine::wavelet {
namespace {

// One filter family member: a readable name, its double-precision taps, the tap count its order
// implies and how closely its identities must hold.
struct Member {
    std::string name;
    std::span<const double> taps;
    std::size_t expected_taps;
    double tolerance;
};

std::vector<Member> all_members() {
    std::vector<Member> members;
    for (unsigned k = 0; k < kDaubechiesMembers; ++k) {
        // Member k is db(k+1) with 2k+2 taps. For example, k = 3 is db4 with 8 taps.
        members.push_back({"db" + std::to_string(k + 1),
                           daubechies_filter(static_cast<DaubechiesFamily>(k)), 2 * k + 2, 1e-12});
    }
    // The published Symlet tables carry about eleven correct digits at the
    // high orders, so their identities hold less tightly.
    for (unsigned k = 0; k < kSymletMembers; ++k) {
        // Symlets start at order 2, so member k is sym(k+2) with 2k+4 taps. For example, k = 2 is
        // sym4 with 8 taps.
        members.push_back({"sym" + std::to_string(k + 2),
                           symlet_filter(static_cast<SymletFamily>(k)), 2 * k + 4, 2e-11});
    }
    return members;
}

// An orthonormal low-pass filter must have taps summing to sqrt(2) and squares summing to 1. Both
// are checked within each member's tolerance after the tap count is confirmed.
TEST(FilterTables, EveryMemberSumsToRootTwoWithUnitEnergy) {
    for (const Member& m : all_members()) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(m.taps.size(), m.expected_taps);
        double sum = 0.0;
        double energy = 0.0;
        for (double h : m.taps) {
            sum += h;
            energy += h * h;
        }
        EXPECT_NEAR(sum, std::sqrt(2.0), m.tolerance);
        EXPECT_NEAR(energy, 1.0, m.tolerance);
    }
}

// EXPECT_EQ rather than EXPECT_NEAR: these members must hold exactly these doubles.
// DaubechiesFamily{3} is db4, SymletFamily{2} is sym4 and DaubechiesFamily{1} is db2.
TEST(FilterTables, CodecMembersMatchPublishedValuesExactly) {
    const std::array<double, 8> db4 = {
        0.2303778133088965,   0.7148465705529157,   0.6308807679298589, -0.027983769416859854,
        -0.18703481171909309, 0.030841381835560764, 0.0328830116668852, -0.010597401785069032};
    const std::array<double, 8> sym4 = {
        0.0322231006040427, -0.012603967262037833, -0.09921954357684722, 0.29785779560527736,
        0.8037387518059161, 0.49761866763201545,   -0.02963552764599851, -0.07576571478927333};
    const std::array<double, 4> db2 = {0.48296291314453416, 0.8365163037378079, 0.2241438680420134,
                                       -0.12940952255126037};
    const auto expect_equal = [](std::span<const double> got, std::span<const double> want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k], want[k]) << "tap " << k;
        }
    };
    expect_equal(daubechies_filter(DaubechiesFamily{3}), db4);
    expect_equal(symlet_filter(SymletFamily{2}), sym4);
    expect_equal(daubechies_filter(DaubechiesFamily{1}), db2);
    // The two-tap member meets the sum and energy rules only if each tap is sqrt(2)/2, so its
    // first tap is checked against that double.
    EXPECT_EQ(daubechies_filter(DaubechiesFamily{0})[0], 0.7071067811865476);
}

TEST(FilterTables, LowOrderSymletsEqualDaubechiesInSinglePrecision) {
    // Compared after rounding to float: sym2 must equal db2, and sym3 must equal db3.
    EXPECT_EQ(get_wavelet(SymletFamily{0}), get_wavelet(DaubechiesFamily{1}));
    EXPECT_EQ(get_wavelet(SymletFamily{1}), get_wavelet(DaubechiesFamily{2}));
}

TEST(FilterTables, GetWaveletRoundsEachTapToNearestFloat) {
    // Family index 23 is db24, which has 2*23+2 = 48 taps.
    const std::span<const double> wide = daubechies_filter(DaubechiesFamily{23});
    const std::vector<float> narrow = get_wavelet(DaubechiesFamily{23});
    ASSERT_EQ(narrow.size(), 48u);
    for (std::size_t k = 0; k < narrow.size(); ++k) {
        // get_wavelet must round each double tap exactly as a plain static_cast<float> does, with
        // no other arithmetic in between.
        EXPECT_EQ(narrow[k], static_cast<float>(wide[k]));
    }
}

TEST(HighPass, Db4MirrorsTheLowPass) {
    // The expected values give the rule g[k] = (-1)^k h[7-k]. For example, g[0] = h[7], g[1] =
    // -h[6] and g[7] = -h[0].
    const std::vector<float> g = low_pass_to_high(get_wavelet(DaubechiesFamily{3}));
    ASSERT_EQ(g.size(), 8u);
    EXPECT_EQ(g[0], static_cast<float>(-0.010597401785069032));
    EXPECT_EQ(g[1], static_cast<float>(-0.0328830116668852));
    EXPECT_EQ(g[2], static_cast<float>(0.030841381835560764));
    EXPECT_EQ(g[6], static_cast<float>(0.7148465705529157));
    EXPECT_EQ(g[7], static_cast<float>(-0.2303778133088965));

    // The fixed-size array form must give the same taps as the vector form, element for element.
    std::array<float, 8> fixed;
    const std::vector<float> h = get_wavelet(DaubechiesFamily{3});
    std::copy(h.begin(), h.end(), fixed.begin());
    const std::array<float, 8> from_arr = low_pass_to_high_from_arr(fixed);
    EXPECT_TRUE(std::equal(from_arr.begin(), from_arr.end(), g.begin()));
}

TEST(HighPass, HaarDetailIsHalfDifference) {
    // With the rule g[k] = (-1)^k h[1-k] and two equal positive Haar taps, the high-pass pair is
    // one positive value followed by its negation.
    const std::vector<float> g = low_pass_to_high(get_wavelet(DaubechiesFamily{0}));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_GT(g[0], 0.0f);
    EXPECT_EQ(g[1], -g[0]);
}

TEST(DividerI32, MatchesEuclideanRemainder) {
    const std::array<int32_t, 12> divisors = {
        1, 2, 3, 5, 7, 8, 1000, 1001, 65537, 1 << 30, (1 << 30) + 1, INT32_MAX};
    const std::array<int32_t, 14> dividends = {
        0,         1, -1, 2, -2, 7, -7, 999, -1001, 123456789, -123456789, INT32_MAX, INT32_MAX - 1,
        -INT32_MAX};
    for (int32_t d : divisors) {
        const DividerI32 divider(d);
        for (int32_t x : dividends) {
            // The expected value is computed in 64 bits so that INT32_MAX and -INT32_MAX cannot
            // overflow. A negative C++ remainder is lifted by d into [0, d). For example, -7 % 3 =
            // -1, which becomes 2.
            int64_t want = static_cast<int64_t>(x) % d;
            if (want < 0) {
                want += d;
            }
            EXPECT_EQ(divider.remainder(x), want) << x << " mod " << d;
        }
        // Dense run across several periods, including the sign change.
        for (int32_t x = -3000; x <= 3000; ++x) {
            int64_t want = static_cast<int64_t>(x) % d;
            if (want < 0) {
                want += d;
            }
            ASSERT_EQ(divider.remainder(x), want) << x << " mod " << d;
        }
    }
}

}  // namespace
}  // namespace kestrine::wavelet
