// Creep of a linear elastic body under loads held constant from t = 0
// (Norton-Bailey, time hardening: equivalent creep strain rate A q^n t^m).
//
// The times 0, t_1, ..., t_N are each one global Newton solve of the
// incremental solver with the creep point law, whose time integral over the
// step is dI = A (t_i^(m+1) - t_(i-1)^(m+1)) / (m + 1) (0 for t = 0: the
// instantaneous elastic response). Loads and prescribed displacements act at
// their full values throughout.
//
// Refused before any work, in this order: the material's check, active
// thermal strain, an orthotropic law, times that are not positive and
// increasing, a monitored dof at or beyond ndof. A time that does not converge
// ends the run with `converged` false, the results of the converged times,
// that solve's record in `steps` and the reason in `message` (a tangent that
// cannot be factorised after the first solve counts as not converged).
#pragma once

#include "qor_mech/creep/creep_material.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mech/plasticity/assemble.hpp"
#include "qor_mech/plasticity/newton_step.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::creep {

struct CreepResult {
    std::vector<double> times;                              // 0, then each converged time
    std::vector<plasticity::PlasticStep> steps;             // every solve tried
    std::vector<double> u;
    std::vector<double> u_converged;                        // u after the last converged solve (0 before any)
    std::vector<std::vector<double>> displacement_history;  // per entry of times
    std::vector<std::vector<double>> reaction_history;      // f_int - f_ext, per entry of times
    plasticity::CellStates states;                          // after the last converged solve
    bool converged = false;
    std::string message;  // why the run stopped early; empty when converged
};

std::variant<CreepResult, std::string> solve_creep(const ElasticityProblem& problem, const CreepMaterial& material,
                                                   std::span<const double> times,
                                                   std::span<const std::size_t> monitor, double tol,
                                                   std::size_t max_newton);

}  // namespace qor_mech::creep
