#include "qor_mech/plasticity/newton_step.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_mech/spd_solver.hpp"
#include "../dynamics/eigen_solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_mech::plasticity {

std::optional<std::string> check_monitored(std::span<const std::size_t> monitor, std::size_t ndof) {
    for (std::size_t d : monitor)
        if (d >= ndof)
            return "monitored dof " + std::to_string(d) + " out of range (" + std::to_string(ndof) + " dofs)";
    return std::nullopt;
}

std::optional<std::string> check_load_factors(std::span<const double> load_factors) {
    for (double lambda : load_factors)
        if (!std::isfinite(lambda)) return "every load factor must be a finite number, not " + qor::fmt_shortest(lambda);
    return std::nullopt;
}

namespace {
// Forces or right-hand sides whose largest entry lies outside [kTiny, kHuge] leave their
// sums of squares beyond the doubles: they are taken scaled by a power of two, exactly.
constexpr double kTiny = 1e-150, kHuge = 1e150;

// The exponent k that brings `most` to [0.5, 1) as most / 2^k when it lies outside
// [kTiny, kHuge]; 0 inside it, for 0 and for a value that is not finite.
int out_of_range_exponent(double most) {
    int k = 0;
    if (most > 0.0 && std::isfinite(most) && (most < kTiny || most > kHuge)) std::frexp(most, &k);
    return k;
}
}  // namespace

double free_residual(const std::vector<std::optional<double>>& fixed, double lambda, std::span<const double> f_ext,
                     std::span<const double> f_int, std::vector<double>& r, double& scale) {
    double most = 0.0;
    for (std::size_t d = 0; d < r.size(); ++d) {
        if (!fixed[d].has_value()) r[d] = lambda * f_ext[d] - f_int[d];
        most = std::max({most, std::abs(r[d]), std::abs(f_int[d]), std::abs(lambda * f_ext[d])});
    }
    // Forces of a modulus of 1e222 Pa overflowed these sums (no step converged), of 4e-200 Pa
    // underflowed them (the first corrector was taken as converged, 4e-4 off the answer).
    const int k = out_of_range_exponent(most);
    double rr = 0.0, den = 0.0;
    if (k == 0) {
        for (std::size_t d = 0; d < r.size(); ++d) {
            rr += r[d] * r[d];
            den += f_int[d] * f_int[d] + (lambda * f_ext[d]) * (lambda * f_ext[d]);
        }
        scale = std::max(scale, std::sqrt(den));
        return std::sqrt(rr) / std::max(scale, 1e-300);
    }
    for (std::size_t d = 0; d < r.size(); ++d) {
        const double a = std::ldexp(r[d], -k), b = std::ldexp(f_int[d], -k), c = std::ldexp(lambda * f_ext[d], -k);
        rr += a * a;
        den += b * b + c * c;
    }
    scale = std::max(scale, std::ldexp(std::sqrt(den), k));
    return std::sqrt(rr) / std::max(std::ldexp(scale, -k), std::ldexp(1e-300, -k));
}

namespace {
std::variant<std::vector<double>, std::string> solve_on(qor_linalg::LinearSystem& k, const std::vector<double>& r,
                                                        const SolverSettings& settings) {
    const Instant t0 = now();
    auto made = SpdSolver::setup(k, settings);
    if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
    const Instant t1 = now();
    std::vector<double> du(r.size(), 0.0);
    std::get<SpdSolver>(made).solve(r, du);
    report_time("correction set-up", t0);
    report_time("correction solve", t1);
    return du;
}
}  // namespace

std::variant<std::vector<double>, std::string> correction(TangentSystem& tangent, const std::vector<double>& r,
                                                          const SolverSettings& settings) {
    // A tangent far from 1 is solved as (2^e K) (du / 2^(e+f)) = r / 2^f, its prescribed rows
    // kept unit rows and its values put back after: beside a modulus of 1e222 Pa their unit
    // diagonal made the factorisation take the tangent for a singular one. r / 2^f brings a
    // right-hand side whose squares would leave the doubles to 1. du is scaled back exactly.
    qor_linalg::LinearSystem& k = tangent.system;
    const int e = dynamics::scale_exponent(dynamics::largest_free_diagonal(k.matrix(), tangent.fixed), false);
    double most = 0.0;
    for (double v : r) most = std::max(most, std::abs(v));
    const int f = out_of_range_exponent(most);
    if (e == 0 && f == 0) return solve_on(k, r, settings);
    std::vector<double> kept;
    if (e != 0) {
        const std::span<double> v = k.values();
        kept.assign(v.begin(), v.end());
        for (double& x : v) x = std::ldexp(x, e);
        for (std::size_t d = 0; d < tangent.fixed.size(); ++d)
            if (tangent.fixed[d]) v[*k.matrix().find(d, d)] = kept[*k.matrix().find(d, d)];
    }
    std::vector<double> rs(r);
    for (double& v : rs) v = std::ldexp(v, -f);
    auto du = solve_on(k, rs, settings);
    if (e != 0) std::copy(kept.begin(), kept.end(), k.values().begin());
    if (auto* x = std::get_if<std::vector<double>>(&du))
        for (double& v : *x) v = std::ldexp(v, e + f);
    return du;
}

