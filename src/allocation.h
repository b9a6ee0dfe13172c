// Buffers held to the one size limit, kMaxSize32: failure to allocate is the
// core's single exception (std::bad_alloc), MemoryError at the module boundary.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "common/limits.h"

namespace kestrine {

// Refuses, before anything is allocated, a buffer of `count` T that a 32-bit
// target could not hold, so every platform gives the same answer.
template <class T>
void require_allocatable(std::size_t count) {
    if (count > kMaxSize32 / sizeof(T)) {
        throw std::bad_alloc();
    }
}

template <class T>
std::vector<T> make_buffer(std::size_t count) {
    require_allocatable<T>(count);
    return std::vector<T>(count);
}

// For buffers that are written in full before they are read: no zero fill.
template <class T>
std::unique_ptr<T[]> make_uninitialized(std::size_t count) {
    require_allocatable<T>(count);
    return std::make_unique_for_overwrite<T[]>(count);
}

}  // namespace kestrine
