#include "qor_fv/solver/pressure_multigrid.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/amg.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"
#include "solver/block_krylov.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace qor_fv::solver {

namespace {

// Threads a level of `blocks` blocks runs on: one per block from three blocks on (a level's loops
// are short, its blocks few and long; fewer blocks run on the caller alone). A level of three
// blocks is the second of a mesh of some 6k cells, whose sweeps on the caller would hold up
// the other threads about as long as the finest level's.
std::size_t threads_for_blocks(std::size_t blocks) {
    return blocks >= 3 ? std::min<std::size_t>(blocks, qor_linalg::par::n_threads()) : 1;
}

// Runs body(first, last) once per fixed block of block_rows(n) rows of 0..n on the worker team.
template <class F>
void over_blocks(std::size_t n, F&& body) {
    const std::size_t rows = PressureMultigrid::block_rows(n), blocks = (n + rows - 1) / rows;
    const std::size_t threads = threads_for_blocks(blocks);
    if (threads <= 1) {
        for (std::size_t first = 0; first < n; first += rows) body(first, std::min(n, first + rows));
        return;
    }
    run_team(blocks, [&](std::size_t k) { body(k * rows, std::min(n, (k + 1) * rows)); }, threads);
}

// over_blocks fused with K sums, as chunk_sums sums them: body(first, last, sums) adds a block's
// terms to sums (from +0.0; from -0.0 when there is one block), the block sums added in block
// order from -0.0.
template <std::size_t K, class F>
std::array<double, K> block_sums(std::size_t n, F&& body) {
    std::array<double, K> total;
    total.fill(-0.0);
    const std::size_t rows = PressureMultigrid::block_rows(n), blocks = (n + rows - 1) / rows;
    if (blocks <= 1) {
        if (n > 0) body(std::size_t{0}, n, total);
        return total;
    }
    std::vector<std::array<double, K>> sums(blocks);
    over_blocks(n, [&](std::size_t first, std::size_t last) {
        // Summed on this thread's stack: the blocks' sums share cache lines.
        std::array<double, K> s;
        s.fill(0.0);
        body(first, last, s);
        sums[first / rows] = s;
    });
    for (const auto& s : sums)
        for (std::size_t j = 0; j < K; ++j) total[j] += s[j];
    return total;
}

// Inner product summed per block, the block sums in block order.
double block_dot(std::span<const double> a, std::span<const double> b) {
    return block_sums<1>(a.size(), [&](std::size_t first, std::size_t last, std::array<double, 1>& sum) {
        for (std::size_t i = first; i < last; ++i) sum[0] += a[i] * b[i];
    })[0];
}

// Gauss-Seidel within each block of rows (x and b in the smoother's order), the other blocks'
// values taken from `frozen` (x at the start of the sweep): the blocks are independent, and the
// result is the same for any worker count. One block (n <= block_rows(n)) is the plain sweep. Each
// row's entries off the diagonal are stored with those of its own block first
// (PressureMultigrid::Smoother).
void sweep(const PressureMultigrid::Smoother& sm, std::span<const double> b, std::span<double> x,
           std::vector<double>& frozen, bool forward) {
    const std::size_t n = sm.inverse_diagonal.size();
    const PressureMultigrid::Index* sp = sm.row_ptr.data();
    const PressureMultigrid::Index* mid = sm.block_end.data();
    const PressureMultigrid::Index* ci = sm.col_idx.data();
    const double* v = sm.values.data();
    const double* inv = sm.inverse_diagonal.data();
    const bool blocked = n > PressureMultigrid::block_rows(n);
    if (blocked) frozen.assign(x.begin(), x.end());
    const double* xf = blocked ? frozen.data() : nullptr;
    over_blocks(n, [&](std::size_t first, std::size_t last) {
        double* xv = x.data();
        auto update = [&](std::size_t p) {
            double s = b[p];
            const std::size_t m = mid[p];
            for (std::size_t k = sp[p]; k < m; ++k) s -= v[k] * xv[ci[k]];
            for (std::size_t k = m; k < sp[p + 1]; ++k) s -= v[k] * xf[ci[k]];
            if (inv[p] != 0.0) xv[p] = s * inv[p];
        };
        if (forward)
            for (std::size_t i = first; i < last; ++i) update(i);
        else
            for (std::size_t i = last; i-- > first;) update(i);
    });
}

// The forward sweep from x = 0, written into x: a row reads only the rows of its own block
// (those not yet updated are set to 0 first; the other blocks' values are 0 and skipped).
// That sweep on the block of positions [first, last).
inline void sweep_block_from_zero(const PressureMultigrid::Smoother& sm, std::span<const double> b,
                                  std::span<double> x, std::size_t first, std::size_t last) {
    const PressureMultigrid::Index* sp = sm.row_ptr.data();
    const PressureMultigrid::Index* mid = sm.block_end.data();
    const PressureMultigrid::Index* ci = sm.col_idx.data();
    const double* v = sm.values.data();
    const double* inv = sm.inverse_diagonal.data();
    double* xv = x.data();
    for (std::size_t p = first; p < last; ++p) xv[p] = 0.0;
    for (std::size_t p = first; p < last; ++p) {
        double s = b[p];
        for (std::size_t k = sp[p]; k < mid[p]; ++k) s -= v[k] * xv[ci[k]];
        xv[p] = inv[p] != 0.0 ? s * inv[p] : 0.0;
    }
}

void sweep_from_zero(const PressureMultigrid::Smoother& sm, std::span<const double> b, std::span<double> x) {
    over_blocks(sm.inverse_diagonal.size(),
                [&](std::size_t first, std::size_t last) { sweep_block_from_zero(sm, b, x, first, last); });
}

// The coarse correction and the backward sweep in one loop, out of place: each block sets its
// rows of `out` to x + scale P xc and sweeps them backward, reading x + scale P xc for the rows
// of other blocks (x itself is not written, so no copy of the sweep's start is needed). With
// w, returns the inner product of w and out summed per block, the block sums in order.
double sweep_back_corrected(const PressureMultigrid::Smoother& sm, std::span<const double> b,
                            std::span<const double> x, std::span<const double> xc,
                            const std::vector<PressureMultigrid::Index>& map, double scale, std::span<double> out,
                            const double* w) {
    const std::size_t n = sm.inverse_diagonal.size();
    const PressureMultigrid::Index* sp = sm.row_ptr.data();
    const PressureMultigrid::Index* mid = sm.block_end.data();
    const PressureMultigrid::Index* ci = sm.col_idx.data();
    const double* v = sm.values.data();
    const double* inv = sm.inverse_diagonal.data();
    const PressureMultigrid::Index* to = map.data();
    const double* xv = x.data();
    const double* cv = xc.data();
    double* ov = out.data();
    auto sums = block_sums<1>(n,
                              [&](std::size_t first, std::size_t last, std::array<double, 1>& dot) {
        for (std::size_t p = first; p < last; ++p) ov[p] = xv[p] + scale * cv[to[p]];
        for (std::size_t p = last; p-- > first;) {
            double s = b[p];
            const std::size_t m = mid[p];
            for (std::size_t k = sp[p]; k < m; ++k) s -= v[k] * ov[ci[k]];
            for (std::size_t k = m; k < sp[p + 1]; ++k) {
                const std::size_t c = ci[k];
                s -= v[k] * (xv[c] + scale * cv[to[c]]);
            }
            if (inv[p] != 0.0) ov[p] = s * inv[p];
        }
        if (w)
            for (std::size_t p = first; p < last; ++p) dot[0] += w[p] * ov[p];
    });
    return sums[0];
}

std::vector<PressureMultigrid::Index> diagonal_positions(const qor_linalg::CsrMatrix& a) {
    std::vector<PressureMultigrid::Index> d(a.nrows);
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const std::size_t chunk = chunk_for(a.nrows);
    std::vector<std::size_t> missing((a.nrows + chunk - 1) / chunk, none);  // per chunk, its first row without
    for_range(a.nrows, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            auto k = a.find(i, i);
            if (!k) {
                missing[first / chunk] = i;
                return;
            }
            d[i] = static_cast<PressureMultigrid::Index>(*k);
        }
    }, chunk);
    for (std::size_t i : missing)
        QOR_CHECK(i == none, "the pressure matrix has no stored diagonal in row " + std::to_string(i));
    return d;
}

