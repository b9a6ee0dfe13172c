#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "src/arans.h"
#include "src/rans_bits.h"
#include "src/rans_reciprocal.h"

namespace kestrine::arans {
namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ reference coder
// The plain algorithm, one decision at a time, with (frequency, start) pairs,
// division and a reversed byte output: the optimised coder must match it.

std::size_t cell_index(uint32_t prev, uint32_t node, unsigned c) {
    return (c == 0 ? 0 : prev >> (8 - c)) * 256 + node;
}

Bytes reference_encode_plane(const Bytes& plane, unsigned c) {
    if (plane.empty()) return {};
    std::vector<uint16_t> cells(std::size_t{256} << c, rans::kProbInit);
    std::vector<std::pair<uint32_t, uint32_t>> records;
    uint32_t prev = 0;
    for (uint8_t byte : plane) {
        uint32_t node = 1;
        for (int i = 7; i >= 0; --i) {
            const uint32_t bit = (byte >> i) & 1;
            uint16_t& cell = cells[cell_index(prev, node, c)];
            records.push_back(bit ? std::pair{4096u - cell, uint32_t{cell}}
                                  : std::pair{uint32_t{cell}, 0u});
            cell = rans::adapt(cell, bit);
            node = 2 * node + bit;
        }
        prev = byte;
    }
    uint32_t x = 65536;
    Bytes out;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const auto [f, b] = *it;
        while (x >= (f << 20)) {
            out.push_back((x >> 8) & 255);
            out.push_back(x & 255);
            x >>= 16;
        }
        x = (x / f) * 4096 + x % f + b;
    }
    out.push_back(x >> 24);
    out.push_back((x >> 16) & 255);
    out.push_back((x >> 8) & 255);
    out.push_back(x & 255);
    std::reverse(out.begin(), out.end());
    return out;
}

std::expected<Bytes, AransError> reference_decode_plane(const Bytes& stream, std::size_t n,
                                                        unsigned c) {
    if (n == 0) return Bytes{};
    if (stream.size() < 4) return std::unexpected(AransError::StreamTruncated);
    uint32_t x = stream[0] | stream[1] << 8 | stream[2] << 16 | uint32_t{stream[3]} << 24;
    std::size_t pos = 4;
    std::vector<uint16_t> cells(std::size_t{256} << c, rans::kProbInit);
    Bytes out;
    uint32_t prev = 0;
    for (std::size_t k = 0; k < n; ++k) {
        uint32_t node = 1;
        for (int i = 0; i < 8; ++i) {
            uint16_t& cell = cells[cell_index(prev, node, c)];
            const uint32_t s = x & 4095;
            const uint32_t bit = s >= cell;
            const uint32_t f = bit ? 4096 - cell : cell;
            const uint32_t b = bit ? cell : 0;
            x = f * (x >> 12) + s - b;
            while (x < 65536) {
                if (stream.size() - pos < 2) return std::unexpected(AransError::StreamTruncated);
                x = (x << 16) | stream[pos] | stream[pos + 1] << 8;
                pos += 2;
            }
            cell = rans::adapt(cell, bit);
            node = 2 * node + bit;
        }
        prev = node & 255;
        out.push_back(prev);
    }
    return out;
}

// ------------------------------------------------------------ inputs

Bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Little-endian int16 of Laplacian-like values, mostly small: what the codec
// hands this coder for wavelet detail bands.
Bytes coefficient_bytes(std::size_t count, double scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> magnitude(1.0 / scale);
    Bytes out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const double m = std::floor(magnitude(rng));
        const auto v = static_cast<int16_t>((rng() & 1) ? m : -m);
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    return out;
}

