/*
 * Solves A x = b by iteration, starting from the caller's x and improving it in place:
 * preconditioned conjugate gradients, BiCGSTAB and restarted flexible GMRES. The solvers measure
 * the residual relative to |b|, poll for an interrupt in each iteration and return the iteration
 * count, the last relative residual and whether the tolerance was met. Dot products of long
 * vectors are summed in chunks of a fixed size, and conjugate gradients can fuse its products and
 * updates with those sums by walking the same chunks.
 */
#include "qor_linalg/krylov.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qor_linalg {

// Returns the number of threads for a dot product, with 0 standing for the plain serial loop. That
// choice depends on n alone: if it depended on workers, the order of additions, and so the
// rounding, would change with the thread count.
std::size_t dot_parts(std::size_t n, unsigned workers) {
    if (n < tuning::kDotMinTerms) return 0;
    const std::size_t chunks = (n + tuning::kDotTermsPerPart - 1) / tuning::kDotTermsPerPart;
    return std::max<std::size_t>(1, std::min<std::size_t>(workers, chunks));
}

double dot(std::span<const double> a, std::span<const double> b, unsigned workers) {
    QOR_CHECK(a.size() == b.size(), "lengths must be equal: " + std::to_string(a.size()) + " and " +
                                        std::to_string(b.size()));
    const double* pa = a.data();
    const double* pb = b.data();
    const std::size_t parts = dot_parts(a.size(), workers);
    if (parts == 0) {
        // Negative zero is the true neutral element of addition: starting from +0.0 would turn a
        // sum of -0.0 terms into +0.0.
        double s = -0.0;
        for (std::size_t i = 0; i < a.size(); ++i) s += pa[i] * pb[i];
        return s;
    }
    return par::chunked_sum(a.size(), tuning::kDotTermsPerPart, static_cast<unsigned>(parts),
                            [pa, pb](std::size_t i) { return pa[i] * pb[i]; });
}

double dot(std::span<const double> a, std::span<const double> b) { return dot(a, b, par::n_threads()); }

namespace {

double norm(std::span<const double> v) { return std::sqrt(dot(v, v)); }

// bnorm is |b| raised to at least 1e-300, so it can be divided by even when b is zero; rel is |b -
// A x| over it.
struct Start {
    double bnorm;
    double rel;
};

void check_sizes(const CsrMatrix& a, std::span<const double> b, std::span<const double> x) {
    const std::size_t n = b.size();
    QOR_CHECK(a.nrows == n && a.ncols == n, "lengths must be equal: a " + std::to_string(a.nrows) + " x " +
                                                std::to_string(a.ncols) + " matrix for " + std::to_string(n) +
                                                " right-hand side values");
    QOR_CHECK(x.size() == n, "lengths must be equal: x has " + std::to_string(x.size()) + " values for " +
                                 std::to_string(n) + " unknowns");
}

// Checks the sizes, then r = b - A x; returns the norms of the shared start.
Start start(const CsrMatrix& a, std::span<const double> b, std::span<const double> x, std::vector<double>& r) {
    check_sizes(a, b, x);
    const std::size_t n = b.size();
    double bnorm = norm(b);
    // max() keeps the floor when |b| is NaN as well.
    if (!(bnorm >= 1e-300)) bnorm = 1e-300;
    if (r.size() != n) par::fresh_array(r, n);
    a.matvec(x, r);
    // r holds A x at this point and is turned into the residual in place, without a second vector.
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
    return {bnorm, norm(r) / bnorm};
}

// The outcome before the first iteration, when there is one.
std::optional<SolveStats> settled(double rel, double tolerance, std::size_t max_iter) {
    // Written so that a NaN rel compares false and is not taken for convergence. It comes before
    // the max_iter test, so a good enough starting x counts as converged even with no iterations
    // allowed.
    if (tolerance >= rel) return SolveStats{0, rel, true};
    if (max_iter == 0) return SolveStats{0, rel, false};
    return std::nullopt;
}

// The threads and chunk ranges of a pass over n rows that also sums a dot
// product of them: dot's fixed chunks, a contiguous run of them per range,
// the ranges dealt to the threads as they finish one. None (0 threads) where
// dot sums serially or the pass stays on one thread.
struct ChunkPass {
    std::size_t threads = 0;
    std::vector<par::Range> groups;  // ranges of chunk numbers
    std::size_t chunks = 0;
};

ChunkPass chunk_pass(std::size_t n, std::size_t threads) {
    ChunkPass cp;
    if (threads <= 1 || dot_parts(n, par::n_threads()) == 0) return cp;
    cp.chunks = (n + tuning::kDotTermsPerPart - 1) / tuning::kDotTermsPerPart;
    cp.threads = std::min(threads, cp.chunks);
    // Cuts more ranges than threads where there are enough chunks, so that a thread finishing
    // early can take another; no range is empty, as their number is capped by the number of
    // chunks.
    cp.groups = par::ranges(cp.chunks, std::min(cp.chunks, cp.threads * tuning::kDealtPartsPerThread));
    return cp;
}

// rows(i0, i1) over each chunk of the pass, then the chunk's terms term(i)
// summed from +0.0 in row order; the chunk sums added in order from -0.0, as
// dot adds them.
template <class Rows, class Term>
double chunked_pass(const ChunkPass& cp, std::size_t n, Rows&& rows, Term&& term) {
    // One slot per chunk lets the threads write without locking, and the later addition does not
    // depend on which chunk finished first.
    std::vector<double> sums(cp.chunks);
    par::run_dealt(cp.groups.size(), cp.threads, [&](std::size_t, std::size_t g) {
        for (std::size_t c = cp.groups[g].first; c < cp.groups[g].second; ++c) {
            const std::size_t i0 = c * tuning::kDotTermsPerPart;
            const std::size_t i1 = std::min(n, i0 + tuning::kDotTermsPerPart);
            // Must run before the terms are summed, since they may read what rows has just
            // written. They may rely on rows [i0, i1) only: other chunks can still be in progress.
            rows(i0, i1);
            double s = 0.0;
            for (std::size_t i = i0; i < i1; ++i) s += term(i);
            sums[c] = s;
        }
    }, "a scoped thread panicked");
    double total = -0.0;
    for (double v : sums) total += v;
    return total;
}

}  // namespace

