// The boundary every entry point runs inside: C++ exceptions never cross into
// the interpreter. Memory exhaustion becomes MemoryError; any other escaping
// exception is an internal fault and becomes PanicException.
#pragma once

#include <new>
#include <type_traits>

#include "python/py_util.h"

namespace kestrine::python {

// Sets the internal-fault exception (a BaseException subclass created on
// first use) with `message` as its argument.
void raise_fault(const char* message) noexcept;

// Reports the exception currently being handled; aborts if even that fails.
void raise_current_exception() noexcept;

// Runs `body`; on a C++ exception sets the Python exception and returns the
// error value (nullptr for object results, -1 for int results).
template <class Body>
auto boundary(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
    }
    if constexpr (std::is_pointer_v<decltype(body())>) {
        return nullptr;
    } else {
        return -1;
    }
}

}  // namespace kestrine::python