// P^T A P of the 0/1 aggregation `map` onto `count` rows, as qor_linalg::galerkin gives it (each
// coarse entry summed from 0.0 over its fine entries in the order of the fine rows, then of
// their entries), built row by row into arrays of its own size: the triplet list of the fine
// entries that galerkin sorts was the largest transient of the set-up, and its result kept
// the fine matrix's capacity. The coarse rows are formed per chunk on the team.
qor_linalg::CsrMatrix coarse_matrix(const qor_linalg::CsrMatrix& a, std::span<const std::size_t> map,
                                    std::size_t count) {
    const std::size_t n = a.nrows;
    std::vector<std::size_t> ptr(count + 1, 0), rows(n);
    for (std::size_t i = 0; i < n; ++i) ++ptr[map[i] + 1];
    for (std::size_t q = 0; q < count; ++q) ptr[q + 1] += ptr[q];
    {
        std::vector<std::size_t> next(ptr.begin(), ptr.end() - 1);
        for (std::size_t i = 0; i < n; ++i) rows[next[map[i]]++] = i;
    }
    // Each row formed twice per chunk on the team: once for its length, once into its place
    // (the arrays allocated here: storage that workers allocate stays with their malloc arenas).
    qor_linalg::CsrMatrix c;
    c.nrows = c.ncols = count;
    c.row_ptr.assign(count + 1, 0);
    const std::size_t chunk = chunk_for(count);
    auto rows_of = [&](bool fill) {
        for_range(count, [&](std::size_t q0, std::size_t q1) {
            // (coarse column, fine entry) of a row in the order met; stable-sorted by column,
            // each column's values summed in that order.
            std::vector<std::pair<std::size_t, std::size_t>> met;
            for (std::size_t q = q0; q < q1; ++q) {
                met.clear();
                for (std::size_t r = ptr[q]; r < ptr[q + 1]; ++r) {
                    const std::size_t i = rows[r];
                    for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k)
                        met.emplace_back(map[a.col_idx[k]], k);
                }
                std::stable_sort(met.begin(), met.end(),
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
                std::size_t at = fill ? c.row_ptr[q] : 0;
                for (std::size_t e = 0; e < met.size(); ++at) {
                    double sum = 0.0;
                    const std::size_t col = met[e].first;
                    for (; e < met.size() && met[e].first == col; ++e) sum += a.values[met[e].second];
                    if (fill) {
                        c.col_idx[at] = static_cast<qor_linalg::ColIndex>(col);
                        c.values[at] = sum;
                    }
                }
                if (!fill) c.row_ptr[q + 1] = at;
            }
        }, chunk);
    };
    rows_of(false);
    for (std::size_t q = 0; q < count; ++q) c.row_ptr[q + 1] += c.row_ptr[q];
    c.col_idx.resize(c.row_ptr[count]);
    c.values.resize(c.row_ptr[count]);
    rows_of(true);
    return c;
}

}  // namespace

