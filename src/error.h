// The codec's single error type. Component errors are carried as their text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrine {

// Each kind has a fixed explicit number that stays the same if enumerators are reordered.
enum class KestrineErrorKind : uint8_t {
    InvalidMethod = 0,
    InvalidMagic = 1,
    InvalidFormatTag = 2,
    InvalidVersion = 3,
    Wavelet = 4,
    Io = 5,
    OutOfMemory = 6,
    InvalidHeader = 7,
    UnsupportedConfiguration = 8,
    Decompression = 9,
    UnsupportedScale = 10,
    UnknownCoder = 11,
};

// The private constructor means only the static factories create values; each fills at most one
// payload field and leaves the others at their defaults.
class KestrineError {
  public:
    static KestrineError invalid_method(std::array<uint8_t, 4> tag);
    static KestrineError invalid_magic(std::array<uint8_t, 4> magic);
    static KestrineError invalid_format_tag(std::array<uint8_t, 2> tag);
    static KestrineError invalid_version(std::array<uint8_t, 2> version);
    static KestrineError wavelet(std::string text);
    static KestrineError io(std::string text);
    static KestrineError out_of_memory(std::size_t count);
    static KestrineError invalid_header();
    static KestrineError unsupported_configuration(std::string text);
    static KestrineError decompression(std::string reason);
    static KestrineError unsupported_scale(uint8_t scale);
    static KestrineError unknown_coder(uint8_t coder);

    KestrineErrorKind kind() const noexcept { return kind_; }
    // The fixed display text with the payload filled in.
    std::string display() const;

    // Compares every field, the unused payload fields included, which stay zero or empty unless a
    // factory sets them.
    friend bool operator==(const KestrineError&, const KestrineError&) = default;

  private:
    explicit KestrineError(KestrineErrorKind kind) : kind_(kind) {}
    static KestrineError with_text(KestrineErrorKind kind, std::string text);

    KestrineErrorKind kind_;
    // How many leading bytes of raw_ are meaningful: 4 for method and magic, 2 for format tag and
    // version, 0 for all other kinds.
    uint8_t raw_length_ = 0;
    std::array<uint8_t, 4> raw_{};
    // Holds the allocation count, scale or coder id, depending on the kind.
    uint64_t number_ = 0;
    std::string text_;
};

}  // namespace kestrine
