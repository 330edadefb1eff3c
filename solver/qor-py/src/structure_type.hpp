// The Python class qorvane._core.Structure: frames of beams and four-node
// shells, six unknowns per node (ux, uy, uz, rx, ry, rz).
//
// Equivalent Python:
//     class Structure:
//         def __init__(self, coords)            # bytes of n x 3 float64
//         n_nodes                               # property
//         section_rectangle(h, b), section_circle(d), section_tube(d, t),
//         section_i(h, b, tw, tf)               # static: (area, iy, iz, j, ky, kz)
//         add_beam(...), add_shell(...) -> index; fix, load, set_gravity, set_solver
//         solve() -> dict of bytes; modal(n_modes=6) -> dict
//
// An object owns one qor_mech::structural::Structure. Changing methods take
// the exclusive borrow and check everything before they store; solve and
// modal take the shared borrow and compute with the interpreter lock
// released, so another thread's change meanwhile fails with the borrow error.
#pragma once

#include <Python.h>

namespace _core::mech {

// Adds the class to the module (a step of the module's execution).
int add_structure_type(PyObject* module);

}  // namespace _core::mech
