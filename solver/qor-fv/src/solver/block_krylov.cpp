#include "solver/block_krylov.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qor_fv::solver {

namespace {

// Entries the block ILU numbers in 32 bits.
constexpr std::size_t kMaxEntries = std::size_t{1} << 32;

// ILU(0) of the block-diagonal part of a CSR matrix: `lu` holds L (unit diagonal, below)
// and U (diagonal and above) at the matrix's own positions; entries outside their row's
// block keep no value and are never read. The columns of a row increase, so its entries in
// its own block are those of [lower, upper) (BlockIluCache).
struct BlockIlu {
    const qor_linalg::CsrMatrix& a;
    BlockIluCache& f;

    BlockIlu(const qor_linalg::CsrMatrix& m, BlockIluCache& factors) : a(m), f(factors) {
        f.diag.resize(m.nrows);
        f.lower.resize(m.nrows);
        f.upper.resize(m.nrows);
        f.inverse_pivot.resize(m.nrows);
        f.lu.resize(m.values.size());
    }

    // False when some row stores no diagonal.
    bool factor() {
        const std::size_t n = a.nrows, rows = block_rows(n);
        std::vector<char> found((n + rows - 1) / rows, 1);
        for_each_chunk(n, rows, [&](std::size_t first, std::size_t last) { found[first / rows] = factor(first, last); });
        return std::find(found.begin(), found.end(), 0) == found.end();
    }

    // The factors of the block of rows [first, last); false when a row stores no diagonal.
    bool factor(std::size_t first, std::size_t last) {
        const std::size_t* rp = a.row_ptr.data();
        const qor_linalg::ColIndex* ci = a.col_idx.data();
        std::uint32_t* diag = f.diag.data();
        std::uint32_t* lower = f.lower.data();
        std::uint32_t* upper = f.upper.data();
        double* lu = f.lu.data();
        {
            constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
            std::vector<std::size_t> w(last - first, unset);
            for (std::size_t i = first; i < last; ++i) {
                std::size_t d = unset;
                for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) {
                    lu[k] = a.values[k];
                    if (ci[k] == i) d = k;
                }
                if (d == unset) return false;
                diag[i] = static_cast<std::uint32_t>(d);
                std::size_t lo = rp[i], up = d + 1;
                while (lo < d && ci[lo] < first) ++lo;
                while (up < rp[i + 1] && ci[up] < last) ++up;
                lower[i] = static_cast<std::uint32_t>(lo);
                upper[i] = static_cast<std::uint32_t>(up);
            }
            for (std::size_t i = first; i < last; ++i) {
                for (std::size_t k = lower[i]; k < upper[i]; ++k) w[ci[k] - first] = k;
                for (std::size_t k = lower[i]; k < diag[i]; ++k) {
                    const std::size_t c = ci[k];
                    double pivot = lu[diag[c]];
                    if (!(std::abs(pivot) > 1e-300)) pivot = 1.0;
                    lu[k] = lu[k] / pivot;
                    const double l = lu[k];
                    for (std::size_t kk = diag[c] + 1; kk < upper[c]; ++kk) {
                        const std::size_t wk = w[ci[kk] - first];
                        if (wk != unset) lu[wk] = lu[wk] - l * lu[kk];
                    }
                }
                if (std::abs(lu[diag[i]]) < 1e-300) lu[diag[i]] = 1.0;
                f.inverse_pivot[i] = 1.0 / lu[diag[i]];
                for (std::size_t k = lower[i]; k < upper[i]; ++k) w[ci[k] - first] = unset;
            }
        }
        return true;
    }

    // z = (LU)^-1 r on the block of rows [first, last): reads r and z of that block only.
    void apply(const double* r, double* z, std::size_t first, std::size_t last) const {
        apply(a.col_idx.data(), r, z, first, last);
    }
    // apply with the matrix's columns from ci (a copy of a.col_idx).
    template <class I>
    void apply(const I* ci, const double* r, double* z, std::size_t first, std::size_t last) const {
        const std::uint32_t* diag = f.diag.data();
        const std::uint32_t* lower = f.lower.data();
        const std::uint32_t* upper = f.upper.data();
        const double* lu = f.lu.data();
        const double* inv = f.inverse_pivot.data();
        for (std::size_t i = first; i < last; ++i) {
            double s = r[i];
            for (std::size_t k = lower[i]; k < diag[i]; ++k) s -= lu[k] * z[ci[k]];
            z[i] = s;
        }
        for (std::size_t i = last; i-- > first;) {
            double s = z[i];
            for (std::size_t k = diag[i] + 1; k < upper[i]; ++k) s -= lu[k] * z[ci[k]];
            z[i] = s * inv[i];
        }
    }
};

