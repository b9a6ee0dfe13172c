// Containers committed under tests/data keep their meaning: compression still
// produces them and decompression still returns the stored samples.  The mclass ones are
// records' containers: the module's reader refuses them.
//
// Regenerate (only when the format is meant to change):
//   test_core_golden --gtest_also_run_disabled_tests --gtest_filter='*WriteGoldenFiles'
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/header.h"

namespace kestrine {
namespace {

// Each of 21 fixed cases is compressed and checked against its stored .kstr container, and the
// stored container is decoded and compared bit for bit with its stored .f32 file. The cases are
// every wavelet method with the deflate, arans and cmodel coders on 300 samples, a few edge cases,
// and mclass cases. golden_cases builds the inputs, compress_case and coders_of drive the module's
// compress and decompress, and the file helpers read and write the pair of files named after each
// case under kData. The disabled generator must have written both files before the other tests can
// pass, since they only compare against them.
const std::string kData = KESTRINE_TEST_DATA;

// Plain float arithmetic (no libm), so every platform builds the same input.
std::vector<float> golden_signal(std::size_t n) {
    std::vector<float> s(n);
    // Fixed seed: every call with the same n returns identical samples, which the stored files
    // depend on.
    uint32_t state = 2024;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned overflow wraps modulo 2^32 by the language rules, so the sequence is the same
        // with every compiler.
        state = state * 1103515245u + 12345u;
        // Takes 10 bits (16..25) of the state, 0..1023, and maps them to [-0.5, 0.5): 0 gives -0.5
        // and 1023 gives 1023/1024 - 0.5.
        const float noise = static_cast<float>((state >> 16) & 0x3FF) / 1024.0f - 0.5f;
        // A ramp that repeats every 64 samples, from -4 at i = 0 up to 3.875 at i = 63, then back
        // to -4.
        const float triangle = static_cast<float>(static_cast<int>(i % 64) - 32) / 8.0f;
        const float t = static_cast<float>(i) / static_cast<float>(n);
        // The repeating ramp fades out while a quadratic trend rises toward 10; for i = 0, t = 0
        // so s[0] = -4 + 0.25 * noise.
        s[i] = triangle * (1.0f - t) + 0.25f * noise + 10.0f * t * t;
    }
    return s;
}

// One golden file pair: name is both the test name and the file stem, and the other fields are the
// compressor's settings and input.
struct GoldenCase {
    std::string name;
    WaveletMethod method;
    CoderChoice coder;
    uint8_t scale;
    Cutoff cutoff;
    std::vector<float> samples;
};

std::vector<GoldenCase> golden_cases() {
    // Listed in the enum's numeric order: the name text comes from this index and the method from
    // casting the same index, so reordering either side mislabels the files.
    const char* methods[] = {"cdf53", "cdf97", "db4", "sym4"};
    const char* coders[] = {"deflate", "arans", "cmodel"};
    std::vector<GoldenCase> cases;
    for (uint8_t m = 0; m < 4; ++m) {
        for (uint8_t c = 0; c < 3; ++c) {
            // For example m = 1, c = 2 gives "cdf97_cmodel_300", compressed with scale 11 and
            // Cutoff::Low.
            cases.push_back({std::string(methods[m]) + "_" + coders[c] + "_300",
                             static_cast<WaveletMethod>(m), static_cast<CoderChoice>(c), 11,
                             Cutoff::Low, golden_signal(300)});
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    // NaN and +infinity among finite values, so the stored output pins down how non-finite samples
    // come back.
    cases.push_back({"cdf97_cmodel_5_nonfinite",
                     WaveletMethod::Cdf97,
                     CoderChoice::Cmodel,
                     11,
                     Cutoff::Low,
                     {0.5f, std::numeric_limits<float>::quiet_NaN(), -2.0f, inf, 1.25f}});
    // Lengths 257 and 13, scales 8 and 12 and the High and Medium cutoffs, beside the 300-sample
    // defaults above.
    cases.push_back({"db4_arans_257_scale8_high", WaveletMethod::Db4, CoderChoice::Arans, 8,
                     Cutoff::High, golden_signal(257)});
    cases.push_back({"cdf53_deflate_13_scale12_medium", WaveletMethod::Cdf53, CoderChoice::Deflate,
                     12, Cutoff::Medium, golden_signal(13)});
    // Mclass containers for each method; coders_of sends them to the record reader.
    for (uint8_t m = 0; m < 4; ++m) {
        cases.push_back({std::string(methods[m]) + "_mclass_300", static_cast<WaveletMethod>(m),
                         CoderChoice::Mclass, 11, Cutoff::Low, golden_signal(300)});
    }
    // The longest input, 5000 samples, appears only with mclass.
    cases.push_back({"cdf97_mclass_5000_scale8_high", WaveletMethod::Cdf97, CoderChoice::Mclass, 8,
                     Cutoff::High, golden_signal(5000)});
    cases.push_back({"cdf97_mclass_5_nonfinite",
                     WaveletMethod::Cdf97,
                     CoderChoice::Mclass,
                     12,
                     Cutoff::Low,
                     {0.5f, std::numeric_limits<float>::quiet_NaN(), -2.0f, inf, 1.25f}});
    return cases;
}

// The coder ids the case's reader must accept.
CoderSet coders_of(const GoldenCase& c) {
    return c.coder == CoderChoice::Mclass ? CoderSet::Record : CoderSet::Container;
}

std::vector<uint8_t> compress_case(const GoldenCase& c) {
    CodecOptions o;
    o.method = c.method;
    o.coder = c.coder;
    o.scale = c.scale;
    o.cutoff = c.cutoff;
    // A failed compression is recorded as a test failure but returns an empty vector, so the
    // caller's comparison also fails instead of dereferencing an empty result.
    auto r = compress(c.samples, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<uint8_t>{};
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, which the size checks in the tests then
    // report.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<uint8_t> inflate_all(std::span<const uint8_t> payload) {
    // The whole inflated payload must fit in these 65536 bytes, since a single Z_FINISH call has
    // to reach Z_STREAM_END.
    std::vector<uint8_t> out(1 << 16);
    z_stream zs{};
    // Negative window bits select raw DEFLATE with no zlib header or checksum.
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<Bytef*>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Shrink to the bytes inflate actually produced.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, CompressionReproducesTheContainer) {
    const auto& c = GetParam();
    const auto stored = read_file(kData + "/" + c.name + ".kstr");
    // A file shorter than a header is missing or truncated; stopping here keeps the header parse
    // below from reading short data.
    ASSERT_GE(stored.size(), kHeaderSize) << c.name;
    const auto fresh = compress_case(c);
    // Every coder but deflate must reproduce the stored container byte for byte.
    if (c.coder != CoderChoice::Deflate) {
        EXPECT_EQ(fresh, stored);
        return;
    }
    // DEFLATE bytes may differ between zlib versions: compare the header
    // (but its payload length) and the inflated coefficients.
    ASSERT_GE(fresh.size(), kHeaderSize);
    auto fresh_header = *KestrineHeader::from_bytes(fresh);
    auto stored_header = *KestrineHeader::from_bytes(stored);
    // Copy the stored length so the header comparison ignores it; every other field must still
    // match.
    fresh_header.payload_length = stored_header.payload_length;
    EXPECT_EQ(fresh_header, stored_header);
    // Equal inflated bytes mean the coefficients fed to DEFLATE are unchanged even when the
    // compressed bytes differ.
    EXPECT_EQ(inflate_all(std::span(fresh).subspan(kHeaderSize)),
              inflate_all(std::span(stored).subspan(kHeaderSize)));
}

TEST_P(Golden, DecompressionReturnsTheStoredSamples) {
    const auto& c = GetParam();
    const auto stored = read_file(kData + "/" + c.name + ".kstr");
    const auto expected = read_file(kData + "/" + c.name + ".f32");
    // The .f32 file holds 4 bytes per sample, e.g. 1200 bytes for the 300-sample cases.
    ASSERT_EQ(expected.size(), 4 * c.samples.size()) << c.name;
    // coders_of picks the reader that accepts this case's coder, so mclass containers decode here
    // too.
    auto out = decompress(stored, coders_of(c));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_EQ(out->size(), c.samples.size());
    std::vector<uint8_t> bytes;
    // Bits are compared rather than floats, so NaN samples, which never compare equal as floats,
    // still match; the shifts write little-endian bytes on any host.
    for (float v : *out) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    EXPECT_EQ(bytes, expected);
}

TEST_P(Golden, OnlyRecordReadersAcceptRecordCoders) {
    const auto& c = GetParam();
    // Only the mclass cases apply; the others pass without checks.
    if (coders_of(c) != CoderSet::Record) {
        return;
    }
    const auto stored = read_file(kData + "/" + c.name + ".kstr");
    // Without a coder set the reader must refuse the record coder, reported as unknown coder 3.
    auto out = decompress(stored);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), KestrineError::unknown_coder(3).display());
}

// Each case's name becomes its test name, e.g.
// Files/Golden.CompressionReproducesTheContainer/cdf97_mclass_300.
INSTANTIATE_TEST_SUITE_P(Files, Golden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.name; });

// Overwrites both files of every case under kData, so run it only when the expected output is
// meant to change.
TEST(GoldenGenerator, DISABLED_WriteGoldenFiles) {
    for (const auto& c : golden_cases()) {
        const auto container = compress_case(c);
        write_file(kData + "/" + c.name + ".kstr", container.data(), container.size());
        // The .f32 file stores the decoded samples, not the input, so it records what
        // decompression returns from this very container.
        auto out = decompress(container, coders_of(c));
        ASSERT_TRUE(out.has_value());
        std::vector<uint8_t> bytes;
        for (float v : *out) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        }
        write_file(kData + "/" + c.name + ".f32", bytes.data(), bytes.size());
    }
}

}  // namespace
}  // namespace kestrine