bool PressureMultigrid::take_values(const qor_linalg::CsrMatrix& a, bool same_pattern) {
    if (levels_.empty()) return false;
    const Level& fine = levels_.front();
    qor_linalg::CsrMatrix& m = levels_.front().matrix;
    const std::size_t n = a.nrows;
    if (m.nrows != n || a.ncols != m.ncols || a.row_ptr.size() != n + 1 || a.row_ptr[0] != 0 ||
        a.nnz() != fine.entries || a.values.size() != a.col_idx.size())
        return false;
    // One loop: a run's rows compared and, when equal and the finest level keeps values (it is
    // also the coarsest), its values copied; and a share of the next level's entries summed
    // from a's values (if a pattern differs, the hierarchy is built anew). A finest level that
    // keeps its pattern compares it; one that does not (it has coarser levels) checks each row
    // against its smoother: as many entries, the diagonal where it was and every other entry
    // where the smoother takes it from, in the column it was (the smoother's position of it).
    // Rows of equal lengths from row_ptr[0] = 0 on start where they started, so that covers
    // the whole pattern.
    const std::size_t chunk = chunk_for(n), chunks = (n + chunk - 1) / chunk;
    const std::size_t* rp = a.row_ptr.data();
    const qor_linalg::ColIndex* ci = a.col_idx.data();
    const double* av = a.values.data();
    std::vector<char> same(chunks, 1);
    const bool kept_pattern = !m.col_idx.empty() || fine.entries == 0;
    const Smoother& sm = fine.smoother;
    auto row_matches = [&](std::size_t i) {
        const std::size_t k0 = rp[i], k1 = rp[i + 1], p = fine.position[i], d = fine.diag[i];
        const std::size_t s0 = sm.row_ptr[p], s1 = sm.row_ptr[p + 1];
        if (k1 < k0 || k1 - k0 != s1 - s0 + 1 || d < k0 || d >= k1 || ci[d] != i) return false;
        for (std::size_t k = s0; k < s1; ++k) {
            const std::size_t e = sm.source[k];
            if (e < k0 || e >= k1 || e == d || ci[e] >= n || fine.position[ci[e]] != sm.col_idx[k]) return false;
        }
        return true;
    };
    double* next = levels_.size() > 1 ? levels_[1].values.data() : nullptr;
    const std::size_t ne = next ? levels_[1].values.size() : 0;
    auto part = [&](std::size_t j) {
        const std::size_t first = j * chunk, last = std::min(n, first + chunk);
        bool eq = true;
        if (same_pattern) {
            if (!m.values.empty()) std::copy(av + rp[first], av + rp[last], m.values.begin() + rp[first]);
        } else if (kept_pattern) {
            const std::size_t k0 = rp[first], k1 = rp[last];
            eq = k1 <= m.col_idx.size() && std::equal(rp + first, rp + last + 1, m.row_ptr.begin() + first) &&
                 std::equal(ci + k0, ci + k1, m.col_idx.begin() + k0);
            if (eq && !m.values.empty()) std::copy(av + k0, av + k1, m.values.begin() + k0);
        } else {
            for (std::size_t i = first; i < last && eq; ++i) eq = row_matches(i);
        }
        same[j] = eq;
        if (next) sum_entries(fine, av, next, j * ne / chunks, (j + 1) * ne / chunks);
    };
    const std::size_t threads = threads_for(chunks);
    if (threads <= 1)
        for (std::size_t j = 0; j < chunks; ++j) part(j);
    else
        run_team(chunks, part, threads);
    return std::find(same.begin(), same.end(), 0) == same.end();
}

void PressureMultigrid::sum_entries(const Level& fine, const double* fv, double* coarse, std::size_t first,
                                    std::size_t last) {
    // Each coarse entry sums its fine entries in increasing order.
    const Index* from_ptr = fine.from_ptr.data();
    const Index* from = fine.from.data();
    for (std::size_t e = first; e < last; ++e) {
        double s = 0.0;
        for (std::size_t k = from_ptr[e]; k < from_ptr[e + 1]; ++k) s += fv[from[k]];
        coarse[e] = s;
    }
}

