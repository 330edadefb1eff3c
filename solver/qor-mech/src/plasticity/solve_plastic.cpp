#include "qor_mech/plasticity/solve_plastic.hpp"

#include "qor_linalg/format.hpp"

namespace qor_mech::plasticity {

std::variant<PlasticResult, std::string> solve_plastic(const ElasticityProblem& problem,
                                                       const PlasticMaterial& material,
                                                       std::span<const double> load_factors,
                                                       std::span<const std::size_t> monitor, double tol,
                                                       std::size_t max_newton) {
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in plastic analysis");
    if (problem.orthotropic.has_value()) return std::string("plastic analysis needs an isotropic material");

    auto setup = incremental_setup(problem, monitor);
    if (auto* err = std::get_if<std::string>(&setup)) return std::move(*err);
    const auto& [ndof, t, rule, f_ext] = std::get<IncrementalSetup>(setup);
    PlasticResult out;
    out.states.assign(problem.mesh().cells.size(), std::vector<PointState>(rule.size()));
    out.u.assign(ndof, 0.0);
    const PointLaw law = [&material](const Voigt6& eps, const PointState& s) { return return_map(material, eps, s); };
    TangentSystem tangent(problem.mesh(), problem.fixed);

    double scale = 0.0;
    for (double lambda : load_factors) {
        auto res = newton_step(problem, law, rule, t, lambda, tol, f_ext, out.u, out.states, max_newton, scale,
                               tangent);
        if (auto* err = std::get_if<std::string>(&res)) return std::move(*err);
        auto& step = std::get<StepOutcome>(res);
        if (!step.solver_failure.empty() && step.at_predictor && out.steps.empty()) return step.solver_failure;
        out.steps.push_back(step.step);
        if (!step.converged) {
            out.message = unconverged_sentence("load step " + std::to_string(out.steps.size()) + " (load factor " +
                                                   qor::fmt_shortest(lambda) + ")",
                                               step, "the load likely exceeds the limit load of the structure");
            return out;
        }
        out.states = std::move(step.states);
        std::vector<double> reactions, displacements;
        for (std::size_t d : monitor) {
            reactions.push_back(step.internal_force[d] - lambda * f_ext[d]);
            displacements.push_back(out.u[d]);
        }
        out.reaction_history.push_back(std::move(reactions));
        out.displacement_history.push_back(std::move(displacements));
    }
    out.completed = true;
    return out;
}

}  // namespace qor_mech::plasticity
