// PySliceContainer: the base object of every array decompress_signal returns.
// It owns the decoded samples, so NumPy uses them without a copy and frees
// them with the last view.
#pragma once

#include <vector>

#include "python/py_util.h"

namespace kestrine::python {

// A new container owning `samples`' buffer; nullptr with an exception set.
// Its data() is never null, so NumPy never substitutes a buffer of its own.
PyObject* make_slice_container(std::vector<float>&& samples, float** data) noexcept;

}  // namespace kestrine::python