void PressureMultigrid::build(const qor_linalg::CsrMatrix& a) {
    QOR_CHECK(a.nnz() < (std::size_t{1} << 32),
              "the pressure matrix has " + std::to_string(a.nnz()) + " entries, more than the multigrid can number");
    levels_.clear();
    ++builds_;
    w_cycle_ = false;
    // The level being coarsened: `a` itself on the finest level, whose Level keeps only its
    // size when there are coarser levels (the set-up reads the pattern from `a`, the values come
    // with each solve) and a copy of `a` when it is the only one, then each coarse matrix in turn.
    qor_linalg::CsrMatrix c;
    const qor_linalg::CsrMatrix* cur = &a;
    auto keep = [&](Level& lv, bool size_only) {
        if (cur != &a) {
            lv.matrix = std::move(c);
            return;
        }
        lv.matrix.nrows = a.nrows;
        lv.matrix.ncols = a.ncols;
        if (size_only) return;
        lv.matrix.row_ptr = a.row_ptr;
        lv.matrix.col_idx = a.col_idx;
        lv.matrix.values = a.values;
    };
    while (true) {
        Level lv;
        const qor_linalg::CsrMatrix& f = *cur;
        lv.diag = diagonal_positions(f);
        if (f.nrows > 64 && levels_.size() < 25) {
            auto [m1, c1] = qor_linalg::pairwise(f, {});
            qor_linalg::CsrMatrix half = coarse_matrix(f, m1, c1);
            auto [m2, c2] = qor_linalg::pairwise(half, {});
            std::vector<std::size_t>().swap(half.row_ptr);
            std::vector<qor_linalg::ColIndex>().swap(half.col_idx);
            std::vector<double>().swap(half.values);
            if (static_cast<double>(c2) <= 0.9 * static_cast<double>(f.nrows)) {
                lv.map.resize(f.nrows);
                for (std::size_t j = 0; j < f.nrows; ++j) lv.map[j] = m2[m1[j]];
                std::vector<std::size_t>().swap(m1);
                std::vector<std::size_t>().swap(m2);
                qor_linalg::CsrMatrix coarse = coarse_matrix(f, lv.map, c2);
                lv.into.resize(f.nnz());
                for_range(f.nrows, [&](std::size_t i0, std::size_t i1) {
                    for (std::size_t i = i0; i < i1; ++i)
                        for (std::size_t k = f.row_ptr[i]; k < f.row_ptr[i + 1]; ++k)
                            lv.into[k] = static_cast<Index>(*coarse.find(lv.map[i], lv.map[f.col_idx[k]]));
                });
                lv.from_ptr.assign(coarse.nnz() + 1, 0);
                for (std::size_t k = 0; k < f.nnz(); ++k) ++lv.from_ptr[lv.into[k] + 1];
                for (std::size_t e = 0; e < coarse.nnz(); ++e) lv.from_ptr[e + 1] += lv.from_ptr[e];
                lv.from.resize(f.nnz());
                {
                    std::vector<Index> next(lv.from_ptr.begin(), lv.from_ptr.end() - 1);
                    for (std::size_t k = 0; k < f.nnz(); ++k) lv.from[next[lv.into[k]]++] = k;
                }
                std::vector<Index>().swap(lv.into);  // read by the entry map only
                lv.child_ptr.assign(c2 + 1, 0);
                for (std::size_t j = 0; j < f.nrows; ++j) ++lv.child_ptr[lv.map[j] + 1];
                for (std::size_t k = 0; k < c2; ++k) lv.child_ptr[k + 1] += lv.child_ptr[k];
                lv.children.resize(f.nrows);
                std::vector<std::size_t> fill(lv.child_ptr.begin(), lv.child_ptr.end() - 1);
                for (std::size_t j = 0; j < f.nrows; ++j) lv.children[fill[lv.map[j]]++] = j;
                std::vector<std::size_t>().swap(lv.map);  // the aggregates' rows are in children
                keep(lv, true);
                levels_.push_back(std::move(lv));
                c = std::move(coarse);
                cur = &c;
                continue;
            }
        }
        keep(lv, false);
        levels_.push_back(std::move(lv));
        break;
    }
    // Smoother order: the coarsest level's rows as they are; on each finer level the rows of
    // the next level's aggregates in that level's order, each aggregate's rows increasing. A
    // block of consecutive rows in this order is a few whole aggregates, a compact patch of the
    // mesh whatever the numbering of its cells, so that few couplings cross blocks.
    for (std::size_t l = levels_.size(); l-- > 0;) {
        Level& lv = levels_[l];
        std::vector<Index>& order = lv.smoother.order;
        if (l + 1 == levels_.size()) {
            order.resize(lv.matrix.nrows);
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            continue;
        }
        order.clear();
        order.reserve(lv.matrix.nrows);
        lv.aggregate_start.assign(1, 0);
        for (std::size_t c : levels_[l + 1].smoother.order) {
            for (std::size_t k = lv.child_ptr[c]; k < lv.child_ptr[c + 1]; ++k) order.push_back(lv.children[k]);
            lv.aggregate_start.push_back(order.size());
        }
    }
    for (Level& lv : levels_) {
        lv.position.resize(lv.matrix.nrows);
        for (std::size_t p = 0; p < lv.position.size(); ++p) lv.position[lv.smoother.order[p]] = p;
        // Only the set-up reads the aggregates and the entry map (from and from_ptr sum the
        // values): a word per fine entry and two per row freed.
        std::vector<std::size_t>().swap(lv.map);
        std::vector<Index>().swap(lv.into);
        std::vector<std::size_t>().swap(lv.child_ptr);
        std::vector<std::size_t>().swap(lv.children);
    }
    for (std::size_t l = 0; l + 1 < levels_.size(); ++l) {
        Level& lv = levels_[l];
        lv.to_coarse.resize(lv.matrix.nrows);
        for (std::size_t q = 0; q + 1 < lv.aggregate_start.size(); ++q)
            for (std::size_t p = lv.aggregate_start[q]; p < lv.aggregate_start[q + 1]; ++p) lv.to_coarse[p] = q;
    }
    // The coarse levels' values move into the workspace, where the smoothers' will be, before
    // the smoothers are built; each coarse level above the coarsest gives its pattern up once its
    // smoother has it: the set-up holds one copy of each at a time.
    for (std::size_t l = 0; l < levels_.size(); ++l) {
        Level& lv = levels_[l];
        const qor_linalg::CsrMatrix& m = l == 0 ? a : lv.matrix;
        lv.entries = m.nnz();
        std::size_t diagonal = 0;
        for (std::size_t i = 0; i < m.nrows; ++i)
            for (std::size_t k = m.row_ptr[i]; k < m.row_ptr[i + 1]; ++k) diagonal += m.col_idx[k] == i;
        lv.off_diagonal = lv.entries - diagonal;
    }
    bind_smoothers();
    for (std::size_t l = 1; l < levels_.size(); ++l) {
        Level& lv = levels_[l];
        std::copy(lv.matrix.values.begin(), lv.matrix.values.end(), lv.values.begin());
        std::vector<double>().swap(lv.matrix.values);
    }
    for (std::size_t l = 0; l < levels_.size(); ++l) {
        Level& lv = levels_[l];
        build_smoother(lv, l == 0 ? a : lv.matrix);
        QOR_CHECK(lv.smoother.row_ptr.back() == lv.off_diagonal, "the smoother's entries were miscounted");
        if (l > 0 && l + 1 < levels_.size()) {
            std::vector<std::size_t>().swap(lv.matrix.row_ptr);
            std::vector<qor_linalg::ColIndex>().swap(lv.matrix.col_idx);
        }
    }
    for (Level& lv : levels_) refresh_smoother(lv);
    factor_coarsest();
    // Past the set-up, a level above the coarsest keeps no pattern (its smoother and entry map
    // have it), and the finest no values (they come with each solve).
    for (std::size_t l = 0; l < levels_.size(); ++l) {
        Level& lv = levels_[l];
        if (l + 1 == levels_.size()) break;
        std::vector<std::size_t>().swap(lv.matrix.row_ptr);
        std::vector<qor_linalg::ColIndex>().swap(lv.matrix.col_idx);
        if (l == 0) std::vector<double>().swap(lv.matrix.values);
    }
}

