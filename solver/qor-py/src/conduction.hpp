// The Python class qorvane._core.Conduction: steady heat conduction,
// -div(k grad T) = q, on a single-type mesh with one constant conductivity.
//
// Equivalent Python:
//     class Conduction:
//         def __init__(self, mesh, conductivity)
//         fix_set(set, value), fix_nodes(nodes, value), heat_flux(set, q),
//         convection(set, h, t_inf), source(q), clear(),
//         set_solver(method=None, rtol=None, max_iter=None, direct_mb=None, amg_mb=None)
//         solve() -> {"t", "reactions", "iterations", "residual", "converged"}
//
// An object owns one PyConduction record: set-up methods record (exclusive
// borrow, all checks before any change), solve reads it (shared borrow) and
// builds a fresh qor_mech::ConductionProblem each time. Script callables of
// the record are strong references visible to the garbage collector.
#pragma once

#include "borrow.hpp"
#include "mech_common.hpp"
#include "val.hpp"

#include <qor_mech/spd_solver.hpp>
#include <qor_mesh/mesh.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace _core::mech {

struct FixedTemperature {
    Target target;
    Val value;
};

struct FluxEntry {
    std::string set;
    Val q;
};

struct ConvectionEntry {
    std::string set;
    double h = 0.0;
    double t_inf = 0.0;
};

struct PyConduction {
    std::shared_ptr<const qor_mesh::Mesh> mesh;
    double conductivity = 0.0;
    std::vector<FixedTemperature> fixed;
    std::vector<FluxEntry> fluxes;
    std::vector<ConvectionEntry> convection;
    std::optional<Val> source;
    qor_mech::SolverSettings solver;
    BorrowFlag borrow;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};

// Adds the class to the module (a step of the module's execution).
int add_conduction_type(PyObject* module);

}  // namespace _core::mech
