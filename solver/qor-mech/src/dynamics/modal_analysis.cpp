#include "qor_mech/dynamics/modal_analysis.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/subspace_iteration.hpp"
#include "eigen_solve.hpp"
#include "rigid_motions.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qor_mech::dynamics {

std::optional<std::string> check_mode_count(const ElasticityProblem& problem, std::size_t n_modes) {
    const auto free = static_cast<std::size_t>(
        std::count_if(problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return !v.has_value(); }));
    if (n_modes > free)
        return "cannot compute " + std::to_string(n_modes) + " modes: the model has only " + std::to_string(free) +
               " free degrees of freedom";
    return std::nullopt;
}

namespace {

// Frequencies and unit-modal-mass shapes of the eigenpairs mu = 1 / omega^2,
// appended after the modes already in `out`.
// K and M were scaled by 2^ek and 2^em (both even): omega by 2^((ek - em) / 2),
// the shapes normalised with the scaled M by 2^(-em / 2).
void add_modes(ModalResult& out, qor_linalg::EigenResult& eig, const qor_linalg::CsrMatrix& m, int ek, int em) {
    for (double mu : eig.eigenvalues) {
        const double omega = std::ldexp(1.0 / std::sqrt(mu), (em - ek) / 2);
        out.omega.push_back(omega);
        out.frequency_hz.push_back(omega / 6.283185307179586);
    }
    // M x of every shape in one pass over M (each column as matvec gives it)
    const std::size_t k = eig.eigenvectors.size(), n = m.ncols;
    std::vector<double> xs(k * n), mxs(k * m.nrows);
    for (std::size_t j = 0; j < k; ++j) {
        QOR_CHECK(eig.eigenvectors[j].size() == n, "a mode shape has one value per dof");
        for (std::size_t i = 0; i < n; ++i) xs[i * k + j] = eig.eigenvectors[j][i];
    }
    if (k > 0) m.block_matvec(xs, mxs, k);
    for (std::size_t j = 0; j < k; ++j) {
        auto& x = eig.eigenvectors[j];
        double mm = 0.0;
        for (std::size_t i = 0; i < std::min(x.size(), m.nrows); ++i) mm += x[i] * mxs[i * k + j];
        const double s = std::sqrt(mm);
        for (double& v : x) v = std::ldexp(v / s, em / 2);
        out.shapes.push_back(std::move(x));
    }
}

}  // namespace

