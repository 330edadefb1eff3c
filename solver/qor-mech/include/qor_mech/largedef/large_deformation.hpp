// Geometrically nonlinear static solve: Total Lagrangian, Saint
// Venant-Kirchhoff (S = D E with the Green-Lagrange strain E = (F^T F - I) / 2,
// both on the undeformed mesh), large displacements and rotations with small
// strains. Plain displacement cells (no internal modes), the type's default
// Gauss rule; shape gradients and weights w |J| t are computed once.
//
// Load factors are absolute multipliers of the loads and prescribed values,
// applied in the given order; each step runs full Newton iterations (a new
// tangent and linear solver each time) and needs at least one correction:
//   r = lambda f_ext - f_int(u),  rho = |r| / max(sqrt(sum f_int^2 + (lambda f_ext)^2), S, 1e-300)
// (S the largest such norm of the converged states and of the step's first
// iteration: a rigid motion carries no force, and its residual is measured
// against the forces of its distorted first iterate; the correctors' own norms
// count only for themselves, so an overshooting one does not lower the bar for
// the rest of the step) and converges
// when rho < tol at k >= 1. The first step that misses tol within max_newton
// iterations, or whose tangent cannot be factorised after the first solve,
// ends the solve with `converged` false and the reason in `message`; no line
// search, no cut-back. The result also carries the reactions at the
// monitored dofs after each converged step and the cells' Cauchy stress of
// the last converged state.
//
// Refused before any work: active thermal strain, an orthotropic law, a
// monitored dof at or beyond ndof, a mesh or cell type the analysis does not
// model (dimension other than 2 and 3, cells without a default rule).
#pragma once

#include "qor_mech/elasticity.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::nonlinear {

struct LoadStepRecord {
    double load_factor = 0.0;
    std::size_t iterations = 0;
    double residual = 0.0;
};

struct NonlinearResult {
    std::vector<double> u;
    // u of the last converged step (0 before any): the state that history,
    // reaction_history and stress describe, where a failed step leaves u elsewhere.
    std::vector<double> u_converged;
    std::vector<LoadStepRecord> steps;          // every step attempted
    std::vector<std::vector<double>> history;  // per converged step: u at the monitored dofs
    // Per converged step at the monitored dofs: internal force minus the
    // applied load (lambda f_ext), on a supported dof its reaction.
    std::vector<std::vector<double>> reaction_history;
    // Per cell, the Cauchy stress of the last converged state (u = 0 before
    // any): the volume-weighted mean over the cell's points of F S F^T / det F,
    // xx, yy, zz, yz, xz, xy.
    std::vector<std::array<double, 6>> stress;
    bool converged = false;
    std::string message;  // why the solve stopped early; empty when converged
};

std::variant<NonlinearResult, std::string> solve_large_deformation(const ElasticityProblem& problem,
                                                                   std::span<const double> load_factors,
                                                                   std::span<const std::size_t> monitor, double tol,
                                                                   std::size_t max_newton);

}  // namespace qor_mech::nonlinear
