/*
 * Defines a hidden type whose instances own a float vector, and builds instances around vectors
 * moved in. make_slice_container creates the type once, moves the vector into a new instance, and
 * returns a pointer to its data. Deallocation destroys the vector, frees the object and drops the
 * instance's reference to its type.
 */
#include "python/slice_container.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace kestrine::python {

namespace {

struct SliceContainer {
    // The vector sits in memory allocated by tp_alloc, so it is built with construct_at and torn
    // down with destroy_at.
    PyObject_HEAD std::vector<float> samples;
};

void container_dealloc(PyObject* self) noexcept {
    // The type is read before tp_free releases self.
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<SliceContainer*>(self)->samples);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot container_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(container_dealloc)},
    {0, nullptr},
};

PyType_Spec container_spec = {
    "kestrine.PySliceContainer",
    sizeof(SliceContainer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    container_slots,
};

std::atomic<PyTypeObject*> created_type{nullptr};

PyTypeObject* container_type() noexcept {
    PyTypeObject* type = created_type.load(std::memory_order_acquire);
    if (type != nullptr) return type;
    auto* fresh = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&container_spec));
    if (fresh == nullptr) return nullptr;
    // If another thread installed a type first, `type` now holds that one and the fresh one is
    // discarded.
    if (created_type.compare_exchange_strong(type, fresh, std::memory_order_acq_rel)) return fresh;
    Py_DECREF(fresh);
    return type;
}

}  // namespace

PyObject* make_slice_container(std::vector<float>&& samples, float** data) noexcept {
    PyTypeObject* type = container_type();
    if (type == nullptr) return nullptr;
    // Reserving one element keeps data() non-null for an empty vector, and it happens before
    // tp_alloc so a failure has nothing to free.
    if (samples.capacity() == 0) {
        try {
            samples.reserve(1);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* container = reinterpret_cast<SliceContainer*>(self);
    std::construct_at(&container->samples, std::move(samples));
    *data = container->samples.data();
    return self;
}

}  // namespace kestrine::python