// The solve's order of the rows of a (position -> row): empty (the matrix's own) unless that
// order couples more than a third of the entries across blocks (a scattered numbering), when it
// is the reverse Cuthill-McKee order, whose blocks are compact strips. A 3D grid in its natural
// order couples two of its seven entries a row across (the layers above and below a block): its
// own blocks' factors serve as well as the reordered ones', and in its own order the velocity
// components are solved together (block_bicgstab_corrections), the cube cavity's in 0.6 times
// the time. From the pattern only.
std::vector<std::size_t> solve_order(const qor_linalg::CsrMatrix& a) {
    const std::size_t n = a.nrows, rows = block_rows(n);
    if (n <= rows) return {};
    std::size_t across = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) across += a.col_idx[k] / rows != i / rows;
    if (3 * across <= a.nnz()) return {};
    auto degree = [&](std::size_t i) { return a.row_ptr[i + 1] - a.row_ptr[i]; };
    auto before = [&](std::size_t i, std::size_t j) { return degree(i) != degree(j) ? degree(i) < degree(j) : i < j; };
    std::vector<std::size_t> seeds(n);
    for (std::size_t i = 0; i < n; ++i) seeds[i] = i;
    std::sort(seeds.begin(), seeds.end(), before);
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> next;
    for (std::size_t seed : seeds) {
        if (seen[seed]) continue;
        seen[seed] = 1;
        for (std::size_t head = order.size(), tail = (order.push_back(seed), order.size()); head < tail;
             tail = order.size()) {
            for (; head < tail; ++head) {
                const std::size_t i = order[head];
                next.clear();
                for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k)
                    if (!seen[a.col_idx[k]]) seen[a.col_idx[k]] = 1, next.push_back(a.col_idx[k]);
                std::sort(next.begin(), next.end(), before);
                order.insert(order.end(), next.begin(), next.end());
            }
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

// The solve's order of a pattern and the pattern in that order (columns increasing in each
// row; source: the entry of the matrix), kept per thread for the last pattern it solved: a
// flow's transport equations share their mesh's. `id` names the order for the factors made in
// it (BlockIluCache::order_id), unique over all threads.
struct SolveOrder {
    std::vector<std::uint32_t> row_ptr, col_idx;  // 32 bits: the solves stream through them
    std::vector<std::size_t> order, position, source;
    qor_linalg::CsrMatrix permuted;
    std::uint64_t id = 0;
};

std::atomic<std::uint64_t> g_order_ids{0};

// The calling thread's solve order (the team's workers read the caller's).
thread_local SolveOrder t_order;

// Whether a has the pattern of `so`, and (when `values`) the values kept, compared block by
// block on the team: {pattern, values}.
std::pair<bool, bool> compare(const SolveOrder& so, const std::vector<double>* values, const qor_linalg::CsrMatrix& a) {
    if (so.row_ptr.size() != a.row_ptr.size() || so.col_idx.size() != a.col_idx.size()) return {false, false};
    if (values && values->size() != a.values.size()) values = nullptr;
    const std::size_t n = a.nrows, rows = block_rows(n);
    const std::size_t* rp = a.row_ptr.data();
    std::vector<char> pattern((n + rows - 1) / rows, 1), same(pattern.size(), values != nullptr);
    for_each_chunk(n, rows, [&](std::size_t first, std::size_t last) {
        const std::size_t k0 = rp[first], k1 = rp[last];
        pattern[first / rows] = std::equal(rp + first, rp + last + 1, so.row_ptr.begin() + first) &&
                                std::equal(a.col_idx.begin() + k0, a.col_idx.begin() + k1, so.col_idx.begin() + k0);
        if (values)
            same[first / rows] = std::equal(a.values.begin() + k0, a.values.begin() + k1, values->begin() + k0);
    });
    const bool p = std::find(pattern.begin(), pattern.end(), 0) == pattern.end();
    return {p, p && values && std::find(same.begin(), same.end(), 0) == same.end()};
}

// `so` for the pattern of a.
void order_pattern(SolveOrder& so, const qor_linalg::CsrMatrix& a) {
    so.row_ptr.assign(a.row_ptr.begin(), a.row_ptr.end());
    so.col_idx.assign(a.col_idx.begin(), a.col_idx.end());
    so.order = solve_order(a);
    so.id = ++g_order_ids;
    qor_linalg::CsrMatrix& m = so.permuted;
    m = qor_linalg::CsrMatrix{};
    so.source.clear();
    if (so.order.empty()) return;
    const std::size_t n = a.nrows;
    so.position.resize(n);
    for (std::size_t p = 0; p < n; ++p) so.position[so.order[p]] = p;
    m.nrows = m.ncols = n;
    m.row_ptr.assign(1, 0);
    m.col_idx.reserve(a.nnz());
    so.source.reserve(a.nnz());
    std::vector<std::pair<std::size_t, std::size_t>> row;
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t i = so.order[p];
        row.clear();
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) row.push_back({so.position[a.col_idx[k]], k});
        std::sort(row.begin(), row.end());
        for (auto [c, k] : row) m.col_idx.push_back(c), so.source.push_back(k);
        m.row_ptr.push_back(m.col_idx.size());
    }
    m.values.resize(m.col_idx.size());
}

