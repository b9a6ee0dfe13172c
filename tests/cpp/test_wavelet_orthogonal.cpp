// Single-level orthogonal filter banks: fixed-tap and generic executors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "wavelet/dwt_factory.h"
#include "wavelet/wavelet_n_taps.h"
#include "wavelet/wavelet_taps.h"

namespace kestrine::wavelet {
namespace {

// Each test that loops over modes covers all five border modes.
constexpr BorderMode kModes[] = {BorderMode::Clamp, BorderMode::Wrap, BorderMode::Symmetric,
                                 BorderMode::Reflect, BorderMode::Zeros};

// Goes through the factory, which may choose a fixed-tap executor; generic_db below always builds
// WaveletNTaps, so the two can be compared on the same taps.
SharedIncompleteExecutor db(unsigned member, BorderMode mode) {
    return make_orthogonal_executor(get_wavelet(static_cast<DaubechiesFamily>(member)), mode);
}

SharedIncompleteExecutor generic_db(unsigned member, BorderMode mode) {
    return std::make_shared<const WaveletNTaps>(mode,
                                                get_wavelet(static_cast<DaubechiesFamily>(member)));
}

// Deterministic, irregular samples in [-1, 1].
std::vector<float> test_signal(std::size_t n, uint32_t seed = 1) {
    std::vector<float> x(n);
    // Mixes the seed so that nearby seeds start far apart; the arithmetic wraps modulo 2^32.
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        // state >> 8 keeps the top 24 bits, in [0, 2^24). Dividing by 2^23 maps them to [0, 2),
        // and subtracting 1 gives [-1, 1).
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return x;
}

struct Bands {
    std::vector<float> approximation;
    std::vector<float> details;
};

// Sizes both bands from the executor's own dwt_size, so the size checks pass. A failure is
// recorded by EXPECT_TRUE, but the bands are still returned, holding whatever was written.
Bands forward(const IncompleteDwtExecutor& e, const std::vector<float>& x) {
    const DwtSize size = e.dwt_size(x.size());
    Bands bands{std::vector<float>(size.approximation), std::vector<float>(size.details)};
    const auto done = e.execute_forward(x, bands.approximation, bands.details);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return bands;
}

std::vector<float> inverse(const IncompleteDwtExecutor& e, const Bands& bands) {
    // Zero-fills the output because execute_inverse adds into it rather than overwriting it.
    std::vector<float> y(e.idwt_size(bands.approximation.size(), bands.details.size()), 0.0f);
    const auto done = e.execute_inverse(bands.approximation, bands.details, y);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return y;
}

// Daubechies member m has 2m + 2 taps. The factory returns a fixed executor for up to 12 taps and
// for 16, and WaveletNTaps otherwise. Only the generic one asks for scratch: taps - 2 plus (n +
// taps - 1) rounded down to even. For 14 taps and n = 100 that is 12 + 112 = 124.
TEST(Orthogonal, FactoryPicksFixedExecutorsForCommonTapCounts) {
    for (unsigned member = 0; member < kDaubechiesMembers; ++member) {
        const auto e = db(member, BorderMode::Wrap);
        const std::size_t taps = 2 * member + 2;
        SCOPED_TRACE(taps);
        EXPECT_EQ(e->filter_length(), taps);
        const bool fixed = taps <= 12 || taps == 16;
        EXPECT_EQ(dynamic_cast<const WaveletNTaps*>(e.get()) == nullptr, fixed);
        EXPECT_EQ(e->required_scratch_size(100), fixed ? 0 : taps - 2 + ((100 + taps - 1) & ~1));
    }
    // Member 3, with 8 taps, must come back as the 8-tap executor in particular.
    EXPECT_NE(dynamic_cast<const Wavelet8Taps*>(db(3, BorderMode::Wrap).get()), nullptr);
}

// With 2 taps and 4 samples no window reaches past the ends, so every border mode must give a =
// (x0 + x1) / √2 and d = (x0 - x1) / √2. For the first pair that is 3/√2 and -1/√2.
TEST(Orthogonal, HaarOnFourSamplesUnderEveryMode) {
    const std::vector<float> x = {1, 2, 3, 4};
    for (BorderMode mode : kModes) {
        for (const auto& e : {db(0, mode), generic_db(0, mode)}) {
            const Bands bands = forward(*e, x);
            ASSERT_EQ(bands.approximation.size(), 2u);
            EXPECT_FLOAT_EQ(bands.approximation[0], 3.0f / std::sqrt(2.0f));
            EXPECT_FLOAT_EQ(bands.approximation[1], 7.0f / std::sqrt(2.0f));
            EXPECT_FLOAT_EQ(bands.details[0], -1.0f / std::sqrt(2.0f));
            EXPECT_FLOAT_EQ(bands.details[1], -1.0f / std::sqrt(2.0f));
        }
    }
}

// Under Wrap every window sees only 2.5, so each approximation is 2.5 times the sum of the
// low-pass taps, expected to be √2, and each detail cancels to zero.
TEST(Orthogonal, Db4ConstantSignalWithWrap) {
    const std::vector<float> x(37, 2.5f);
    const Bands bands = forward(*db(3, BorderMode::Wrap), x);
    for (std::size_t o = 0; o < bands.approximation.size(); ++o) {
        EXPECT_NEAR(bands.approximation[o], 2.5f * std::sqrt(2.0f), 1e-5f) << o;
        EXPECT_NEAR(bands.details[o], 0.0f, 1e-5f) << o;
    }
}

TEST(Orthogonal, BandAndOutputSizes) {
    const auto db4 = db(3, BorderMode::Wrap);
    // Here dwt_size is (n + 7) / 2 for 8 taps: 8 → 7, 1000 → 503 and 1001 → 504. Synthesis gives
    // 1000 back for 503 and 1002 for 504, one more than the odd input.
    EXPECT_EQ(db4->dwt_size(8), (DwtSize{7, 7}));
    EXPECT_EQ(db4->dwt_size(1000), (DwtSize{503, 503}));
    EXPECT_EQ(db4->dwt_size(1001), (DwtSize{504, 504}));
    EXPECT_EQ(db4->idwt_size(503, 503), 1000u);
    EXPECT_EQ(db4->idwt_size(504, 504), 1002u);
    // The largest 32-bit length neither wraps its band size nor the output size.
    EXPECT_EQ(db4->dwt_size(UINT32_MAX).approximation, 2147483651u);
    EXPECT_EQ(db4->idwt_size(2147483651u, 2147483651u), UINT32_MAX);
    // Bands too short to reach any output sample give an empty output, not a wrapped length.
    EXPECT_EQ(db4->idwt_size(3, 3), 0u);
    EXPECT_EQ(db4->idwt_size(1, 1), 0u);
    EXPECT_EQ(db4->idwt_size(0, 0), 0u);
    EXPECT_EQ(generic_db(9, BorderMode::Wrap)->idwt_size(2, 2), 0u);

    // One-sample bands rebuild zero samples, so an empty output is the right size and the call
    // succeeds without writing.
    const std::vector<float> a(1), d(1);
    std::vector<float> none;
    EXPECT_TRUE(db4->execute_inverse(a, d, none).has_value());
}

TEST(Orthogonal, Sym4NineSamplesReconstructTen) {
    const auto sym4 = make_orthogonal_executor(get_wavelet(SymletFamily{2}), BorderMode::Wrap);
    const std::vector<float> x = test_signal(9);
    const Bands bands = forward(*sym4, x);
    // 9 samples give (9 + 7) / 2 = 8 per band, and the rebuilt 10 are compared only over the first
    // 9.
    EXPECT_EQ(bands.approximation.size(), 8u);
    const std::vector<float> y = inverse(*sym4, bands);
    ASSERT_EQ(y.size(), 10u);
    for (std::size_t t = 0; t < x.size(); ++t) {
        EXPECT_NEAR(y[t], x[t], 1e-5f) << t;
    }
}

// Sizes for the input, both bands and the scratch, with the exact error expected from them.
struct ErrorCase {
    const char* name;
    std::size_t input;
    std::size_t approximation;
    std::size_t details;
    std::size_t scratch;
    VadavuError expected;
};

TEST(Orthogonal, ForwardRejectsBadSizes) {
    using K = VadavuErrorKind;
    // The cases fix the order of the checks. Length is checked first, so an empty input reports
    // InputTooShort rather than ZeroSizedInput. Then the approximation: with 8 samples both bands
    // should hold 7, and 6 is reported before 8. The scratch of 100 exceeds the 20 the generic
    // executor needs for 8 samples, so it never decides the error.
    const std::vector<ErrorCase> cases = {
        {"too short", 7, 7, 7, 100, {K::InputTooShort, 7, 8}},
        {"approximation first", 8, 6, 8, 100, {K::UnexpectedBandSize, 6}},
        {"details", 8, 7, 8, 100, {K::UnexpectedBandSize, 8}},
        {"empty", 0, 0, 0, 100, {K::InputTooShort, 0, 8}},
    };
    for (BorderMode mode : kModes) {
        const auto fixed = make_orthogonal_executor(get_wavelet(DaubechiesFamily{3}), mode);
        const auto generic =
            std::make_shared<const WaveletNTaps>(mode, get_wavelet(DaubechiesFamily{3}));
        for (const ErrorCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<float> x(c.input, 1.0f);
            std::vector<float> a(c.approximation), d(c.details), s(c.scratch);
            for (const IncompleteDwtExecutor* e :
                 {static_cast<const IncompleteDwtExecutor*>(fixed.get()),
                  static_cast<const IncompleteDwtExecutor*>(generic.get())}) {
                // Both entry points of both executors must report identical errors under every
                // mode.
                EXPECT_EQ(e->execute_forward(x, a, d).error(), c.expected);
                EXPECT_EQ(e->execute_forward_with_scratch(x, a, d, s).error(), c.expected);
            }
        }
    }
    const auto db4 = db(3, BorderMode::Wrap);
    const std::vector<float> x(7);
    std::vector<float> a(7), d(7);
    EXPECT_EQ(db4->execute_forward(x, a, d).error().message(), "Input size 7 can't be less than 8");
}

TEST(Orthogonal, GenericForwardNeedsItsScratch) {
    const auto e = generic_db(6, BorderMode::Symmetric);  // 14 taps
    const std::vector<float> x = test_signal(21);
    const std::size_t needed = e->required_scratch_size(x.size());
    // For 14 taps and 21 samples: 14 - 2 = 12, plus (21 + 13) rounded down to even = 34.
    EXPECT_EQ(needed, 12u + 34u);
    const DwtSize size = e->dwt_size(x.size());
    std::vector<float> a(size.approximation), d(size.details);
    std::vector<float> short_scratch(needed - 1);
    // The error carries the needed size first and the given size second.
    EXPECT_EQ(e->execute_forward_with_scratch(x, a, d, short_scratch).error(),
              (VadavuError{VadavuErrorKind::ScratchTooSmall, needed, needed - 1}));

    // A larger scratch, dirty from earlier use, gives the same bands.
    std::vector<float> big_scratch(needed + 9, 1e30f);
    ASSERT_TRUE(e->execute_forward_with_scratch(x, a, d, big_scratch).has_value());
    // The reference comes from execute_forward, and the results must match exactly, not just
    // within a tolerance.
    const Bands reference = forward(*e, x);
    EXPECT_EQ(a, reference.approximation);
    EXPECT_EQ(d, reference.details);
}

TEST(Orthogonal, GenericRefusesZeroOrOddTapCounts) {
    // Zero taps and an odd count, 3, are both refused, in both directions, before any size is
    // used. The output y is left empty.
    for (std::size_t taps : {0u, 3u}) {
        const WaveletNTaps e(BorderMode::Wrap, std::vector<float>(taps, 0.5f));
        const std::vector<float> x(16, 1.0f);
        std::vector<float> a(e.dwt_size(16).approximation), d(a.size()), y;
        EXPECT_EQ(e.execute_forward(x, a, d).error().kind, VadavuErrorKind::InvalidWaveletLength);
        EXPECT_EQ(e.execute_inverse(a, d, y).error().kind, VadavuErrorKind::InvalidWaveletLength);
    }
}

TEST(Orthogonal, InverseRejectsBadSizes) {
    for (const auto& e : {db(3, BorderMode::Wrap), generic_db(3, BorderMode::Wrap)}) {
        // For 8 taps, bands of 10 rebuild 2 * 10 - 6 = 14 samples. The mismatched pair is reported
        // before the output size is checked.
        const std::vector<float> a5(5), d6(6), a10(10), d10(10);
        std::vector<float> out(14), wrong(15);
        EXPECT_EQ(e->execute_inverse(a5, d6, out).error(),
                  (VadavuError{VadavuErrorKind::ApproxDetailsMismatch, 5, 6}));
        EXPECT_EQ(e->execute_inverse(a10, d10, wrong).error(),
                  (VadavuError{VadavuErrorKind::OutputSizeMismatch, 14, 15}));
        EXPECT_EQ(e->execute_inverse(a10, d10, wrong).error().message(),
                  "Output size should be 14, but it was 15");
        EXPECT_TRUE(e->execute_inverse(a10, d10, out).has_value());
    }
}

// Lengths from the minimum upwards, both parities, plus a few long ones that
// exercise the vectorised interior and its scalar tail.
std::vector<std::size_t> lengths_for(std::size_t taps) {
    std::vector<std::size_t> lengths;
    // Twenty consecutive lengths from the filter length upwards, so both parities occur near the
    // shortest accepted input.
    for (std::size_t n = taps; n < taps + 20; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {64u, 97u, 250u, 1001u}) {
        // Long lengths below the filter length would be refused, so they are skipped.
        if (n >= taps) {
            lengths.push_back(n);
        }
    }
    return lengths;
}

TEST(Orthogonal, AnalysisThenSynthesisReproducesInput) {
    for (unsigned member = 0; member < kDaubechiesMembers; ++member) {
        for (BorderMode mode : kModes) {
            for (const auto& e : {db(member, mode), generic_db(member, mode)}) {
                const std::size_t taps = e->filter_length();
                for (std::size_t n : lengths_for(taps)) {
                    SCOPED_TRACE(testing::Message() << "taps " << taps << " mode "
                                                    << static_cast<int>(mode) << " n " << n);
                    const std::vector<float> x = test_signal(n, static_cast<uint32_t>(n));
                    const std::vector<float> y = inverse(*e, forward(*e, x));
                    // Odd lengths rebuild one extra sample, so only the first n are compared.
                    ASSERT_EQ(y.size(), n + n % 2);
                    for (std::size_t t = 0; t < n; ++t) {
                        ASSERT_NEAR(y[t], x[t], 2e-5f) << t;
                    }
                }
            }
        }
    }
}

TEST(Orthogonal, SymletsRoundTrip) {
    for (unsigned member = 0; member < kSymletMembers; ++member) {
        const auto e = make_orthogonal_executor(get_wavelet(static_cast<SymletFamily>(member)),
                                                BorderMode::Reflect);
        // Symlet filter lengths are even, so taps + 5 is always an odd length.
        const std::size_t n = e->filter_length() + 5;
        const std::vector<float> x = test_signal(n, member);
        const std::vector<float> y = inverse(*e, forward(*e, x));
        for (std::size_t t = 0; t < n; ++t) {
            ASSERT_NEAR(y[t], x[t], 2e-5f) << "sym" << member + 2 << " t " << t;
        }
    }
}

// The generic executor's ascending-order sums are the reference; the fixed
// executors may differ from it by rounding only.
TEST(Orthogonal, FixedExecutorsAgreeWithGeneric) {
    // Member 6, with 14 taps, is left out because the factory serves it with the generic executor;
    // the listed members are those with 2 to 12 taps or 16.
    for (unsigned member : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        for (BorderMode mode : kModes) {
            const auto fixed = db(member, mode);
            const auto generic = generic_db(member, mode);
            for (std::size_t n : lengths_for(fixed->filter_length())) {
                SCOPED_TRACE(testing::Message() << "taps " << fixed->filter_length() << " mode "
                                                << static_cast<int>(mode) << " n " << n);
                const std::vector<float> x = test_signal(n, 7);
                const Bands f = forward(*fixed, x);
                const Bands g = forward(*generic, x);
                for (std::size_t o = 0; o < f.approximation.size(); ++o) {
                    ASSERT_NEAR(f.approximation[o], g.approximation[o], 1e-6f) << o;
                    ASSERT_NEAR(f.details[o], g.details[o], 1e-6f) << o;
                }
                // Both syntheses start from the generic bands, so only the inverse paths differ
                // here.
                const std::vector<float> yf = inverse(*fixed, g);
                const std::vector<float> yg = inverse(*generic, g);
                ASSERT_EQ(yf.size(), yg.size());
                for (std::size_t t = 0; t < yf.size(); ++t) {
                    ASSERT_NEAR(yf[t], yg[t], 1e-6f) << t;
                }
            }
        }
    }
}

// A second synthesis into an output pre-filled with 1 must end up exactly 1 higher everywhere,
// which shows that synthesis adds into the output rather than overwriting it.
TEST(Orthogonal, SynthesisAddsIntoTheOutput) {
    const auto e = db(3, BorderMode::Wrap);
    const Bands bands = forward(*e, test_signal(40));
    std::vector<float> clean(e->idwt_size(bands.approximation.size(), bands.details.size()), 0.0f);
    std::vector<float> offset(clean.size(), 1.0f);
    ASSERT_TRUE(e->execute_inverse(bands.approximation, bands.details, clean).has_value());
    ASSERT_TRUE(e->execute_inverse(bands.approximation, bands.details, offset).has_value());
    for (std::size_t t = 0; t < clean.size(); ++t) {
        EXPECT_NEAR(offset[t], clean[t] + 1.0f, 1e-6f) << t;
    }
}

}  // namespace
}  // namespace kestrine::wavelet
