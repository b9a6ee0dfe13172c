// The extension module `kestrine`: initialisation, compress_signal and
// decompress_signal.
#include <climits>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/platform.h"

#if KESTRINE_SSE2
#include <emmintrin.h>
#endif

#include "python/binder.h"
#include "python/fault.h"
#include "python/numpy_api.h"
#include "python/options.h"
#include "python/py_util.h"
#include "python/slice_container.h"
#include "src/allocation.h"
#include "src/compressor.h"
#include "src/decompressor.h"
#include "src/error.h"

namespace kestrine::python {

namespace {

using Container = std::expected<std::vector<uint8_t>, KestrineError>;

// Always returns nullptr, so callers can return its result directly. If the message string cannot
// be built, the error from that attempt stays set instead.
PyObject* raise_codec_error(const KestrineError& error) {
    // The text may hold NUL bytes from a header (shown raw when valid UTF-8):
    // pass its length, not a C string.
    const std::string text = error.display();
    PyObject* message =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message != nullptr) {
        // Running out of memory is MemoryError, whichever layer noticed it.
        PyObject* type =
            error.kind() == KestrineErrorKind::OutOfMemory ? PyExc_MemoryError : PyExc_ValueError;
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

// An array the codec may read as one block of `count` elements.
bool readable_in_place(PyArrayObject* array) noexcept {
    // Applied only to 1-D arrays here, where either contiguity flag means the elements sit one
    // after another.
    const int flags = PyArray_FLAGS(array);
    return (flags & NPY_ARRAY_ALIGNED) != 0 &&
           (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0 &&
           PyArray_DATA(array) != nullptr;
}

PyObject* raise_not_contiguous() {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return nullptr;
}

// A failed descriptor lookup is thrown as bad_alloc, which boundary turns into MemoryError.
bool has_dtype(PyArrayObject* array, int type_num) {
    PyArray_Descr* native = PyArray_DescrFromType(type_num);
    if (native == nullptr) throw std::bad_alloc();
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), native) != 0;
    Py_DECREF(native);
    return same;
}

// float64 -> float32, rounding to nearest even; out-of-range values become
// infinities and NaN stays NaN.
std::unique_ptr<float[]> narrow(const double* in, std::size_t count) {
    // The scalar loop covers the tail the vector loop leaves: for count 6, the vector loop
    // converts elements 0 to 3 and the scalar loop 4 and 5.
    auto out = make_uninitialized<float>(count);
    std::size_t i = 0;
#if KESTRINE_SSE2
    // cvtpd2ps rounds each element exactly like the scalar conversion.
    for (; i + 4 <= count; i += 4) {
        // Each conversion fills the low two lanes with two floats; movelh joins the low halves of
        // both results into four consecutive floats.
        const __m128 low = _mm_cvtpd_ps(_mm_loadu_pd(in + i));
        const __m128 high = _mm_cvtpd_ps(_mm_loadu_pd(in + i + 2));
        _mm_storeu_ps(out.get() + i, _mm_movelh_ps(low, high));
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<float>(in[i]);
    return out;
}

constexpr const char* compress_names[] = {"data", "options"};
// Only "data" is required; "options" may be left out.
constexpr Signature compress_signature{"compress_signal()", compress_names, 1};

PyObject* compress_signal_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two slots, one per entry of compress_names.
    PyObject* bound[2];
    if (!bind_fastcall(compress_signature, args, nargs, kwnames, bound)) return nullptr;
    auto [data, options_arg] = bound;

    CodecOptions options;
    // Passing None is treated like leaving options out, so the default CodecOptions is used.
    if (options_arg != nullptr && options_arg != Py_None) {
        if (!is_options(options_arg)) {
            raise_not_instance(options_arg, "CompressionOptions");
            add_parameter_note("options");
            return nullptr;
        }
        options = options_record(options_arg);
    }

    // NumPy is loaded only after the options check, so a wrong options type is reported without
    // importing NumPy; the array macros below need the table.
    if (!ensure_numpy()) return nullptr;
    if (!PyArray_Check(data) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) != 1) {
        PyErr_SetString(PyExc_ValueError, "expected a 1-D float32 or float64 NumPy array");
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    const auto count = static_cast<std::size_t>(PyArray_SIZE(array));

    Container container;
    if (has_dtype(array, NPY_FLOAT32)) {
        // An empty array skips the contiguity check and passes an empty span, since
        // readable_in_place rejects a null data pointer.
        if (count == 0) {
            container = compress({}, options);
        } else {
            if (!readable_in_place(array)) return raise_not_contiguous();
            container = compress({static_cast<const float*>(PyArray_DATA(array)), count}, options);
        }
    } else if (has_dtype(array, NPY_FLOAT64)) {
        if (count == 0) {
            container = compress({}, options);
        } else {
            if (!readable_in_place(array)) return raise_not_contiguous();
            // The float32 copy lives until the end of this branch, after compress has returned.
            const auto samples = narrow(static_cast<const double*>(PyArray_DATA(array)), count);
            container = compress({samples.get(), count}, options);
        }
    } else {
        PyErr_SetString(PyExc_ValueError, "expected a 1-D float32 or float64 NumPy array");
        return nullptr;
    }
    // A codec failure becomes ValueError, or MemoryError for OutOfMemory.
    if (!container) return raise_codec_error(container.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(container->data()),
                                     static_cast<Py_ssize_t>(container->size()));
}

constexpr const char* decompress_names[] = {"data"};
constexpr Signature decompress_signature{"decompress_signal()", decompress_names, 1};

PyObject* decompress_signal_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* data = nullptr;
    // A one-slot span over `data`; the parameter is required, so on success `data` is non-null.
    if (!bind_fastcall(decompress_signature, args, nargs, kwnames, {&data, 1})) return nullptr;
    if (!PyBytes_Check(data)) {
        raise_not_instance(data, "bytes");
        add_parameter_note("data");
        return nullptr;
    }
    // Checked before decoding, so no decoding work is done when the output array cannot be built.
    if (!ensure_numpy()) return nullptr;

    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    auto samples = decompress({bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(data))});
    if (!samples) return raise_codec_error(samples.error());

