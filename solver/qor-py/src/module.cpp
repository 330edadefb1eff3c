// Module entry of qorvane._core (CPython stable ABI, 3.10 and later).
//
// Equivalent Python:
//     __version__ = "0.9.1"
//
// Multi-phase initialisation: PyInit__core only returns the definition; the
// execution step fills the module. The module has no per-module state.
#include <Python.h>

namespace {

int core_exec(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", "0.9.1") < 0) return -1;
    return 0;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",  // m_name
    nullptr,  // m_doc: empty
    0,        // m_size: no per-module state
    nullptr,  // m_methods
    core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModuleDef_Init(&core_module);
}
