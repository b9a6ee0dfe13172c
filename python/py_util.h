// Small helpers shared by the module's translation units.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kestrine::python {

// Owns one strong reference.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// Appends "while processing '<parameter>'" to the pending exception. If the
// note itself cannot be added the original exception is kept without it.
void add_parameter_note(const char* parameter) noexcept;

// Raises TypeError "'<qualname>' object is not an instance of '<expected>'"
// ("'None' is not an instance of '<expected>'" for None).
void raise_not_instance(PyObject* value, const char* expected) noexcept;

}  // namespace kestrine::python
