/*
 * Solves sparse linear systems approximately with aggregation multigrid. The setup pairs strongly
 * coupled rows twice per level, so an aggregate holds at most four rows, and adds up the matrix
 * over the aggregates to get the next coarser one. A cycle smooths with Gauss-Seidel, sums the
 * residual over each aggregate, recurses on that smaller system and adds each coarse value to the
 * rows of its aggregate. The hierarchy is fixed once built, but cycles write to work vectors kept
 * in the object, so one object runs one cycle at a time.
 */
#include "qor_linalg/amg.hpp"

#include "qor_linalg/error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qor_linalg {

// Updates x in place, so each row already uses the new values of the rows swept before it. A row
// without a stored diagonal divides by 1; one with a zero diagonal keeps its x.
void gs_sweep(const CsrMatrix& a, const DiagPositions& diag, std::span<const double> b, std::span<double> x,
              Sweep order) {
    const std::size_t n = a.nrows;
    QOR_CHECK(b.size() == n && x.size() == n && diag.size() == n && a.ncols == n,
              "lengths must be equal: Gauss-Seidel on " + std::to_string(n) + " rows with b of " +
                  std::to_string(b.size()) + " and x of " + std::to_string(x.size()));
    const auto& rp = a.row_ptr;
    const auto& ci = a.col_idx;
    const auto& v = a.values;
    auto update = [&](std::size_t i) {
        // The sentinel matches no entry index, so a row without a diagonal subtracts all its
        // entries.
        const std::size_t dk = diag[i] ? *diag[i] : std::numeric_limits<std::size_t>::max();
        double s = b[i];
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k)
            if (k != dk) s -= v[k] * x[ci[k]];
        const double d = diag[i] ? v[dk] : 1.0;
        if (d == 0.0) return;
        x[i] = s / d;
    };
    if (order == Sweep::Forward) {
        for (std::size_t i = 0; i < n; ++i) update(i);
    } else {
        for (std::size_t i = n; i-- > 0;) update(i);
    }
}

// Greedy matching in row order: each free row takes its strongest free neighbour or stays alone,
// and aggregates are numbered as they are made. Unlabelled, only negative entries couple;
// labelled, magnitude counts, but only between equal labels.
std::pair<std::vector<std::size_t>, std::size_t> pairwise(const CsrMatrix& a, std::span<const std::size_t> labels) {
    constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
    const std::size_t n = a.nrows;
    const bool labelled = !labels.empty();
    QOR_CHECK(a.ncols == n, "pairing needs a square matrix, not " + std::to_string(n) + " x " +
                                std::to_string(a.ncols));
    QOR_CHECK(!labelled || labels.size() == n, "lengths must be equal: " + std::to_string(labels.size()) +
                                                   " labels for " + std::to_string(n) + " rows");
    std::vector<std::size_t> map(n, unset);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (map[i] != unset) continue;
        const std::size_t k0 = a.row_ptr[i], k1 = a.row_ptr[i + 1];
        if (k0 == k1) {
            map[i] = count++;
            continue;
        }
        auto strength = [&](std::size_t k) {
            const std::size_t j = a.col_idx[k];
            if (!labelled) return -a.values[k];
            return labels[i] == labels[j] ? std::abs(a.values[k]) : 0.0;
        };
        // The maximum includes neighbours already paired. With entries -4 and -0.5 and the first
        // one taken, the limit stays 0.25 * 4 = 1, so the row stays single rather than join a weak
        // neighbour.
        double m = 0.0;
        for (std::size_t k = k0; k < k1; ++k) {
            if (a.col_idx[k] == i) continue;
            const double s = strength(k);
            if (s > m) m = s;  // NaN never compares greater: skipped
        }
        std::size_t partner = unset;
        double best = 0.0;
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t j = a.col_idx[k];
            if (j == i || j >= n || map[j] != unset) continue;
            const double s = strength(k);
            // Needed when m is 0: a zero strength would pass the 0.25 * m test and pair uncoupled
            // rows.
            const bool can_pair = labelled ? s > 0.0 : a.values[k] < 0.0;
            if (!can_pair || !(s >= 0.25 * m)) continue;
            // The strict comparison keeps the first stored of equally strong neighbours.
            if (partner == unset || s > best) {
                partner = j;
                best = s;
            }
        }
        map[i] = count;
        if (partner != unset) map[partner] = count;
        ++count;
    }
    return {std::move(map), count};
}

// Forms P^T A P, where P copies an aggregate's value to its rows. Rows 0 and 1 with block [2 -1;
// -1 2], both in aggregate 0, push four triplets at (0, 0) that total 2.
CsrMatrix galerkin(const CsrMatrix& a, std::span<const std::size_t> map, std::size_t count) {
    QOR_CHECK(map.size() == a.nrows && a.nrows == a.ncols,
              "lengths must be equal: aggregate map of " + std::to_string(map.size()) + " rows for a " +
                  std::to_string(a.nrows) + " x " + std::to_string(a.ncols) + " matrix");
    auto t = Triplets::with_capacity(count, count, a.nnz());
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k)
            t.push(map[i], map[a.col_idx[k]], a.values[k]);
    return t.to_csr();
}

