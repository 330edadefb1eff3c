/*
 * Follows an elastic-plastic structure through a list of load factors, solving each for
 * equilibrium with newton_step and return_map as the point law. Each factor is worked on in copies
 * of the displacements and point states, which replace those in the result only when the full
 * factor is reached. An increment that does not converge is retried in halved sub-steps. Unusable
 * input and hard errors return a sentence instead of a result, while a load step that stays
 * unconverged returns the result so far with its message set.
 */
#include "qor_mech/plasticity/solve_plastic.hpp"

#include "qor_linalg/format.hpp"
#include "dynamics/rigid_motions.hpp"

#include <cmath>

namespace qor_mech::plasticity {

namespace {

// Whether a prescribed displacement other than zero drives the analysis.
bool displacement_controlled(const ElasticityProblem& problem) {
    // An empty entry is a free dof and a zero one a plain support, so {empty, 0, 0.01} counts as
    // driven and {empty, 0} does not.
    for (const auto& v : problem.fixed)
        if (v.has_value() && *v != 0.0) return true;
    return false;
}

// The step number counts from 1, and cuts = 3 is reported as sub-steps of 1/8. The advice differs
// because a limit load is a likely cause only when loads drive the analysis.
std::string stop_sentence(std::size_t step, double lambda, const StepOutcome& outcome, unsigned cuts,
                          bool by_displacement) {
    std::string hint;
    if (cuts > 0) hint = "nor in sub-steps of 1/" + std::to_string(1u << cuts) + " of its increment; ";
    hint += by_displacement ? "try more load steps (smaller increments) or a larger max_newton"
                            : "the load likely exceeds the limit load of the structure (or try more load steps)";
    return unconverged_sentence("load step " + std::to_string(step) + " (load factor " + qor::fmt_shortest(lambda) +
                                    ")",
                                outcome, hint);
}

}  // namespace

std::variant<PlasticResult, std::string> solve_plastic(const ElasticityProblem& problem,
                                                       const PlasticMaterial& material,
                                                       std::span<const double> load_factors,
                                                       std::span<const std::size_t> monitor, double tol,
                                                       std::size_t max_newton) {
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in plastic analysis");
    if (problem.orthotropic.has_value()) return std::string("plastic analysis needs an isotropic material");
    // A material that yields at zero (or negative) stress has no elastic range to start from.
    if (!(material.yield_stress > 0.0))
        return "the yield stress must be positive, not " + qor::fmt_shortest(material.yield_stress);
    if (auto err = check_load_factors(load_factors)) return std::move(*err);

    auto setup = incremental_setup(problem, monitor);
    if (auto* err = std::get_if<std::string>(&setup)) return std::move(*err);
    // A part that can still move has no defined equilibrium; its tangent may even factorise
    // on round-off pivots.
    if (!load_factors.empty()) {
        if (auto err = dynamics::no_constraints(problem.fixed)) return std::move(*err);
        if (auto err = dynamics::unheld_part("plastic analysis", problem.mesh(), problem.fixed)) return std::move(*err);
    }
    // These names refer into setup, which therefore has to stay alive and unchanged until the end
    // of the loop.
    const auto& [ndof, t, rule, f_ext] = std::get<IncrementalSetup>(setup);
    PlasticResult out;
    out.states.assign(problem.mesh().cells.size(), std::vector<PointState>(rule.size()));
    out.u.assign(ndof, 0.0);
    const PointLaw law = [&material](const Voigt6& eps, const PointState& s) { return return_map(material, eps, s); };
    TangentSystem tangent(problem.mesh(), problem.fixed);
    const bool by_displacement = displacement_controlled(problem);

    double scale = 0.0;
    double reached = 0.0;  // load factor of out.u and out.states
    bool first_attempt = true;
    for (double lambda : load_factors) {
        // Sub-steps of the increment from `reached`: the whole of it, halved
        // after each failure, at most kMaxLoadStepCuts times; once cut, the
        // rest of the step goes on in sub-steps of that size.
        std::vector<double> u = out.u;
        // The last reached state stays in out, so a step given up halfway leaves no partial
        // sub-step in the result.
        CellStates states = out.states;
        double at = reached;
        unsigned cuts = 0;
        PlasticStep record;
        record.load_factor = lambda;
        StepOutcome last;
        bool done = false;
        while (!done) {
            // The size is taken from the whole increment, not from what is left: going from 0 to
            // 1, a failure at 0.5 with cuts = 1 gives a size of 0.25 and a next try at 0.75.
            const double size = (lambda - reached) / static_cast<double>(1u << cuts);
            double next = at + size;
            // Snapping to lambda removes the round-off of the added sub-steps. The exact
            // comparison that ends the step depends on it, and without it a tiny extra sub-step
            // could follow.
            if (std::abs(lambda - next) <= 1e-12 * std::abs(lambda - reached)) next = lambda;
            // Newton changes this copy, so a failed try leaves u at the last converged sub-step.
            std::vector<double> u_try = u;
            // the force norms of a diverging try must not become the scale of the residual
            double scale_try = scale;
            auto res = newton_step(problem, law, rule, t, next, tol, f_ext, u_try, states, max_newton, scale_try,
                                   tangent, true);
            if (auto* err = std::get_if<std::string>(&res)) return std::move(*err);
            auto& step = std::get<StepOutcome>(res);
            // Only a solver failure at the predictor of the very first try is put down to the
            // supports. Later ones count as a failed try and lead to a smaller sub-step.
            if (!step.solver_failure.empty() && step.at_predictor && first_attempt)
                return dynamics::unsupported_or(problem.fixed, std::move(step.solver_failure));
            first_attempt = false;
            // Failed tries count towards the totals too, whereas the residual is that of the
            // latest try.
            record.iterations += step.step.iterations;
            record.solves += step.step.solves;
            record.residual = step.step.residual;
            if (step.converged) {
                scale = scale_try;
                u = std::move(u_try);
                states = std::move(step.states);
                at = next;
                if (next == lambda) {
                    last = std::move(step);
                    done = true;
                }
                continue;
            }
            // With no Newton iterations allowed, the step is given up without being cut.
            if (cuts == kMaxLoadStepCuts || max_newton == 0) {
                record.cuts = cuts;
                // The failed step is recorded before its number is read from the size of the list.
                // It gets no entry in the histories, so steps is then one longer than they are.
                out.steps.push_back(record);
                out.message = stop_sentence(out.steps.size(), lambda, step, cuts, by_displacement);
                return out;
            }
            // at is kept, so the retry goes on from the last converged sub-step and not from the
            // start of the increment.
            ++cuts;
        }
        record.cuts = cuts;
        out.steps.push_back(record);
        out.u = std::move(u);
        out.states = std::move(states);
        reached = lambda;
        std::vector<double> reactions, displacements;
        for (std::size_t d : monitor) {
            // The reaction is the internal force less the applied load at this factor: 5 inside
            // with 0.5 * 4 applied leaves 3.
            reactions.push_back(last.internal_force[d] - lambda * f_ext[d]);
            displacements.push_back(out.u[d]);
        }
        out.reaction_history.push_back(std::move(reactions));
        out.displacement_history.push_back(std::move(displacements));
    }
    out.completed = true;
    return out;
}

}  // namespace qor_mech::plasticity
