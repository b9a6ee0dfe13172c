/*
 * Defining this macro before the include makes this the one translation unit that defines the
 * NumPy API table symbol; every other includer gets NO_IMPORT_ARRAY and refers to it. The first
 * successful ensure_numpy imports NumPy, takes the table from its capsule and publishes it once,
 * with a compatibility status computed at the same time. Every later call reads that status, so a
 * mismatched NumPy fails each time with the same ImportError. The release store of table_ready
 * paired with acquire loads lets later calls skip the import entirely.
 */
#define KESTRINE_NUMPY_API_DEFINE
#include "python/numpy_api.h"

#include <atomic>
#include <mutex>

namespace kestrine::python {

namespace {

#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
// Compared with what the loaded NumPy reports, so a build for one byte order refuses a NumPy of
// the other.
constexpr int native_endianness = NPY_CPU_BIG;
#else
constexpr int native_endianness = NPY_CPU_LITTLE;
#endif

enum class TableStatus { Ok, NewerAbi, OlderFeatures, WrongEndian };

std::atomic<bool> table_ready{false};
std::once_flag table_once;
// Written only inside publish, before the release store; readers see it after an acquire load or
// after call_once returns.
TableStatus table_status = TableStatus::Ok;

// NumPy 2 moved the module that exports the table; the old path still works
// there but warns, so pick by the major version.
PyObject* fetch_capsule() noexcept {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return nullptr;
    const char* text = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy.__version__ is not a str");
        return nullptr;
    }
    long major = 0;
    // Reads the leading digits only: "1.26.4" gives 1 and "2.0.0" gives 2; text not starting with
    // a digit gives 0 and the old path.
    for (; *text >= '0' && *text <= '9'; ++text) major = major * 10 + (*text - '0');
    const char* module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_ImportError, "_ARRAY_API is not a capsule");
        return nullptr;
    }
    // Returns a new reference the caller owns.
    return capsule.release();
}

// Runs once, with no Python calls inside, so a thread waiting here can never
// hold something the running one needs.
void publish(void** table, PyObject* capsule) noexcept {
    kestrine_numpy_api = table;
    // Checks run in priority order and only the first mismatch is recorded: a newer runtime ABI,
    // then missing features, then byte order.
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        table_status = TableStatus::NewerAbi;
    } else if (NPY_FEATURE_VERSION > PyArray_GetNDArrayCFeatureVersion()) {
        table_status = TableStatus::OlderFeatures;
    } else if (PyArray_GetEndianness() != native_endianness) {
        table_status = TableStatus::WrongEndian;
    }
    // Set even when a mismatch was recorded; callers are told about the mismatch by the status.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    // The table lives inside the capsule: keep it for the process lifetime.
    Py_INCREF(capsule);
    table_ready.store(true, std::memory_order_release);
}

}  // namespace

bool ensure_numpy() noexcept {
    // Threads can each fetch a capsule before the flag is set; only the first call_once uses its
    // table, and the others drop their capsule reference on return.
    if (!table_ready.load(std::memory_order_acquire)) {
        Ref capsule(fetch_capsule());
        if (!capsule) return false;
        auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
        // PyCapsule_GetPointer with a null name fails, with an exception set, unless the capsule's
        // own name is also null.
        if (table == nullptr) return false;
        try {
            // call_once can throw std::system_error; that is reported as ImportError rather than
            // escaping the noexcept function.
            std::call_once(table_once, publish, table, capsule.get());
        } catch (...) {
            PyErr_SetString(PyExc_ImportError, "cannot set up the NumPy C API");
            return false;
        }
    }
    // Reached both after publishing and on every later call, so each call reports the stored
    // status.
    switch (table_status) {
        case TableStatus::Ok:
            return true;
        case TableStatus::NewerAbi:
            PyErr_SetString(PyExc_ImportError,
                            "kestrine was built against an older NumPy ABI than the one loaded");
            return false;
        case TableStatus::OlderFeatures:
            PyErr_SetString(PyExc_ImportError,
                            "kestrine needs a newer NumPy C API than the one loaded");
            return false;
        case TableStatus::WrongEndian:
            break;
    }
    PyErr_SetString(PyExc_ImportError, "NumPy reports a byte order other than this build's");
    return false;
}

}  // namespace kestrine::python