void PressureMultigrid::build_smoother(Level& lv, const qor_linalg::CsrMatrix& a) {
    // Each row's entries counted, then written to their place, per block on the team.
    const std::size_t n = a.nrows;
    Smoother& sm = lv.smoother;
    const std::size_t rows = block_rows(n);
    sm.row_ptr.assign(n + 1, 0);
    sm.block_end.resize(n);
    over_blocks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = sm.order[p];
            std::size_t inside = 0, all = 0;
            for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
                const std::size_t c = lv.position[a.col_idx[k]];
                if (c == p) continue;
                ++all;
                inside += c / rows == p / rows;
            }
            sm.row_ptr[p + 1] = static_cast<Index>(all);
            sm.block_end[p] = static_cast<Index>(inside);
        }
    });
    for (std::size_t p = 0; p < n; ++p) sm.row_ptr[p + 1] += sm.row_ptr[p];
    sm.col_idx.assign(sm.row_ptr[n], 0);
    sm.source.assign(sm.row_ptr[n], 0);
    over_blocks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = sm.order[p];
            std::size_t at = sm.row_ptr[p];
            for (int pass = 0; pass < 2; ++pass) {
                for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
                    const std::size_t c = lv.position[a.col_idx[k]];
                    if (c == p || (c / rows == p / rows) != (pass == 0)) continue;
                    sm.col_idx[at] = static_cast<Index>(c);
                    sm.source[at++] = static_cast<Index>(k);
                }
            }
            sm.block_end[p] += sm.row_ptr[p];
        }
    });
}

std::size_t PressureMultigrid::vector_count() const {
    // x, r, z, q and two buffers of p on the finest level, then per level above the coarsest its
    // smoothed x and the next level's right-hand side and correction.
    std::size_t size = levels_.empty() ? 0 : 6 * levels_.front().matrix.nrows;
    for (std::size_t l = 0; l + 1 < levels_.size(); ++l)
        size += levels_[l].matrix.nrows + 2 * levels_[l + 1].matrix.nrows;
    return size;
}

void PressureMultigrid::bind_smoothers() {
    const std::size_t first = vector_count();
    std::size_t size = first;
    for (std::size_t l = 0; l < levels_.size(); ++l)
        size += levels_[l].off_diagonal + 2 * levels_[l].matrix.nrows + (l > 0 ? levels_[l].entries : 0);
    double* at = solve_workspace(size).data() + first;
    for (std::size_t l = 1; l < levels_.size(); ++l) {
        levels_[l].values = {at, levels_[l].entries};
        at += levels_[l].entries;
    }
    for (Level& lv : levels_) {
        Smoother& sm = lv.smoother;
        const std::size_t n = lv.matrix.nrows, entries = lv.off_diagonal;
        sm.values = {at, entries};
        sm.diagonal = {at + entries, n};
        sm.inverse_diagonal = {at + entries + n, n};
        at += entries + 2 * n;
    }
}

void PressureMultigrid::refresh_smoother(Level& lv) {
    over_blocks(lv.matrix.nrows, [&](std::size_t first, std::size_t last) { refresh_smoother(lv, first, last); });
}

void PressureMultigrid::refresh_smoother(Level& lv, std::size_t first, std::size_t last) {
    Smoother& sm = lv.smoother;
    const double* v = values_of(lv);
    for (std::size_t k = sm.row_ptr[first]; k < sm.row_ptr[last]; ++k) sm.values[k] = v[sm.source[k]];
    for (std::size_t p = first; p < last; ++p) {
        const double d = v[lv.diag[sm.order[p]]];
        sm.diagonal[p] = d;
        sm.inverse_diagonal[p] = d != 0.0 ? 1.0 / d : 0.0;
    }
}