SolveStats pcg(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
               const PrecondKind& kind, std::size_t max_iter) {
    // Done ahead of the preconditioner's construction, so mismatched sizes fail before that work
    // is spent.
    check_sizes(a, b, x);
    const Preconditioner prec(a, kind);
    return pcg_with(a, b, x, tolerance, prec, max_iter);
}

// Takes a finished preconditioner, so one can serve several right-hand sides. The method presumes
// a symmetric positive definite A and a preconditioner of the same kind. From the second iteration
// on, each direction p is built from the preconditioned residual and the previous p.
SolveStats pcg_with(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
                    const Preconditioner& prec, std::size_t max_iter) {
    QOR_CHECK(prec.size() == b.size(), "preconditioner built for another order");
    const std::size_t n = b.size();
    std::vector<double> r;
    auto [bnorm, rel] = start(a, b, x, r);
    if (auto done = settled(rel, tolerance, max_iter)) return *done;

    // q = A p lives in z's storage: z is dead from the product to the next preconditioning.
    std::vector<double> z, p;
    par::fresh_array(z, n);
    par::fresh_array(p, n);
    std::vector<double>& q = z;
    // The vector updates run on the product's row parts (entry by entry: the
    // same bits for any split).
    const auto parts = par::ranges(n, CsrMatrix::product_parts(a.nnz(), n, par::n_threads()));
    // f must treat each row independently of the others, because the parts run at the same time.
    auto update = [&](auto&& f) {
        if (parts.size() <= 1)
            f(std::size_t{0}, n);
        else
            par::run_workers(parts.size(), [&](std::size_t j) { f(parts[j].first, parts[j].second); },
                             "a scoped thread panicked");
    };
    // The product and p.q, and the updates of x and r and r.r, each in one
    // pass over dot's chunks (the same bits as the separate loops).
    const ChunkPass fused = chunk_pass(n, CsrMatrix::product_parts(a.nnz(), n, par::n_threads()));
    // The multigrid's compact copy of A's columns, where it keeps one, streams fewer bytes.
    const SaAmg* near = prec.elastic_multigrid();
    if (near && !near->has_near_rows(a)) near = nullptr;
    prec.apply(r, z);
    // A copy is needed: z's storage is about to receive A p, while p has to last into the next
    // iteration.
    p = z;
    double rz = dot(r, z);
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        double pq;
        if (fused.threads > 0) {
            pq = chunked_pass(
                fused, n,
                [&](std::size_t i0, std::size_t i1) {
                    const std::span<double> rows = std::span<double>(q).subspan(i0, i1 - i0);
                    if (near)
                        near->near_rows(p, rows, i0);
                    else
                        a.matvec_rows(p, rows, i0);
                },
                [&](std::size_t i) { return p[i] * q[i]; });
        } else {
            // near_rows is asked for all rows in a single call here, so it is used only where the
            // product would not be split; otherwise matvec does the work.
            if (near && parts.size() <= 1)
                near->near_rows(p, q, 0);
            else
                a.matvec(p, q);
            pq = dot(p, q);
        }
        // pq is the divisor of alpha. Leaving before x and r change means the returned rel still
        // belongs to the x handed back.
        if (std::abs(pq) < 1e-300) return {k, rel, false};
        const double alpha = rz / pq;
        auto step = [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                x[i] += alpha * p[i];
                r[i] -= alpha * q[i];
            }
        };
        if (fused.threads > 0) {
            // The chunk's r is updated by step and then squared while it is fresh. This r is
            // carried along by recurrence, not recomputed as b - A x.
            rel = std::sqrt(chunked_pass(fused, n, step, [&](std::size_t i) { return r[i] * r[i]; })) / bnorm;
        } else {
            update(step);
            rel = norm(r) / bnorm;
        }
        if (tolerance >= rel) return {k, rel, true};
        // Overwrites q, which shares z's storage; step has to be finished with it by now.
        prec.apply(r, z);
        const double rz_new = dot(r, z);
        const double beta = rz_new / rz;
        update([&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) p[i] = beta * p[i] + z[i];
        });
        rz = rz_new;
    }
    return {max_iter, rel, false};
}

