// Tangent and internal force of the incremental solver at a displacement u,
// with a point law and committed point states. Cells are computed on worker
// threads (one workspace each) and added whole by groups of cells that share
// no node (assemble_cells), the tangent straight into the values of a
// TangentSystem, so the numbers are the same for any worker count.
//
//   K = sum_cells sum_points B^T C B w |J| t,  F_int = sum B^T sigma w |J| t
//
// B is the small-strain matrix of the cell (plane strain with a zero zz row
// inserted third, so its strain has 4 components); plane strain and solid
// cells use B-bar: with the pressure basis p = (1), or (1, xi, eta) for Quad9,
// M = sum w|J| p p^T, G = sum w|J| p b_vol^T and P = M^-1 G, the rows xx, yy
// and zz gain (p^T P - b_vol) / 3 at each point (b_vol = sum of the three
// normal rows). Rows of prescribed dofs are not assembled; couplings of a free
// row with a prescribed column go into the lift L = K_fp du_bar when an
// increment du_bar is given; each prescribed dof gets a unit diagonal.
// Errors: the point driver's sentences and the element routines' errors
// (non-positive Jacobian) as text; `law_failed`, when given, is set to whether
// the text is the point driver's.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/material.hpp"
#include "qor_mech/spd_solver.hpp"
#include "qor_mech/plasticity/point_state.hpp"
#include "qor_mesh/mesh.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::plasticity {

using CellStates = std::vector<std::vector<PointState>>;  // per cell, per rule point

struct TangentSystem {
    TangentSystem(const qor_mesh::Mesh& mesh, std::span<const std::optional<double>> prescribed);

    std::vector<char> fixed;  // per dof
    qor_linalg::LinearSystem system;
    CellPositions positions;
    CellColouring colours;  // the groups of cells added at once
    NodeCoords coords;      // the nodes, for the elastic multigrid
    unsigned dim = 0;
    // A factor kept with the values it factorises (predictor_solve).
    std::optional<qor_linalg::sparse_chol::SparseCholesky> kept_factor;
    std::vector<double> kept_values;

    // The settings of the corrections' solves: the elastic multigrid as the
    // iterative preconditioner where it is allowed (with_elastic_multigrid).
    SolverSettings solve_settings(const SolverSettings& settings) const {
        return with_elastic_multigrid(system.matrix(), settings, dim, coords);
    }
};

struct Assembly {
    std::vector<double> internal_force;
    CellStates states;          // trial states
    std::vector<double> lift;   // K_fp du_bar at free rows
};

std::variant<Assembly, std::string> assemble(Model model, const qor_mesh::Mesh& mesh, const PointLaw& law,
                                             const element::Rule& rule, double thickness, std::span<const double> u,
                                             const CellStates& committed,
                                             std::span<const std::optional<double>> prescribed,
                                             const std::vector<double>* increment, TangentSystem& tangent,
                                             bool* law_failed = nullptr);

}  // namespace qor_mech::plasticity
