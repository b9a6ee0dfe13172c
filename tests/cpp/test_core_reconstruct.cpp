// The encoder's own reconstruction equals decoding its container, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/header.h"

namespace kestrine {
namespace {

std::vector<float> signal(const std::string& kind, std::size_t n) {
    std::vector<float> s(n);
    uint32_t state = 99;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        if (kind == "smooth") s[i] = 3.0f * std::sin(t * 0.05f) + 0.2f * noise;
        if (kind == "noise") s[i] = 1e-6f * noise;
        if (kind == "constant") s[i] = 2.5f;
        // A step saturates deep approximations at fine scales: the encoder retries shallower.
        if (kind == "step") s[i] = i < n / 2 ? -1000.0f : 1000.0f;
        if (kind == "nonfinite") {
            s[i] = std::sin(t * 0.1f);
            if (i % 7 == 3) s[i] = std::numeric_limits<float>::quiet_NaN();
            if (i % 11 == 5) s[i] = std::numeric_limits<float>::infinity();
            if (i % 13 == 6) s[i] = -std::numeric_limits<float>::infinity();
        }
    }
    return s;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Runs every combination of four methods, five signal kinds, six lengths and three scales, 360
// cases in all. Each one must compress, decompress, and give back exactly the floats the encoder
// reported as its own reconstruction.
TEST(Reconstruction, EqualsDecodingTheContainer) {
    const WaveletMethod methods[] = {WaveletMethod::Cdf53, WaveletMethod::Cdf97, WaveletMethod::Db4,
                                     WaveletMethod::Sym4};
    const CoderChoice coders[] = {CoderChoice::Deflate, CoderChoice::Arans, CoderChoice::Cmodel};
    const char* kinds[] = {"smooth", "noise", "constant", "step", "nonfinite"};
    // Lengths run from a single sample to a few thousand, so very short inputs go through the same
    // check as long ones.
    const std::size_t lengths[] = {1, 2, 7, 31, 257, 4099};
    int retried = 0;
    for (const auto method : methods) {
        for (const char* kind : kinds) {
            for (const std::size_t n : lengths) {
                // Scales 6, 11 and 12 cover both ends of the range used in the kernel tests. The
                // finer scales are the ones the step signal can saturate.
                for (const uint8_t scale : {uint8_t{6}, uint8_t{11}, uint8_t{12}}) {
                    // The signal is rebuilt for each case; signal() always starts from the same
                    // seed, so every case sees the same samples for its kind and length.
                    const auto samples = signal(kind, n);
                    CodecOptions options;
                    options.method = method;
                    options.scale = scale;
                    // The coder does not touch the coefficients: one per case keeps the table
                    // small.
                    options.coder = coders[(n + scale) % 3];
                    // compress fills this vector with the samples the encoder expects a decoder to
                    // produce.
                    std::vector<float> reconstruction;
                    const auto container = compress(samples, options, &reconstruction);
                    ASSERT_TRUE(container.has_value()) << container.error().display();
                    const auto decoded = decompress(*container);
                    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
                    // Compares bits rather than values, so a NaN or a zero's sign counts as a
                    // difference.
                    EXPECT_TRUE(same_bits(reconstruction, *decoded))
                        << kind << " n=" << n << " scale=" << int{scale}
                        << " method=" << static_cast<int>(method);
                    // The header is read back from the container bytes and dereferenced directly.
                    const auto header = KestrineHeader::from_bytes(*container);
                    // A container with fewer levels than pick_levels would choose for this length
                    // and method counts as a case where the encoder went shallower.
                    if (header->level_count < pick_levels(n, method)) ++retried;
                }
            }
        }
    }
    // At least one of the 360 cases must have taken the shallower path, or the retry was never
    // tested.
    EXPECT_GT(retried, 0) << "no case exercised the saturation retry";
}

// Sets the multiplier explicitly, with has_multiplier switched on, and tries it at both cutoffs on
// one smooth signal of 1001 samples.
TEST(Reconstruction, ExplicitMultiplierAndCutoff) {
    const auto samples = signal("smooth", 1001);
    for (const float multiplier : {3.0f, 1000.5f, 20000.0f}) {
        for (const Cutoff cutoff : {Cutoff::Low, Cutoff::High}) {
            CodecOptions options;
            options.has_multiplier = true;
            options.multiplier = multiplier;
            options.cutoff = cutoff;
            std::vector<float> reconstruction;
            const auto container = compress(samples, options, &reconstruction);
            ASSERT_TRUE(container.has_value()) << container.error().display();
            // The decompress result is dereferenced without a check; same_bits then compares it
            // with the reconstruction.
            EXPECT_TRUE(same_bits(reconstruction, *decompress(*container))) << multiplier;
        }
    }
}

}  // namespace
}  // namespace kestrine