Amg Amg::build(CsrMatrix a, std::vector<std::size_t> labels) {
    QOR_CHECK(a.nrows == a.ncols, "the multigrid matrix must be square");
    QOR_CHECK(labels.empty() || labels.size() == a.nrows, "lengths must be equal: " +
                                                              std::to_string(labels.size()) + " labels for " +
                                                              std::to_string(a.nrows) + " rows");
    Amg amg;
    CsrMatrix c = std::move(a);
    std::vector<std::size_t> l = std::move(labels);
    const bool labelled = !l.empty();
    while (c.nrows > 64 && amg.levels_.size() < 25) {
        auto [m1, c1] = pairwise(c, l);
        CsrMatrix c_1 = galerkin(c, m1, c1);
        std::vector<std::size_t> l1;
        if (labelled) {
            // Pairs join equal labels only, so it doesn't matter which row of an aggregate writes
            // last.
            l1.assign(c1, 0);
            for (std::size_t j = 0; j < c.nrows; ++j) l1[m1[j]] = l[j];
        }
        auto [m2, c2] = pairwise(c_1, l1);
        std::vector<std::size_t> m(c.nrows);
        // Chains both pairings: row j goes to pair m1[j], then to that pair's aggregate.
        for (std::size_t j = 0; j < c.nrows; ++j) m[j] = m2[m1[j]];
        // Stops when coarsening stalls: 100 rows must shrink to 90 or fewer. The current matrix
        // then becomes the coarsest, even above 64 rows.
        if (static_cast<double>(c2) > 0.9 * static_cast<double>(c.nrows)) break;
        CsrMatrix cc = galerkin(c, m, c2);
        std::vector<std::size_t> lc;
        if (labelled) {
            lc.assign(c2, 0);
            for (std::size_t j = 0; j < c.nrows; ++j) lc[m[j]] = l[j];
        }
        AmgLevel level;
        // Must come before c is moved into the level.
        level.diagonal = c.diag_positions();
        level.matrix = std::move(c);
        level.map = std::move(m);
        level.coarse_count = c2;
        amg.levels_.push_back(std::move(level));
        c = std::move(cc);
        l = std::move(lc);
    }
    amg.coarsest_diag_ = c.diag_positions();
    amg.coarsest_ = std::move(c);
    amg.cycles_ = 2;
    return amg;
}

// Labels rows by their place in the block: with block 3, rows 0 to 5 get 0 1 2 0 1 2, so different
// unknowns are never aggregated. Block 0 counts as 1.
Amg Amg::new_system(CsrMatrix a, std::size_t block) {
    const std::size_t bs = block == 0 ? 1 : block;
    std::vector<std::size_t> labels(a.nrows);
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i % bs;
    return build(std::move(a), std::move(labels));
}

// Improves x from the guess it holds on entry.
void Amg::cycle(std::size_t level, std::span<const double> b, std::span<double> x) const {
    QOR_CHECK(level <= levels_.size(), "index out of range: level " + std::to_string(level) + " of " +
                                           std::to_string(levels_.size() + 1));
    if (level == levels_.size()) {
        if (coarsest_.nrows == 0) return;
        // The coarsest system is not factored, only swept.
        for (int s = 0; s < 20; ++s) {
            gs_sweep(coarsest_, coarsest_diag_, b, x, Sweep::Forward);
            gs_sweep(coarsest_, coarsest_diag_, b, x, Sweep::Backward);
        }
        return;
    }
    const AmgLevel& lv = levels_[level];
    const std::size_t n = lv.matrix.nrows;
    QOR_CHECK(b.size() == n && x.size() == n, "lengths must be equal: cycle on " + std::to_string(n) +
                                                  " rows with b of " + std::to_string(b.size()) + " and x of " +
                                                  std::to_string(x.size()));
    gs_sweep(lv.matrix, lv.diagonal, b, x, Sweep::Forward);
    // Resized before the reference below is taken; deeper calls find the size already right, so
    // the references held here stay valid through the recursion.
    if (scratch_.size() != levels_.size()) scratch_.resize(levels_.size());
    Scratch& w = scratch_[level];
    w.ax.resize(n);
    w.rc.resize(lv.coarse_count);
    w.xc.resize(lv.coarse_count);
    std::vector<double>& ax = w.ax;
    std::vector<double>& rc = w.rc;
    std::vector<double>& xc = w.xc;
    // Two passes per level make a W-cycle: three levels above the coarsest visit it 2^3 = 8 times.
    // Each pass needs a fresh residual, since the last one changed x.
    for (std::size_t c = 0; c < cycles_; ++c) {
        lv.matrix.matvec(x, ax);
        std::fill(rc.begin(), rc.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) rc[lv.map[i]] += b[i] - ax[i];
        // The recursive call reads xc as its starting guess, and a correction starts from zero.
        std::fill(xc.begin(), xc.end(), 0.0);
        cycle(level + 1, rc, xc);
        for (std::size_t i = 0; i < n; ++i) x[i] += xc[lv.map[i]];
    }
    // Running backward mirrors the first sweep, which keeps the cycle symmetric for a symmetric
    // matrix and a zero start.
    gs_sweep(lv.matrix, lv.diagonal, b, x, Sweep::Backward);
}

}  // namespace qor_linalg
