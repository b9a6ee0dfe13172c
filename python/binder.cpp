/*
 * Maps a call's positional and keyword arguments onto the parameter slots of a Signature and
 * raises the TypeErrors the interpreter itself would raise for a wrong call shape. Both entry
 * points take the same steps in the same order: reject surplus positionals before writing
 * anything, clear every slot, copy positionals into the leading slots, place each keyword by name,
 * then report required slots still empty. The slots receive borrowed references; no reference
 * count is changed. `out` must hold at least `names.size()` slots.
 */
#include "python/binder.h"

#include <string>

namespace kestrine::python {

namespace {

// Returns true with TypeError set. With names {"data", "options"} and required 1, nargs 3 gives
// "compress_signal() takes from 1 to 2 positional arguments but 3 were given"; when every
// parameter is required, the message states a single count.
bool too_many_positional(const Signature& sig, Py_ssize_t nargs) noexcept {
    const auto max = static_cast<Py_ssize_t>(sig.names.size());
    if (nargs <= max) return false;
    const char* verb = nargs == 1 ? "was" : "were";
    if (static_cast<std::size_t>(max) == sig.required) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                     sig.display_name, max, nargs, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zd to %zd positional arguments but %zd %s given",
                     sig.display_name, static_cast<Py_ssize_t>(sig.required), max, nargs, verb);
    }
    return true;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value,
                   std::span<PyObject*> out) noexcept {
    // Linear search by name. A key that is not a str matches nothing and is reported as
    // unexpected. A keyword naming a slot already filled positionally, or a repeated keyword,
    // gives the multiple-values error.
    for (std::size_t i = 0; i < sig.names.size(); ++i) {
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             sig.display_name, sig.names[i]);
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display_name,
                 name);
    return false;
}

// Only the first `required` slots are checked; an optional slot left nullptr is for the caller to
// default.
bool check_missing(const Signature& sig, std::span<PyObject*> out) noexcept {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
    if (missing == 0) return true;
    try {
        // 'a'; 'a' and 'b'; 'a', 'b' and 'c'
        std::string list;
        std::size_t listed = 0;
        for (std::size_t i = 0; i < sig.required; ++i) {
            if (out[i] != nullptr) continue;
            // For three missing names, the separator before the third is " and " (listed 2, 2 + 1
            // == missing), giving 'a', 'b' and 'c'.
            if (listed > 0) list += listed + 1 == missing ? " and " : ", ";
            list += '\'';
            list += sig.names[i];
            list += '\'';
            ++listed;
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display_name,
                     missing, missing == 1 ? "argument" : "arguments", list.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
    return false;
}

}  // namespace

// In the vectorcall layout the keyword values follow the positional ones, so the value for
// kwnames[k] is args[nargs + k].
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::span<PyObject*> out) noexcept {
    // Checked before any write, so copying positionals below cannot index past `names.size()`.
    if (too_many_positional(sig, nargs)) return false;
    // Clearing first is what lets nullptr mean "left out" to place_keyword and check_missing.
    for (auto& slot : out) slot = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) {
                return false;
            }
        }
    }
    return check_missing(sig, out);
}

bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (too_many_positional(sig, nargs)) return false;
    for (auto& slot : out) slot = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    }
    if (kwargs != nullptr) {
        // The dict is private to this call, so iterating it needs no lock.
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            if (!place_keyword(sig, name, value, out)) return false;
        }
    }
    return check_missing(sig, out);
}

}  // namespace kestrine::python