// (A x)[i].
inline double row_product(const qor_linalg::CsrMatrix& a, const double* x, std::size_t i) {
    double s = 0.0;
    for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) s += a.values[k] * x[a.col_idx[k]];
    return s;
}


}  // namespace

std::span<double> solve_workspace(std::size_t size) {
    thread_local std::vector<double> vectors;
    if (vectors.size() < size) {
        std::vector<double>().swap(vectors);
        vectors.resize(size);
    }
    return vectors;
}

namespace {

// BiCGStab on a with the factors of prec, from x.
qor_linalg::SolveStats iterate(const qor_linalg::CsrMatrix& a, const BlockIlu& prec, std::span<const double> b,
                               std::span<double> x, double tolerance, std::size_t max_iter) {
    const std::size_t n = b.size();
    // One parallel loop per step: each fuses the updates of a block's entries with the block
    // preconditioner's solve on them (it reads its own block only) or with the block's terms of
    // the inner products that follow (summed as qor_fv::chunk_sum sums them).
    const std::size_t rows = block_rows(n);
    // Scratch vectors kept per thread between solves (every entry is written before it is read).
    // s takes r's place: r is read last where s is formed and is next formed from s.
    double* rv = solve_workspace(7 * n).data();
    double* rh = rv + n;
    double* xv = x.data();
    using Sum1 = std::array<double, 1>;
    using Sum2 = std::array<double, 2>;
    // r = b - A x; |r|^2, which is also r_hat.r of the first iteration, and |b|^2.
    const Sum2 rho_bb = chunk_sums<2>(n, rows, [&](std::size_t first, std::size_t last, Sum2& sum) {
        for (std::size_t i = first; i < last; ++i) {
            rv[i] = b[i] - row_product(a, xv, i);
            rh[i] = rv[i];
            sum[0] += rv[i] * rv[i];
            sum[1] += b[i] * b[i];
        }
    });
    double rho = rho_bb[0];
    double bnorm = std::sqrt(rho_bb[1]);
    if (!(bnorm >= 1e-300)) bnorm = 1e-300;
    double rel = std::sqrt(rho) / bnorm;
    if (tolerance >= rel) return {0, rel, true, {}};
    if (max_iter == 0) return {0, rel, false, {}};

    double *vv = rh + n, *pv = vv + n, *ph = pv + n, *sv = rv, *sh = ph + n, *tv = sh + n;
    double rho_old = 1.0, alpha = 1.0, omega = 1.0;
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        if (std::abs(rho) < 1e-300) return {k, rel, false, {}};
        const double beta = (rho / rho_old) * (alpha / omega);
        // p = r + beta (p - omega v), from p = v = 0; p_hat = M^-1 p
        for_each_chunk(n, rows, [&](std::size_t first, std::size_t last) {
            if (k == 1)
                for (std::size_t i = first; i < last; ++i) pv[i] = rv[i] + beta * (0.0 - omega * 0.0);
            else
                for (std::size_t i = first; i < last; ++i) pv[i] = rv[i] + beta * (pv[i] - omega * vv[i]);
            prec.apply(pv, ph, first, last);
        });
        // v = A p_hat; r_hat.v
        const double d = chunk_sums<1>(n, rows, [&](std::size_t first, std::size_t last, Sum1& sum) {
            for (std::size_t i = first; i < last; ++i) {
                vv[i] = row_product(a, ph, i);
                sum[0] += rh[i] * vv[i];
            }
        })[0];
        if (std::abs(d) < 1e-300) return {k, rel, false, {}};
        alpha = rho / d;
        // s = r - alpha v; |s|^2; s_hat = M^-1 s (not needed when s is small enough)
        const double ss = chunk_sums<1>(n, rows, [&](std::size_t first, std::size_t last, Sum1& sum) {
            for (std::size_t i = first; i < last; ++i) {
                sv[i] = rv[i] - alpha * vv[i];
                sum[0] += sv[i] * sv[i];
            }
            prec.apply(sv, sh, first, last);
        })[0];
        const double srel = std::sqrt(ss) / bnorm;
        if (tolerance >= srel) {
            for_range(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) xv[i] += alpha * ph[i];
            });
            return {k, srel, true, {}};
        }
        // t = A s_hat; t.t and t.s
        const Sum2 tt_ts = chunk_sums<2>(n, rows, [&](std::size_t first, std::size_t last, Sum2& sum) {
            for (std::size_t i = first; i < last; ++i) {
                tv[i] = row_product(a, sh, i);
                sum[0] += tv[i] * tv[i];
                sum[1] += tv[i] * sv[i];
            }
        });
        omega = tt_ts[0] > 0.0 ? tt_ts[1] / tt_ts[0] : 0.0;
        // x += omega s_hat + alpha p_hat; r = s - omega t; |r|^2 and r_hat.r (the next rho)
        const Sum2 rr_rho = chunk_sums<2>(n, rows, [&](std::size_t first, std::size_t last, Sum2& sum) {
            for (std::size_t i = first; i < last; ++i) {
                xv[i] = xv[i] + omega * sh[i] + alpha * ph[i];
                rv[i] = sv[i] - omega * tv[i];
                sum[0] += rv[i] * rv[i];
                sum[1] += rh[i] * rv[i];
            }
        });
        rel = std::sqrt(rr_rho[0]) / bnorm;
        if (tolerance >= rel) return {k, rel, true, {}};
        if (std::abs(omega) < 1e-300) return {k, rel, false, {}};
        rho_old = rho;
        rho = rr_rho[1];
    }
    return {max_iter, rel, false, {}};
}

}  // namespace

