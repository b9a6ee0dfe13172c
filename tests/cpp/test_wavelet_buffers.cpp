// The buffer-reusing whole-signal paths: multi_dwt_bands and multi_idwt must give
// exactly the bits of the per-level allocating forms for every length parity and
// depth (the buffers alternate by level, so odd and even depths take different
// routes).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wavelet/vadavu.h"

namespace kestrine::wavelet {
namespace {

std::vector<float> random_signal(std::size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Each float is compared by its 32-bit pattern, so +0 and -0 count as different and two NaNs with
// equal bits count as equal, where plain float comparison would not.
std::vector<uint32_t> bits(std::span<const float> values) {
    std::vector<uint32_t> out;
    for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
    return out;
}

// Flattens a MultiDwt into the layout multi_dwt_bands writes: the coarsest approximation first,
// then the detail bands in the order of levels, starting with levels[0]. levels must not be empty,
// because back() is read.
std::vector<float> band_order(const MultiDwt& bands) {
    std::vector<float> out(bands.levels.back().approximation);
    for (const Dwt& level : bands.levels) {
        out.insert(out.end(), level.details.begin(), level.details.end());
    }
    return out;
}

// The inverse one idwt call per level, cutting each reconstruction to the length
// of the approximation it stands for.
std::vector<float> inverse_by_level(const DwtExecutor& ex, const MultiDwt& bands) {
    // Reconstruction starts from the coarsest approximation and works towards the finest level.
    std::vector<float> restored = bands.levels.back().approximation;
    // The `i-- > 0` form visits the last index down to 0 without wrapping the unsigned counter
    // below zero.
    for (std::size_t i = bands.levels.size(); i-- > 0;) {
        const std::span<const float> approximation =
            std::span<const float>(restored).first(bands.levels[i].approximation.size());
        restored = ex.idwt({approximation, bands.levels[i].details}).value();
    }
    return restored;
}

struct Method {
    std::string name;
    std::function<SharedDwtExecutor()> make;
};

const std::vector<Method>& methods() {
    // The table is a function-local static, so it is built once and every test iterates the same
    // five factories.
    static const std::vector<Method> table = {
        {"cdf53", [] { return Vadavu::make_cdf53_f32(); }},
        {"cdf97", [] { return Vadavu::make_cdf97_f32(); }},
        {"db4", [] { return Vadavu::make_daubechies_f32(DaubechiesFamily{3}, BorderMode::Wrap); }},
        {"sym4", [] { return Vadavu::make_symlet_f32(SymletFamily{2}, BorderMode::Symmetric); }},
        // 14 taps: the generic bank with its padded scratch.
        {"db7", [] { return Vadavu::make_daubechies_f32(DaubechiesFamily{6}, BorderMode::Zeros); }},
    };
    return table;
}

TEST(ReusedBuffers, MatchPerLevelFormsBitForBit) {
    for (const Method& method : methods()) {
        const auto ex = method.make();
        // 12291 samples span several of the blocks the lifting works in, in place.
        for (std::size_t n : {ex->filter_length(), ex->filter_length() + 1, std::size_t{61},
                              std::size_t{64}, std::size_t{1001}, std::size_t{12291}}) {
            const std::vector<float> x = random_signal(n);
            for (std::size_t levels = 1; levels <= 5; ++levels) {
                SCOPED_TRACE(method.name + " n=" + std::to_string(n) +
                             " levels=" + std::to_string(levels));
                auto reference = ex->multi_dwt(x, levels);
                // Once the reference refuses a depth for this length, the deeper depths are
                // skipped and the next length is tried.
                if (!reference) {
                    break;
                }
                const std::vector<float> expected = band_order(*reference);

                // The signal is passed as a mutable working buffer, so a fresh copy of x is made
                // before each call.
                std::vector<float> work = x;
                std::vector<float> bands(expected.size());
                ASSERT_TRUE(ex->multi_dwt_bands(work, levels, bands));
                EXPECT_EQ(bits(bands), bits(expected));

                work = x;
                std::vector<float> copied(expected.size());
                // The qualified call bypasses virtual dispatch and runs the DwtExecutor base
                // implementation, so both the override and the generic form must produce the
                // reference bits.
                ASSERT_TRUE(ex->DwtExecutor::multi_dwt_bands(work, levels, copied));
                EXPECT_EQ(bits(copied), bits(expected));

                // The spans point into reference and are ordered finest first, as multi_idwt
                // expects.
                std::vector<std::span<const float>> details;
                for (const Dwt& level : reference->levels) details.emplace_back(level.details);
                const auto restored =
                    ex->multi_idwt({details, reference->levels.back().approximation});
                ASSERT_TRUE(restored);
                // The one-call inverse must equal the chain of single-level idwt calls, bit for
                // bit.
                EXPECT_EQ(bits(*restored), bits(inverse_by_level(*ex, *reference)));
            }
        }
    }
}

TEST(ReusedBuffers, ForwardErrors) {
    for (const Method& method : methods()) {
        SCOPED_TRACE(method.name);
        const auto ex = method.make();
        // Forty samples cannot be split twelve times for any of these filters, so depth 12 must
        // fail.
        std::vector<float> x = random_signal(40);
        // An input one sample shorter than the filter is reported as too deep even at depth 3, not
        // as a size mismatch.
        std::vector<float> too_short(ex->filter_length() - 1);
        std::vector<float> bands(64);
        EXPECT_EQ(ex->multi_dwt_bands(x, 12, bands).error().kind, VadavuErrorKind::LevelTooDeep);
        EXPECT_EQ(ex->multi_dwt_bands(too_short, 3, bands).error().kind,
                  VadavuErrorKind::LevelTooDeep);

        // total is the exact band length for depth 2. A buffer one element longer is refused, and
        // the error carries both the required length and the given one.
        const std::size_t total = band_order(ex->multi_dwt(x, 2).value()).size();
        bands.resize(total + 1);
        EXPECT_EQ(ex->multi_dwt_bands(x, 2, bands).error(),
                  (VadavuError{VadavuErrorKind::InputSizeMismatch, total, total + 1}));
    }
}

}  // namespace
}  // namespace kestrine::wavelet
