#include "qor_mech/dynamics/modal_analysis.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/subspace_iteration.hpp"
#include "eigen_solve.hpp"
#include "qor_linalg/dense.hpp"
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
// after `zero` zero-frequency shapes already in `out`.
void add_modes(ModalResult& out, qor_linalg::EigenResult& eig, const qor_linalg::CsrMatrix& m) {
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
}

// The free motions made M-orthonormal (Cholesky of R^T M R), with M R; no
// result when R^T M R is not positive definite (no mass where they move).
std::optional<Deflation> mass_orthonormal(std::vector<std::vector<double>> r, const qor_linalg::CsrMatrix& m) {
    const std::size_t k = r.size();
    std::vector<std::vector<double>> mr;
    for (const auto& x : r) mr.push_back(m.matvec(x));
    qor_linalg::DenseMatrix g(k, std::vector<double>(k, 0.0));
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t d = 0; d < r[i].size(); ++d) g[i][j] += r[i][d] * mr[j][d];
    const auto l = qor_linalg::cholesky(g);
    if (!l) return std::nullopt;
    // R L^-T column by column (forward substitution), likewise M R.
    Deflation out;
    for (std::size_t i = 0; i < k; ++i) {
        std::vector<double> x = r[i], y = mr[i];
        for (std::size_t j = 0; j < i; ++j) {
            const double f = (*l)[i][j];
            for (std::size_t d = 0; d < x.size(); ++d) {
                x[d] -= f * out.basis[j][d];
                y[d] -= f * out.m_basis[j][d];
            }
        }
        const double p = (*l)[i][i];
        for (double& v : x) v /= p;
        for (double& v : y) v /= p;
        out.basis.push_back(std::move(x));
        out.m_basis.push_back(std::move(y));
    }
    return out;
}