std::variant<std::vector<double>, std::string> predictor_solve(TangentSystem& tangent, const std::vector<double>& r,
                                                               const SolverSettings& settings) {
    const std::span<const double> v = tangent.system.values();
    if (tangent.kept_factor && std::equal(v.begin(), v.end(), tangent.kept_values.begin(), tangent.kept_values.end())) {
        const Instant t0 = now();
        std::vector<double> du = tangent.kept_factor->solve(r);
        report_time("correction solve (kept factor)", t0);
        return du;
    }
    auto du = correction(tangent, r, settings);
    if (std::holds_alternative<std::vector<double>>(du) && tangent.system.factor() != nullptr) {
        namespace sc = qor_linalg::sparse_chol;
        const std::uint64_t next = sc::SparseCholesky::memory(tangent.system.analysis(), 1).resident;
        if (next + next / 4 <= qor_linalg::available_memory()) {
            tangent.kept_values.assign(v.begin(), v.end());
            tangent.kept_factor = tangent.system.release_factor();
        } else {
            tangent.kept_factor.reset();
            tangent.kept_values.clear();
        }
    }
    return du;
}

std::string unconverged_sentence(const std::string& what, const StepOutcome& outcome, const std::string& hint) {
    if (!outcome.solver_failure.empty())
        return what + " stopped: the tangent stiffness is singular or not positive definite (" +
               outcome.solver_failure + "); " + hint + "; the converged steps before it are kept";
    return what + " did not converge in " + std::to_string(outcome.step.iterations) +
           " Newton iterations (relative residual " + qor::fmt_exp(outcome.step.residual, 2) + "); " + hint +
           "; the converged steps before it are kept";
}

