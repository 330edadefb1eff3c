#include "qor_mech/dynamics/buckling_analysis.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/subspace_iteration.hpp"
#include "eigen_solve.hpp"
#include "rigid_motions.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/dynamics/modal_analysis.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "solid/geometric_stiffness.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::dynamics {

std::variant<BucklingResult, std::string> buckling_analysis(const ElasticityProblem& problem, std::size_t n_modes) {
    if (auto err = check_mode_count(problem, n_modes)) return *err;
    const auto& mesh = problem.mesh();
    const unsigned dim = mesh.dim;
    const double t = problem.thickness_factor();
    try {
        // The reference solve's own refusals come before the factorisation's.
        if (std::none_of(problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return v.has_value(); }))
            return std::string("no displacement constraints: the stiffness matrix is singular");
        // The reference state of a part that can still move is not defined.
        if (auto err = unheld_part("buckling analysis", mesh, problem.fixed)) return std::move(*err);
        if (problem.orthotropic)
            if (auto err = problem.orthotropic->ply.validate()) return *err;
        // One solver of K for the reference state and the eigen solve. A stiffness far from 1
        // is solved as 2^ek K (the iteration broke down on a modulus of 2e31 Pa and found no
        // compression at 2e-250): the reference state then comes from the static solve, which
        // scales its own system, and the factors are scaled back exactly.
        auto k = stiffness(problem);
        double k_big = largest_free_diagonal(k, problem.fixed);
        if (auto err = underflow_sentence("the stiffness matrix", k_big)) return std::move(*err);
        const int ek = scale_exponent(k_big, false);
        scale_by_power_of_two(k, ek);
        k_big = std::ldexp(k_big, ek);
        auto made = eigen_stiffness_solver(k, problem.solver, mesh);
        if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
        const EigenStiffness& stiffness = std::get<EigenStiffness>(made);
        const SpdSolver& solver = stiffness.solver;
        auto solved = ek == 0 ? problem.solve_with(solver) : problem.solve();
        if (auto* err = std::get_if<std::string>(&solved)) return std::move(*err);
        const ElasticSolution& ref = std::get<ElasticSolution>(solved);
        const Constitutive law = problem.law();
        const Matrix d = law.d_matrix();
        const std::vector<double>* dt = problem.temperature ? &problem.temperature->delta_t : nullptr;

        auto kg = assemble(problem, false, [&](std::size_t c) {
            const auto xs = coords(mesh, c);
            const auto dofs = gdofs(mesh, c);
            std::vector<double> ue(dofs.size());
            for (std::size_t i = 0; i < dofs.size(); ++i) ue[i] = ref.u[dofs[i]];
            const solid::InternalModes* modes =
                c < ref.modes.size() && ref.modes[c].has_value() ? &*ref.modes[c] : nullptr;
            const auto& nodes = mesh.cells[c];
            solid::StressFunction stress = [&](const Vec3& xi) {
                const auto sp = solid::strain(mesh.cell_type, xs, dim, ue, xi, modes);
                double dtp = 0.0;
                if (dt != nullptr)
                    for (std::size_t i = 0; i < nodes.size(); ++i) dtp += sp.point.shape_values[i] * (*dt)[nodes[i]];
                const auto s = law.stress_full(d, sp.strain, dtp);
                // xx, yy, zz, yz, xz, xy -> 3 x 3 row-major
                return std::array<double, 9>{s[0], s[5], s[4], s[5], s[1], s[3], s[4], s[3], s[2]};
            };
            return solid::geometric_stiffness(mesh.cell_type, xs, dim, stress, t);
        });

        // The factors of load 2^e P are those of P times 2^e: Kg is brought near K's size
        // (the factor then near 1) where the two lie apart, and the factors scaled back
        // (by 2^-ek too: K was solved as 2^ek K).
        const double kg_big = largest_entry(kg);
        int ekg = 0;
        if (kg_big > 0.0 && std::isfinite(kg_big) && k_big > 0.0 && std::isfinite(k_big)) {
            const int apart = std::ilogb(kg_big) - std::ilogb(k_big);
            if (std::abs(apart) > 64) ekg = -apart;
        }
        scale_by_power_of_two(kg, ekg);
        EigenMethod method = EigenMethod::Subspace;
        auto eig = eigen_solve(problem.fixed, n_modes, kg, true, k, solver, 1e-10, 300, &method);

        struct Pair {
            double factor;
            std::vector<double> shape;
        };
        std::vector<Pair> kept;
        const std::size_t n = std::min(eig.eigenvalues.size(), eig.eigenvectors.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double mu = eig.eigenvalues[i];
            if (!(mu > 0.0)) continue;
            auto x = std::move(eig.eigenvectors[i]);
            double big = 0.0;
            for (double v : x)
                if (std::abs(v) > big) big = std::abs(v);
            if (big > 0.0)
                for (double& v : x) v /= big;
            kept.push_back({std::ldexp(1.0 / mu, ekg - ek), std::move(x)});
        }
        // No factor asked for is none missing (as a modal analysis of 0 modes returns none).
        if (kept.empty() && n_modes > 0)
            return std::string("no positive buckling load factor: the reference load produces no compression");
        std::stable_sort(kept.begin(), kept.end(), [](const Pair& a, const Pair& b) { return a.factor < b.factor; });
        BucklingResult out;
        for (auto& p : kept) {
            out.load_factors.push_back(p.factor);
            out.shapes.push_back(std::move(p.shape));
        }
        out.choice = eigen_choice(stiffness, method);
        out.iterations = eig.iterations;
        out.converged = eig.converged;
        return out;
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
}

}  // namespace qor_mech::dynamics