void PressureMultigrid::refresh() {
    // The second level's values came with take_values. One team loop: its first part sums the
    // levels below the second (each from the one above) and refreshes their smoothers and the
    // coarsest factorisation; the others the smoothers' copies of the two finest levels block
    // by block.
    struct Part {
        Level* level;  // null: the coarse levels
        std::size_t first, last;
    };
    std::vector<Part> parts{{nullptr, 0, 0}};
    for (std::size_t l = 0; l < std::min<std::size_t>(2, levels_.size()); ++l) {
        Level& lv = levels_[l];
        const std::size_t n = lv.matrix.nrows, rows = block_rows(n);
        for (std::size_t first = 0; first < n; first += rows) parts.push_back({&lv, first, std::min(n, first + rows)});
    }
    run_team(parts.size(), [&](std::size_t j) {
        if (parts[j].level) {
            refresh_smoother(*parts[j].level, parts[j].first, parts[j].last);
            return;
        }
        for (std::size_t l = 2; l < levels_.size(); ++l) {
            const std::span<double> cv = levels_[l].values;
            sum_entries(levels_[l - 1], values_of(levels_[l - 1]), cv.data(), 0, cv.size());
            refresh_smoother(levels_[l], 0, levels_[l].matrix.nrows);
        }
        factor_coarsest();
    });
}

void PressureMultigrid::factor_coarsest() {
    // L D L^T of the dense coarsest matrix (its lower triangle), column by column with the
    // update of the rows below (inner loops along rows, which vectorise); a pivot at or below
    // 1e-10 of its row's diagonal (the constant null space of a closed domain) gets no inverse
    // and its column of L is dropped, so that the solve is a fixed symmetric pseudo-inverse.
    // L is kept by rows and by columns for the two triangular solves.
    Level& lv = levels_.back();
    const std::size_t m = lv.matrix.nrows;
    lv.dense.clear();
    lv.dense_t.clear();
    lv.pivot_inverse.clear();
    if (m > kDenseRows) return;
    std::vector<double>& l = lv.dense;
    l.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = lv.matrix.row_ptr[i]; k < lv.matrix.row_ptr[i + 1]; ++k)
            if (lv.matrix.col_idx[k] <= i) l[i * m + lv.matrix.col_idx[k]] += values_of(lv)[k];
    std::vector<double> scale(m), column(m);
    for (std::size_t j = 0; j < m; ++j) scale[j] = std::fabs(l[j * m + j]);
    lv.pivot_inverse.assign(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        const double dj = l[j * m + j];
        const bool kept = dj > 1e-10 * scale[j];
        l[j * m + j] = 1.0;
        if (!kept) {
            for (std::size_t i = j + 1; i < m; ++i) l[i * m + j] = 0.0;
            continue;
        }
        lv.pivot_inverse[j] = 1.0 / dj;
        for (std::size_t i = j + 1; i < m; ++i) column[i] = l[i * m + j];
        for (std::size_t i = j + 1; i < m; ++i) {
            const double f = column[i] / dj;
            double* row = l.data() + i * m;
            for (std::size_t k = j + 1; k <= i; ++k) row[k] -= f * column[k];
            row[j] = f;
        }
    }
    lv.dense_t.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k <= i; ++k) lv.dense_t[k * m + i] = l[i * m + k];
}

void PressureMultigrid::solve_coarsest(std::span<const double> b, std::span<double> x) {
    // x = L^-T D^+ L^-1 b, both triangular solves by columns of their triangle (updates along
    // contiguous rows of L^T, then of L).
    Level& lv = levels_.back();
    const std::size_t m = lv.matrix.nrows;
    const double* l = lv.dense.data();
    const double* lt = lv.dense_t.data();
    std::vector<double>& y = lv.frozen;
    y.assign(b.begin(), b.end());
    double* yv = y.data();
    for (std::size_t k = 0; k < m; ++k) {
        const double yk = yv[k];
        const double* col = lt + k * m;
        for (std::size_t i = k + 1; i < m; ++i) yv[i] -= col[i] * yk;
    }
    for (std::size_t i = 0; i < m; ++i) yv[i] *= lv.pivot_inverse[i];
    for (std::size_t k = m; k-- > 0;) {
        const double xk = yv[k];
        const double* row = l + k * m;
        for (std::size_t i = 0; i < k; ++i) yv[i] -= row[i] * xk;
    }
    std::copy(y.begin(), y.end(), x.begin());
}

double PressureMultigrid::cycle(std::size_t level, std::span<const double> b, std::span<double> out,
                               const double* w) {
    Level& lv = levels_[level];
    if (level + 1 < levels_.size()) {
        sweep_from_zero(lv.smoother, b, lv.xs);
        return cycle_smoothed(level, b, out, w);
    }
    if (!lv.pivot_inverse.empty()) {
        solve_coarsest(b, out);
    } else {
        std::fill(out.begin(), out.end(), 0.0);
        for (int s = 0; s < 20; ++s) {
            sweep(lv.smoother, b, out, lv.frozen, true);
            sweep(lv.smoother, b, out, lv.frozen, false);
        }
    }
    return w ? block_dot(std::span<const double>(w, out.size()), out) : 0.0;
}