qor_linalg::SolveStats block_bicgstab(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                      double tolerance, std::size_t max_iter, BlockIluCache* cache) {
    const std::size_t n = b.size();
    QOR_CHECK(a.nrows == n && a.ncols == n && x.size() == n,
              "lengths must be equal: a " + std::to_string(a.nrows) + " x " + std::to_string(a.ncols) +
                  " matrix for " + std::to_string(n) + " right-hand side values and " + std::to_string(x.size()) +
                  " unknowns");
    if (a.nnz() >= kMaxEntries)
        return qor_linalg::bicgstab(a, b, x, tolerance, qor_linalg::PrecondKind::ilu0(), max_iter);
    SolveOrder& so = t_order;
    BlockIluCache local;
    BlockIluCache& kept = cache ? *cache : local;
    const bool factors = kept.factored && kept.order_id == so.id && so.id != 0;
    if (cache && so.id != 0 && so.order.empty() && so.row_ptr.size() == a.row_ptr.size() &&
        so.col_idx.size() == a.col_idx.size()) {
        // The kept pattern in the matrix's own order: one loop per block compares its pattern and
        // values and makes the block's factors where its values changed (the blocks factor on
        // their own, so an unchanged block's factors stay valid).
        const bool keep = kept.keep_values;
        const bool valid = keep && factors && kept.values.size() == a.values.size();
        if (keep)
            kept.values.resize(a.values.size());
        else
            std::vector<double>().swap(kept.values);
        BlockIlu prec(a, kept);
        const std::size_t rows = block_rows(n);
        const std::size_t* rp = a.row_ptr.data();
        const std::uint32_t* kept_rp = so.row_ptr.data();  // so is this thread's, not the workers'
        const std::uint32_t* kept_ci = so.col_idx.data();
        std::vector<char> pattern((n + rows - 1) / rows, 1), found(pattern.size(), 1);
        kept.factored = false;
        for_each_chunk(n, rows, [&](std::size_t first, std::size_t last) {
            const std::size_t k0 = rp[first], k1 = rp[last];
            if (!std::equal(rp + first, rp + last + 1, kept_rp + first) ||
                !std::equal(a.col_idx.begin() + k0, a.col_idx.begin() + k1, kept_ci + k0)) {
                pattern[first / rows] = 0;
                return;
            }
            if (valid && std::equal(a.values.begin() + k0, a.values.begin() + k1, kept.values.begin() + k0)) return;
            if (keep) std::copy(a.values.begin() + k0, a.values.begin() + k1, kept.values.begin() + k0);
            found[first / rows] = prec.factor(first, last);
        });
        if (std::find(pattern.begin(), pattern.end(), 0) == pattern.end()) {
            if (std::find(found.begin(), found.end(), 0) != found.end())
                return qor_linalg::bicgstab(a, b, x, tolerance, qor_linalg::PrecondKind::ilu0(), max_iter);
            kept.order_id = so.id;
            kept.factored = true;
            return iterate(a, prec, b, x, tolerance, max_iter);
        }
    }
    // Here also when the loop above met another pattern (its factors then no longer count).
    const bool kept_factors = kept.factored && kept.order_id == so.id && so.id != 0;
    const auto [pattern, values] = compare(so, kept_factors && kept.keep_values ? &kept.values : nullptr, a);
    if (!pattern) order_pattern(so, a);
    const bool ordered = !so.order.empty();
    const qor_linalg::CsrMatrix& m = ordered ? so.permuted : a;
    if (ordered) {
        const std::size_t* source = so.source.data();
        double* mv = so.permuted.values.data();
        for_range(m.nnz(), [&](std::size_t first, std::size_t last) {
            for (std::size_t e = first; e < last; ++e) mv[e] = a.values[source[e]];
        });
    }
    BlockIlu prec(m, kept);
    if (!values) {
        kept.factored = false;
        if (!prec.factor())
            return qor_linalg::bicgstab(a, b, x, tolerance, qor_linalg::PrecondKind::ilu0(), max_iter);
        if (cache) {
            if (kept.keep_values) copy_values(a.values, kept.values);
            kept.order_id = so.id;
            kept.factored = true;
        }
    }
    if (!ordered) return iterate(a, prec, b, x, tolerance, max_iter);
    // b and x in the solve's order, x back in the caller's.
    thread_local std::vector<double> scratch;
    scratch.resize(2 * n);
    double* bp = scratch.data();
    double* xp = bp + n;
    const std::size_t* order = so.order.data();
    const std::size_t* position = so.position.data();
    for_range(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) bp[p] = b[order[p]], xp[p] = x[order[p]];
    });
    const qor_linalg::SolveStats st =
        iterate(m, prec, std::span<const double>(bp, n), std::span<double>(xp, n), tolerance, max_iter);
    for_range(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) x[i] = xp[position[i]];
    });
    return st;
}


