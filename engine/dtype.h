// The sample types records and chunks hold, and dispatch on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kestrine::engine {

// In the order of a residual section's dtype code.
enum class DType : uint8_t { F32 = 0, F64, I8, U8, I16, U16, I32, U32, I64, U64 };
// The number of DType values; codes 0 through 9 are valid.
inline constexpr uint8_t kDTypeCount = 10;

// Bytes per sample, indexed by the enum value, so this table must follow the enum's order.
constexpr std::size_t itemsize(DType t) {
    constexpr std::size_t sizes[] = {4, 8, 1, 1, 2, 2, 4, 4, 8, 8};
    return sizes[static_cast<uint8_t>(t)];
}

constexpr bool is_float(DType t) {
    return t == DType::F32 || t == DType::F64;
}

// Calls f(T{}) with the C++ type of `t`.
template <class F>
decltype(auto) visit_dtype(DType t, F&& f) {
    // f receives a value-initialized sample of the matching type and can name that type with
    // decltype; every branch must return the same type for decltype(auto) to deduce one.
    switch (t) {
        case DType::F32:
            return std::forward<F>(f)(float{});
        case DType::F64:
            return std::forward<F>(f)(double{});
        case DType::I8:
            return std::forward<F>(f)(int8_t{});
        case DType::U8:
            return std::forward<F>(f)(uint8_t{});
        case DType::I16:
            return std::forward<F>(f)(int16_t{});
        case DType::U16:
            return std::forward<F>(f)(uint16_t{});
        case DType::I32:
            return std::forward<F>(f)(int32_t{});
        case DType::U32:
            return std::forward<F>(f)(uint32_t{});
        case DType::I64:
            return std::forward<F>(f)(int64_t{});
        // Also taken by U64 and by any value outside the enum.
        default:
            return std::forward<F>(f)(uint64_t{});
    }
}

// The inverse of visit_dtype's mapping; any type not listed maps to U64.
template <class T>
constexpr DType dtype_of() {
    if constexpr (std::is_same_v<T, float>)
        return DType::F32;
    else if constexpr (std::is_same_v<T, double>)
        return DType::F64;
    else if constexpr (std::is_same_v<T, int8_t>)
        return DType::I8;
    else if constexpr (std::is_same_v<T, uint8_t>)
        return DType::U8;
    else if constexpr (std::is_same_v<T, int16_t>)
        return DType::I16;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return DType::U16;
    else if constexpr (std::is_same_v<T, int32_t>)
        return DType::I32;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return DType::U32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return DType::I64;
    else
        return DType::U64;
}

// A read-only run of samples of any supported type.
struct SamplesView {
    // Points at `size` samples of `dtype`, packed contiguously in native byte order.
    const void* data = nullptr;
    // A count of samples, not bytes; the bytes span size times itemsize(dtype).
    std::size_t size = 0;
    DType dtype = DType::F32;
};

}  // namespace kestrine::engine