double PressureMultigrid::cycle_smoothed(std::size_t level, std::span<const double> b, std::span<double> out,
                                        const double* w) {
    Level& lv = levels_[level];
    std::span<double> x(lv.xs);
    // V-cycle: one coarse correction, scaled by kOverCorrection. W-cycle (the fallback): two
    // unscaled ones on levels above kDenseRows rows, one below, where the W-cycle's many
    // visits of the small levels would cost more than they gain.
    const int corrections = w_cycle_ && lv.matrix.nrows > kDenseRows ? 2 : 1;
    const double scale = w_cycle_ ? 1.0 : kOverCorrection;
    for (int c = 0;; ++c) {
        if (restrict_residual(level, b, x))
            cycle_smoothed(level + 1, lv.rc, lv.xc, nullptr);
        else
            cycle(level + 1, lv.rc, lv.xc, nullptr);
        if (c + 1 == corrections) break;
        over_blocks(x.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t p = first; p < last; ++p) x[p] += scale * lv.xc[lv.to_coarse[p]];
        });
    }
    return sweep_back_corrected(lv.smoother, b, x, lv.xc, lv.to_coarse, scale, out, w);
}

bool PressureMultigrid::restrict_residual(std::size_t level, std::span<const double> b, std::span<const double> x) {
    // Each aggregate sums b - A x over its rows in increasing order, the rows' products formed in
    // place from the smoother's copy of the matrix (diagonal, then the other entries as the
    // smoother stores them). The coarse level's q-th row in its order is the aggregate of the
    // rows at [aggregate_start[q], aggregate_start[q + 1]), so the loop streams through its arrays.
    Level& lv = levels_[level];
    const Smoother& sm = lv.smoother;
    const Index* sp = sm.row_ptr.data();
    const Index* ci = sm.col_idx.data();
    const double* v = sm.values.data();
    const double* d = sm.diagonal.data();
    const Index* start = lv.aggregate_start.data();
    const double* xv = x.data();
    double* rc = lv.rc.data();
    auto aggregates = [&](std::size_t first, std::size_t last) {
        for (std::size_t q = first; q < last; ++q) {
            double s = 0.0;
            for (std::size_t p = start[q]; p < start[q + 1]; ++p) {
                double ax = d[p] * xv[p];
                for (std::size_t k = sp[p]; k < sp[p + 1]; ++k) ax += v[k] * xv[ci[k]];
                s += b[p] - ax;
            }
            rc[q] = s;
        }
    };
    const std::size_t nc = lv.rc.size();
    // A coarse level above the coarsest whose blocks run on the team: each of its blocks sums
    // its aggregates and sweeps them from zero (the sweep reads its own block only).
    if (level + 2 < levels_.size() && threads_for_blocks((nc + block_rows(nc) - 1) / block_rows(nc)) > 1) {
        const Smoother& next = levels_[level + 1].smoother;
        std::span<double> xs(levels_[level + 1].xs);
        over_blocks(nc, [&](std::size_t first, std::size_t last) {
            aggregates(first, last);
            sweep_block_from_zero(next, lv.rc, xs, first, last);
        });
        return true;
    }
    // Else split as the fine level's blocks: part j takes the aggregates of the j-th of as many
    // equal shares (any split gives the same sums).
    const std::size_t n = lv.matrix.nrows, rows = block_rows(n);
    const std::size_t parts = std::min((n + rows - 1) / rows, nc), threads = threads_for_blocks(parts);
    auto body = [&](std::size_t j) { aggregates(j * nc / parts, (j + 1) * nc / parts); };
    if (threads <= 1)
        for (std::size_t j = 0; j < parts; ++j) body(j);
    else
        run_team(parts, body, threads);
    return false;
}

qor_linalg::SolveStats PressureMultigrid::solve(const qor_linalg::CsrMatrix& a, std::span<const double> b,
                                                std::span<double> x, double tolerance, std::size_t max_iter,
                                                bool same_pattern) {
    const std::size_t n = b.size();
    QOR_CHECK(a.nrows == n && a.ncols == n && x.size() == n,
              "lengths must be equal: a " + std::to_string(a.nrows) + " x " + std::to_string(a.ncols) +
                  " matrix for " + std::to_string(n) + " right-hand side values and " + std::to_string(x.size()) +
                  " unknowns");
    fine_values_ = a.values.data();
    // Bound first: take_values sums the second level's values (a build binds them again).
    bind_smoothers();
    if (take_values(a, same_pattern))
        refresh();
    else
        build(a);
    qor_linalg::SolveStats st = conjugate_gradients(b, x, tolerance, max_iter);
    if (st.converged || w_cycle_ || max_iter == 0) return st;
    // The scaled V-cycle failed (not positive on this matrix, or too slow): the W-cycle from
    // here on, for this hierarchy, continuing from the x reached.
    w_cycle_ = true;
    qor_linalg::SolveStats more = conjugate_gradients(b, x, tolerance, max_iter);
    more.iterations += st.iterations;
    return more;
}

