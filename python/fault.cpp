/*
 * Turns a C++ exception caught at the interpreter boundary into a Python exception. The
 * internal-fault type is created lazily and cached in one atomic shared by all threads.
 * raise_current_exception must run inside a catch handler, because it rethrows the active
 * exception to classify it.
 */
#include "python/fault.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kestrine::python {

namespace {

// Holds the strong reference from creation; it is never released.
std::atomic<PyObject*> fault_type{nullptr};

// Created on first use; when two threads race, the loser drops its copy.
PyObject* get_fault_type() noexcept {
    PyObject* type = fault_type.load(std::memory_order_acquire);
    if (type != nullptr) return type;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "An internal fault of the extension module: a broken invariant, not a bad argument.",
        PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    // On failure compare_exchange loads the winning type into `type`, which is returned after the
    // duplicate is dropped.
    if (fault_type.compare_exchange_strong(type, created, std::memory_order_acq_rel)) {
        return created;
    }
    Py_DECREF(created);
    return type;
}

[[noreturn]] void abort_at_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

}  // namespace

void raise_fault(const char* message) noexcept {
    PyObject* type = get_fault_type();
    if (type == nullptr) return;  // the creation error stays set
    Ref text(
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
    if (!text) return;
    Ref args(PyTuple_Pack(1, text.get()));
    if (!args) return;
    PyErr_SetObject(type, args.get());
}

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_fault(e.what());
    } catch (...) {
        raise_fault("unknown internal fault");
    }
    // Every failure path above leaves some exception set; aborting is reserved for the case where
    // none is.
    if (!PyErr_Occurred()) abort_at_boundary();
}

}  // namespace kestrine::python
