// f32 buffers whose failure is an error value, not an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "common/limits.h"
#include "wavelet/dwt_executor.h"

namespace kestrine::wavelet {

// Every platform refuses beyond the 32-bit target's limit, so the same input
// gives the same answer everywhere.
inline constexpr std::size_t kMaxFloats = kMaxSize32 / sizeof(float);

// The byte size reported by AllocationFailed, saturated at the 32-bit word so
// the message is the same everywhere.
inline std::size_t float_bytes(std::size_t count) {
    return count <= kMaxFloats ? count * sizeof(float) : 0xFFFFFFFFu;
}

inline DwtResult<std::vector<float>> zeroed_buffer(std::size_t count) {
    const std::size_t bytes = float_bytes(count);
    if (count > kMaxFloats) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
    try {
        return std::vector<float>(count, 0.0f);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
}

// For buffers written in full before they are read: no zero fill, and no page
// touched before it is needed.
inline DwtResult<std::unique_ptr<float[]>> uninitialised_buffer(std::size_t count) {
    const std::size_t bytes = float_bytes(count);
    if (count > kMaxFloats) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[count]);
    if (!buffer) {
        return std::unexpected(VadavuError{VadavuErrorKind::AllocationFailed, bytes});
    }
    return buffer;
}

}  // namespace kestrine::wavelet
