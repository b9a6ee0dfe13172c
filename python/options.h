// The CompressionOptions class: an immutable holder of one CodecOptions record.
#pragma once

#include "python/py_util.h"
#include "src/compressor.h"

namespace kestrine::python {

// The class object, created once per process; nullptr with an exception set
// if creation fails.
PyTypeObject* options_type() noexcept;

// True when `object` is a CompressionOptions (the class has no subclasses).
bool is_options(PyObject* object) noexcept;

// The record held by a CompressionOptions instance.
CodecOptions options_record(PyObject* object) noexcept;

}  // namespace kestrine::python