Bytes framed(unsigned odd, unsigned c, uint64_t pairs, uint64_t size_a, const Bytes& rest) {
    Bytes out{static_cast<uint8_t>(odd), static_cast<uint8_t>(c)};
    for (uint64_t v : {pairs, size_a}) {
        while (v >= 0x80) {
            out.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both planes through the reference, framed as encode_stream frames them.
Bytes reference_encode_stream(const Bytes& input) {
    Bytes a, b;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        a.push_back(input[i]);
        b.push_back(input[i + 1]);
    }
    const unsigned c = input.size() < 16384 ? 3 : 8;
    const Bytes plane_a = reference_encode_plane(a, c);
    Bytes out = framed(input.size() & 1, c, a.size(), plane_a.size(),
                       concat(plane_a, reference_encode_plane(b, c)));
    if (input.size() & 1) out.push_back(input.back());
    return out;
}

// ------------------------------------------------------------ known bytes

TEST(Arans, KnownStreams) {
    const Bytes input{0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
    const Bytes stream{0x00, 0x03, 0x03, 0x06, 0xa9, 0x05, 0x64, 0x00,
                       0xc0, 0x6a, 0xf4, 0x07, 0x3c, 0x00, 0x70, 0xa0};
    EXPECT_EQ(encode_stream(input), stream);
    EXPECT_EQ(decode_stream(stream), input);
    EXPECT_EQ(encode_plane(Bytes{1, 2, 3}, 3), (Bytes{0xa9, 0x05, 0x64, 0x00, 0xc0, 0x6a}));
    EXPECT_EQ(encode_plane(Bytes{0x00}, 3), (Bytes{0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(decode_plane(Bytes{0x00, 0x00, 0x00, 0x01}, 1, 3), Bytes{0x00});
    EXPECT_TRUE(encode_plane(Bytes{}, 3).empty());
    EXPECT_EQ(decode_plane(Bytes{}, 0, 3), Bytes{});
}

TEST(Arans, Messages) {
    EXPECT_EQ(message(AransError::StreamTruncated), "Stream truncated");
    EXPECT_EQ(message(AransError::InconsistentLength),
              "Inconsistent or oversized length in stream");
}

TEST(Arans, ShortStringsAreStoredVerbatim) {
    for (std::size_t n = 0; n < 6; ++n) {
        const Bytes bytes = random_bytes(n, 7 + n);
        EXPECT_EQ(encode_stream(bytes), bytes) << n;
        EXPECT_EQ(decode_stream(bytes), bytes) << n;
    }
}

// ------------------------------------------------------------ round trips

struct RoundTrip {
    const char* name;
    Bytes input;
    uint8_t context_bits;
};

TEST(Arans, RoundTrips) {
    std::vector<RoundTrip> cases;
    for (std::size_t n : {6, 7, 8, 9, 15, 101, 16383}) {
        cases.push_back({"random", random_bytes(n, 100 + n), 3});
    }
    for (std::size_t n : {16384, 16385, 1 << 20}) {
        cases.push_back({"random", random_bytes(n, 200 + n), 8});
    }
    cases.push_back({"coefficients", coefficient_bytes(8191, 3.0, 1), 3});
    cases.push_back({"coefficients", coefficient_bytes(1536 * 1024, 2.5, 2), 8});
    Bytes tail_odd = coefficient_bytes(20000, 40.0, 3);
    tail_odd.push_back(0xAB);
    cases.push_back({"coefficients odd", tail_odd, 8});
    cases.push_back({"zeros", Bytes(70001, 0), 8});
    cases.push_back({"ones", Bytes(9999, 0xFF), 3});

    for (const auto& [name, input, context_bits] : cases) {
        SCOPED_TRACE(testing::Message() << name << " " << input.size());
        const Bytes stream = encode_stream(input);
        ASSERT_GE(stream.size(), 6u);
        EXPECT_EQ(stream[0], input.size() & 1);
        EXPECT_EQ(stream[1], context_bits);
        if (input.size() & 1) {
            EXPECT_EQ(stream.back(), input.back());
        }
        const auto back = decode_stream(stream);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == input);
    }
}

// Small coefficients must actually compress: a coder that round-trips but
// emits the input size is broken.
TEST(Arans, CompressesSkewedData) {
    const Bytes input = coefficient_bytes(100000, 2.0, 5);
    EXPECT_LT(encode_stream(input).size(), input.size() / 3);
}

// ------------------------------------------------------------ against the reference

TEST(Arans, PlaneEncoderMatchesReference) {
    std::mt19937 rng(11);
    for (unsigned c = 0; c <= 8; ++c) {
        for (std::size_t n : {1, 2, 5, 64, 3000}) {
            for (const Bytes& plane :
                 {random_bytes(n, rng()), Bytes(n, static_cast<uint8_t>(rng())), [&] {
                      Bytes b = coefficient_bytes(n, 1.5, rng());
                      b.resize(n);
                      return b;
                  }()}) {
                SCOPED_TRACE(testing::Message() << "c=" << c << " n=" << n);
                const Bytes stream = encode_plane(plane, c);
                ASSERT_EQ(stream, reference_encode_plane(plane, c));
                EXPECT_EQ(decode_plane(stream, n, c), plane);
            }
        }
    }
}

// encode_stream codes both planes in one interleaved loop: each must still be
// the reference's plane stream, at both context widths the framing picks and
// with extreme cells (constant runs drive p towards 1 and 4095).
TEST(Arans, StreamEncoderMatchesReferencePlanes) {
    Bytes runs = concat(Bytes(30000, 0x00), Bytes(9001, 0xFF));
    runs.push_back(0x80);
    for (const Bytes& input : {coefficient_bytes(8000, 5.0, 31), coefficient_bytes(90000, 30.0, 32),
                               random_bytes(20001, 33), runs}) {
        SCOPED_TRACE(input.size());
        ASSERT_EQ(encode_stream(input), reference_encode_stream(input));
    }
}

// The encoder models and packs long planes in chunks (8 Ki bytes per plane up to
// 4 context bits, then 2^c * 512), rebuilding each chunk's records from a copy
// of the cells taken in a first pass.  Sizes sit on and one off the chunk
// boundaries, with one, two (no copy) and several chunks, and the data changes
// character from chunk to chunk so a wrong or stale copy of the cells shows.
TEST(Arans, ChunkedEncoderMatchesReference) {
    constexpr std::size_t kWide = 131072;  // chunk bytes at 8 context bits
    const auto mixed = [](std::size_t size, uint32_t seed) {
        Bytes out;
        for (uint32_t part = 0; out.size() < size; ++part) {
            const Bytes piece = part % 3 == 2
                                    ? Bytes(5000 + 777 * part, static_cast<uint8_t>(part))
                                    : coefficient_bytes(9000, 1.0 + 9 * part, seed + part);
            out.insert(out.end(), piece.begin(), piece.end());
        }
        out.resize(size);
        return out;
    };
    // Input bytes: twice the pairs per plane, plus an odd byte at times.
    for (std::size_t size : {2 * kWide - 2, 2 * kWide, 2 * kWide + 2, 2 * kWide + 3, 4 * kWide,
                             6 * kWide + 1, 6 * kWide + 2}) {
        SCOPED_TRACE(size);
        const Bytes input = mixed(size, 40);
        ASSERT_EQ(encode_stream(input), reference_encode_stream(input));
    }
    const std::vector<std::pair<unsigned, std::size_t>> planes{
        {3, 8191},  {3, 8192},  {3, 8193},  {3, 16384},         {3, 16385},
        {0, 24577}, {4, 40959}, {5, 49153}, {7, 3 * 65536 - 1}, {8, 3 * kWide + 1},
    };
    for (const auto& [c, n] : planes) {
        SCOPED_TRACE(testing::Message() << "c=" << c << " n=" << n);
        const Bytes plane = mixed(n, 50 + c);
        const Bytes stream = encode_plane(plane, c);
        ASSERT_EQ(stream, reference_encode_plane(plane, c));
        EXPECT_EQ(decode_plane(stream, n, c), plane);
    }
}

// Any bytes decode to something: garbage streams (including states below 2^16
// and runs of zero words) must give the reference's bytes or its error.
TEST(Arans, PlaneDecoderMatchesReferenceOnArbitraryStreams) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 3000; ++trial) {
        const unsigned c = trial % 9;
        const std::size_t n = 1 + rng() % 60;
        Bytes stream = random_bytes(rng() % 90, rng());
        if (trial % 3 == 0) {
            for (auto& b : stream) b &= (rng() % 4 == 0) ? 0xFF : 0x00;
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        ASSERT_EQ(decode_plane(stream, n, c), reference_decode_plane(stream, n, c));
    }
}

// Every context width 0..8 is accepted by the stream decoder; c = 0 puts every
// byte in row 0.
TEST(Arans, StreamDecoderAcceptsEveryContextWidth) {
    const Bytes input = coefficient_bytes(500, 4.0, 9);
    Bytes a, b;
    for (std::size_t i = 0; i < input.size(); i += 2) {
        a.push_back(input[i]);
        b.push_back(input[i + 1]);
    }
    for (unsigned c = 0; c <= 8; ++c) {
        const Bytes plane_a = encode_plane(a, c);
        const Bytes stream =
            framed(0, c, a.size(), plane_a.size(), concat(plane_a, encode_plane(b, c)));
        EXPECT_EQ(decode_stream(stream), input) << c;
    }
}

// x div f by reciprocal must be exact for f in 1..4095 and x < f * 2^20.  For a
// given f the rounding error grows with x and hurts most just below a multiple,
// so x = f * 2^20 - 1 is the hardest case; the multiples at both ends of the
// range are checked around as well.
TEST(Arans, ReciprocalDivisionIsExact) {
    for (uint32_t f = 1; f < 4096; ++f) {
        const uint32_t top = f << 20;
        auto check = [&](uint32_t x) {
            if (x < top && rans::div_by_freq(x, f) != x / f) {
                ADD_FAILURE() << "f=" << f << " x=" << x;
            }
        };
        check(top - 1);
        for (uint32_t k = 1; k <= 512; ++k) {
            for (uint32_t x : {k * f - 1, k * f, k * f + 1}) check(x);
            const uint32_t high = top - k * f;
            for (uint32_t x : {high - 1, high, high + 1}) check(x);
        }
    }
}

// ------------------------------------------------------------ numbers

struct NumberCase {
    Bytes bytes;
    std::size_t start;
    std::expected<uint64_t, AransError> value;
    std::size_t end;
};

TEST(Arans, Leb128Numbers) {
    const auto tenth = [](uint8_t first9, uint8_t last) {
        Bytes b(9, first9);
        b.push_back(last);
        return b;
    };
    const auto bad = [](AransError e) { return std::unexpected(e); };
    const std::vector<NumberCase> cases{
        {{0x00}, 0, 0, 1},
        {{0x7f, 0x99}, 0, 127, 1},
        {{0x80, 0x01}, 0, 128, 2},
        {{0xaa, 0xbb, 0xe5, 0x8e, 0x26, 0x00}, 2, 624485, 5},
        {tenth(0xff, 0x01), 0, UINT64_MAX, 10},
        {tenth(0xff, 0x7e), 0, UINT64_MAX >> 1, 10},  // only bit 0 of a tenth byte counts
        {tenth(0x80, 0x01), 0, uint64_t{1} << 63, 10},
        {tenth(0x80, 0x80), 0, bad(AransError::InconsistentLength), 0},
        {{}, 0, bad(AransError::StreamTruncated), 0},
        {{0x80}, 0, bad(AransError::StreamTruncated), 0},
        {Bytes(9, 0xff), 0, bad(AransError::StreamTruncated), 0},
        {{0x05}, 1, bad(AransError::StreamTruncated), 0},
    };
    for (const auto& [bytes, start, value, end] : cases) {
        SCOPED_TRACE(testing::Message() << "case of " << bytes.size() << " bytes");
        std::size_t position = start;
        const auto got = rv(bytes, position);
        ASSERT_EQ(got, value);
        if (got) {
            EXPECT_EQ(position, end);
        }
    }
}

// ------------------------------------------------------------ damaged streams

struct StreamCase {
    const char* name;
    Bytes stream;
    std::expected<Bytes, AransError> result;
};

TEST(Arans, StreamFraming) {
    const Bytes plane_a{0xa9, 0x05, 0x64, 0x00, 0xc0, 0x6a};
    const Bytes plane_b{0xf4, 0x07, 0x3c, 0x00, 0x70, 0xa0};
    const Bytes planes = concat(plane_a, plane_b);
    const Bytes input{0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
    const auto bad = [](AransError e) { return std::unexpected(e); };
    const auto truncated = bad(AransError::StreamTruncated);
    const auto inconsistent = bad(AransError::InconsistentLength);
    const uint64_t two32 = uint64_t{1} << 32;
    const std::vector<StreamCase> cases{
        {"flag byte's upper bits ignored", concat({0xfe, 0x03, 0x03, 0x06}, planes), input},
        {"context bits 9", concat({0x00, 0x09, 0x03, 0x06}, planes), inconsistent},
        {"context bits 255", concat({0x00, 0xff, 0x03, 0x06}, planes), inconsistent},
        {"pair count 2^28 + 1", framed(0, 3, (1 << 28) + 1, 4, Bytes(8, 0xff)), inconsistent},
        {"pair count with ten continuation bytes", concat({0, 3}, Bytes(10, 0xff)), inconsistent},
        {"pair count cut", {0x00, 0x03, 0x80, 0x80, 0x80, 0x80}, truncated},
        {"plane A length cut", {0x00, 0x03, 0x03, 0x80, 0x80, 0x80}, truncated},
        {"plane A length 2^64 - 1", framed(0, 3, 3, UINT64_MAX, planes), inconsistent},
        // q = 8 here: q + LA = 2^32 overflows a 32-bit size, 2^32 - 1 does not.
        {"plane A end 2^32", framed(0, 3, 3, two32 - 8, planes), inconsistent},
        {"plane A end 2^32 - 1", framed(0, 3, 3, two32 - 9, planes), truncated},
        {"plane A past the end", framed(0, 3, 3, 13, planes), truncated},
        {"plane A past the odd byte", framed(1, 3, 3, 12, planes), truncated},
        {"plane B empty", framed(0, 3, 3, 12, planes), truncated},
        {"plane A under 4 bytes", framed(0, 3, 3, 3, planes), truncated},
        {"plane B word taken by odd byte", concat({0x01, 0x03, 0x03, 0x06}, planes), truncated},
        {"spare bytes after plane A",
         framed(0, 3, 3, 8, concat(concat(plane_a, {0xee, 0xee}), plane_b)), input},
        {"spare bytes after plane B", framed(0, 3, 3, 6, concat(planes, {0xee, 0xee, 0xee})),
         input},
        {"no pairs", {0x00, 0x03, 0x00, 0x00, 0x11, 0x22}, Bytes{}},
        {"no pairs, odd", {0x01, 0x03, 0x00, 0x00, 0x11, 0x22}, Bytes{0x22}},
    };
    for (const auto& [name, stream, result] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode_stream(stream), result);
    }
}

// Cutting a valid stream anywhere past the verbatim limit loses a word the
// decoder needs: it must say so, not return bytes.
TEST(Arans, EveryTruncationIsReported) {
    for (const Bytes& input :
         {coefficient_bytes(150, 6.0, 21), concat(coefficient_bytes(150, 6.0, 22), {0x5a})}) {
        const Bytes stream = encode_stream(input);
        for (std::size_t len = 6; len < stream.size(); ++len) {
            const Bytes prefix(stream.begin(), stream.begin() + len);
            EXPECT_EQ(decode_stream(prefix), std::unexpected(AransError::StreamTruncated))
                << len << " of " << stream.size();
        }
    }
}

// A stream that claims the largest pair count but holds a few bytes is accepted
// by the framing; the decoder must run out of words quickly instead of first
// committing memory for 2^29 bytes.
TEST(Arans, HugeClaimedLengthFailsFast) {
    const Bytes stream = framed(1, 8, uint64_t{1} << 28, 4, Bytes(9, 0xff));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decode_stream(stream), std::unexpected(AransError::StreamTruncated));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Arans, PlaneDecoderErrors) {
    EXPECT_EQ(decode_plane(Bytes{0, 0, 1}, 1, 3), std::unexpected(AransError::StreamTruncated));
    // A plane of 2 bytes needs its word; without it the decoder must stop.
    const Bytes stream = encode_plane(Bytes{0x12, 0x34, 0x56, 0x78}, 3);
    ASSERT_GT(stream.size(), 4u);
    const Bytes cut(stream.begin(), stream.end() - 1);
    EXPECT_EQ(decode_plane(cut, 4, 3), std::unexpected(AransError::StreamTruncated));
}

}  // namespace
}  // namespace kestrine::arans
