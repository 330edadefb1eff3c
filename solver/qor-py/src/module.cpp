// Module entry of qorvane._core (CPython stable ABI, 3.10 and later).
//
// Equivalent Python:
//     __version__ = QOR_VERSION  (CMake's project version, e.g. "0.9.1")
//     class Mesh: ...
//     class Elasticity: ...
//     class Conduction: ...
//     class Flow: ...
//     class CompressibleFlow: ...
//     class TwoPhaseFlow: ...
//     class Structure: ...
//     def laminate_abd(plies), laminate_response(...), fatigue_estimate(...), fatigue_evaluate(...)
//     def set_stop_check(check)
//
// Multi-phase initialisation: PyInit__core only returns the definition; the
// execution step installs the Ctrl+C hook of long computations, adds the
// names of the registration table in its order and stops at the first failure,
// which becomes the import error. The module has no documentation and no
// per-module state: all state lives in the objects of its classes; its
// functions (laminates, fatigue) keep nothing between calls; set_stop_check keeps
// its function for the process, as the Ctrl+C hook is one for the process. PyInit__core is the only symbol
// the library exports.
#include <Python.h>

#include "conduction.hpp"
#include "elasticity.hpp"
#include "compressible_flow.hpp"
#include "flow.hpp"
#include "interrupt.hpp"
#include "mesh_type.hpp"
#include "module_functions.hpp"
#include "structure_type.hpp"
#include "two_phase_flow.hpp"

namespace {

#ifndef QOR_VERSION
#error "QOR_VERSION (the project version) is set by the build"
#endif

int add_version(PyObject* module) { return PyModule_AddStringConstant(module, "__version__", QOR_VERSION); }

struct Registration {
    const char* name;
    int (*add)(PyObject* module);
};

// The module's names, in order: registering a class or function is one row here.
constexpr Registration kRegistration[] = {
    {"__version__", add_version},
    {"Mesh", _core::mesh::add_mesh_type},
    {"Elasticity", _core::mech::add_elasticity_type},
    {"Conduction", _core::mech::add_conduction_type},
    {"Flow", _core::flow::add_flow_type},
    {"CompressibleFlow", _core::flows::add_compressible_type},
    {"TwoPhaseFlow", _core::flows::add_two_phase_type},
    {"Structure", _core::mech::add_structure_type},
    {"laminate_abd, laminate_response", _core::add_laminate_functions},
    {"fatigue_estimate, fatigue_evaluate", _core::add_fatigue_functions},
    {"set_stop_check", _core::add_stop_check_function},
};

int core_exec(PyObject* module) {
    _core::install_interrupt_hook();
    for (const Registration& r : kRegistration)
        if (r.add(module) < 0) return -1;
    return 0;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",  // m_name
    "",       // m_doc: empty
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