    npy_intp dims[1] = {static_cast<npy_intp>(samples->size())};
    // One float per step: the array covers the buffer densely.
    npy_intp strides[1] = {sizeof(float)};
    float* buffer = nullptr;
    // The returned object takes the decoded vector and reports its storage through `buffer`; it
    // becomes the array's base below, so the samples live as long as the array.
    Ref owner(make_slice_container(std::move(*samples), &buffer));
    if (!owner) return nullptr;
    // A null result leaves the exception set; `owner` then frees the samples.
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT32);
    if (descr == nullptr) return nullptr;
    // NewFromDescr steals the descr reference.
    Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, buffer,
                                   NPY_ARRAY_WRITEABLE, nullptr));
    // On failure `owner` still holds its reference and frees the samples when it goes out of
    // scope.
    if (!array) return nullptr;
    // SetBaseObject steals the owner reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        return nullptr;
    }
    // The array is handed to the caller; its base keeps the buffer alive.
    return array.release();
}

PyObject* compress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    // boundary turns any C++ exception from the body into a Python exception and a nullptr result.
    return boundary([&] { return compress_signal_impl(args, nargs, kwnames); });
}

PyObject* decompress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    return boundary([&] { return decompress_signal_impl(args, nargs, kwnames); });
}

// The cast through void (*)() converts the fastcall function to the PyCFunction slot type;
// METH_FASTCALL | METH_KEYWORDS tells the interpreter to call it with the kwnames form. The "--"
// line makes the first docstring line the text signature.
PyMethodDef compress_def = {
    "compress_signal",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress_signal)),
    METH_FASTCALL | METH_KEYWORDS,
    "compress_signal(data, options=None)\n--\n\n"
    "Compress a 1-D float32 **or** float64 NumPy array into Kestrine `bytes`.\n\n"
    "float64 input is downcast to float32 before compression (the codec works in\n"
    "f32 internally and always reconstructs f32 on decompress).",
};

// Same calling convention as compress_def; the signature binder enforces its single required
// parameter.
PyMethodDef decompress_def = {
    "decompress_signal",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress_signal)),
    METH_FASTCALL | METH_KEYWORDS,
    "decompress_signal(data)\n--\n\n"
    "Decompress a Kestrine bytes object into a 1-D float32 NumPy array.",
};

// Lists `name` in __all__ (created empty if missing), then sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
    // Only a missing attribute is tolerated; any other lookup error propagates with -1.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        // The new list is attached to the module first, then filled through the same reference.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    // A module-level __all__ set to anything but a list is rejected rather than replaced.
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    // Returns -1 with an exception set, or 0; __all__ already lists the name even if this fails.
    return PyObject_SetAttrString(module, name, value);
}

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    // The module is bound as the function's self and its name becomes the function's __module__.
    Ref function(PyCMethod_New(def, module, module_name, nullptr));
    if (!function) return -1;
    return add_public(module, def->ml_name, function.get());
}

int module_exec_impl(PyObject* module) {
    // Registration order is also the order in __all__: CompressionOptions, compress_signal,
    // decompress_signal.
    PyTypeObject* type = options_type();
    if (type == nullptr) return -1;
    if (add_public(module, "CompressionOptions", reinterpret_cast<PyObject*>(type)) < 0) {
        return -1;
    }
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    if (add_function(module, module_name.get(), &compress_def) < 0) return -1;
    return add_function(module, module_name.get(), &decompress_def);
}

int module_exec(PyObject* module) noexcept {
    // Runs the exec step inside boundary, so a C++ exception becomes an exception with the -1
    // failure result.
    return boundary([&] { return module_exec_impl(module); });
}

// The exec slot runs after module creation; Py_mod_gil declares that the module may run without
// the GIL on builds that have that slot.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // The classes are shared process-wide, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 means no per-module state; the slots make this multi-phase initialisation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kestrine", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kestrine::python

// Returns the definition itself; the interpreter creates the module and then runs module_exec.
PyMODINIT_FUNC PyInit_kestrine() {
    return PyModuleDef_Init(&kestrine::python::module_def);
}
