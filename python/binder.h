// Binds positional-or-keyword parameters for fast calls and tp_new calls,
// raising the TypeErrors a caller sees for a wrong call shape.
#pragma once

#include <cstddef>
#include <span>

#include "python/py_util.h"

namespace kestrine::python {

struct Signature {
    // Shown at the start of every message: "compress_signal()",
    // "CompressionOptions.__new__()".
    const char* display_name;
    std::span<const char* const> names;
    // The first `required` parameters have no default.
    std::size_t required;
};

// Fills out[i] with a borrowed reference for parameter i, or nullptr when the
// caller left it out. Returns false with TypeError set.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> out) noexcept;

bool bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) noexcept;

}  // namespace kestrine::python
