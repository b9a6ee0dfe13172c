// KestrineError display texts and the container header parser/writer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "src/error.h"
#include "src/header.h"

namespace kestrine {
namespace {

// Each KestrineError factory is checked for its kind and exact display text, then the 52-byte
// container header is checked. The header checks cover writing every field little-endian at fixed
// offsets, the four method tags, the parser's validation of a valid header patched or cut at given
// offsets, and that bytes past the header are ignored. HeaderParse starts every case from
// valid_header, so each case changes one spot, or a few bytes at once, and expects one error text
// or none. Cases that corrupt two fields expect the error of the field the parser checks first.
struct DisplayCase {
    const char* name;
    KestrineError error;
    KestrineErrorKind kind;
    std::string text;
};

class ErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ErrorDisplay, ShowsFixedTextWithPayload) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
}

using K = KestrineErrorKind;
INSTANTIATE_TEST_SUITE_P(
    AllVariants, ErrorDisplay,
    ::testing::Values(
        DisplayCase{"method", KestrineError::invalid_method({'a', 'b', 'c', 'd'}), K::InvalidMethod,
                    "Invalid compression method 'abcd'"},
        DisplayCase{"method_invalid_utf8", KestrineError::invalid_method({0xFF, 0xFE, 0xFD, 0xFC}),
                    K::InvalidMethod, "Invalid compression method '?\?\?\?'"},
        DisplayCase{"magic", KestrineError::invalid_magic({'A', 'B', 'C', 'D'}), K::InvalidMagic,
                    "Magic should be 'KSTR' but it was 'ABCD'"},
        DisplayCase{"magic_invalid_utf8", KestrineError::invalid_magic({0xFF, 0xFE, 0xFD, 0xFC}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was '?\?\?\?'"},
        // Valid multi-byte UTF-8 is shown as text.
        DisplayCase{"magic_utf8_euro", KestrineError::invalid_magic({'x', 0xE2, 0x82, 0xAC}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was 'x\xE2\x82\xAC'"},
        // Overlong encoding, surrogate, beyond U+10FFFF, truncated sequence: not UTF-8.
        DisplayCase{"magic_overlong", KestrineError::invalid_magic({0xC0, 0xAF, 'a', 'b'}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was '?\?\?\?'"},
        DisplayCase{"magic_surrogate", KestrineError::invalid_magic({0xED, 0xA0, 0x80, 'a'}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was '?\?\?\?'"},
        DisplayCase{"magic_above_max", KestrineError::invalid_magic({0xF4, 0x90, 0x80, 0x80}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was '?\?\?\?'"},
        DisplayCase{"magic_cut", KestrineError::invalid_magic({'a', 'b', 'c', 0xE2}),
                    K::InvalidMagic, "Magic should be 'KSTR' but it was '?\?\?\?'"},
        DisplayCase{"format_tag", KestrineError::invalid_format_tag({'x', 'x'}),
                    K::InvalidFormatTag, "Invalid compression method 'xx'"},
        DisplayCase{"format_tag_invalid_utf8", KestrineError::invalid_format_tag({0x80, 0x33}),
                    K::InvalidFormatTag, "Invalid compression method '?\?'"},
        DisplayCase{"version_control_chars", KestrineError::invalid_version({2, 2}),
                    K::InvalidVersion, std::string("Invalid header version '\x02\x02'")},
        DisplayCase{"version_invalid_utf8", KestrineError::invalid_version({0xC3, 0x28}),
                    K::InvalidVersion, "Invalid header version '?\?'"},
        DisplayCase{"wavelet", KestrineError::wavelet("Overflow is happened"), K::Wavelet,
                    "Overflow is happened"},
        DisplayCase{"io", KestrineError::io("stream error"), K::Io, "stream error"},
        DisplayCase{"out_of_memory", KestrineError::out_of_memory(123456), K::OutOfMemory,
                    "Out of memory, can't allocate additional 123456"},
        DisplayCase{"invalid_header", KestrineError::invalid_header(), K::InvalidHeader,
                    "Header is invalid"},
        DisplayCase{"unsupported",
                    KestrineError::unsupported_configuration("Can't compress empty data"),
                    K::UnsupportedConfiguration,
                    "Unsupported compression configuration 'Can't compress empty data'"},
        DisplayCase{"decompression", KestrineError::decompression("corrupt deflate stream"),
                    K::Decompression, "Can't decompress data, reason: corrupt deflate stream"},
        DisplayCase{"scale", KestrineError::unsupported_scale(13), K::UnsupportedScale,
                    "Only scaled 6..12 is supported, but it was 13"},
        DisplayCase{"coder", KestrineError::unknown_coder(255), K::UnknownCoder,
                    "Unknown entropy coder 255"}),
    [](const auto& info) { return std::string(info.param.name); });

// A header as the compressor writes it, for the parser cases to alter.
std::vector<uint8_t> valid_header() {
    // Valid values in every checked field: coder 2, scale 11 within 6..12, and finite minimum,
    // maximum and mean.
    KestrineHeader h;
    h.method_tag = method_tag(WaveletMethod::Cdf97);
    h.level_count = 3;
    h.scale = 11;
    h.coder = 2;
    h.sample_count = 300;
    h.minimum = -1.5f;
    h.maximum = 2.0f;
    h.mean = 0.25f;
    h.payload_length = 0;
    h.multiplier = 2048.0f;
    // Copied into a vector so the parse cases can patch or truncate it.
    const auto bytes = h.to_bytes();
    return {bytes.begin(), bytes.end()};
}

TEST(Header, WritesEveryFieldLittleEndian) {
    KestrineHeader h;
    h.method_tag = method_tag(WaveletMethod::Sym4);
    h.level_count = 8;
    h.scale = 12;
    h.coder = 1;
    h.sample_count = 0x01020304;
    h.minimum = 1.0f;   // 0x3F800000
    h.maximum = -2.0f;  // 0xC0000000
    h.mean = 0.5f;      // 0x3F000000
    h.payload_length = 0xA1B2C3D4;
    h.multiplier = 4096.0f;  // 0x45800000
    // Offsets: magic 0..3, version 4..5, format tag 6..7, method tag 8..11, level count 12, scale
    // 13, coder 14, reserved 15, then little-endian sample count 16, minimum 20, maximum 24, mean
    // 28, payload length 32, multiplier 36, and twelve zero bytes 40..51, for 52 in all.
    const std::vector<uint8_t> expected = {
        'K',  'S',  'T', 'R',  1,    2,    0x66, 0x33, 's',  'y',  'm',  '4', 8,
        12,   1,    0,   0x04, 0x03, 0x02, 0x01, 0,    0,    0x80, 0x3F, 0,   0,
        0,    0xC0, 0,   0,    0,    0x3F, 0xD4, 0xC3, 0xB2, 0xA1, 0,    0,   0x80,
        0x45, 0,    0,   0,    0,    0,    0,    0,    0,    0,    0,    0,   0};
    const auto bytes = h.to_bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
    // Parsing the written bytes must give back every field, so writer and parser agree on the
    // layout.
    auto parsed = KestrineHeader::from_bytes(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, h);
}

TEST(Header, MethodTags) {
    // Tags in WaveletMethod code order 0..3, four ASCII bytes each.
    const char* tags[] = {"cf53", "cf97", "db04", "sym4"};
    for (uint8_t code = 0; code < 4; ++code) {
        const auto method = static_cast<WaveletMethod>(code);
        uint32_t word;
        std::memcpy(&word, tags[code], 4);
        // The tag word is these bytes read little-endian; on a big-endian host memcpy gives the
        // reversed word, so it is swapped back.
        if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
        EXPECT_EQ(method_tag(method), word) << tags[code];
        EXPECT_EQ(method_from_tag(word), method);
    }
    EXPECT_EQ(method_tag(WaveletMethod::Cdf97), 0x37396663u);
    // A word that is none of the four tags gives no method.
    EXPECT_FALSE(method_from_tag(0x34306263).has_value());
}

struct ParseCase {
    const char* name;
    std::size_t offset;
    std::vector<uint8_t> bytes;  // written at offset; empty means "truncate to offset"
    std::string error;           // empty: parses
};

class HeaderParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HeaderParse, ChecksInOrder) {
    const auto& c = GetParam();
    auto data = valid_header();
    if (c.bytes.empty()) {
        // Truncation case: keep only the first offset bytes, e.g. offset 0 gives an empty buffer.
        data.resize(c.offset);
    } else {
        // Patch case: overwrite bytes starting at offset and keep the rest of the valid header;
        // every case keeps offset plus size within 52.
        std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + static_cast<long>(c.offset));
    }
    const auto parsed = KestrineHeader::from_bytes(data);
    if (c.error.empty()) {
        // On an unexpected failure, print the parser's error text.
        EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
    } else {
        ASSERT_FALSE(parsed.has_value());
        // Texts are compared as std::string, so an embedded NUL, as in the version 0 case, must be
        // counted in the expected length.
        EXPECT_EQ(parsed.error().display(), c.error);
    }
}

// Little-endian bytes of a float's bit pattern.
std::vector<uint8_t> f32(uint32_t bits) {
    // Lowest byte first, matching how the header stores floats, e.g. 0x7FC00000 gives 00 00 C0 7F.
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

// Offset 51 with no bytes keeps 51 of the 52 bytes and fails. A 2 at offset 4 shows version bytes
// 2 and 2, while any minor byte at 5 parses. Magic, version, format tag, method, scale and coder
// are checked in that order, so {'x','x','z','z'} at 6 reports the tag although it also corrupts
// the method. Scale must be 6..12, and coder 2 parses but 3 does not. Minimum, maximum and mean
// must be finite, while subnormal and largest finite values pass. Level count, sample count,
// multiplier and reserved bytes go unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderParse,
    ::testing::Values(
        ParseCase{"valid_52_bytes", 0, {'K'}, ""},
        ParseCase{"short_51", 51, {}, "Header is invalid"},
        ParseCase{"empty", 0, {}, "Header is invalid"},
        ParseCase{
            "magic_ascii", 0, {'A', 'B', 'C', 'D'}, "Magic should be 'KSTR' but it was 'ABCD'"},
        ParseCase{"magic_binary",
                  0,
                  {0xFF, 0xFE, 0xFD, 0xFC},
                  "Magic should be 'KSTR' but it was '?\?\?\?'"},
        // The magic is checked before the version, the version before the tag, ...
        ParseCase{"magic_before_version",
                  0,
                  {'K', 'S', 'T', 'X', 9},
                  "Magic should be 'KSTR' but it was 'KSTX'"},
        ParseCase{"version_2", 4, {2}, std::string("Invalid header version '\x02\x02'")},
        ParseCase{"version_0_minor_x",
                  4,
                  {0, 'x', 'z', 'z'},
                  std::string("Invalid header version '\0x'", 27)},
        ParseCase{"version_minor_any", 5, {0xFF}, ""},
        ParseCase{"format_tag", 6, {'x', 'x', 'z', 'z'}, "Invalid compression method 'xx'"},
        ParseCase{
            "method_letters", 8, {'a', 'b', 'c', 'd', 0, 99}, "Invalid compression method 'abcd'"},
        ParseCase{"method_case", 8, {'C', 'F', '9', '7'}, "Invalid compression method 'CF97'"},
        ParseCase{"scale_5", 13, {5}, "Only scaled 6..12 is supported, but it was 5"},
        ParseCase{"scale_13", 13, {13, 9}, "Only scaled 6..12 is supported, but it was 13"},
        ParseCase{"scale_6", 13, {6}, ""}, ParseCase{"scale_12", 13, {12}, ""},
        ParseCase{"coder_3", 14, {3}, "Unknown entropy coder 3"}, ParseCase{"coder_2", 14, {2}, ""},
        ParseCase{"reserved_byte_any", 15, {0xAB}, ""},
        ParseCase{"maximum_nan", 24, f32(0x7FC00000), "Header is invalid"},
        ParseCase{"maximum_inf", 24, f32(0x7F800000), "Header is invalid"},
        ParseCase{"minimum_neg_inf", 20, f32(0xFF800000), "Header is invalid"},
        ParseCase{"mean_neg_nan", 28, f32(0xFFFFFFFF), "Header is invalid"},
        ParseCase{"minimum_negative", 20, f32(0xC2C80000), ""},
        ParseCase{"minimum_max_finite", 20, f32(0xFF7FFFFF), ""},
        ParseCase{"mean_subnormal", 28, f32(0x00000001), ""},
        // Level count, sample count, payload length and multiplier are judged later.
        ParseCase{"unchecked_fields", 12, {0, 6, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        ParseCase{"multiplier_nan", 36, f32(0x7FC00000), ""},
        ParseCase{"reserved_words_any", 40, std::vector<uint8_t>(12, 0xEE), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The input may be longer than the header; the four extra bytes are left for the payload and
// change no field.
TEST(Header, ReadsOnlyTheFirst52Bytes) {
    auto data = valid_header();
    data.insert(data.end(), {'j', 'u', 'n', 'k'});
    auto parsed = KestrineHeader::from_bytes(data);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sample_count, 300u);
    EXPECT_EQ(parsed->level_count, 3);
    EXPECT_EQ(parsed->minimum, -1.5f);
    EXPECT_EQ(parsed->mean, 0.25f);
    EXPECT_EQ(parsed->multiplier, 2048.0f);
}

}  // namespace
}  // namespace kestrine
