#include "solver/block_krylov.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qor_fv::solver {

namespace {

// ILU(0) of the block-diagonal part of a CSR matrix: `lu` holds L (unit diagonal, below)
// and U (diagonal and above) at the matrix's own positions; entries outside their row's
// block keep no value and are never read.
struct BlockIlu {
    const qor_linalg::CsrMatrix& a;
    std::vector<std::size_t>& diag;
    std::vector<double>& lu;

    BlockIlu(const qor_linalg::CsrMatrix& m, std::vector<std::size_t>& d, std::vector<double>& f)
        : a(m), diag(d), lu(f) {
        diag.resize(m.nrows);
        lu.resize(m.values.size());
    }

    // False when some row stores no diagonal.
    bool factor() {
        const std::size_t n = a.nrows;
        const std::size_t* rp = a.row_ptr.data();
        const std::size_t* ci = a.col_idx.data();
        const std::size_t rows = block_rows(n);
        bool complete = true;
        std::vector<char> found((n + rows - 1) / rows, 1);
        for_each_chunk(n, rows, [&](std::size_t first, std::size_t last) {
            constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
            std::vector<std::size_t> w(last - first, unset);
            for (std::size_t i = first; i < last; ++i) {
                std::size_t d = unset;
                for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) {
                    lu[k] = a.values[k];
                    if (ci[k] == i) d = k;
                }
                if (d == unset) {
                    found[first / rows] = 0;
                    return;
                }
                diag[i] = d;
            }
            for (std::size_t i = first; i < last; ++i) {
                for (std::size_t k = rp[i]; k < rp[i + 1]; ++k)
                    if (ci[k] >= first && ci[k] < last) w[ci[k] - first] = k;
                for (std::size_t k = rp[i]; k < diag[i]; ++k) {
                    const std::size_t c = ci[k];
                    if (c < first) continue;
                    double pivot = lu[diag[c]];
                    if (!(std::abs(pivot) > 1e-300)) pivot = 1.0;
                    lu[k] = lu[k] / pivot;
                    const double l = lu[k];
                    for (std::size_t kk = diag[c] + 1; kk < rp[c + 1]; ++kk) {
                        if (ci[kk] >= last) continue;
                        const std::size_t wk = w[ci[kk] - first];
                        if (wk != unset) lu[wk] = lu[wk] - l * lu[kk];
                    }
                }
                if (std::abs(lu[diag[i]]) < 1e-300) lu[diag[i]] = 1.0;
                for (std::size_t k = rp[i]; k < rp[i + 1]; ++k)
                    if (ci[k] >= first && ci[k] < last) w[ci[k] - first] = unset;
            }
        });
        for (char f : found) complete = complete && f;
        return complete;
    }

    void apply(std::span<const double> r, std::span<double> z) const {
        const std::size_t* rp = a.row_ptr.data();
        const std::size_t* ci = a.col_idx.data();
        for_each_chunk(a.nrows, block_rows(a.nrows), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                double s = r[i];
                for (std::size_t k = rp[i]; k < diag[i]; ++k)
                    if (ci[k] >= first) s -= lu[k] * z[ci[k]];
                z[i] = s;
            }
            for (std::size_t i = last; i-- > first;) {
                double s = z[i];
                for (std::size_t k = diag[i] + 1; k < rp[i + 1]; ++k)
                    if (ci[k] < last) s -= lu[k] * z[ci[k]];
                z[i] = s / lu[diag[i]];
            }
        });
    }
};

void product(const qor_linalg::CsrMatrix& a, std::span<const double> x, std::span<double> y) {
    const std::size_t* rp = a.row_ptr.data();
    const std::size_t* ci = a.col_idx.data();
    const double* v = a.values.data();
    for_range(a.nrows, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            double s = 0.0;
            for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) s += v[k] * x[ci[k]];
            y[i] = s;
        }
    });
}

double dot(std::span<const double> a, std::span<const double> b) {
    return chunk_sum(a.size(), [&](std::size_t i) { return a[i] * b[i]; });
}

double norm(std::span<const double> v) { return std::sqrt(dot(v, v)); }

}  // namespace

qor_linalg::SolveStats block_bicgstab(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                      double tolerance, std::size_t max_iter, BlockIluCache* cache) {
    const std::size_t n = b.size();
    QOR_CHECK(a.nrows == n && a.ncols == n && x.size() == n,
              "lengths must be equal: a " + std::to_string(a.nrows) + " x " + std::to_string(a.ncols) +
                  " matrix for " + std::to_string(n) + " right-hand side values and " + std::to_string(x.size()) +
                  " unknowns");
    BlockIluCache local;
    BlockIluCache& kept = cache ? *cache : local;
    const bool same = kept.factored && kept.values == a.values && kept.row_ptr == a.row_ptr &&
                      kept.col_idx == a.col_idx;
    BlockIlu prec(a, kept.diag, kept.lu);
    if (!same) {
        kept.factored = false;
        if (!prec.factor())
            return qor_linalg::bicgstab(a, b, x, tolerance, qor_linalg::PrecondKind::ilu0(), max_iter);
        if (cache) {
            kept.values = a.values;
            kept.row_ptr = a.row_ptr;
            kept.col_idx = a.col_idx;
            kept.factored = true;
        }
    }
    double bnorm = norm(b);
    if (!(bnorm >= 1e-300)) bnorm = 1e-300;
    std::vector<double> r(n);
    product(a, x, r);
    for_range(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) r[i] = b[i] - r[i];
    });
    double rel = norm(r) / bnorm;
    if (tolerance >= rel) return {0, rel, true, {}};
    if (max_iter == 0) return {0, rel, false, {}};

    const std::vector<double> r_hat = r;
    std::vector<double> v(n, 0.0), p(n, 0.0), p_hat(n), s(n), s_hat(n), t(n);
    double rho_old = 1.0, alpha = 1.0, omega = 1.0;
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        const double rho = dot(r_hat, r);
        if (std::abs(rho) < 1e-300) return {k, rel, false, {}};
        const double beta = (rho / rho_old) * (alpha / omega);
        for_range(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) p[i] = r[i] + beta * (p[i] - omega * v[i]);
        });
        prec.apply(p, p_hat);
        product(a, p_hat, v);
        const double d = dot(r_hat, v);
        if (std::abs(d) < 1e-300) return {k, rel, false, {}};
        alpha = rho / d;
        for_range(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) s[i] = r[i] - alpha * v[i];
        });
        const double srel = norm(s) / bnorm;
        if (tolerance >= srel) {
            for_range(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) x[i] += alpha * p_hat[i];
            });
            return {k, srel, true, {}};
        }
        prec.apply(s, s_hat);
        product(a, s_hat, t);
        const double tt = dot(t, t);
        omega = tt > 0.0 ? dot(t, s) / tt : 0.0;
        for_range(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                x[i] = x[i] + omega * s_hat[i] + alpha * p_hat[i];
                r[i] = s[i] - omega * t[i];
            }
        });
        rel = norm(r) / bnorm;
        if (tolerance >= rel) return {k, rel, true, {}};
        if (std::abs(omega) < 1e-300) return {k, rel, false, {}};
        rho_old = rho;
    }
    return {max_iter, rel, false, {}};
}

}  // namespace qor_fv::solver
