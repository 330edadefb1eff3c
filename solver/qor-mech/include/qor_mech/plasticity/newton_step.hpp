// One load step of the incremental solver: full Newton iterations on
//   r = lambda f_ext - f_int(u)  (free dofs; 0 at prescribed ones)
// with a freshly assembled tangent for every solve, assembled into the
// analysis' TangentSystem and refactored there (its ordering and analysis are
// made once per analysis).
//
// Predictor: the prescribed dofs move to lambda times their values (the
// couplings enter as a lift), one linear solve on the tangent at u, where a
// point left on the yield surface by the last step is elastic. With
// `loading_predictor` the tangent is then assembled again at u plus 1e-3 of
// that increment (committed states): points the step loads plastically get
// their plastic tangent, and the predictor is solved again on it when it
// differs. Without it an elastic predictor after plastic flow overshoots the
// plastic zone by about E / E_t, from where full Newton iterations can leave
// the basin of convergence (a plate with a hole pulled past first yield). Correctors k = 1, 2, ...:
// assemble at u, rho = |r| / max(sqrt(sum f_int^2 + (lambda f_ext)^2), S,
// 1e-300); converged when rho < tol, else solve and add the correction. S is
// the load scale of the analysis: the largest such norm of the correctors met
// so far (kept by the caller across the steps), so that a state that carries
// no force (unloaded to zero) can converge instead of measuring round-off
// against round-off. At most max_newton correctors; max_newton = 0 reports (0
// iterations, the largest double). Each assembly starts from the committed
// states (nothing accumulates over the iterations).
//
// A linear solve that cannot be set up (the tangent is singular or not
// positive definite, as past a limit load) ends the step not converged, with
// the solver's sentence in `solver_failure` and `at_predictor` telling whether
// it was the predictor's solve. A point law that fails at the predictor's or a
// corrector's assembly (the point driver's sentence) ends the step not
// converged, residual infinity. Errors: the element routines' sentences.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/plasticity/assemble.hpp"
#include "qor_mech/plasticity/point_state.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::plasticity {

struct PlasticStep {
    double load_factor = 0.0;
    std::size_t iterations = 0;  // corrector assemblies
    double residual = 0.0;       // last relative residual, the largest double without a corrector
    unsigned cuts = 0;           // halvings of the increment the step needed (solve_plastic)
    std::size_t solves = 0;      // linear solves with the tangent (predictors and correctors)
};

struct StepOutcome {
    PlasticStep step;
    bool converged = false;
    CellStates states;                   // trial states of the last assembly (converged only)
    std::vector<double> internal_force;  // f_int at the converged u
    std::string solver_failure;          // the solver set-up's sentence when a solve failed
    bool at_predictor = false;           // that solve was the predictor's
};

// Pieces shared by the Newton drivers (this one and the large-deformation
// solver).
//
// check_monitored: "monitored dof {d} out of range ({ndof} dofs)" for the
//   first monitored dof past ndof.
// check_load_factors: "every load factor must be a finite number, not {x}"
//   for the first NaN or infinite factor (it would make the whole path NaN).
// free_residual: r = lambda f_ext - f_int at the free dofs (r keeps 0 at
//   prescribed ones; r.size() dofs); raises scale to
//   sqrt(sum f_int^2 + (lambda f_ext)^2) when that is larger and returns
//   |r| / max(scale, 1e-300); forces whose largest entry lies outside
//   [1e-150, 1e150] are summed scaled by a power of two (exact).
// correction: du with K du = r, an SpdSolver set up on the tangent's kept
//   system K (values refactored, analysis reused); the solver set-up's
//   sentence otherwise. A K whose free diagonal lies outside 2^+-64 is
//   solved as 2^e K with the prescribed rows' unit diagonal kept (its values
//   put back after), an r outside [1e-150, 1e150] scaled to 1; du is scaled
//   back by the same powers of two.
std::optional<std::string> check_monitored(std::span<const std::size_t> monitor, std::size_t ndof);
std::optional<std::string> check_load_factors(std::span<const double> load_factors);

double free_residual(const std::vector<std::optional<double>>& fixed, double lambda, std::span<const double> f_ext,
                     std::span<const double> f_int, std::vector<double>& r, double& scale);

std::variant<std::vector<double>, std::string> correction(TangentSystem& tangent, const std::vector<double>& r,
                                                          const SolverSettings& settings);

// The predictor's solve: correction() on the tangent system, except that a
// factor kept from an earlier predictor whose values equal the system's bit
// for bit solves at once (the predictor's tangent at a converged state with
// its committed states is the elastic one, the same every step). After a
// factorisation the factor is kept with its values while the memory left
// holds another factorisation (the next one's estimate and a quarter more).
std::variant<std::vector<double>, std::string> predictor_solve(TangentSystem& tangent, const std::vector<double>& r,
                                                               const SolverSettings& settings);

// The sentence of a step that ended the analysis unconverged: `what` names
// the step ("load step 2 (load factor 1.5)"), `hint` the likely cause; a
// failed solver set-up says that the tangent is singular or not positive
// definite, a Newton iteration that ran out gives its count and residual.
std::string unconverged_sentence(const std::string& what, const StepOutcome& outcome, const std::string& hint);

// What the incremental drivers set up after their own checks: the mesh's dof
// count, the thickness factor, the cell rule and the external load. Errors:
// "monitored dof {d} out of range ({ndof} dofs)" and the load's sentence.
struct IncrementalSetup {
    std::size_t ndof = 0;
    double thickness = 0.0;
    element::Rule rule;
    std::vector<double> f_ext;
};

std::variant<IncrementalSetup, std::string> incremental_setup(const ElasticityProblem& problem,
                                                              std::span<const std::size_t> monitor);

std::variant<StepOutcome, std::string> newton_step(const ElasticityProblem& problem, const PointLaw& law,
                                                   const element::Rule& rule, double thickness, double load_factor,
                                                   double tol, std::span<const double> f_ext, std::vector<double>& u,
                                                   const CellStates& committed, std::size_t max_newton,
                                                   double& scale, TangentSystem& tangent,
                                                   bool loading_predictor = false);

}  // namespace qor_mech::plasticity
