// The multi-level adapter over a single-level filter bank, the factory, and the
// error texts of the wavelet layer.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "wavelet/completed_dwt_executor.h"
#include "wavelet/vadavu.h"

namespace kestrine::wavelet {
namespace {

using Signal = std::vector<float>;

// Seeds the generator from the length alone, so each length gets the same samples on every run and
// a failing case can be replayed; the unsigned product wraps rather than overflowing. Samples are
// uniform in [-100, 100).
Signal random_signal(std::size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    Signal x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Produces integers from -9 to 9, since (i * 7 + 3) % 19 lies in 0..18: i = 0 gives -6, i = 1
// gives 1. HalfHaar's halves and sums of such values are exact in float, which lets the tests
// below compare with EXPECT_EQ instead of a tolerance.
Signal integer_signal(std::size_t n) {
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 7 + 3) % 19) - 9.0f;
    return x;
}

// Pairwise half-sum and half-difference, exact on small integers. An odd input is
// padded with one zero, so its reconstruction is one sample longer; the inverse adds
// into its output as the orthogonal banks do. Its filter length (4) is larger than
// its shortest input (2), so the adapter's level check and the executor's own check
// are told apart.
class HalfHaar final : public IncompleteDwtExecutor {
  public:
    // Checks the input length before the band sizes, so a short input reports InputTooShort even
    // when the bands are also wrong.
    DwtResult<> execute_forward(std::span<const float> x, std::span<float> a,
                                std::span<float> d) const override {
        if (x.size() < 2) {
            return std::unexpected(VadavuError{VadavuErrorKind::InputTooShort, x.size(), 2});
        }
        // Takes the band length from dwt_size, so the check agrees with whatever the adapter
        // allocates from the same call.
        const std::size_t m = dwt_size(x.size()).approximation;
        if (a.size() != m) {
            return std::unexpected(VadavuError{VadavuErrorKind::UnexpectedBandSize, a.size()});
        }
        if (d.size() != m) {
            return std::unexpected(VadavuError{VadavuErrorKind::UnexpectedBandSize, d.size()});
        }
        for (std::size_t o = 0; o < m; ++o) {
            // Only the last pair of an odd input lacks its second sample. For x = {1, 2, 3}, o = 1
            // pairs 3 with 0, giving a = {1.5, 1.5} and d = {-0.5, 1.5}.
            const float odd = 2 * o + 1 < x.size() ? x[2 * o + 1] : 0.0f;
            a[o] = (x[2 * o] + odd) * 0.5f;
            d[o] = (x[2 * o] - odd) * 0.5f;
        }
        return {};
    }
    // Needs no scratch, so the scratch span is ignored and required_scratch_size reports 0.
    DwtResult<> execute_forward_with_scratch(std::span<const float> x, std::span<float> a,
                                             std::span<float> d, std::span<float>) const override {
        return execute_forward(x, a, d);
    }
    std::size_t required_scratch_size(std::size_t) const override { return 0; }
    // Both bands are n / 2 rounded up: 7 samples give {4, 4}.
    DwtSize dwt_size(std::size_t n) const override { return {(n + 1) / 2, (n + 1) / 2}; }
    // a + d and a - d undo the half-sum and half-difference: (x0 + x1) / 2 + (x0 - x1) / 2 = x0.
    // Because it uses +=, y must be zeroed first. A padded pair rebuilds its zero, so an odd input
    // comes back with one extra trailing 0.
    DwtResult<> execute_inverse(std::span<const float> a, std::span<const float> d,
                                std::span<float> y) const override {
        if (a.size() != d.size()) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::ApproxDetailsMismatch, a.size(), d.size()});
        }
        // The output must be exactly twice the band length. Nothing is trimmed here; cutting an
        // odd-length result is left to the caller.
        if (y.size() != 2 * a.size()) {
            return std::unexpected(
                VadavuError{VadavuErrorKind::OutputSizeMismatch, 2 * a.size(), y.size()});
        }
        for (std::size_t o = 0; o < a.size(); ++o) {
            y[2 * o] += a[o] + d[o];
            y[2 * o + 1] += a[o] - d[o];
        }
        return {};
    }
    // Ignores the detail length, so idwt_size(4, 4) is 8.
    std::size_t idwt_size(std::size_t a, std::size_t) const override { return 2 * a; }
    // With 4 here, the adapter refuses levels whose input would be shorter than 4, while this
    // executor still accepts 2 or 3 samples.
    std::size_t filter_length() const override { return 4; }
};

