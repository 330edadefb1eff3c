#include "eigen_solve.hpp"

#include "qor_linalg/lobpcg.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::dynamics {

qor_linalg::EigenResult eigen_solve(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                    const qor_linalg::EigenProduct& product, const qor_linalg::CsrMatrix& k,
                                    const SpdSolver& k_solver, double tolerance, std::size_t max_iter,
                                    EigenMethod* method) {
    const std::size_t ndof = fixed.size();
    std::vector<std::size_t> free;
    for (std::size_t d = 0; d < ndof; ++d)
        if (!fixed[d].has_value()) free.push_back(d);
    if (method != nullptr) *method = EigenMethod::Subspace;
    if (const qor_linalg::Preconditioner* mg = k_solver.multigrid(); mg != nullptr && !k_solver.is_direct()) {
        if (method != nullptr) *method = EigenMethod::LobpcgMultigrid;
        auto clear_fixed = [&](std::vector<double>& v) {
            for (std::size_t d = 0; d < ndof; ++d)
                if (fixed[d].has_value()) v[d] = 0.0;
        };
        std::vector<std::vector<double>> start =
            qor_linalg::subspace_start_vectors(ndof, qor_linalg::lobpcg_block_size(free.size(), p));
        for (auto& v : start) clear_fixed(v);
        return qor_linalg::lobpcg(
            ndof, p, product, [&](std::span<const double> x) { return k.matvec(x); },
            [&](std::span<const double> r) {
                std::vector<double> z(ndof, 0.0);
                mg->apply(r, z);
                clear_fixed(z);
                return z;
            },
            std::move(start), std::sqrt(tolerance), kLobpcgIterations);
    }
    const std::size_t q = std::min(ndof, std::max(2 * p, p + 8));
    auto solve_full = [&](std::span<const double> b, std::span<const double> x0) {
        std::vector<double> x(x0.begin(), x0.end());
        k_solver.solve(b, x);
        return x;
    };
    if (q <= free.size()) {
        const qor_linalg::sparse_chol::SparseCholesky* f = k_solver.factor();
        if (f == nullptr) return qor_linalg::subspace_iteration(ndof, p, product, solve_full, tolerance, max_iter);
        // A factor solves the whole block at once, each column as solve_full would.
        auto block = [&](const std::vector<std::vector<double>>& w) {
            std::vector<double> b(ndof * w.size());
            for (std::size_t j = 0; j < w.size(); ++j) std::copy(w[j].begin(), w[j].end(), b.begin() + j * ndof);
            const std::vector<double> x = f->solve_block(b, w.size());
            std::vector<std::vector<double>> z(w.size());
            for (std::size_t j = 0; j < w.size(); ++j) z[j].assign(x.begin() + j * ndof, x.begin() + (j + 1) * ndof);
            return z;
        };
        if (p >= kLobpcgOnFactorModes) {
            if (method != nullptr) *method = EigenMethod::LobpcgFactor;
            std::vector<std::vector<double>> start =
                qor_linalg::subspace_start_vectors(ndof, qor_linalg::lobpcg_block_size(free.size(), p));
            for (auto& v : start)
                for (std::size_t d = 0; d < ndof; ++d)
                    if (fixed[d].has_value()) v[d] = 0.0;
            return qor_linalg::lobpcg(ndof, p, product, [&](std::span<const double> x) { return k.matvec(x); }, block,
                                      std::move(start), std::sqrt(tolerance), kLobpcgIterations);
        }
        return qor_linalg::subspace_iteration(ndof, p, product, block, tolerance, max_iter);
    }

    auto expand = [&](std::span<const double> r) {
        std::vector<double> x(ndof, 0.0);
        for (std::size_t i = 0; i < free.size(); ++i) x[free[i]] = r[i];
        return x;
    };
    auto restrict_to_free = [&](const std::vector<double>& x) {
        std::vector<double> r(free.size());
        for (std::size_t i = 0; i < free.size(); ++i) r[i] = x[free[i]];
        return r;
    };
    auto eig = qor_linalg::subspace_iteration(
        free.size(), p, [&](std::span<const double> r) { return restrict_to_free(product(expand(r))); },
        [&](std::span<const double> b, std::span<const double> r0) {
            return restrict_to_free(solve_full(expand(b), expand(r0)));
        },
        tolerance, max_iter);
    for (auto& v : eig.eigenvectors) v = expand(v);
    return eig;
}

std::string eigen_reason(std::string solver_reason, EigenMethod method) {
    if (method == EigenMethod::LobpcgMultigrid)
        solver_reason += "; the modes by LOBPCG with the multigrid as preconditioner (no factor)";
    else if (method == EigenMethod::LobpcgFactor)
        solver_reason += "; the modes by LOBPCG on the factor (" + std::to_string(kLobpcgOnFactorModes) +
                         " modes or more)";
    return solver_reason;
}

std::variant<SpdSolver, std::string> eigen_stiffness_solver(const qor_linalg::CsrMatrix& k, SolverSettings settings) {
    settings.rtol = std::max(settings.rtol, 1e-12);
    return SpdSolver::setup(k, for_repeated_solves(std::move(settings)));
}

}  // namespace qor_mech::dynamics