std::variant<IncrementalSetup, std::string> incremental_setup(const ElasticityProblem& problem,
                                                              std::span<const std::size_t> monitor) {
    const auto& mesh = problem.mesh();
    IncrementalSetup out;
    out.ndof = mesh.nodes.size() * mesh.dim;
    if (auto err = check_monitored(monitor, out.ndof)) return std::move(*err);
    out.thickness = problem.thickness_factor();
    out.rule = element::gauss_cell_rule(mesh.cell_type);
    try {
        out.f_ext = problem.external_load();
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    return out;
}

namespace {

// Fraction of the first predictor's increment at which the loading tangent is
// taken: far above round-off, small enough that the plastic multiplier it
// gives leaves theta at 1 to about 1e-4.
constexpr double kProbeFraction = 1e-3;

// The predictor again with the tangent taken a little way along the first
// predictor's increment, from the committed states: a point that the last step
// left on the yield surface and that this step loads gets its plastic tangent,
// one that unloads keeps the elastic one. When nothing changes (an elastic
// step, an unloading) the first solution stands and nothing is factorised
// again; a tangent that cannot be factorised (perfect plasticity near the
// limit load) or a point law that fails at the probe keeps it as well (the
// correctors meet such a failure where it matters). `du` holds the free part
// of the increment.
void loading_tangent_predictor(
    const ElasticityProblem& problem, const PointLaw& law, const element::Rule& rule, double thickness,
    double lambda, std::span<const double> f_ext, const std::vector<double>& u, const CellStates& committed,
    const std::vector<double>& du_bar, const Assembly& first, std::vector<double>& du, TangentSystem& tangent,
    std::size_t& solves) {
    const auto& fixed = problem.fixed;
    const std::size_t ndof = u.size();
    std::vector<double> probe(u);
    for (std::size_t d = 0; d < ndof; ++d) probe[d] += kProbeFraction * (fixed[d].has_value() ? du_bar[d] : du[d]);
    const std::span<const double> v0 = tangent.system.values();
    const std::vector<double> first_values(v0.begin(), v0.end());
    auto made = assemble(problem.material.model, problem.mesh(), law, rule, thickness, probe, committed, fixed,
                         &du_bar, tangent);
    if (std::holds_alternative<std::string>(made)) return;
    const auto& a = std::get<Assembly>(made);
    const std::span<const double> v1 = tangent.system.values();
    if (std::equal(v1.begin(), v1.end(), first_values.begin()) && a.lift == first.lift) return;
    std::vector<double> r(ndof, 0.0);
    for (std::size_t d = 0; d < ndof; ++d)
        if (!fixed[d].has_value()) r[d] = lambda * f_ext[d] - first.internal_force[d] - a.lift[d];
    ++solves;
    auto again = correction(tangent, r, tangent.solve_settings(problem.solver));
    if (auto* x = std::get_if<std::vector<double>>(&again)) du = std::move(*x);
}

}  // namespace

std::variant<StepOutcome, std::string> newton_step(const ElasticityProblem& problem, const PointLaw& law,
                                                   const element::Rule& rule, double thickness, double lambda,
                                                   double tol, std::span<const double> f_ext, std::vector<double>& u,
                                                   const CellStates& committed, std::size_t max_newton,
                                                   double& scale, TangentSystem& tangent, bool loading_predictor) {
    const auto& mesh = problem.mesh();
    const Model model = problem.material.model;
    const auto& fixed = problem.fixed;
    const std::size_t ndof = u.size();

    StepOutcome out;
    out.step.load_factor = lambda;

    qor::poll_interrupt();
    std::vector<double> du_bar(ndof, 0.0);
    for (std::size_t d = 0; d < ndof; ++d)
        if (fixed[d].has_value()) du_bar[d] = lambda * *fixed[d] - u[d];
    {
        bool law_failed = false;
        auto asm0 = assemble(model, mesh, law, rule, thickness, u, committed, fixed, &du_bar, tangent, &law_failed);
        if (auto* err = std::get_if<std::string>(&asm0)) {
            if (!law_failed) return std::move(*err);
            // The point law fails at the step's start (a plane-stress iteration under a creep
            // increment too large for it): the step does not converge, as at a corrector.
            out.step.iterations = 1;
            out.step.residual = std::numeric_limits<double>::infinity();
            return out;
        }
        auto& a = std::get<Assembly>(asm0);
        std::vector<double> r(ndof, 0.0);
        for (std::size_t d = 0; d < ndof; ++d)
            if (!fixed[d].has_value()) r[d] = lambda * f_ext[d] - a.internal_force[d] - a.lift[d];
        ++out.step.solves;
        auto du = predictor_solve(tangent, r, tangent.solve_settings(problem.solver));
        if (auto* err = std::get_if<std::string>(&du)) {
            out.solver_failure = std::move(*err);
            out.at_predictor = true;
            return out;
        }
        if (loading_predictor)
            loading_tangent_predictor(problem, law, rule, thickness, lambda, f_ext, u, committed, du_bar, a,
                                      std::get<std::vector<double>>(du), tangent, out.step.solves);
        const auto& x = std::get<std::vector<double>>(du);
        for (std::size_t d = 0; d < ndof; ++d) u[d] += fixed[d].has_value() ? du_bar[d] : x[d];
    }
    if (max_newton == 0) {
        out.step.residual = std::numeric_limits<double>::max();
        return out;
    }
    for (std::size_t k = 0; k < max_newton;) {
        qor::poll_interrupt();
        auto asm1 = assemble(model, mesh, law, rule, thickness, u, committed, fixed, nullptr, tangent);
        if (std::holds_alternative<std::string>(asm1)) {
            // A point law that fails at a corrector's iterate (a plane-stress or return-map
            // iteration far off the yield surface): this iteration diverged, and the step is
            // cut like any other that does not converge.
            ++k;
            out.step.iterations = k;
            out.step.residual = std::numeric_limits<double>::infinity();
            return out;
        }
        auto& a = std::get<Assembly>(asm1);
        std::vector<double> r(ndof, 0.0);
        const double rho = free_residual(fixed, lambda, f_ext, a.internal_force, r, scale);
        ++k;
        out.step.iterations = k;
        out.step.residual = rho;
        if (rho < tol) {
            out.converged = true;
            out.states = std::move(a.states);
            out.internal_force = std::move(a.internal_force);
            return out;
        }
        ++out.step.solves;
        auto du = correction(tangent, r, tangent.solve_settings(problem.solver));
        if (auto* err = std::get_if<std::string>(&du)) {
            out.solver_failure = std::move(*err);
            return out;
        }
        const auto& x = std::get<std::vector<double>>(du);
        for (std::size_t d = 0; d < ndof; ++d)
            if (!fixed[d].has_value()) u[d] += x[d];
    }
    return out;
}

}  // namespace qor_mech::plasticity