// Wraps the bank in the adapter that supplies dwt, multi_dwt, idwt and multi_idwt on top of the
// single-level calls; the adapter holds the bank through a shared_ptr.
CompletedDwtExecutor half_haar() {
    return CompletedDwtExecutor(std::make_shared<HalfHaar>());
}

// The spans point into bands, so they stay valid only while bands lives. They keep the order of
// levels, finest first.
std::vector<std::span<const float>> detail_views(const MultiDwt& bands) {
    std::vector<std::span<const float>> views;
    for (const Dwt& level : bands.levels) views.emplace_back(level.details);
    return views;
}

// Passes only the coarsest approximation, from levels.back(), so multi_idwt must rebuild every
// intermediate approximation itself; bands.levels must not be empty.
DwtResult<Signal> reconstruct(const DwtExecutor& ex, const MultiDwt& bands) {
    const auto views = detail_views(bands);
    return ex.multi_idwt({views, bands.levels.back().approximation});
}

// Trace: {4, 2, 6, 6} pairs to a = {(4 + 2) / 2, (6 + 6) / 2} = {3, 6} and d = {1, 0}. The inverse
// rebuilds {3 + 1, 3 - 1, 6 + 0, 6 - 0} into a zeroed y.
TEST(CompletedDwtExecutor, PassesSingleLevelOperationsThrough) {
    const auto ex = half_haar();
    EXPECT_EQ(ex.filter_length(), 4u);
    EXPECT_EQ(ex.dwt_size(7), (DwtSize{4, 4}));
    EXPECT_EQ(ex.idwt_size(4, 4), 8u);
    EXPECT_EQ(ex.required_scratch_size(7), 0u);
    Signal a(2), d(2);
    ASSERT_TRUE(ex.execute_forward(Signal{4, 2, 6, 6}, a, d));
    EXPECT_EQ(a, (Signal{3, 6}));
    EXPECT_EQ(d, (Signal{1, 0}));
    Signal y(4, 0.0f);
    ASSERT_TRUE(ex.execute_inverse(a, d, y));
    EXPECT_EQ(y, (Signal{4, 2, 6, 6}));
}

TEST(CompletedDwtExecutor, LevelChecks) {
    const auto ex = half_haar();
    // One level never checks against the filter length.
    auto three = ex.multi_dwt(Signal{1, 2, 3}, 1);
    ASSERT_TRUE(three);
    // The 3 samples pair as (1, 2) and (3, 0), so both halves are 1.5.
    EXPECT_EQ(three->levels[0].approximation, (Signal{1.5f, 1.5f}));
    // through_dwt selects dwt, which returns a single level, instead of multi_dwt; every case
    // expects the same text from both.
    struct Case {
        std::size_t n, levels;
        bool through_dwt;
        std::string message;
    };
    // With 1 sample even zero levels fail with the executor's own InputTooShort, which shows that
    // zero levels still runs one forward step. The deeper cases fail with the adapter's
    // LevelTooDeep, not InputTooShort: the lengths they would reach, 2 or 3, are still accepted by
    // HalfHaar and fall below only its filter length.
    const Case cases[] = {
        {1, 0, false, "Input size 1 can't be less than 2"},
        {1, 1, true, "Input size 1 can't be less than 2"},
        {3, 2, false, "Buffer was too small for provided level"},
        {3, 2, true, "Buffer was too small for provided level"},
        {9, 3, false, "Buffer was too small for provided level"},  // 9 -> 5 -> 3
        {9, 3, true, "Buffer was too small for provided level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " samples, " << c.levels << " levels");
        const Signal x = integer_signal(c.n);
        const auto error =
            c.through_dwt ? ex.dwt(x, c.levels).error() : ex.multi_dwt(x, c.levels).error();
        EXPECT_EQ(error.message(), c.message);
    }
}

// Zero levels behaves like one level and yields one entry. Two levels chain 9 → 5 → 3: the second
// level is a single dwt of the first level's approximation. dwt(x, 2) returns only the deepest
// level.
TEST(CompletedDwtExecutor, MultiLevelLayout) {
    const auto ex = half_haar();
    const Signal x = integer_signal(9);
    auto zero = ex.multi_dwt(x, 0);
    auto one = ex.multi_dwt(x, 1);
    ASSERT_TRUE(zero && one);
    ASSERT_EQ(zero->levels.size(), 1u);
    EXPECT_EQ(zero->levels[0].details, one->levels[0].details);

    auto two = ex.multi_dwt(x, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->levels.size(), 2u);
    EXPECT_EQ(two->levels[0].approximation.size(), 5u);
    EXPECT_EQ(two->levels[1].approximation.size(), 3u);
    auto again = ex.dwt(two->levels[0].approximation, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->approximation, two->levels[1].approximation);
    EXPECT_EQ(again->details, two->levels[1].details);
    auto deep = ex.dwt(x, 2);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->details, two->levels[1].details);
}