// The p lowest elastic pairs of a model too small for the iteration beside
// its free motions, densely on the free dofs: M = L L^T, A = L^-1 K L^-T
// projected off the motions (y = L^T R, orthonormal), Jacobi eigenpairs of
// that, the k zeros of the motions dropped. As the iteration's result:
// mu = 1 / omega^2 descending, vectors over all dofs.
std::optional<qor_linalg::EigenResult> dense_elastic_modes(const std::vector<std::optional<double>>& fixed,
                                                           const qor_linalg::CsrMatrix& k,
                                                           const qor_linalg::CsrMatrix& m, const Deflation& deflation,
                                                           std::size_t p) {
    std::vector<std::size_t> free;
    for (std::size_t d = 0; d < fixed.size(); ++d)
        if (!fixed[d].has_value()) free.push_back(d);
    const std::size_t nf = free.size(), nr = deflation.basis.size();
    qor_linalg::DenseMatrix kd(nf, std::vector<double>(nf)), md(nf, std::vector<double>(nf));
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t j = 0; j < nf; ++j) {
            kd[i][j] = k.get(free[i], free[j]);
            md[i][j] = m.get(free[i], free[j]);
        }
    const auto l = qor_linalg::cholesky(md);
    if (!l) return std::nullopt;
    // Solves L z = b (forward) and L^T z = b (backward) in place.
    auto lower = [&](std::vector<double>& b) {
        for (std::size_t i = 0; i < nf; ++i) {
            for (std::size_t j = 0; j < i; ++j) b[i] -= (*l)[i][j] * b[j];
            b[i] /= (*l)[i][i];
        }
    };
    auto upper = [&](std::vector<double>& b) {
        for (std::size_t i = nf; i-- > 0;) {
            for (std::size_t j = i + 1; j < nf; ++j) b[i] -= (*l)[j][i] * b[j];
            b[i] /= (*l)[i][i];
        }
    };
    // A = L^-1 K L^-T, column by column.
    qor_linalg::DenseMatrix a(nf, std::vector<double>(nf));
    for (std::size_t j = 0; j < nf; ++j) {
        std::vector<double> col(nf, 0.0);
        col[j] = 1.0;
        upper(col);
        std::vector<double> kc(nf, 0.0);
        for (std::size_t i = 0; i < nf; ++i)
            for (std::size_t q = 0; q < nf; ++q) kc[i] += kd[i][q] * col[q];
        lower(kc);
        for (std::size_t i = 0; i < nf; ++i) a[i][j] = kc[i];
    }
    // Y = L^T R, then A <- (I - Y Y^T) A (I - Y Y^T), kept symmetric.
    std::vector<std::vector<double>> y(nr, std::vector<double>(nf, 0.0));
    for (std::size_t r = 0; r < nr; ++r)
        for (std::size_t i = 0; i < nf; ++i)
            for (std::size_t j = i; j < nf; ++j) y[r][i] += (*l)[j][i] * deflation.basis[r][free[j]];
    qor_linalg::DenseMatrix pi(nf, std::vector<double>(nf, 0.0));
    for (std::size_t i = 0; i < nf; ++i) {
        pi[i][i] = 1.0;
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t j = 0; j < nf; ++j) pi[i][j] -= y[r][i] * y[r][j];
    }
    qor_linalg::DenseMatrix t(nf, std::vector<double>(nf, 0.0)), b(nf, std::vector<double>(nf, 0.0));
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t q = 0; q < nf; ++q)
            for (std::size_t j = 0; j < nf; ++j) t[i][j] += pi[i][q] * a[q][j];
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t q = 0; q < nf; ++q)
            for (std::size_t j = 0; j < nf; ++j) b[i][j] += t[i][q] * pi[q][j];
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t j = 0; j < i; ++j) b[i][j] = b[j][i] = 0.5 * (b[i][j] + b[j][i]);
    const auto eig = qor_linalg::symmetric_eigen(std::move(b));
    std::vector<std::size_t> order(nf);
    for (std::size_t i = 0; i < nf; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return eig.values[i] < eig.values[j]; });
    qor_linalg::EigenResult out;
    for (std::size_t n = nr; n < std::min(nf, nr + p); ++n) {
        const std::size_t c = order[n];
        std::vector<double> z(nf);
        for (std::size_t i = 0; i < nf; ++i) z[i] = eig.vectors[i][c];
        upper(z);
        std::vector<double> x(fixed.size(), 0.0);
        for (std::size_t i = 0; i < nf; ++i) x[free[i]] = z[i];
        out.eigenvalues.push_back(1.0 / eig.values[c]);
        out.eigenvectors.push_back(std::move(x));
    }
    out.converged = true;
    return out;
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
        FreeMotions motions = free_rigid_motions(mesh, problem.fixed);
        const std::size_t n_rigid = motions.basis.size();
        // A model too small for the iteration's subspace beside its free motions is solved densely.
        bool dense = false;
        if (n_rigid > 0) {
            const std::size_t free = static_cast<std::size_t>(std::count_if(
                problem.fixed.begin(), problem.fixed.end(), [](const auto& v) { return !v.has_value(); }));
            const std::size_t p = n_modes > n_rigid ? n_modes - n_rigid : 0;
            const std::size_t q = std::min(problem.fixed.size(), std::max(2 * p, p + 8));
            dense = p > 0 && q + n_rigid > free;
        }
        ElasticityProblem held = problem;
        std::optional<Deflation> deflation;
        const auto m = mass(problem, density, false);
        if (n_rigid > 0) {
            deflation = mass_orthonormal(std::move(motions.basis), m);
            if (!deflation)
                return "modal analysis needs mass where the part can move freely (" + motion_list(motions.names) +
                       "): give a positive density";
            deflation->held = holding_dofs(deflation->basis, problem.fixed);
            for (std::size_t d : deflation->held) held.fixed[d] = 0.0;
        }
        const auto k = stiffness(problem);
        const auto k_held = n_rigid > 0 ? stiffness(held) : qor_linalg::CsrMatrix{};
        const qor_linalg::CsrMatrix& k_solved = n_rigid > 0 ? k_held : k;
        report_time("stiffness and mass assembly", t0);
        const SolverSettings settings = with_elastic_multigrid(k_solved, problem.solver, mesh.dim, node_coords(mesh));
        auto made = eigen_stiffness_solver(k_solved, settings, mesh);
        if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
        const SpdSolver& solver = std::get<SpdSolver>(made);
        ModalResult out;
        // The free motions first, at zero frequency.
        for (std::size_t i = 0; i < std::min(n_rigid, n_modes); ++i) {
            out.omega.push_back(0.0);
            out.frequency_hz.push_back(0.0);
            out.shapes.push_back(deflation->basis[i]);
        }
        EigenMethod method = EigenMethod::Subspace;
        out.converged = true;
        if (dense) {
            auto eig = dense_elastic_modes(problem.fixed, k, m, *deflation, n_modes - n_rigid);
            if (!eig) return std::string("modal analysis needs a positive density");
            add_modes(out, *eig, m);
        } else if (n_modes > n_rigid || n_rigid == 0) {
            const Instant t1 = now();
            auto eig = eigen_solve(problem.fixed, n_modes - std::min(n_rigid, n_modes), m, false, k, solver, 1e-10,
                                   200, &method, deflation ? &*deflation : nullptr);
            report_time(std::string(method == EigenMethod::Subspace ? "subspace iteration" : "LOBPCG") + " (" +
                            std::to_string(eig.iterations) + " iterations)",
                        t1);
            add_modes(out, eig, m);
            out.iterations = eig.iterations;
            out.converged = eig.converged;
        }
        out.choice = repeated_solver_choice(solver, settings);
        out.choice.reason = eigen_reason(std::move(out.choice.reason), method);
        return out;
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
}

}  // namespace qor_mech::dynamics
