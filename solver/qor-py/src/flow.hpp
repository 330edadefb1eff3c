// The Python class qorvane._core.Flow: incompressible finite-volume flow with
// optional heat transfer, Boussinesq buoyancy, k-omega SST and conducting
// solid cells.
//
// Equivalent Python:
//     class Flow:
//         def __init__(self, mesh, density, viscosity, conductivity=0.0, specific_heat=1.0,
//                      expansion=0.0, reference_temperature=0.0, periodic=[])
//         patches, n_cells, max_non_orthogonality, time, converged   (read-only)
//         wall, inlet, outlet, symmetry, turbulence, solid, initial    (set-up)
//         set_settings(...), get_settings()
//         solve(report_every=100, callback=None), advance(dt, steps, ...), history()
//         field, set_field, force, heat_flow, mass_flow, solid_heat_flow, probe, write_vtk
//
// The object is in set-up until the first call that needs the solver
// (PyFlow::ensure), then solving for good. The solver is built from a copy of
// the set-up: a failed build keeps the set-up, so the script can mend it and
// try again. Script functions (inlet profiles, initial fields) run on the
// calling thread with the interpreter lock held; steady iterations and time
// steps run with the lock released and take it back after every iteration
// or step to print, call the callback and look for Ctrl+C.
//
// Cells are the mesh's cells in the mesh's order (solid cell lists, per-cell
// fields read and set, initial values, the VTK file), whatever order the
// finite-volume mesh keeps them in (FvMesh::input_cell).
#pragma once

#include "borrow.hpp"
#include "py_mesh.hpp"
#include "val.hpp"

#include <qor_fv/solver/fv_solver.hpp>
#include <qor_mesh/mixed_mesh.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace _core::flow {

// A patch condition with the script function of an inlet kept apart (visible
// to the garbage collector; turned into the solver's function when it is built).
struct Condition {
    qor_fv::solver::PatchBc bc;
    std::optional<VecVal> inlet;
};

struct Pending {
    std::optional<VecVal> initial_velocity;
    std::optional<Val> initial_temperature;
    qor_fv::mesh::FvMesh mesh;
    std::vector<std::pair<std::vector<std::uint64_t>, qor_fv::solver::Solid>> solids;
    std::map<std::string, Condition> conditions;
    bool sst = false;
};

struct PyFlow {
    qor_fv::solver::FlowSettings settings;
    std::optional<qor_fv::solver::FvSolver> solver;
    std::optional<Pending> pending;
    std::vector<std::string> patches;
    // The Mesh object's content (shared, not copied): its mixed view, a second copy of a
    // single-type mesh, is made only when VTK output asks for it.
    _core::mesh::PyMesh mesh;
    std::shared_ptr<ErrorSlot> errors;
    // The velocity relaxation the last steady iteration ran with (unset before any).
    std::optional<double> steady_alpha_u;
    double density = 0, viscosity = 0, conductivity = 0, specific_heat = 1, expansion = 0,
           reference_temperature = 0;
    BorrowFlag borrow;

    // The solver for mutation, built first while in set-up. Call with the
    // lock held and the object taken exclusively.
    qor_fv::solver::FvSolver& ensure();

    int traverse(visitproc visit, void* arg) const;
    void clear();
};

// "iter {:6}  continuity {:.3}  momentum {:.3}  energy {:.3}" as a dict, with "turbulence"
// (the larger of the k and omega residuals) after them when the turbulence model is on.
Ref residual_dict(const qor_fv::solver::Residuals& r, bool turbulence = false);

// Adds the class to the module (a step of the module's execution).
int add_flow_type(PyObject* module);

}  // namespace _core::flow