// Odd lengths reconstruct one sample too many at each level; the finer band's
// length decides how much of the coarser reconstruction is used.
TEST(CompletedDwtExecutor, RoundTripCutsBetweenLevels) {
    const auto ex = half_haar();
    for (std::size_t n = 4; n <= 70; ++n) {
        std::size_t length = n;
        // Adds levels while the next level's input is at least the filter length of 4, halving
        // with round-up. For n = 9 this tries levels 1 (9 samples) and 2 (5 samples) and stops at
        // 3, matching the LevelTooDeep case above.
        for (std::size_t levels = 1; length >= 4; ++levels, length = (length + 1) / 2) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " levels=" << levels);
            const Signal x = integer_signal(n);
            auto bands = ex.multi_dwt(x, levels);
            ASSERT_TRUE(bands);
            auto y = reconstruct(ex, *bands);
            ASSERT_TRUE(y);
            // Only the top level's padding survives, because each coarser rebuild is cut to the
            // finer band's length. The result is n rounded up to even: 9 gives 10.
            ASSERT_EQ(y->size(), n + n % 2);
            EXPECT_EQ(Signal(y->begin(), y->begin() + n), x);
        }
    }
}

TEST(CompletedDwtExecutor, InverseErrorsAndCutting) {
    const auto ex = half_haar();
    const Signal five(5, 1.0f), six(6, 1.0f), two(2, 1.0f), three(3, 1.0f);
    // A single-level idwt checks the pair first, so 5 approximation samples against 6 details fail
    // before any output size is considered.
    EXPECT_EQ(ex.idwt({five, six}).error().message(),
              "Approx and details must match, but they don't 5x6");

    const std::span<const float> coarse_only[] = {two};
    // An empty detail list and an empty coarsest approximation both report ZeroSizedInput.
    EXPECT_EQ(ex.multi_idwt({{}, two}).error().message(), "Zero sized input is not supported");
    EXPECT_EQ(ex.multi_idwt({coarse_only, {}}).error().message(),
              "Zero sized input is not supported");

    // The coarse level rebuilds 4 samples: 5 finer details are too many, 3 are
    // accepted and use the first 3 (2, 0, 2).
    const std::span<const float> too_long[] = {five, two};
    EXPECT_EQ(ex.multi_idwt({too_long, two}).error().message(),
              "Approx and details must match, but they don't 4x5");
    const std::span<const float> shorter[] = {three, two};
    auto cut = ex.multi_idwt({shorter, two});
    ASSERT_TRUE(cut);
    // Trace: a = d = {1, 1} rebuilds {2, 0, 2, 0}, which is cut to {2, 0, 2}. With details {1, 1,
    // 1} that becomes {2 + 1, 2 - 1, 0 + 1, 0 - 1, 2 + 1, 2 - 1}.
    EXPECT_EQ(*cut, (Signal{3, 1, 1, -1, 3, 1}));
}

