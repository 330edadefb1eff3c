// _core::HeapObject<Record>: the instance layout of a class of the module
// whose objects own one native record, and the slot functions of such a class.
//
// The record is created with the object (create) and destroyed with it. A
// record that holds Python references (user callables in Val or VecVal, other
// objects) exposes them through
//     int traverse(visitproc visit, void* arg) const;   // visit each reference
//     void clear();                                      // drop them
// and its class is a garbage-collected heap type (Py_TPFLAGS_HAVE_GC with the
// slots gc_traverse, gc_clear, gc_dealloc), so that a callable that refers to
// its own model object does not keep both alive forever. gc_dealloc follows
// the stable-interface order: untrack, clear, free, then release the type.
// Records without references use plain_dealloc and no GC flag.
//
// add_type makes a class of the module from its slots and adds it to the module.
#pragma once

#include "errors.hpp"
#include "ref.hpp"

#include <utility>

namespace _core {

template <class Record>
struct HeapObject {
    PyObject_HEAD
    Record* record;  // owned; null only while the object is being made

    static Record& of(PyObject* self) { return *reinterpret_cast<HeapObject*>(self)->record; }

    // A new object of type with the record built from args.
    template <class... A>
    static Ref create(PyTypeObject* type, A&&... args) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref obj = Ref::steal(check_py(alloc(type, 0)));
        reinterpret_cast<HeapObject*>(obj.get())->record = new Record(std::forward<A>(args)...);
        return obj;
    }

    static int gc_traverse(PyObject* self, visitproc visit, void* arg) {
        // Heap types are referred to by their instances.
        Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
        Record* r = reinterpret_cast<HeapObject*>(self)->record;
        return r != nullptr ? r->traverse(visit, arg) : 0;
    }

    static int gc_clear(PyObject* self) {
        Record* r = reinterpret_cast<HeapObject*>(self)->record;
        if (r != nullptr) r->clear();
        return 0;
    }

    static void gc_dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        gc_clear(self);
        delete std::exchange(reinterpret_cast<HeapObject*>(self)->record, nullptr);
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
    }

    static void plain_dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        delete std::exchange(reinterpret_cast<HeapObject*>(self)->record, nullptr);
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
    }
};

// Makes the heap type "package.module.Name" of instance size basicsize with
// these flags and slots, bound to module, and adds it there as Name: 0, or -1
// with the exception set. name is kept by the type: pass a literal.
inline int add_type(PyObject* module, const char* name, int basicsize, unsigned int flags, PyType_Slot* slots) {
    PyType_Spec spec = {name, basicsize, 0, flags, slots};
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
    if (!type) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

}  // namespace _core
