// The Python class qorvane._core.TwoPhaseFlow: two immiscible incompressible
// fluids tracked by their volume fraction alpha (1: the first fluid only).
//
// Equivalent Python:
//     class TwoPhaseFlow:
//         def __init__(self, mesh, density1, viscosity1, density2, viscosity2, gravity, bcs)
//         patches, time, volume_of_first, clipped_volume               (read-only)
//         centres(), set_alpha(data), set_alpha_by(inside, samples=6)
//         settings(max_courant=None, max_dt=None), advance(t_end, callback=None) -> steps
//         field(name)
//
// The solver is built by the constructor. Time steps run with the interpreter
// lock released; the lock is taken back between steps for the callback and
// Ctrl+C. The predicate of set_alpha_by runs on the calling thread. Per-cell
// data (centres, alpha, fields) come in the mesh's cell order.
#pragma once

#include "borrow.hpp"

#include <qor_fv/multiphase/vof_solver.hpp>
#include <qor_mesh/mixed_mesh.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace _core::flows {

struct PyVof {
    std::optional<qor_fv::multiphase::VofSolver> solver;
    std::vector<std::string> patches;
    std::shared_ptr<const qor_mesh::MixedMesh> mesh;  // node boxes of the cells for set_alpha_by
    BorrowFlag borrow;
};

int add_two_phase_type(PyObject* module);

}  // namespace _core::flows
