#include "qor_mech/dynamics/modal_analysis.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/subspace_iteration.hpp"
#include "eigen_solve.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::dynamics {

std::optional<std::string> check_mode_count(const ElasticityProblem& problem, std::size_t n_modes) {
    const auto free = static_cast<std::size_t>(
        std::count_if(problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return !v.has_value(); }));
    if (n_modes > free)
        return "cannot compute " + std::to_string(n_modes) + " modes: the model has only " + std::to_string(free) +
               " free degrees of freedom";
    return std::nullopt;
}

std::variant<ModalResult, std::string> modal_analysis(const ElasticityProblem& problem, std::size_t n_modes,
                                                      double density) {
    if (std::none_of(problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("modal analysis without constraints would return rigid-body modes; fix at least one set");
    if (auto err = check_mode_count(problem, n_modes)) return *err;
    const auto& mesh = problem.mesh();
    try {
        const Instant t0 = now();
        const auto k = stiffness(problem);
        const auto m = mass(problem, density, false);
        report_time("stiffness and mass assembly", t0);
        const SolverSettings settings = with_elastic_multigrid(k, problem.solver, mesh.dim, node_coords(mesh));
        auto made = eigen_stiffness_solver(k, settings, mesh);
        if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
        const SpdSolver& solver = std::get<SpdSolver>(made);
        const Instant t1 = now();
        EigenMethod method = EigenMethod::Subspace;
        auto eig = eigen_solve(problem.fixed, n_modes, m, false, k, solver, 1e-10, 200, &method);
        report_time(std::string(method == EigenMethod::Subspace ? "subspace iteration" : "LOBPCG") + " (" +
                        std::to_string(eig.iterations) + " iterations)",
                    t1);
        ModalResult out;
        for (double mu : eig.eigenvalues) {
            const double omega = 1.0 / std::sqrt(mu);
            out.omega.push_back(omega);
            out.frequency_hz.push_back(omega / 6.283185307179586);
        }
        for (auto& x : eig.eigenvectors) {
            const auto mx = m.matvec(x);
            double mm = 0.0;
            for (std::size_t i = 0; i < std::min(x.size(), mx.size()); ++i) mm += x[i] * mx[i];
            const double s = std::sqrt(mm);
            for (double& v : x) v /= s;
            out.shapes.push_back(std::move(x));
        }
        out.choice = repeated_solver_choice(solver, settings);
        out.choice.reason = eigen_reason(std::move(out.choice.reason), method);
        out.iterations = eig.iterations;
        out.converged = eig.converged;
        return out;
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
}

}  // namespace qor_mech::dynamics
