// The analyses of Elasticity beyond the static solve, as binding rows of its
// method table: modal, buckling and transient (elasticity_dynamics.cpp);
// plastic, creep and large_deformation (elasticity_incremental.cpp); contact
// (elasticity_contact.cpp).
//
// Each takes the shared borrow, converts its arguments in parameter order,
// checks what it must before the build (monitored degrees of freedom), builds
// the problem from the record (build), runs the library's service with the
// interpreter lock released, takes the callback check point, then raises the
// service's failure or returns the result dictionary.
#pragma once

#include "args.hpp"
#include "elasticity.hpp"

#include <qor_mech/plasticity/assemble.hpp>

namespace _core::mech {

extern const Signature kModal, kBuckling, kTransient;
PyObject* modal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* buckling(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transient(PyObject* self, PyObject* args, PyObject* kwargs);

extern const Signature kPlastic, kCreep, kLargeDeformation;
PyObject* plastic(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* creep(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* large_deformation(PyObject* self, PyObject* args, PyObject* kwargs);

// contact with a rigid plane and contact_bodies (elasticity_contact.cpp).
extern const Signature kContact, kContactBodies;
PyObject* contact(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* contact_bodies(PyObject* self, PyObject* args, PyObject* kwargs);

// The record of an Elasticity object.
PyElasticity& elasticity_record(PyObject* self);

// The monitored degrees of freedom of argument i of an analysis (none when
// omitted), and their check against the dofs of the record's mesh
// (require_monitor).
std::vector<std::size_t> monitor_arg(const Args& a, std::size_t i);
void check_monitor(const std::vector<std::size_t>& monitor, const PyElasticity& rec);

// Adds the cell fields of the material state to the dictionary, in the order
// strain_key, "stress", "von_mises": per cell the mean over its volume (the
// points weighted by w |J|, qor_mech::plasticity::cell_means) of the equivalent
// inelastic strain and of the six stresses, and the von Mises value of that
// mean stress (0 for a cell without points). The means are taken with the
// interpreter lock released.
void cell_state_fields(const Ref& dict, const qor_mesh::Mesh& mesh, const qor_mech::plasticity::CellStates& states,
                       const char* strain_key);

// run_service (mech_common.hpp) with the check point of the built problem.
template <class Result, class F>
Result run_service(const BuiltProblem& built, F service) {
    return run_service<Result>(*built.slot, std::move(service));
}

}  // namespace _core::mech
