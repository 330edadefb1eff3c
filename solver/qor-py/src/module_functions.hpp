// Module-level functions of qorvane._core:
//     laminate_abd(plies), laminate_response(plies, n=..., m=..., dt=0.0)
//     fatigue_estimate(family_name, e, su, sy)
//     fatigue_evaluate(stress, material, approach="stress", mean="goodman",
//                      equivalent="signed_von_mises", load_ratio=..., scale=1.0,
//                      design_cycles=1e6, strength_factor=1.0)
// Each call is independent; nothing is kept. The laminate functions and
// fatigue_estimate hold the interpreter lock; fatigue_evaluate releases it
// while it evaluates the rows.
#pragma once

#include <Python.h>

#include <array>

namespace _core {

// Adds the functions to the module (steps of the module's execution).
int add_laminate_functions(PyObject* module);
int add_fatigue_functions(PyObject* module);

// A sequence of exactly three numbers: ValueErr "expected a sequence of
// length 3 (got {})" for another length, TypeError for a str or non-sequence.
std::array<double, 3> exact_vec3(PyObject* obj);

}  // namespace _core