namespace {

// use(i, s) with s[q] = (A y[q])[i], q < C, for the rows i of [i0, i1): one pass over a row
// for all y, each sum as row_product forms it.
template <std::size_t C, class F>
void row_products(const std::uint32_t* rp, const std::uint32_t* ci, const double* av,
                  const std::array<const double*, kMaxSystems>& y, std::size_t i0, std::size_t i1, F&& use) {
    for (std::size_t i = i0; i < i1; ++i) {
        std::array<double, C> s;
        s.fill(0.0);
        for (std::size_t e = rp[i]; e < rp[i + 1]; ++e) {
            const double v = av[e];
            const std::size_t c = ci[e];
            for (std::size_t q = 0; q < C; ++q) s[q] += v * y[q][c];
        }
        use(i, s);
    }
}

template <class F>
void row_products(std::size_t count, const std::uint32_t* rp, const std::uint32_t* ci, const double* av,
                  const std::array<const double*, kMaxSystems>& y, std::size_t i0, std::size_t i1, F&& use) {
    switch (count) {
        case 1: row_products<1>(rp, ci, av, y, i0, i1, use); break;
        case 2: row_products<2>(rp, ci, av, y, i0, i1, use); break;
        default: row_products<3>(rp, ci, av, y, i0, i1, use); break;
    }
}

}  // namespace

