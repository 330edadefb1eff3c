#include "eigen_solve.hpp"

#include "qor_linalg/lobpcg.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace qor_mech::dynamics {

namespace {

using Block = std::vector<std::vector<double>>;

// Rows per worker of the copies between separate and interleaved columns.
constexpr std::size_t kCopyRows = 16384;

void for_row_parts(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(qor_linalg::par::n_threads(), n / kCopyRows));
    if (parts <= 1) {
        f(0, n);
        return;
    }
    const auto rs = qor_linalg::par::ranges(n, parts);
    qor_linalg::par::run_workers(rs.size(), [&](std::size_t j) { f(rs[j].first, rs[j].second); },
                                 "a scoped thread panicked");
}

// Row i's values of the m columns at i * m .. i * m + m - 1.
std::vector<double> interleave(const Block& w, std::size_t n) {
    const std::size_t m = w.size();
    std::vector<double> x(n * m);
    for_row_parts(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < m; ++j) {
            const double* c = w[j].data();
            for (std::size_t i = i0; i < i1; ++i) x[i * m + j] = c[i];
        }
    });
    return x;
}

// The columns of an interleaved block, times `scale` (1 or -1, exact).
Block separate(const std::vector<double>& x, std::size_t n, std::size_t m, double scale = 1.0) {
    Block w(m, std::vector<double>(n));
    for_row_parts(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < m; ++j) {
            double* c = w[j].data();
            for (std::size_t i = i0; i < i1; ++i) c[i] = scale * x[i * m + j];
        }
    });
    return w;
}

// y = A x for every column of w, the matrix read once per block.
Block block_product(const qor_linalg::CsrMatrix& a, const Block& w, double scale = 1.0) {
    if (w.empty()) return {};
    const std::vector<double> x = interleave(w, a.ncols);
    std::vector<double> y(a.nrows * w.size());
    a.block_matvec(x, y, w.size());
    return separate(y, a.nrows, w.size(), scale);
}

double dot(const std::vector<double>& a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// x - R R^T M x, one motion after the other.
void project(const Deflation& f, std::vector<double>& x) {
    for (std::size_t i = 0; i < f.basis.size(); ++i) {
        const double c = dot(f.m_basis[i], x);
        if (c == 0.0) continue;
        const auto& r = f.basis[i];
        for (std::size_t d = 0; d < x.size(); ++d) x[d] -= c * r[d];
    }
}

// P^T b with the held dofs cleared: a load the held dofs do not react to.
void balance(const Deflation& f, std::vector<double>& b) {
    for (std::size_t i = 0; i < f.basis.size(); ++i) {
        const double c = dot(f.basis[i], b);
        if (c == 0.0) continue;
        const auto& mr = f.m_basis[i];
        for (std::size_t d = 0; d < b.size(); ++d) b[d] -= c * mr[d];
    }
    for (std::size_t d : f.held) b[d] = 0.0;
}

// P y of a solution, the held dofs cleared first.
void settle(const Deflation& f, std::vector<double>& y) {
    for (std::size_t d : f.held) y[d] = 0.0;
    project(f, y);
}

}  // namespace

