/*
 * Attaches a "while processing" note to the pending exception, and raises TypeError for a value of
 * the wrong type. add_parameter_note takes the pending exception off the error indicator, adds the
 * note through call_add_note, then restores it. It uses the single-object API from Python 3.12 on,
 * and the fetch/normalize/restore triple before that.
 */
#include "python/py_util.h"

namespace kestrine::python {

namespace {

void call_add_note(PyObject* exc, const char* parameter) noexcept {
    Ref note(PyUnicode_FromFormat("while processing '%s'", parameter));
    Ref done(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    // Any error from building or adding the note is cleared, so only the original exception is
    // restored.
    if (!done) PyErr_Clear();
}

}  // namespace

void add_parameter_note(const char* parameter) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    call_add_note(exc, parameter);
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Normalizing makes `value` an exception instance, which add_note needs, and the traceback is
    // attached to it.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    call_add_note(value, parameter);
    PyErr_Restore(type, value, traceback);
#endif
}

void raise_not_instance(PyObject* value, const char* expected) noexcept {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    Ref qualname(PyType_GetQualName(Py_TYPE(value)));
    // If the name lookup fails, its own exception stays pending instead of the TypeError.
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                 expected);
}

}  // namespace kestrine::python