bool block_bicgstab_corrections(std::span<const qor_linalg::CsrMatrix* const> a,
                                std::span<const std::vector<double>* const> b, std::span<std::vector<double>* const> x,
                                double tolerance, std::size_t max_iter, BlockIluCache& kept, bool* apart) {
    constexpr std::size_t K = kMaxSystems;
    const std::size_t count = a.size();
    if (apart) *apart = false;
    if (count == 0 || count > K || b.size() != count || x.size() != count) return false;
    const qor_linalg::CsrMatrix& a0 = *a[0];
    const std::size_t n = a0.nrows;
    for (std::size_t j = 0; j < count; ++j)
        if (a[j]->nrows != n || a[j]->ncols != n || b[j]->size() != n || x[j]->size() != n ||
            a[j]->values.size() != a0.values.size() || a[j]->row_ptr.size() != a0.row_ptr.size())
            return false;
    const SolveOrder& so = t_order;
    if (a0.nnz() >= kMaxEntries || so.id == 0 || !so.order.empty() || so.row_ptr.size() != a0.row_ptr.size() ||
        so.col_idx.size() != a0.col_idx.size())
        return false;
    const std::size_t rows = block_rows(n), blocks = (n + rows - 1) / rows;
    const bool keep = kept.keep_values;
    const bool valid = keep && kept.factored && kept.order_id == so.id && kept.values.size() == a0.values.size();
    if (keep)
        kept.values.resize(a0.values.size());
    else
        std::vector<double>().swap(kept.values);
    BlockIlu prec(a0, kept);
    kept.factored = false;
    // Per system: the correction, r (and s in its place, as in iterate), r_hat, v, p, p_hat,
    // s_hat, t.
    constexpr std::size_t kVectors = 8;
    double* const vectors = solve_workspace(kVectors * count * n).data();  // this thread's
    auto vec = [&](std::size_t j, std::size_t v) { return vectors + (j * kVectors + v) * n; };
    enum { kDelta, kR, kRh, kV, kP, kPh, kSh, kT, kS = kR };
    const std::size_t* rp = a0.row_ptr.data();
    const double* av = a0.values.data();
    const std::uint32_t* kept_rp = so.row_ptr.data();
    const std::uint32_t* kept_ci = so.col_idx.data();
    std::vector<char> flags(3 * blocks, 1);  // per block: pattern, factored, equal values
    std::vector<char> nonzero(count * blocks, 0);
    using Sums = std::array<double, 2 * K>;
    // First loop, per block: the pattern compared with the kept one, the values with the kept
    // ones (the block refactored where they changed) and with the first system's; each system's
    // residual r = b - A x (the right-hand side of its correction, whose start is zero), r_hat,
    // |r|^2, and the first iteration's p = r + 0 and p_hat = M^-1 p.
    const Sums first = chunk_sums<2 * K>(n, rows, [&](std::size_t i0, std::size_t i1, Sums& sum) {
        const std::size_t blk = i0 / rows, k0 = rp[i0], k1 = rp[i1];
        if (!std::equal(rp + i0, rp + i1 + 1, kept_rp + i0) ||
            !std::equal(a0.col_idx.begin() + k0, a0.col_idx.begin() + k1, kept_ci + k0)) {
            flags[3 * blk] = 0;
            return;
        }
        if (!valid || !std::equal(av + k0, av + k1, kept.values.begin() + k0)) {
            if (keep) std::copy(av + k0, av + k1, kept.values.begin() + k0);
            flags[3 * blk + 1] = prec.factor(i0, i1);
        }
        for (std::size_t j = 1; j < count; ++j)
            if (a[j] != a[0] && !std::equal(av + k0, av + k1, a[j]->values.begin() + k0)) flags[3 * blk + 2] = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const double* bj = b[j]->data();
            const double* xj = x[j]->data();
            double *dj = vec(j, kDelta), *rj = vec(j, kR), *rhj = vec(j, kRh), *pj = vec(j, kP);
            bool any = false;
            for (std::size_t i = i0; i < i1; ++i) {
                double s = 0.0;
                for (std::size_t e = kept_rp[i]; e < kept_rp[i + 1]; ++e) s += av[e] * xj[kept_ci[e]];
                const double r = bj[i] - s;
                dj[i] = 0.0;
                rj[i] = r;
                rhj[i] = r;
                pj[i] = r + 0.0;
                sum[j] += r * r;
                if (!(r == 0.0)) any = true;
            }
            nonzero[j * blocks + blk] = any;
            prec.apply(kept_ci, pj, vec(j, kPh), i0, i1);
        }
    });
    auto all = [&](std::size_t offset) {
        for (std::size_t blk = 0; blk < blocks; ++blk)
            if (!flags[3 * blk + offset]) return false;
        return true;
    };
    if (!all(0)) return false;  // another pattern: block_bicgstab makes its order
    if (!all(1)) return false;  // a row without a diagonal
    kept.order_id = so.id;
    kept.factored = true;
    if (!all(2)) {
        if (apart) *apart = true;
        return false;
    }
    // Each system as block_bicgstab iterates on its residual from a zero correction.
    struct State {
        double rho, rho_old = 1.0, alpha = 1.0, omega = 1.0, bnorm, beta = 0.0;
        bool active = true, add = false, partial = false;  // partial: the correction lacks alpha p_hat
    };
    std::array<State, K> st;
    for (std::size_t j = 0; j < count; ++j) {
        State& sj = st[j];
        sj.rho = first[j];
        if (!std::isfinite(sj.rho)) return false;
        for (std::size_t blk = 0; blk < blocks; ++blk) sj.add = sj.add || nonzero[j * blocks + blk];
        sj.bnorm = std::sqrt(sj.rho);
        if (!(sj.bnorm >= 1e-300)) sj.bnorm = 1e-300;
        const double rel = std::sqrt(sj.rho) / sj.bnorm;
        if (!sj.add || tolerance >= rel || max_iter == 0) sj.active = false;
    }
    auto any_active = [&] {
        for (std::size_t j = 0; j < count; ++j)
            if (st[j].active) return true;
        return false;
    };
    for (std::size_t it = 1; it <= max_iter && any_active(); ++it) {
        qor::poll_interrupt();
        for (std::size_t j = 0; j < count; ++j) {
            State& sj = st[j];
            if (!sj.active) continue;
            if (std::abs(sj.rho) < 1e-300) {
                sj.active = false;
                continue;
            }
            sj.beta = (sj.rho / sj.rho_old) * (sj.alpha / sj.omega);
        }
        if (!any_active()) break;
        // p = r + beta (p - omega v), p_hat = M^-1 p (the first iteration's came with r).
        if (it > 1)
            for_each_chunk(n, rows, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t j = 0; j < count; ++j) {
                    if (!st[j].active) continue;
                    const double beta = st[j].beta, omega = st[j].omega;
                    double *pv = vec(j, kP), *rv = vec(j, kR), *vv = vec(j, kV);
                    for (std::size_t i = i0; i < i1; ++i) pv[i] = rv[i] + beta * (pv[i] - omega * vv[i]);
                    prec.apply(kept_ci, pv, vec(j, kPh), i0, i1);
                }
            });
        // v = A p_hat; r_hat.v
        // The active systems (in order) and their vectors.
        std::array<std::size_t, K> act{};
        std::size_t m = 0;
        for (std::size_t j = 0; j < count; ++j)
            if (st[j].active) act[m++] = j;
        std::array<const double*, K> from{};
        std::array<double*, K> to{};
        std::array<const double*, K> with{};
        for (std::size_t q = 0; q < m; ++q) from[q] = vec(act[q], kPh), to[q] = vec(act[q], kV), with[q] = vec(act[q], kRh);
        const Sums d = chunk_sums<2 * K>(n, rows, [&](std::size_t i0, std::size_t i1, Sums& sum) {
            row_products(m, kept_rp, kept_ci, av, from, i0, i1, [&](std::size_t i, const auto& s) {
                for (std::size_t q = 0; q < s.size(); ++q) {
                    to[q][i] = s[q];
                    sum[act[q]] += with[q][i] * s[q];
                }
            });
        });
        for (std::size_t j = 0; j < count; ++j) {
            State& sj = st[j];
            if (!sj.active) continue;
            if (std::abs(d[j]) < 1e-300) {
                sj.active = false;
                continue;
            }
            sj.alpha = sj.rho / d[j];
        }
        // s = r - alpha v; |s|^2; s_hat = M^-1 s
        const Sums ss = chunk_sums<2 * K>(n, rows, [&](std::size_t i0, std::size_t i1, Sums& sum) {
            for (std::size_t j = 0; j < count; ++j) {
                if (!st[j].active) continue;
                const double alpha = st[j].alpha;
                double *sv = vec(j, kS), *rv = vec(j, kR), *vv = vec(j, kV);
                for (std::size_t i = i0; i < i1; ++i) {
                    sv[i] = rv[i] - alpha * vv[i];
                    sum[j] += sv[i] * sv[i];
                }
                prec.apply(kept_ci, sv, vec(j, kSh), i0, i1);
            }
        });
        for (std::size_t j = 0; j < count; ++j) {
            State& sj = st[j];
            if (sj.active && tolerance >= std::sqrt(ss[j]) / sj.bnorm) sj.active = false, sj.partial = true;
        }
        if (!any_active()) break;
        // t = A s_hat; t.t and t.s
        m = 0;
        for (std::size_t j = 0; j < count; ++j)
            if (st[j].active) act[m++] = j;
        for (std::size_t q = 0; q < m; ++q) from[q] = vec(act[q], kSh), to[q] = vec(act[q], kT), with[q] = vec(act[q], kS);
        const Sums tt_ts = chunk_sums<2 * K>(n, rows, [&](std::size_t i0, std::size_t i1, Sums& sum) {
            row_products(m, kept_rp, kept_ci, av, from, i0, i1, [&](std::size_t i, const auto& s) {
                for (std::size_t q = 0; q < s.size(); ++q) {
                    to[q][i] = s[q];
                    sum[2 * act[q]] += s[q] * s[q];
                    sum[2 * act[q] + 1] += s[q] * with[q][i];
                }
            });
        });
        for (std::size_t j = 0; j < count; ++j)
            if (st[j].active)
                st[j].omega = tt_ts[2 * j] > 0.0 ? tt_ts[2 * j + 1] / tt_ts[2 * j] : 0.0;
        // correction += omega s_hat + alpha p_hat; r = s - omega t; |r|^2 and r_hat.r
        const Sums rr_rho = chunk_sums<2 * K>(n, rows, [&](std::size_t i0, std::size_t i1, Sums& sum) {
            for (std::size_t j = 0; j < count; ++j) {
                if (!st[j].active) continue;
                const double alpha = st[j].alpha, omega = st[j].omega;
                double *xv = vec(j, kDelta), *rv = vec(j, kR), *sv = vec(j, kS), *tv = vec(j, kT);
                const double *sh = vec(j, kSh), *ph = vec(j, kPh), *rh = vec(j, kRh);
                for (std::size_t i = i0; i < i1; ++i) {
                    xv[i] = xv[i] + omega * sh[i] + alpha * ph[i];
                    rv[i] = sv[i] - omega * tv[i];
                    sum[2 * j] += rv[i] * rv[i];
                    sum[2 * j + 1] += rh[i] * rv[i];
                }
            }
        });
        for (std::size_t j = 0; j < count; ++j) {
            State& sj = st[j];
            if (!sj.active) continue;
            if (tolerance >= std::sqrt(rr_rho[2 * j]) / sj.bnorm || std::abs(sj.omega) < 1e-300) {
                sj.active = false;
                continue;
            }
            sj.rho_old = sj.rho;
            sj.rho = rr_rho[2 * j + 1];
        }
    }
    // x += the correction (with alpha p_hat where s was small enough).
    for_range(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < count; ++j) {
            if (!st[j].add) continue;
            double* xj = x[j]->data();
            double* dv = vec(j, kDelta);
            if (st[j].partial) {
                const double alpha = st[j].alpha;
                const double* ph = vec(j, kPh);
                for (std::size_t i = i0; i < i1; ++i) dv[i] += alpha * ph[i];
            }
            for (std::size_t i = i0; i < i1; ++i) xj[i] += dv[i];
        }
    });
    return true;
}

}  // namespace qor_fv::solver