TEST(VadavuError, Messages) {
    using K = VadavuErrorKind;
    // Each entry pairs a kind and its arguments with the exact text. The argument order follows
    // the text, for example OutputSizeMismatch takes the expected size first and the actual size
    // second.
    const std::pair<VadavuError, std::string> cases[] = {
        {{K::AllocationFailed, 4096}, "Cannot allocate 4096 bytes to vector"},
        {{K::UnexpectedBandSize, 7},
         "Approximation and details expected to be half of original signal length but it was 7"},
        {{K::ApproxDetailsMismatch, 5, 6}, "Approx and details must match, but they don't 5x6"},
        {{K::InputNotDivisible, 2}, "Input must be divisible by 2"},
        {{K::Overflow}, "Overflow is happened"},
        {{K::OutputSizeMismatch, 10, 12}, "Output size should be 10, but it was 12"},
        {{K::InputTooShort, 7, 8}, "Input size 7 can't be less than 8"},
        {{K::InputOutputSizeMismatch, 3, 4}, "Input size 3 does not match output size 4"},
        {{K::InvalidWaveletLength}, "Zero or odd sized wavelet"},
        {{K::FilterCenterTooLarge, 9, 8}, "Filter center 9 was larger than filter size 8"},
        {{K::LevelTooDeep}, "Buffer was too small for provided level"},
        {{K::ApproximationSizeMismatch, 4, 3}, "Approximate size 4 does not match required size 3"},
        {{K::DetailsSizeMismatch, 1, 2}, "Details size 1 does not match required size 2"},
        {{K::ZeroSizedInput}, "Zero sized input is not supported"},
        {{K::InputSizeMismatch, 8, 9}, "Input size expected to be 8 but it was 9"},
        {{K::ScratchTooSmall, 20, 19}, "Scratch size expected to be 20 but it was 19"},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
    // The largest size_t is printed in full, without truncation or sign.
    EXPECT_EQ((VadavuError{K::AllocationFailed, SIZE_MAX}).message(),
              "Cannot allocate " + std::to_string(SIZE_MAX) + " bytes to vector");
}

// The tests below expect 8 taps from both helpers; the border mode defaults to Wrap.
SharedDwtExecutor db4(BorderMode mode = BorderMode::Wrap) {
    return Vadavu::make_daubechies_f32(DaubechiesFamily{3}, mode);
}
SharedDwtExecutor sym4(BorderMode mode = BorderMode::Wrap) {
    return Vadavu::make_symlet_f32(SymletFamily{2}, mode);
}

// The two Daubechies checks, members 0 and 3, fit 2 * member + 2 taps. Symlet member 18 gives 40.
TEST(Vadavu, CodecMethodsFilterLengths) {
    EXPECT_EQ(Vadavu::make_cdf53_f32()->filter_length(), 6u);
    EXPECT_EQ(Vadavu::make_cdf97_f32()->filter_length(), 10u);
    EXPECT_EQ(db4()->filter_length(), 8u);
    EXPECT_EQ(sym4()->filter_length(), 8u);
    EXPECT_EQ(Vadavu::make_daubechies_f32(DaubechiesFamily{0}, BorderMode::Wrap)->filter_length(),
              2u);
    EXPECT_EQ(Vadavu::make_symlet_f32(SymletFamily{18}, BorderMode::Wrap)->filter_length(), 40u);
}

// For these 8-tap banks dwt_size is (n + 7) / 2: 1000 → 503, then 503 → 255, then 255 → 131. The
// even input rebuilds exactly 1000 samples. The odd one rebuilds 1002, and only its first 1001 are
// compared.
TEST(Vadavu, OrthogonalBandSizes) {
    for (const auto& ex : {db4(), sym4()}) {
        EXPECT_EQ(ex->dwt_size(1000), (DwtSize{503, 503}));
        const Signal x = random_signal(1000);
        auto bands = ex->multi_dwt(x, 3);
        ASSERT_TRUE(bands);
        const std::size_t sizes[] = {503, 255, 131};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(bands->levels[i].approximation.size(), sizes[i]);
            EXPECT_EQ(bands->levels[i].details.size(), sizes[i]);
        }
        auto y = reconstruct(*ex, *bands);
        ASSERT_TRUE(y);
        EXPECT_EQ(y->size(), 1000u);

        const Signal odd = random_signal(1001);
        auto odd_bands = ex->multi_dwt(odd, 1);
        ASSERT_TRUE(odd_bands);
        EXPECT_EQ(odd_bands->levels[0].details.size(), 504u);
        auto odd_y = reconstruct(*ex, *odd_bands);
        ASSERT_TRUE(odd_y);
        ASSERT_EQ(odd_y->size(), 1002u);
        for (std::size_t i = 0; i < 1001; ++i) ASSERT_NEAR((*odd_y)[i], odd[i], 1e-3f) << i;

        const Signal seven = random_signal(7);
        // At 7 samples two levels are refused by the adapter, but one level reaches the executor,
        // which reports its own minimum of 8.
        EXPECT_EQ(ex->multi_dwt(seven, 2).error().message(),
                  "Buffer was too small for provided level");
        EXPECT_EQ(ex->multi_dwt(seven, 1).error().message(), "Input size 7 can't be less than 8");
    }
}

