// Natural frequencies and mass-normalised mode shapes of the constrained
// structure: K x = omega^2 M x by subspace iteration on K^-1 M (mu = 1/omega^2,
// no shift; K factorised once, tolerance 1e-10, at most 200 iterations).
// K carries a unit diagonal at constrained dofs and M zero rows and columns
// there, so shapes vanish at constrained dofs. Each shape is scaled to
// x . M x = 1 with the sign the eigen solver gave; frequencies ascend.
//
// Supports that leave k rigid-body motions free (dynamics/rigid_motions.hpp)
// make K singular. Those motions then come first, as modes of exactly zero
// frequency (M-orthonormal, Cholesky of R^T M R); the elastic modes follow,
// from the iteration on the M-orthogonal complement of the motions with K
// factorised with k more dofs held (eigen_solve's Deflation). The elastic
// modes are those of the singular K itself, not of a more supported part.
// A model whose free dofs cannot hold the iteration's subspace beside the
// motions (a few cells) gets its elastic modes from a dense eigen solve on
// the free dofs instead.
//
// Errors: "modal analysis without constraints would return rigid-body modes;
// fix at least one set"; "cannot compute {} modes: the model has only {} free
// degrees of freedom"; "modal analysis needs mass where the part can move
// freely ({}): give a positive density" (and "modal analysis needs a
// positive density" from the dense solve); the factorisation's text; the
// element routines' errors. Not converging is no error (`converged` false).
#pragma once

#include "qor_mech/elasticity.hpp"
#include "qor_mech/spd_solver.hpp"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::dynamics {

struct ModalResult {
    std::vector<double> omega;                // rad/s, lowest first
    std::vector<double> frequency_hz;         // omega / (2 pi)
    std::vector<std::vector<double>> shapes;  // ndof each, unit modal mass
    // The motions the supports leave free, one per zero-frequency mode at the head of the
    // lists ("translation in y", "rotation about x", ...).
    std::vector<std::string> free_motions;
    std::size_t iterations = 0;
    bool converged = false;
    SolverChoice choice;  // the stiffness solver and why
};

std::variant<ModalResult, std::string> modal_analysis(const ElasticityProblem& problem, std::size_t n_modes,
                                                      double density);

// The mode-count check shared by the eigenvalue analyses: the sentence when
// more modes are asked for than the problem has free dofs.
std::optional<std::string> check_mode_count(const ElasticityProblem& problem, std::size_t n_modes);

}  // namespace qor_mech::dynamics
