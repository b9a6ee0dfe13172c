// The engine's one error type: a kind and a fixed text, values never thrown
// (allocation failure aside).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kestrine::engine {

enum class EngineErrorKind : uint8_t {
    Damaged = 0,      // the bytes are not what a writer produced
    Unsupported = 1,  // a newer version or a feature this build lacks
    Usage = 2,        // the caller's arguments
    Codec = 3,        // the core refused the samples or options
};

struct EngineError {
    EngineErrorKind kind;
    std::string message;
};

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> failure(EngineErrorKind kind, std::string message) {
    return std::unexpected(EngineError{kind, std::move(message)});
}

inline std::unexpected<EngineError> damaged(std::string message) {
    return failure(EngineErrorKind::Damaged, std::move(message));
}

}  // namespace kestrine::engine