// Reads only x.size() samples, so a y that is one sample longer has its extra sample ignored; y
// must not be shorter than x.
float max_error(std::span<const float> y, std::span<const float> x) {
    float err = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) err = std::max(err, std::fabs(y[i] - x[i]));
    return err;
}

// Every method reconstructs every length it accepts at every level count that fits,
// and a few long signals at the codec's depths.
TEST(Vadavu, PerfectReconstruction) {
    // minimum is the smallest length each case's executor accepts; it bounds both the lengths
    // tried and how deep the levels go.
    struct Case {
        const char* name;
        SharedDwtExecutor ex;
        std::size_t minimum;
    };
    std::vector<Case> cases = {
        {"cdf53", Vadavu::make_cdf53_f32(), 3},
        {"cdf97", Vadavu::make_cdf97_f32(), 4},
        // 14 taps: the generic executor behind the adapter.
        {"db7", Vadavu::make_daubechies_f32(DaubechiesFamily{6}, BorderMode::Symmetric), 14}};
    // The two 8-tap banks are repeated under each of the five border modes, adding ten cases.
    for (BorderMode mode : {BorderMode::Clamp, BorderMode::Wrap, BorderMode::Symmetric,
                            BorderMode::Reflect, BorderMode::Zeros}) {
        cases.push_back({"db4", db4(mode), 8});
        cases.push_back({"sym4", sym4(mode), 8});
    }
    // A round trip may add one sample, from odd padding, but never more, and it never loses any.
    auto round_trip = [](const Case& c, std::size_t n, std::size_t levels) {
        SCOPED_TRACE(testing::Message() << c.name << " n=" << n << " levels=" << levels);
        const Signal x = random_signal(n);
        auto bands = c.ex->multi_dwt(x, levels);
        ASSERT_TRUE(bands) << bands.error().message();
        auto y = reconstruct(*c.ex, *bands);
        ASSERT_TRUE(y) << y.error().message();
        ASSERT_GE(y->size(), n);
        ASSERT_LE(y->size(), n + 1);
        EXPECT_LE(max_error(*y, x), 5e-4f);  // samples up to 100 in magnitude
    };
    for (const Case& c : cases) {
        for (std::size_t n = c.minimum; n <= 300; ++n) {
            std::size_t length = n;
            // Updates length through the executor's own dwt_size, so the level count stops exactly
            // where the next input would drop below minimum. For db4 with n = 8, one level runs,
            // then 8 → 7 ends the loop.
            for (std::size_t levels = 1; length >= c.minimum; ++levels) {
                round_trip(c, n, levels);
                length = c.ex->dwt_size(length).approximation;
            }
        }
        // Eight levels of 100003 samples still keep every intermediate length far above every
        // minimum.
        for (std::size_t levels : {1, 8}) round_trip(c, 100003, levels);
    }
}

}  // namespace
}  // namespace kestrine::wavelet