qor_linalg::SolveStats PressureMultigrid::conjugate_gradients(std::span<const double> b, std::span<double> x,
                                                              double tolerance, std::size_t max_iter) {
    // The iteration runs in the finest level's smoother order (b and x gathered into it, x
    // scattered back at the end), so that every loop splits at the same blocks of the same
    // vectors and a worker's blocks stay in its cache. The products use the smoother's copy of
    // the matrix (diagonal, then the other entries as the smoother stores them). The loops are
    // fused where a loop's entries feed only its own block's sums or its own block's sweep: p =
    // beta p + z with the product q = A p (the neighbours' p formed in place, the new p written
    // to the other buffer) and p.q; the updates of x and r, |r|^2 and the cycle's first sweep;
    // the cycle's last sweep and r.z. On one level (no coarse grid) the updates of x and r are a
    // loop of their own.
    const std::size_t n = b.size();
    const std::size_t rows = block_rows(n);
    const Level& fine = levels_.front();
    const Smoother& sm = fine.smoother;
    const Index* order = sm.order.data();
    const Index* position = fine.position.data();
    const Index* sp = sm.row_ptr.data();
    const Index* ci = sm.col_idx.data();
    const double* sv = sm.values.data();
    const double* dg = sm.diagonal.data();
    // x, r, z, q and two buffers of p, then the levels' vectors: in the thread's solve
    // workspace, which the momentum solves use between the pressure solves (the smoothers'
    // values, bound by the solve, lie after them: the call leaves the workspace as it is).
    double* const work = solve_workspace(vector_count()).data();
    {
        double* at = work + 6 * n;
        for (std::size_t l = 0; l + 1 < levels_.size(); ++l) {
            Level& lv = levels_[l];
            const std::size_t rows = lv.matrix.nrows, coarse = levels_[l + 1].matrix.nrows;
            lv.xs = {at, rows};
            lv.rc = {at + rows, coarse};
            lv.xc = {at + rows + coarse, coarse};
            at += rows + 2 * coarse;
        }
    }
    double* xv = work;
    double* r = xv + n;
    double* z = r + n;
    double* q = z + n;
    double* p_first = q + n;
    double* p_second = p_first + n;
    const std::span<double> rs(r, n), zs(z, n);
    // x gathered, r = b - A x (b read in the caller's order, as are the neighbours' x), |b|^2,
    // |r|^2 and, with a coarse grid, the first cycle's first sweep, in one loop.
    const bool fused = levels_.size() > 1;
    std::span<double> xs(levels_.front().xs);
    const std::array<double, 2> sums = block_sums<2>(n, [&](std::size_t first, std::size_t last,
                                                            std::array<double, 2>& sum) {
        for (std::size_t p = first; p < last; ++p) {
            const double bp = b[order[p]];
            xv[p] = x[order[p]];
            sum[0] += bp * bp;
        }
        for (std::size_t p = first; p < last; ++p) {
            double s = dg[p] * xv[p];
            for (std::size_t k = sp[p]; k < sp[p + 1]; ++k) s += sv[k] * x[order[ci[k]]];
            r[p] = b[order[p]] - s;
            sum[1] += r[p] * r[p];
        }
        if (fused) sweep_block_from_zero(sm, rs, xs, first, last);
    });
    double bnorm = std::sqrt(sums[0]);
    if (!(bnorm >= 1e-300)) bnorm = 1e-300;
    // x back in the caller's order, each worker writing its own rows.
    auto done = [&](qor_linalg::SolveStats st) {
        for_range(n, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) x[i] = xv[position[i]];
        }, rows);
        return st;
    };
    double rr = sums[1];
    double rel = std::sqrt(rr) / bnorm;
    if (tolerance >= rel) return {0, rel, true, {}};
    if (max_iter == 0) return {0, rel, false, {}};
    double rz = fused ? cycle_smoothed(0, rs, zs, r) : cycle(0, rs, zs, r);
    if (!(rz > 0)) {
        return {0, rel, false, {}};
    }
    // p of the last iteration (z itself before the first: 0 z + z = z) and beta.
    const double* p_old = z;
    double beta = 0.0;
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        double* pv = p_old == p_first ? p_second : p_first;
        const double pq = block_sums<1>(n, [&](std::size_t first, std::size_t last, std::array<double, 1>& sum) {
            for (std::size_t i = first; i < last; ++i) {
                const double pi = beta * p_old[i] + z[i];
                double s = dg[i] * pi;
                for (std::size_t j = sp[i]; j < sp[i + 1]; ++j) {
                    const std::size_t c = ci[j];
                    s += sv[j] * (beta * p_old[c] + z[c]);
                }
                pv[i] = pi;
                q[i] = s;
                sum[0] += pi * s;
            }
        })[0];
        p_old = pv;
        if (!(pq > 1e-300)) return done({k, rel, false, {}});
        const double alpha = rz / pq;
        if (fused) {
            rr = block_sums<1>(n, [&](std::size_t first, std::size_t last, std::array<double, 1>& sum) {
                for (std::size_t i = first; i < last; ++i) {
                    xv[i] += alpha * pv[i];
                    r[i] -= alpha * q[i];
                    sum[0] += r[i] * r[i];
                }
                sweep_block_from_zero(sm, rs, xs, first, last);
            })[0];
        } else {
            rr = block_sums<1>(n, [&](std::size_t first, std::size_t last, std::array<double, 1>& sum) {
                for (std::size_t i = first; i < last; ++i) {
                    xv[i] += alpha * pv[i];
                    r[i] -= alpha * q[i];
                    sum[0] += r[i] * r[i];
                }
            })[0];
        }
        rel = std::sqrt(rr) / bnorm;
        if (tolerance >= rel) return done({k, rel, true, {}});
        const double rz_new = fused ? cycle_smoothed(0, rs, zs, r) : cycle(0, rs, zs, r);
        if (!(rz_new > 0)) return done({k, rel, false, {}});
        beta = rz_new / rz;
        rz = rz_new;
    }
    return done({max_iter, rel, false, {}});
}

}  // namespace qor_fv::solver
