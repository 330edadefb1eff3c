/*
 * Marches a body under constant external load through the given times. Unsuitable input is turned
 * away with a sentence before any solve. Step 0 then finds the elastic response at time zero, and
 * each later step runs the plasticity Newton solver with creep_update as its point law.
 * Displacements and point states carry over from step to step, the states replaced only after
 * convergence. A step that does not converge ends the run, but the histories gathered so far are
 * still returned with a message.
 */
#include "qor_mech/creep/solve_creep.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "creep/creep_update.hpp"
#include "dynamics/rigid_motions.hpp"

#include <cmath>

namespace qor_mech::creep {

using plasticity::PointState;
using plasticity::StepOutcome;
using plasticity::Voigt6;

std::variant<CreepResult, std::string> solve_creep(const ElasticityProblem& problem, const CreepMaterial& material,
                                                   std::span<const double> times,
                                                   std::span<const std::size_t> monitor, double tol,
                                                   std::size_t max_newton) {
    if (auto err = material.validate()) return *err;
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in creep analysis");
    if (problem.orthotropic.has_value()) return std::string("creep analysis needs an isotropic material");
    bool increasing = !times.empty();
    // The first time is compared with 0 and the others with their predecessor; a repeated time or
    // a NaN fails, as does an empty list.
    for (std::size_t i = 0; i < times.size() && increasing; ++i)
        increasing = times[i] > (i == 0 ? 0.0 : times[i - 1]);
    if (!increasing) return std::string("creep times must be positive and increasing");
    auto setup = plasticity::incremental_setup(problem, monitor);
    if (auto* err = std::get_if<std::string>(&setup)) return std::move(*err);
    // A part that can still move has no defined equilibrium (see solve_plastic).
    if (auto err = dynamics::no_constraints(problem.fixed)) return std::move(*err);
    if (auto err = dynamics::unheld_part("creep analysis", problem.mesh(), problem.fixed)) return std::move(*err);
    const auto& [ndof, t, rule, f_ext] = std::get<plasticity::IncrementalSetup>(setup);
    CreepResult out;
    out.states.assign(problem.mesh().cells.size(), std::vector<PointState>(rule.size()));
    out.u.assign(ndof, 0.0);
    out.u_converged = out.u;

    plasticity::TangentSystem tangent(problem.mesh(), problem.fixed);
    const double m1 = material.m + 1.0;
    double scale = 0.0;
    for (std::size_t i = 0; i <= times.size(); ++i) {
        const double time = i == 0 ? 0.0 : times[i - 1];
        const double prev = i <= 1 ? 0.0 : times[i - 2];
        // Exact integral of A t^m over the step, so splitting a step leaves the total unchanged.
        // With A = 2, m = -0.5 and times 1 to 4 it is 2 * (2 - 1) / 0.5 = 4.
        const double di = i == 0 ? 0.0 : material.a * (std::pow(time, m1) - std::pow(prev, m1)) / m1;
        const plasticity::PointLaw law = [&material, di](const Voigt6& eps, const PointState& s) {
            return creep_update(material, eps, s, di);
        };
        auto res = plasticity::newton_step(problem, law, rule, t, 1.0, tol, f_ext, out.u, out.states, max_newton,
                                           scale, tangent);
        if (auto* err = std::get_if<std::string>(&res)) return std::move(*err);
        auto& step = std::get<StepOutcome>(res);
        // Must run before the push below, since an empty out.steps marks the first step; only a
        // predictor failure there becomes an error instead of a partial result.
        if (!step.solver_failure.empty() && step.at_predictor && out.steps.empty())
            return dynamics::unsupported_or(problem.fixed, std::move(step.solver_failure));
        // Recorded before the convergence test, so after a failed step this list is one longer
        // than out.times.
        out.steps.push_back(step.step);
        if (!step.converged) {
            out.message = plasticity::unconverged_sentence(
                "the creep solve at time " + qor::fmt_shortest(time), step,
                "the creep strain of the time step is likely too large; give more, smaller time steps");
            return out;
        }
        out.states = std::move(step.states);
        // newton_step works on out.u in place; this copy keeps the last converged displacements if
        // the next step fails.
        out.u_converged = out.u;
        out.times.push_back(time);
        std::vector<double> disp, reac;
        for (std::size_t d : monitor) {
            disp.push_back(out.u[d]);
            reac.push_back(step.internal_force[d] - f_ext[d]);
        }
        out.displacement_history.push_back(std::move(disp));
        out.reaction_history.push_back(std::move(reac));
    }
    out.converged = true;
    return out;
}

}  // namespace qor_mech::creep
