/*
 * Checks that HeapObject lets go of its C++ record and of the callable inside it, both by
 * reference counting and through the cycle collector. The Holder record counts its live instances,
 * so the tests can tell from outside when the destructor has run.
 */
#include "embedded_python.hpp"

#include "heap_object.hpp"
#include "val.hpp"

#include <atomic>

using namespace _core;
using qor_py_test::py_eval;
using qor_py_test::py_exec;

namespace {

std::atomic<int> g_live_records{0};

// A record holding a user callable, like the set-up record of an analysis.
struct Holder {
    // Only this constructor raises the count, but the destructor of any instance lowers it, so a
    // copied Holder would make the count too low.
    explicit Holder(Val v) : load(std::move(v)) { ++g_live_records; }
    ~Holder() { --g_live_records; }
    // Reports the callable to the collector; without this a cycle through it could not be
    // recognised.
    int traverse(visitproc visit, void* arg) const { return load.traverse(visit, arg); }
    void clear() { load.clear(); }
    Val load;
};

using HolderObject = HeapObject<Holder>;

PyObject* set_load(PyObject* self, PyObject* arg) {
    return guarded([&] {
        HolderObject::of(self).load = Val::from_py(arg);
        Py_RETURN_NONE;
    });
}

PyMethodDef holder_methods[] = {
    {"set_load", set_load, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref make_holder_type() {
    PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(HolderObject::gc_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(HolderObject::gc_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(HolderObject::gc_dealloc)},
        {Py_tp_methods, holder_methods},
        {0, nullptr},
    };
    // HAVE_GC makes the collector track the instances. Python code cannot call the type to make
    // one, so they come from create.
    PyType_Spec spec = {"test.Holder", static_cast<int>(sizeof(HolderObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return Ref::steal(PyType_FromSpec(&spec));
}

TEST(HeapObject, CallableReferringToItsOwnObjectIsCollected) {
    Ref type = make_holder_type();
    ASSERT_TRUE(type);
    {
        Ref obj = HolderObject::create(reinterpret_cast<PyTypeObject*>(type.get()), Val(1.0));
        EXPECT_EQ(g_live_records.load(), 1);
        // The dict takes a reference of its own, which the "del holder" below drops again.
        PyDict_SetItemString(qor_py_test::py_namespace(), "holder", obj.get());
        // The load refers to the object through its closure: a cycle.
        py_exec("def make(h):\n    return lambda x, y, z: h is not None\n"
                "holder.set_load(make(holder))\n"
                "del holder\n");
    }
    EXPECT_EQ(g_live_records.load(), 1);  // only the cycle keeps it
    // The object holds the lambda, whose closure holds the object, so neither count reaches zero
    // until the collector clears the load.
    py_exec("import gc\ngc.collect()\n");
    EXPECT_EQ(g_live_records.load(), 0);
}

TEST(HeapObject, PlainDropReleasesTheRecordAndTheCallable) {
    Ref type = make_holder_type();
    py_exec("import weakref\nclass F:\n    def __call__(self, x, y, z): return 1.0\nf = F()\nprobe = weakref.ref(f)\n");
    Ref f = py_eval("f");
    {
        Ref obj = HolderObject::create(reinterpret_cast<PyTypeObject*>(type.get()), Val::from_py(f.get()));
        EXPECT_EQ(g_live_records.load(), 1);
    }
    // No collection is run here: without a cycle, dropping the last reference must be enough.
    EXPECT_EQ(g_live_records.load(), 0);
    // This Ref and the name f are the test's own references. The weak reference does not count, so
    // once both are gone the probe is dead only if the record gave up its reference too.
    f.reset();
    py_exec("del f\n");
    Ref alive = py_eval("probe() is not None");
    EXPECT_EQ(alive.get(), Py_False);
}

}  // namespace