// Handles matrices that need not be symmetric, at the price of two products and two
// preconditionings per full iteration. Each iteration takes a step along p_hat, then a second one
// along s_hat that shrinks what is left. The preconditioner acts on the directions, not on the
// residual, so r and s stay residuals of the original system.
SolveStats bicgstab(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
                    const PrecondKind& kind, std::size_t max_iter) {
    const std::size_t n = b.size();
    std::vector<double> r;
    auto [bnorm, rel] = start(a, b, x, r);
    Preconditioner prec(a, kind);
    if (auto done = settled(rel, tolerance, max_iter)) return *done;

    // Stays fixed for the whole solve: rho and d are both measured against this first residual.
    const std::vector<double> r_hat = r;
    std::vector<double> v(n, 0.0), p(n, 0.0), p_hat(n), s(n), s_hat(n), t(n);
    // With these ones and with v and p zero, the first pass gives beta = rho and p = r + rho * (0
    // - 0) = r, so the first iteration needs no special case.
    double rho_old = 1.0, alpha = 1.0, omega = 1.0;
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        const double rho = dot(r_hat, r);
        if (std::abs(rho) < 1e-300) return {k, rel, false};
        const double beta = (rho / rho_old) * (alpha / omega);
        for (std::size_t i = 0; i < n; ++i) p[i] = r[i] + beta * (p[i] - omega * v[i]);
        prec.apply(p, p_hat);
        a.matvec(p_hat, v);
        const double d = dot(r_hat, v);
        if (std::abs(d) < 1e-300) return {k, rel, false};
        alpha = rho / d;
        for (std::size_t i = 0; i < n; ++i) s[i] = r[i] - alpha * v[i];
        const double srel = norm(s) / bnorm;
        // s is the residual after the first half step. When it is small enough, x receives the
        // p_hat part alone, and the second half, where t could be zero, is skipped.
        if (tolerance >= srel) {
            for (std::size_t i = 0; i < n; ++i) x[i] += alpha * p_hat[i];
            return {k, srel, true};
        }
        prec.apply(s, s_hat);
        a.matvec(s_hat, t);
        const double tt = dot(t, t);
        // This omega makes |s - omega t| smallest. A zero t gives omega 0 instead of 0 / 0, and
        // the test further down then ends the solve.
        omega = tt > 0.0 ? dot(t, s) / tt : 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = x[i] + omega * s_hat[i] + alpha * p_hat[i];
            r[i] = s[i] - omega * t[i];
        }
        rel = norm(r) / bnorm;
        if (tolerance >= rel) return {k, rel, true};
        // Follows the convergence test so that a solved system is still reported as such; the next
        // beta would divide by omega.
        if (std::abs(omega) < 1e-300) return {k, rel, false};
        rho_old = rho;
    }
    return {max_iter, rel, false};
}

}  // namespace qor_linalg

