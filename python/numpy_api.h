// NumPy's C API, fetched on first use rather than at import, so that
// `import kestrine` does not import NumPy.
#pragma once

#include "python/py_util.h"

#define PY_ARRAY_UNIQUE_SYMBOL kestrine_numpy_api
#ifndef KESTRINE_NUMPY_API_DEFINE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kestrine::python {

// Makes the NumPy macros usable on this thread. Returns false with an
// exception set when NumPy cannot be imported or does not fit this build.
bool ensure_numpy() noexcept;

}  // namespace kestrine::python
