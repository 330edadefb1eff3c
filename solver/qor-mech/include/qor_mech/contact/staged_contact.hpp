// Contact with Coulomb friction between deformable bodies of one mesh (small
// strains and sliding), loads and supports reached in stages of equal
// increments.
//
// Without friction, every increment is solved by an augmented Lagrangian: augmentations (at
// most max_augmentations) around an inner loop (at most 3000 linear solves)
// that settles the open/stick/slip status of every pairing with the return
// map (coulomb.hpp). The linear system is
//   (K + sum_i beta_i (N_i^T N_i + sum_k T_ik^T T_ik)) u = f + contact terms
// with beta_i = eps_i for closed pairings and 1e-6 eps_i for open ones (and
// for the T rows of frictionless pairings, which carry no tangential force),
// the prescribed displacements of the increment eliminated (unit rows,
// couplings to the right side). The normal penalties grow tenfold, at most
// twice per analysis, after an augmentation that leaves more than half of the
// gap error; the tangential ones stay.
//
// With friction (any pair with mu > 0) and a factorised system, an increment is solved by a
// semi-smooth Newton method on u and the multipliers lambda together, with
// no augmentation loop and no penalty raises: unknowns u and, per pairing,
// lambda = (lambda_n, lambda_t); equations K u - f - sum (N^T lambda_n +
// T^T lambda_t) = 0 and lambda - P(u, lambda) = 0, P the forces of
// coulomb_law at eps_n, eps_t (which only choose the open/stick/slip status
// of a step, not the answer). A step linearises P at its status: a closed
// pairing gets the row N du = -g, a sticking one T du = -(s - slip_ref); an
// open one lambda_n = lambda_t = 0; a slipping one's lambda_t follows from du
// and lambda_n locally (n.dlambda_t = mu (dlambda_n - eps_n dg) - n.r_t,
// across n (1 - rho) dlambda_t = -rho eps_t ds - r_t, r_t = lambda_t - t,
// rho = mu P / |t_trial|, 1 - rho >= 1e-3) and is substituted. The remaining
// saddle-point system in (du, constrained multipliers) is solved by FGMRES in
// augmented form (chat C^T C added to the u rows, chat = 100 eps, rows scaled
// by chat), preconditioned block-triangularly by the factor of its
// symmetric part; its steps are halved while the residual does not shrink.
// An increment has converged when both residuals are within 1e-10 of the
// largest force (of the largest the analysis carried before, where the increment
// has no load of its own, no force and every prescribed displacement 0 or held
// where its stage began, and its forces are below tol of those: a load taken off)
// and every closed gap within tol h; `augmentations` and `iterations` count its
// Newton steps (at most max_augmentations an
// increment), `pressure_error` is the largest |lambda_n - P| relative to the
// largest pressure, or when stopped short the last step's relative change
// of the pressures. A system solved iteratively (method "iterative", a
// factor that does not fit) keeps the augmentations below, whose
// preconditioner is not stiffened by the augmented rows.
//
// Without friction, an increment has converged when the inner loop has, and the tangential
// change and either the largest gap or the predicted remaining change of the
// contact pressures are within tolerance: |g| <= tol h at every closed pairing
// (h its node's slave facet size), or c rho / (1 - rho) <= 1000 tol, c the
// largest change of a pressure in the augmentation relative to the largest
// pressure (in an increment without load, at least tol of the largest the
// increments before ended with) and rho = c / c_previous < 1, c_previous being
// the change of the augmentation before, the second of the increment or later (the first builds
// the pressures up). That prediction, or c when the changes do not contract,
// is `pressure_error`: how far a stopped run is from converging (the worst
// increment's). K, the pattern (cells plus the pairings' couplings) and its
// ordering and analysis are made once per analysis in a kept LinearSystem;
// the matrix is rebuilt and refactorised (or its preconditioner remade) only
// when the set of closed pairings, of prescribed dofs or the
// penalties change; otherwise a solve rebuilds only the right side, from the
// kept couplings to prescribed columns, and costs one forward and back
// substitution.
//
// The linear solver: every factor serves the GMRES steps of several Newton
// steps (tens of triangular solves per factor on a sheared sphere), while an
// iterative preconditioner costs a whole solve per GMRES step. So the
// automatic choice factorises whenever the factor fits in memory (the memory
// check of SpdSolver::setup), not only within the default direct budget,
// which holds only when the caller set it (direct_mb); the iterative form
// (method "iterative", a factor that does not fit) solves with the elastic
// multigrid where the static solve would try it
// (contact_solver_settings). The ordering and analysis are made once per
// analysis and shared by every factorisation. A factor only preconditions
// GMRES (and is kept while the tangent moves away from it), so it is made
// with single-precision updates where SpdSolver::setup makes them (the
// sheared sphere: its 24 factorisations in 0.56-0.73 of the double time, the same
// linear solves per increment).
//
// Errors: thermal strain, "no contact pairs", "contact options: steps,
// penalty and tolerance must be positive", "contact: a load stage does not
// match the mesh", "contact: every stage needs some prescribed displacements",
// the pairing's sentences, "contact system is singular ({}): a body may be
// free to move; support it or start with its surfaces touching" and
// "contact: linear solver failed ({})". Not converging is a result
// (`converged` false).
#pragma once

#include "qor_mech/contact/coulomb.hpp"
#include "qor_mech/contact/pairing.hpp"
#include "qor_mech/elasticity.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::friction {

struct LoadStage {
    std::vector<double> load;
    std::vector<std::optional<double>> prescribed;
    std::size_t increments = 1;
};

struct ContactPoint {
    std::uint32_t node = 0;
    std::size_t pair = 0;
    double normal_force = 0.0;
    double pressure = 0.0;
    Vec3 friction_force{};
    double shear = 0.0;
    double gap = 0.0;
    Vec3 slip{};
    Vec3 normal{};
    ContactStatus status = ContactStatus::Open;
};

struct DeformableContactResult {
    std::vector<double> u;
    std::vector<double> reactions;
    std::vector<ContactPoint> points;
    std::size_t augmentations = 0;
    std::size_t iterations = 0;
    double max_gap_error = 0.0;
    // Predicted distance of the contact pressures from their converged values,
    // relative to the largest contact pressure: the worst increment's last.
    double pressure_error = 0.0;
    bool converged = true;
    // Statistics of the kept system (not part of the scripting record).
    std::size_t factorisations = 0;
    std::size_t analyses = 0;
    std::size_t krylov_steps = 0;  // GMRES steps of all Newton steps
};

// The solver settings of the contact system A (pattern of the cells and
// pairings) on this mesh, from the problem's.
SolverSettings contact_solver_settings(const qor_linalg::CsrMatrix& a, const SolverSettings& settings,
                                       const qor_mesh::Mesh& mesh);

// The GMRES steps a frictional Newton step may take on a kept factor after
// the last solve on a new factor took `fresh_steps`: half as many again, at
// least 20 and at most 40 (one restart cycle); a kept factor that needs more
// is given up for a new one.
std::size_t kept_factor_steps(std::size_t fresh_steps);

std::variant<DeformableContactResult, std::string> solve_deformable_contact_staged(
    const ElasticityProblem& problem, const std::vector<ContactPair>& pairs, const ContactOptions& options,
    const std::vector<LoadStage>& stages);

}  // namespace qor_mech::friction