qor_linalg::EigenResult eigen_solve(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                    const qor_linalg::CsrMatrix& a, bool negate, const qor_linalg::CsrMatrix& k,
                                    const SpdSolver& k_solver, double tolerance, std::size_t max_iter,
                                    EigenMethod* method, const Deflation* deflation) {
    const std::size_t ndof = fixed.size();
    const double sign = negate ? -1.0 : 1.0;
    const qor_linalg::EigenProduct product = [&](std::span<const double> x) {
        std::vector<double> y;
        if (deflation != nullptr) {
            std::vector<double> px(x.begin(), x.end());
            project(*deflation, px);
            y = a.matvec(px);
        } else {
            y = a.matvec(x);
        }
        if (negate)
            for (double& v : y) v = -v;
        return y;
    };
    const qor_linalg::EigenBlockSolve a_block = [&](const Block& w) {
        if (deflation == nullptr) return block_product(a, w, sign);
        Block pw = w;
        for (auto& v : pw) project(*deflation, v);
        return block_product(a, pw, sign);
    };
    const qor_linalg::EigenBlockSolve k_block = [&](const Block& w) { return block_product(k, w); };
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
        for (auto& v : start) {
            clear_fixed(v);
            if (deflation != nullptr) project(*deflation, v);
        }
        // One cycle on the whole block of residuals.
        const qor_linalg::EigenBlockSolve cycle = [&](const Block& r) {
            if (r.empty()) return Block{};
            Block balanced;
            if (deflation != nullptr) {
                balanced = r;
                for (auto& v : balanced) balance(*deflation, v);
            }
            const std::vector<double> rb = interleave(deflation != nullptr ? balanced : r, ndof);
            std::vector<double> zb(rb.size());
            mg->apply_block(rb, zb, r.size());
            Block z = separate(zb, ndof, r.size());
            for (auto& v : z) {
                clear_fixed(v);
                if (deflation != nullptr) settle(*deflation, v);
            }
            return z;
        };
        return qor_linalg::lobpcg(ndof, p, a_block, k_block, cycle, std::move(start), std::sqrt(tolerance),
                                  kLobpcgIterations);
    }
    const std::size_t q = std::min(ndof, std::max(2 * p, p + 8));
    auto solve_full = [&](std::span<const double> b, std::span<const double> x0) {
        std::vector<double> x(x0.begin(), x0.end());
        if (deflation == nullptr) {
            k_solver.solve(b, x);
            return x;
        }
        std::vector<double> bb(b.begin(), b.end());
        balance(*deflation, bb);
        for (std::size_t d : deflation->held) x[d] = 0.0;
        k_solver.solve(bb, x);
        settle(*deflation, x);
        return x;
    };
    if (q <= free.size()) {
        const qor_linalg::sparse_chol::SparseCholesky* f = k_solver.factor();
        if (f == nullptr) return qor_linalg::subspace_iteration(ndof, p, product, solve_full, tolerance, max_iter);
        // A factor solves the whole block at once, each column as solve_full would.
        auto block = [&](const std::vector<std::vector<double>>& w) {
            std::vector<double> b(ndof * w.size());
            for (std::size_t j = 0; j < w.size(); ++j) {
                std::copy(w[j].begin(), w[j].end(), b.begin() + j * ndof);
                if (deflation != nullptr) {
                    std::vector<double> col(w[j]);
                    balance(*deflation, col);
                    std::copy(col.begin(), col.end(), b.begin() + j * ndof);
                }
            }
            const std::vector<double> x = f->solve_block(b, w.size());
            std::vector<std::vector<double>> z(w.size());
            for (std::size_t j = 0; j < w.size(); ++j) {
                z[j].assign(x.begin() + j * ndof, x.begin() + (j + 1) * ndof);
                if (deflation != nullptr) settle(*deflation, z[j]);
            }
            return z;
        };
        if (p >= kLobpcgOnFactorModes) {
            if (method != nullptr) *method = EigenMethod::LobpcgFactor;
            std::vector<std::vector<double>> start =
                qor_linalg::subspace_start_vectors(ndof, qor_linalg::lobpcg_block_size(free.size(), p));
            for (auto& v : start) {
                for (std::size_t d = 0; d < ndof; ++d)
                    if (fixed[d].has_value()) v[d] = 0.0;
                if (deflation != nullptr) project(*deflation, v);
            }
            return qor_linalg::lobpcg(ndof, p, a_block, k_block, block, std::move(start), std::sqrt(tolerance),
                                      kLobpcgIterations);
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

std::variant<SpdSolver, std::string> eigen_stiffness_solver(const qor_linalg::CsrMatrix& k, SolverSettings settings,
                                                            const qor_mesh::Mesh& mesh) {
    settings.rtol = std::max(settings.rtol, 1e-12);
    return SpdSolver::setup(k, for_repeated_solves(std::move(settings)), mesh, mesh.dim);
}

}  // namespace qor_mech::dynamics