namespace qor_linalg {

// Builds an orthonormal basis v of up to restart directions, picks the combination with the
// smallest residual, adds it to x and starts again from there. The preconditioned vectors z are
// stored too, so precondition may act differently at each step; this takes 2 m + 1 vectors of
// length n. A restart of 0 is treated as 1, and max_iter counts inner steps over all cycles.
SolveStats fgmres(const LinearOperator& apply, const LinearOperator& precondition, std::span<const double> b,
                  std::span<double> x, double tolerance, std::size_t restart, std::size_t max_iter) {
    const std::size_t n = b.size();
    QOR_CHECK(x.size() == n, "lengths must be equal: x has " + std::to_string(x.size()) + " values for " +
                                 std::to_string(n) + " unknowns");
    const std::size_t m = std::max<std::size_t>(restart, 1);
    double bnorm = norm(b);
    if (!(bnorm >= 1e-300)) bnorm = 1e-300;
    std::vector<double> r(n);
    auto residual = [&] {
        apply(std::span<const double>(x.data(), n), r);
        for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
        return norm(r);
    };
    double beta = residual();
    double rel = beta / bnorm;
    if (auto done = settled(rel, tolerance, max_iter)) return *done;

    std::vector<std::vector<double>> v(m + 1, std::vector<double>(n)), z(m, std::vector<double>(n));
    std::vector<std::vector<double>> h(m + 1, std::vector<double>(m, 0.0));
    std::vector<double> cs(m), sn(m), g(m + 1), y(m);
    std::size_t k = 0;
    while (true) {
        // With a tolerance of zero or more, a zero residual has already returned, so beta is not
        // zero here.
        for (std::size_t i = 0; i < n; ++i) v[0][i] = r[i] / beta;
        std::fill(g.begin(), g.end(), 0.0);
        g[0] = beta;
        std::size_t j = 0;
        bool broke = false;
        for (; j < m && k < max_iter; ++j) {
            qor::poll_interrupt();
            ++k;
            precondition(v[j], z[j]);
            apply(z[j], v[j + 1]);
            // Modified Gram-Schmidt.
            for (std::size_t i = 0; i <= j; ++i) {
                const double hij = dot(v[j + 1], v[i]);
                h[i][j] = hij;
                for (std::size_t e = 0; e < n; ++e) v[j + 1][e] -= hij * v[i][e];
            }
            const double hn = norm(v[j + 1]);
            h[j + 1][j] = hn;
            // A vanishing remainder is left unscaled, as dividing by it would only blow up
            // rounding noise; the loop ends on the same condition below.
            if (hn > 1e-300)
                for (double& e : v[j + 1]) e /= hn;
            // The new column first goes through the rotations of the earlier columns, in their
            // order, so that it fits the triangular part already built.
            for (std::size_t i = 0; i < j; ++i) {
                const double t = cs[i] * h[i][j] + sn[i] * h[i + 1][j];
                h[i + 1][j] = -sn[i] * h[i][j] + cs[i] * h[i + 1][j];
                h[i][j] = t;
            }
            // A new rotation clears the entry below the diagonal. With 3 on the diagonal and 4
            // below it, d = 5, cs = 0.6 and sn = 0.8; a g[j] of 10 becomes 6, and g[j + 1] becomes
            // -8.
            const double d = std::hypot(h[j][j], h[j + 1][j]);
            cs[j] = d > 0.0 ? h[j][j] / d : 1.0;
            sn[j] = d > 0.0 ? h[j + 1][j] / d : 0.0;
            h[j][j] = d;
            h[j + 1][j] = 0.0;
            // Has to precede the next line, which overwrites the g[j] it reads.
            g[j + 1] = -sn[j] * g[j];
            g[j] = cs[j] * g[j];
            // The last entry of g gives the residual norm without forming x, up to rounding: with
            // the -8 above, rel is 8 / bnorm.
            rel = std::abs(g[j + 1]) / bnorm;
            if (!(hn > 1e-300) || tolerance >= rel) {
                broke = !(hn > 1e-300);
                // The break skips the loop's own increment, so the column just finished is counted
                // here; the solve below uses j columns.
                ++j;
                break;
            }
        }
        // x += Z y with H y = g (upper triangular, j columns).
        for (std::size_t i = j; i-- > 0;) {
            double s = g[i];
            for (std::size_t c = i + 1; c < j; ++c) s -= h[i][c] * y[c];
            // A zero on the diagonal drops that direction instead of dividing by zero.
            y[i] = h[i][i] != 0.0 ? s / h[i][i] : 0.0;
        }
        for (std::size_t c = 0; c < j; ++c)
            for (std::size_t e = 0; e < n; ++e) x[e] += y[c] * z[c][e];
        // Convergence is decided on the residual computed afresh from x, not on the estimate from
        // g. If the estimate was too hopeful, another cycle starts from this r while iterations
        // remain.
        beta = residual();
        rel = beta / bnorm;
        if (tolerance >= rel) return {k, rel, true};
        if (k >= max_iter || broke || !std::isfinite(rel)) return {k, rel, false};
    }
}

}  // namespace qor_linalg