std::variant<ModalResult, std::string> modal_analysis(const ElasticityProblem& problem, std::size_t n_modes,
                                                      double density) {
    if (std::none_of(problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("modal analysis without constraints would return rigid-body modes; fix at least one set");
    if (auto err = check_mode_count(problem, n_modes)) return *err;
    const auto& mesh = problem.mesh();
    try {
        const Instant t0 = now();
        // a body that nothing holds makes the shifted stiffness singular: its motions are
        // not among the part's free motions, which are deflated
        if (auto err = unheld_bodies_sentence("modal analysis", mesh, problem.fixed)) return std::move(*err);
        FreeMotions motions = free_rigid_motions(mesh, problem.fixed);
        const std::size_t n_rigid = motions.basis.size();
        // A model too small for the iteration's subspace beside its free motions is solved densely.
        const bool dense = n_rigid > 0 && n_modes > n_rigid &&
                           !deflated_subspace_fits(problem.fixed, n_modes - n_rigid, n_rigid);
        ElasticityProblem held = problem;
        std::optional<Deflation> deflation;
        // A solid's element mass couples each component with itself only, so two thirds of
        // the node-pair blocks of the stiffness's pattern would hold zeros that every
        // product of the iteration read: the mass comes without them.
        StiffnessAndMass km = stiffness_and_compact_mass(problem, density);
        auto& m = km.m;
        // the iteration works near 1: M and K scaled by powers of two, scaled back exactly
        const double m_big = largest_entry(m);
        if (density > 0.0)
            if (auto err = underflow_sentence("the mass matrix", m_big)) return std::move(*err);
        const int em = scale_exponent(m_big, true);
        scale_by_power_of_two(m, em);
        if (n_rigid > 0) {
            deflation = make_deflation(std::move(motions.basis), m);
            if (!deflation)
                return "modal analysis needs mass where the part can move freely (" + motion_list(motions.names) +
                       "): give a positive density";
            deflation->held = holding_dofs(deflation->basis, problem.fixed);
            for (std::size_t d : deflation->held) held.fixed[d] = 0.0;
        }
        auto& k = km.k;
        auto k_held = n_rigid > 0 ? stiffness(held) : qor_linalg::CsrMatrix{};
        const double k_big = largest_free_diagonal(k, problem.fixed);
        if (auto err = underflow_sentence("the stiffness matrix", k_big)) return std::move(*err);
        const int ek = scale_exponent(k_big, true);
        scale_by_power_of_two(k, ek);
        scale_by_power_of_two(k_held, ek);
        const qor_linalg::CsrMatrix& k_solved = n_rigid > 0 ? k_held : k;
        report_time("stiffness and mass assembly", t0);
        // Many modes of a small part come densely and solve nothing with K: no solver of it
        // is made for them (a direct factor taken time and memory for nothing, and could be
        // refused for lack of memory where the dense arrays fit).
        const bool many = n_modes > n_rigid && many_modes_for_the_iteration(problem.fixed, n_modes);
        std::optional<EigenStiffness> stiffness;
        if (!many) {
            auto made = eigen_stiffness_solver(k_solved, problem.solver, mesh);
            if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
            stiffness.emplace(std::move(std::get<EigenStiffness>(made)));
        }
        ModalResult out;
        // The free motions first, at zero frequency.
        for (std::size_t i = 0; i < std::min(n_rigid, n_modes); ++i) {
            out.omega.push_back(0.0);
            out.frequency_hz.push_back(0.0);
            out.shapes.push_back(deflation->basis[i]);
            for (double& v : out.shapes.back()) v = std::ldexp(v, em / 2);
            out.free_motions.push_back(motions.names[i]);
        }
        EigenMethod method = EigenMethod::Subspace;
        out.converged = true;
        // Many modes of a small part come densely by Householder and QL, also where the
        // iteration's subspace would not fit beside the free motions (the rotations' sweeps
        // on thousands of rows take minutes); a few there by the rotations. Held fast, the
        // pairs come as the largest 1 / omega^2 on K's factor: on M's, the lowest omega^2
        // lose the digits of (omega_max / omega_1)^2 (seven of a slender part).
        if (many) {
            const Instant t1 = now();
            auto eig = deflation ? dense_pairs(problem.fixed, k, m, &*deflation, n_modes - n_rigid)
                                 : dense_largest(problem.fixed, n_modes, m, false, k);
            if (!eig) return std::string("modal analysis needs a positive density");
            method = EigenMethod::Dense;
            report_time("dense eigenpairs", t1);
            add_modes(out, *eig, m, ek, em);
        } else if (dense) {
            auto eig = dense_deflated_pairs(problem.fixed, k, m, *deflation, n_modes - n_rigid);
            if (!eig) return std::string("modal analysis needs a positive density");
            add_modes(out, *eig, m, ek, em);
        } else if (n_modes > n_rigid || n_rigid == 0) {
            const Instant t1 = now();
            constexpr std::size_t kIterations = 200;
            auto eig = eigen_solve(problem.fixed, n_modes - std::min(n_rigid, n_modes), m, false, k,
                                   stiffness->solver, 1e-10,
                                   kIterations, &method, deflation ? &*deflation : nullptr);
            report_time(std::string(method == EigenMethod::Subspace  ? "subspace iteration"
                                    : method == EigenMethod::Lanczos ? "block Lanczos"
                                                                     : "LOBPCG") +
                            " (" + std::to_string(eig.iterations) + " iterations)",
                        t1);
            // Stopped before its limit, the iteration met a projected stiffness that is not
            // positive definite: with the mass of full rank, stiffness solves too inexact for
            // it. Its estimates are those of the iteration before (infinite frequencies at
            // the first).
            if (method == EigenMethod::Subspace && !eig.converged && eig.iterations < kIterations)
                return "modal analysis: the subspace iteration broke down at iteration " +
                       std::to_string(eig.iterations) +
                       ", its stiffness solves too inexact for it; use the direct solver, a smaller rtol or a "
                       "larger max_iter";
            add_modes(out, eig, m, ek, em);
            out.iterations = eig.iterations;
            out.converged = eig.converged;
        }
        // The dense pairs solve nothing with the stiffness solver: the record names them alone.
        if (method == EigenMethod::Dense)
            out.choice = SolverChoice{"direct", "", dense_modes_reason()};
        else
            out.choice = eigen_choice(*stiffness, method);
        return out;
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
}

}  // namespace qor_mech::dynamics
