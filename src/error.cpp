/*
 * Errors are built only through named factories, each setting the kind and at most one payload: up
 * to four raw bytes with a count of how many matter, a number, or a text. display() turns the kind
 * and payload into a fixed message. Raw bytes appear as text only when they form strict UTF-8;
 * otherwise each byte is shown as '?', so a stray binary tag never reaches the message as invalid
 * text.
 */
#include "src/error.h"

#include <span>
#include <string_view>

namespace kestrine {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        std::size_t extra;
        uint32_t code;
        uint32_t smallest;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;
        }
        // Rejects a sequence cut short: a lead of 0xE2 with only one byte after it gives size
        // minus i equal to 2, which is not more than extra = 2.
        if (bytes.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest value per length rejects overlong forms: 0xC0 0x80 decodes to 0, below
        // 0x80. Leads 0xF5 to 0xF7 pass the mask test but exceed 0x10FFFF here.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string raw_text(std::span<const uint8_t> bytes) {
    if (!is_valid_utf8(bytes)) {
        // One '?' per byte keeps the length of the raw field, so a 4-byte tag always shows as four
        // characters.
        return std::string(bytes.size(), '?');
    }
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

KestrineError KestrineError::invalid_method(std::array<uint8_t, 4> tag) {
    KestrineError e(KestrineErrorKind::InvalidMethod);
    e.raw_ = tag;
    e.raw_length_ = 4;
    return e;
}

KestrineError KestrineError::invalid_magic(std::array<uint8_t, 4> magic) {
    KestrineError e(KestrineErrorKind::InvalidMagic);
    e.raw_ = magic;
    e.raw_length_ = 4;
    return e;
}

KestrineError KestrineError::invalid_format_tag(std::array<uint8_t, 2> tag) {
    KestrineError e(KestrineErrorKind::InvalidFormatTag);
    // The unused two bytes are zeroed and raw_length_ is 2, so display reads only the tag's own
    // bytes and equality is not affected by leftovers.
    e.raw_ = {tag[0], tag[1], 0, 0};
    e.raw_length_ = 2;
    return e;
}

KestrineError KestrineError::invalid_version(std::array<uint8_t, 2> version) {
    KestrineError e(KestrineErrorKind::InvalidVersion);
    e.raw_ = {version[0], version[1], 0, 0};
    e.raw_length_ = 2;
    return e;
}

// Leaves raw_ and number_ at their zero defaults, so errors of the same kind and text compare
// equal.
KestrineError KestrineError::with_text(KestrineErrorKind kind, std::string text) {
    KestrineError e(kind);
    e.text_ = std::move(text);
    return e;
}

KestrineError KestrineError::wavelet(std::string text) {
    return with_text(KestrineErrorKind::Wavelet, std::move(text));
}

KestrineError KestrineError::io(std::string text) {
    return with_text(KestrineErrorKind::Io, std::move(text));
}

// The count is stored as given and printed without a unit.
KestrineError KestrineError::out_of_memory(std::size_t count) {
    KestrineError e(KestrineErrorKind::OutOfMemory);
    e.number_ = count;
    return e;
}

KestrineError KestrineError::invalid_header() {
    return KestrineError(KestrineErrorKind::InvalidHeader);
}

KestrineError KestrineError::unsupported_configuration(std::string text) {
    return with_text(KestrineErrorKind::UnsupportedConfiguration, std::move(text));
}

KestrineError KestrineError::decompression(std::string reason) {
    return with_text(KestrineErrorKind::Decompression, std::move(reason));
}

KestrineError KestrineError::unsupported_scale(uint8_t scale) {
    KestrineError e(KestrineErrorKind::UnsupportedScale);
    e.number_ = scale;
    return e;
}

KestrineError KestrineError::unknown_coder(uint8_t coder) {
    KestrineError e(KestrineErrorKind::UnknownCoder);
    e.number_ = coder;
    return e;
}

std::string KestrineError::display() const {
    // Kinds built without raw bytes have raw_length_ 0, giving an empty span.
    const std::span<const uint8_t> raw(raw_.data(), raw_length_);
    switch (kind_) {
        case KestrineErrorKind::InvalidMethod:
        // A bad format tag uses the same message as a bad method tag.
        case KestrineErrorKind::InvalidFormatTag:
            return "Invalid compression method '" + raw_text(raw) + "'";
        case KestrineErrorKind::InvalidMagic:
            return "Magic should be 'KSTR' but it was '" + raw_text(raw) + "'";
        case KestrineErrorKind::InvalidVersion:
            return "Invalid header version '" + raw_text(raw) + "'";
        case KestrineErrorKind::Wavelet:
        case KestrineErrorKind::Io:
            return text_;
        case KestrineErrorKind::OutOfMemory:
            return "Out of memory, can't allocate additional " + std::to_string(number_);
        case KestrineErrorKind::InvalidHeader:
            return "Header is invalid";
        case KestrineErrorKind::UnsupportedConfiguration:
            return "Unsupported compression configuration '" + text_ + "'";
        case KestrineErrorKind::Decompression:
            return "Can't decompress data, reason: " + text_;
        case KestrineErrorKind::UnsupportedScale:
            return "Only scaled 6..12 is supported, but it was " + std::to_string(number_);
        case KestrineErrorKind::UnknownCoder:
            return "Unknown entropy coder " + std::to_string(number_);
    }
    // Reached only for a kind value outside the listed enumerators, which yields an empty message.
    return {};
}

}  // namespace kestrine
