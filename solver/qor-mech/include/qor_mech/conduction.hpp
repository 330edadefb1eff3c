// Steady heat conduction on a single-type mesh, one temperature per node:
//
//   -div(k grad T) = q   in the body,
//   k dT/dn = q_n        on flux sets (positive heats the body),
//   k dT/dn = h (t_inf - T) on convection sets,  T = T_j at fixed nodes.
//
// Isotropic uniform k; 2D meshes are per unit depth (no thickness). The
// system is assembled on worker threads (cells by coloured tiles, or groups,
// that share no node, added in a fixed order, so the result does not depend
// on the worker count) straight into the
// pattern without fixed columns; fixed rows become identity rows and seed
// the start vector.
// Reactions are (unconstrained K) T - F at fixed nodes, recomputed from the
// cells that touch them, 0 elsewhere.
//
// The problem borrows the mesh (which must outlive it) and owns the rest;
// solve leaves it unchanged. The source may be called from worker threads
// concurrently; fluxes are evaluated on the calling thread. User errors come
// back as sentences; element errors ("non-positive Jacobian ...") propagate
// unchanged.
#pragma once

#include "qor_linalg/solve_stats.hpp"
#include "qor_mech/spd_solver.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/mesh.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech {

// A scalar field of position: (x, y, z) -> one value; callable from any thread.
using ScalarField = std::function<double(const Vec3&)>;

struct HeatFlux {
    std::string set;
    ScalarField q;  // W/m^2 into the body
};

struct Convection {
    std::string set;
    double h = 0.0;
    double t_inf = 0.0;
};

struct ThermalSolution {
    std::vector<double> t;
    std::vector<double> reactions;
    qor_linalg::SolveStats stats;
    SolverChoice choice;  // which solver ran and why
};

class ConductionProblem {
public:
    ConductionProblem(const qor_mesh::Mesh& mesh, double conductivity);

    SolverSettings solver;
    std::vector<std::optional<double>> fixed;  // one per node
    std::vector<HeatFlux> fluxes;
    std::vector<Convection> convection;
    double conductivity = 0.0;
    std::optional<ScalarField> source;
    // The source takes a lock for each evaluation (a script's function): its cells are
    // computed on the calling thread alone, where workers would only queue for the lock.
    bool source_locks = false;

    const qor_mesh::Mesh& mesh() const { return *mesh_; }

    // Element matrix k_e of one cell; adds the cell's source vector into `load` when given.
    Matrix cell_matrix(std::size_t cell, std::vector<double>* load) const;
    // Element matrix k_e and source vector f_e of one cell (f_e zeros without a source).
    Matrix cell_matrix(std::size_t cell, std::vector<double>& source_vector) const;

    std::variant<ThermalSolution, std::string> solve() const;

private:
    const qor_mesh::Mesh* mesh_;  // not owned
};

}  // namespace qor_mech
