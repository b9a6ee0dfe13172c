// The record engine from many threads: the same frames for any lane thread
// count, and the same results when many callers run at once (run under
// ThreadSanitizer by `make tsan-stress`); cut or damaged frames are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/chunk.h"
#include "engine/decode.h"
#include "engine/prepare.h"
#include "engine/record.h"

namespace kestrine::engine {
namespace {

// Fills rows × columns values in row-major order: sin(row·0.01 + column), plus LCG noise below
// 0.01. The seed shifts the LCG start, so each k gives a different array.
std::vector<float> lanes(std::size_t rows, std::size_t columns, int seed) {
    std::vector<float> v(rows * columns);
    uint32_t state = 1234u + static_cast<uint32_t>(seed);
    for (std::size_t i = 0; i < v.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        v[i] = std::sin(static_cast<float>(i / columns) * 0.01f + static_cast<float>(i % columns)) +
               static_cast<float>(state >> 8) / 16777216.0f * 0.01f;
    }
    // Index 7 is row 0, column 7. The NaN is checked after decoding.
    v[7] = std::nanf("");  // stored exactly
    return v;
}

// Describes v as a row-major 2-D float array, with byte strides of columns·4 between rows and 4
// between elements. The view only points into v, so v must outlive it.
ArrayView view_of(const std::vector<float>& v, std::size_t rows, std::size_t columns) {
    ArrayView a;
    a.data = reinterpret_cast<const uint8_t*>(v.data());
    a.dtype = DType::F32;
    a.shape = {rows, columns};
    a.strides = {static_cast<int64_t>(columns * sizeof(float)), sizeof(float)};
    return a;
}

// Always encodes a 3000 × 12 view, so v must hold at least 36000 floats. A failure is recorded and
// an empty frame is returned.
std::vector<uint8_t> encode(const std::vector<float>& v, unsigned threads) {
    ChunkOptions options;
    options.threads = threads;
    auto frame = encode_chunk(view_of(v, 3000, 12), options);
    EXPECT_TRUE(frame.has_value()) << frame.error().message;
    return frame ? *frame : std::vector<uint8_t>{};
}

TEST(EngineThreads, FramesDoNotDependOnTheThreadCount) {
    const auto v = lanes(3000, 12, 0);
    const auto one = encode(v, 1);
    // Thread counts 2, 5 and 0 must all produce the same bytes as the single-threaded frame.
    for (const unsigned threads : {2u, 5u, 0u}) EXPECT_EQ(encode(v, threads), one) << threads;
    // Decodes the same frame with a second argument of 1 and of 4; both must give identical bytes.
    auto a = decode_chunk(one, 1, {});
    auto b = decode_chunk(one, 4, {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, b->bytes);
    EXPECT_EQ(a->shape, (std::vector<uint64_t>{3000, 12}));
    float restored;
    // Reads element 7 of the decoded bytes, the sample set to NaN in lanes().
    std::memcpy(&restored, a->bytes.data() + 7 * sizeof(float), sizeof restored);
    EXPECT_TRUE(std::isnan(restored));
}

TEST(EngineThreads, ManyCallersAtOnceGetSingleThreadResults) {
    std::vector<std::vector<float>> own;
    std::vector<std::vector<uint8_t>> expected;
    for (int k = 0; k < 8; ++k) {
        own.push_back(lanes(3000, 12, k));
        expected.push_back(encode(own.back(), 1));
    }
    // Every caller also encodes this one array at the same time, so concurrent reads of shared
    // input are exercised.
    const auto& shared = own[0];
    // Each caller writes only its own slot k in these vectors, so no slot is shared between
    // threads.
    std::vector<std::vector<uint8_t>> got_own(8), got_shared(8);
    std::vector<std::vector<uint8_t>> decoded(8);
    std::vector<std::thread> callers;
    for (int k = 0; k < 8; ++k) {
        callers.emplace_back([&, k] {
            got_own[k] = encode(own[k], 2);
            got_shared[k] = encode(shared, 2);
            auto chunk = decode_chunk(expected[k], 2, {});
            if (chunk) decoded[k] = chunk->bytes;
        });
    }
    for (auto& t : callers) t.join();
    // Only frame 3 is compared in full against a single-threaded decode; the other decodes only
    // have to be non-empty.
    const auto reference = decode_chunk(expected[3], 1, {});
    ASSERT_TRUE(reference.has_value());
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(got_own[k], expected[k]) << k;
        EXPECT_EQ(got_shared[k], expected[0]) << k;
        EXPECT_FALSE(decoded[k].empty()) << k;
    }
    EXPECT_EQ(decoded[3], reference->bytes);
}

TEST(EngineThreads, CutAndDamagedFramesAreRefused) {
    const auto v = lanes(40, 3, 1);
    ChunkOptions options;
    auto frame = encode_chunk(view_of(v, 40, 3), options);
    ASSERT_TRUE(frame.has_value());
    // Every proper prefix, from zero bytes up to one byte short, must be refused.
    for (std::size_t size = 0; size < frame->size(); ++size) {
        EXPECT_FALSE(decode_chunk(std::span<const uint8_t>(*frame).first(size), 2, {}).has_value())
            << size;
    }
    for (std::size_t at = 0; at < frame->size(); ++at) {
        auto damaged = *frame;
        // Flips one bit, bit 4, of each byte in turn; every such frame must fail to decode.
        damaged[at] ^= 0x10;
        EXPECT_FALSE(decode_chunk(damaged, 2, {}).has_value()) << at;
    }
}

}  // namespace
}  // namespace kestrine::engine
