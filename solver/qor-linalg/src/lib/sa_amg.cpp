#include "qor_linalg/sa_amg.hpp"

#include "block_rows.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace qor_linalg {

namespace {

constexpr std::size_t kCoarsestRows = 1000;
// A last level larger than this (coarsening stalled) is smoothed, not factorised.
constexpr std::size_t kMaxDenseRows = 4000;
constexpr std::size_t kMaxLevels = 12;
constexpr double kKeptNodes = 0.6;
constexpr double kStrength = 0.08;
// Scalar problems: the trilinear Laplacian couples a node to its edge
// neighbours by 1/16 of the diagonal, below kStrength.
constexpr double kScalarStrength = 0.0;
// The smoother's interval [lmax / ratio, lmax] and the prolongator's damping
// omega / lmax (lmax the estimate times 1.1). Against 30 and 4/3, the PCG
// iterations of static solves (hex8 unless noted): 160 x 160 x 2 plate 36 ->
// 26, 60 x 60 x 1 plate 31 -> 22, 80 x 12 x 12 cantilever 23 -> 17, 20^3 block
// 22 -> 16, 400 x 4 x 4 beam 29 -> 25, 1M-unknown cantilever 23 -> 20,
// conduction 40^3 20 -> 12, 67^3 21 -> 13, tet4 24 -> 16; quadratic cells
// the same or fewer (tet10 conduction 35 -> 34, a tet10 4 x 2 x 0.2 plate
// 42 -> 36).
// Damping 1.6 or 1.8 at ratio 10 gains less (26 and 27 on the 60 x 60 x 1
// plate), and so does either value changed alone (damping 1.6 at ratio 30:
// 28 on the 160 x 160 x 2 plate; ratio 20 at 4/3: 35).
constexpr double kChebyshevRatio = 10.0;
constexpr double kProlongatorDamping = 1.7;
constexpr int kPowerSteps = 20;
// Rows, or stored entries, per worker of the multigrid's loops (a part
// shorter than this costs more to start than it saves).
constexpr std::size_t kRowsPerPart = 2048;
constexpr std::size_t kEntriesPerPart = 32768;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Row parts of a loop over n rows that read `entries` matrix entries in all
// (the coarse levels have few rows of many entries). Every row is computed
// alone, so the parts decide only where the work runs.
std::vector<par::Range> row_parts(std::size_t n, std::size_t entries = 0) {
    const std::size_t want = std::max(n / kRowsPerPart, entries / kEntriesPerPart);
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(par::n_threads(), want));
    return par::ranges(n, parts);
}

// The ranges of a loop over n rows on `threads` (row_parts's count) dealt to
// them as they finish one: up to kDealtPartsPerThread ranges a thread where
// they stay as long as a part; one range on one thread.
std::vector<par::Range> dealt_ranges(std::size_t n, std::size_t entries, std::size_t threads) {
    if (threads <= 1) return par::ranges(n, 1);
    const std::size_t want = std::max(n / kRowsPerPart, entries / kEntriesPerPart);
    return par::ranges(n, std::max(threads, std::min(want, threads * tuning::kDealtPartsPerThread)));
}

// f(i0, i1) over row ranges that cover 0..n: row_parts's threads, each
// range of dealt_ranges dealt to the next thread free (par::run_dealt).
template <class F>
void for_rows(std::size_t n, F&& f, std::size_t entries = 0) {
    const std::size_t threads = row_parts(n, entries).size();
    if (threads <= 1) {
        if (n > 0) f(std::size_t{0}, n);
        return;
    }
    const auto rs = dealt_ranges(n, entries, threads);
    par::run_dealt(rs.size(), threads, [&](std::size_t, std::size_t j) { f(rs[j].first, rs[j].second); },
                   "a scoped thread panicked");
}

// Two passes over the rows where the second reads, at the rows within
// `reach` of its own, what the first wrote there, and writes only its own
// row of what the first reads: in each part, second(i - reach) follows
// first(i) where both stay inside the part. On several threads the parts
// (4 x reach rows at least, up to kDealtPartsPerThread a thread) are taken
// in order by the threads as they finish one: a part first passes its first
// 2 x reach rows and says so, then sweeps on, and ends with the second pass
// of its last `reach` rows and of the next part's first `reach`. When no
// thread has taken that next part yet, this thread takes it: it passes the
// next part's first rows itself, ends its own part and sweeps on into the
// next one, so that no thread waits for a part nobody runs. Otherwise it
// waits until the next part has said so; that part's thread is passing its
// first rows and waits for nothing, so the wait always ends. Where parts
// would be shorter, the rows within reach of a part's ends take their second
// pass after every part's first. Each row's passes compute as two separate
// loops would. first and second must not throw.
template <class First, class Second>
void lagged_passes(std::size_t n, std::size_t reach, std::size_t entries, First&& first, Second&& second) {
    const auto rs = row_parts(n, entries);
    const std::size_t threads = rs.size();
    const std::size_t dealt = std::min(threads * tuning::kDealtPartsPerThread, reach == 0 ? n : n / (4 * reach));
    if (threads > 1 && dealt >= 2) {
        const auto parts = par::ranges(n, dealt);
        const std::size_t count = parts.size();
        std::vector<std::atomic<bool>> led(count);
        std::atomic<std::size_t> next{0};
        auto lead = [&](std::size_t j) {
            for (std::size_t i = parts[j].first; i < parts[j].first + 2 * reach; ++i) first(i);
            led[j].store(true, std::memory_order_release);
        };
        par::run_workers(std::min(threads, count), [&](std::size_t) {
            std::size_t j = next.fetch_add(1, std::memory_order_relaxed);
            bool led_here = false;  // part j's first rows passed already, by this thread
            while (j < count) {
                const std::size_t i0 = parts[j].first, i1 = parts[j].second;
                if (!led_here) lead(j);
                if (j == 0)
                    for (std::size_t i = 0; i < reach; ++i) second(i);
                for (std::size_t i = i0 + 2 * reach; i < i1; ++i) {
                    first(i);
                    second(i - reach);
                }
                std::size_t last = i1;
                led_here = false;
                if (j + 1 < count) {
                    std::size_t untaken = j + 1;
                    if (next.compare_exchange_strong(untaken, j + 2, std::memory_order_relaxed)) {
                        lead(j + 1);
                        led_here = true;
                    } else {
                        while (!led[j + 1].load(std::memory_order_acquire)) std::this_thread::yield();
                    }
                    last = i1 + reach;
                }
                for (std::size_t i = i1 - reach; i < last; ++i) second(i);
                j = led_here ? j + 1 : next.fetch_add(1, std::memory_order_relaxed);
            }
        }, "a scoped thread panicked");
        return;
    }
    auto run = [&](auto&& body) {
        if (rs.size() <= 1) {
            if (n > 0) body(std::size_t{0}, n);
            return;
        }
        par::run_workers(rs.size(), [&](std::size_t j) { body(rs[j].first, rs[j].second); },
                         "a scoped thread panicked");
    };
    run([&](std::size_t i0, std::size_t i1) {
        const std::size_t lead = i1 - i0 >= 2 * reach ? i0 + 2 * reach : i1;
        for (std::size_t i = i0; i < lead; ++i) first(i);
        for (std::size_t i = lead; i < i1; ++i) {
            first(i);
            second(i - reach);
        }
    });
    run([&](std::size_t i0, std::size_t i1) {
        if (i1 - i0 >= 2 * reach) {
            for (std::size_t i = i0; i < i0 + reach; ++i) second(i);
            for (std::size_t i = i1 - reach; i < i1; ++i) second(i);
        } else {
            for (std::size_t i = i0; i < i1; ++i) second(i);
        }
    });
}

// sum_k a_ik x_k over row i in storage order.
inline double row_dot(const CsrMatrix& a, std::size_t i, const double* x) {
    const std::size_t k1 = a.row_ptr[i + 1];
    const ColIndex* c = a.col_idx.data();
    const double* v = a.values.data();
    double s = 0.0;
    for (std::size_t k = a.row_ptr[i]; k < k1; ++k) s += v[k] * x[c[k]];
    return s;
}

// A level operator as its sweeps read it: where every column lies within
// 2^15 of its row (a banded numbering), the columns as 16-bit offsets from
// the row, which streams 10 bytes an entry instead of 12; else A's own
// columns. The sums are row_dot's, term for term.
struct SweepRows {
    const std::size_t* ptr = nullptr;
    const double* val = nullptr;
    const ColIndex* col = nullptr;
    const std::int16_t* near = nullptr;  // set: columns are row + near[k]

    SweepRows(const CsrMatrix& a, const std::vector<std::int16_t>& offsets)
        : ptr(a.row_ptr.data()), val(a.values.data()), col(a.col_idx.data()),
          near(offsets.empty() ? nullptr : offsets.data()) {}

    // Inlined into every sweep, as row_dot is (a call per row cost 1-thread time).
    [[gnu::always_inline]] double dot(std::size_t i, const double* x) const {
        const std::size_t k0 = ptr[i], k1 = ptr[i + 1];
        double s = 0.0;
        if (near) {
            const double* xi = x + i;
            for (std::size_t k = k0; k < k1; ++k) s += val[k] * xi[near[k]];
        } else {
            for (std::size_t k = k0; k < k1; ++k) s += val[k] * x[col[k]];
        }
        return s;
    }
};

// Rows appended part by part, then joined in part order; or, with the
// cursors set, row lengths (lens) or rows (cols_at, vals_at) written in place.
struct RowsOut {
    std::vector<std::size_t> len;  // per row of the part
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
    std::size_t* lens = nullptr;
    std::uint32_t* cols_at = nullptr;
    double* vals_at = nullptr;
};

CsrMatrix join(std::size_t nrows, std::size_t ncols, std::vector<RowsOut>& parts) {
    CsrMatrix m;
    m.nrows = nrows;
    m.ncols = ncols;
    m.row_ptr.assign(1, 0);
    m.row_ptr.reserve(nrows + 1);
    std::vector<std::size_t> first(parts.size() + 1, 0);  // each part's first entry
    for (std::size_t j = 0; j < parts.size(); ++j) first[j + 1] = first[j] + parts[j].cols.size();
    for (const RowsOut& p : parts)
        for (std::size_t l : p.len) m.row_ptr.push_back(m.row_ptr.back() + l);
    QOR_CHECK(m.row_ptr.size() == nrows + 1, "multigrid rows lost while joining parts");
    par::fresh_array(m.col_idx, first.back());
    par::fresh_array(m.values, first.back());
    auto copy = [&](std::size_t j) {
        std::copy(parts[j].cols.begin(), parts[j].cols.end(), m.col_idx.begin() + static_cast<std::ptrdiff_t>(first[j]));
        std::copy(parts[j].vals.begin(), parts[j].vals.end(), m.values.begin() + static_cast<std::ptrdiff_t>(first[j]));
        parts[j] = RowsOut{};
    };
    if (parts.size() <= 1 || first.back() < par::kFreshArrayBytes / sizeof(double))
        for (std::size_t j = 0; j < parts.size(); ++j) copy(j);
    else
        par::run_dealt(parts.size(), par::n_threads(), [&](std::size_t, std::size_t j) { copy(j); },
                       "a scoped thread panicked");
    return m;
}

// A sparse accumulator over `n` columns: adds in call order, emits sorted.
struct Accumulator {
    std::vector<double> acc;
    std::vector<std::uint32_t> mark;
    std::vector<std::uint32_t> used;
    explicit Accumulator(std::size_t n) : acc(n, 0.0), mark(n, kNone) {}
    // The sum of column j, started at 0 the first time the row meets j.
    double& at(std::size_t j, std::uint32_t row) {
        if (mark[j] != row) {
            mark[j] = row;
            acc[j] = 0.0;
            used.push_back(static_cast<std::uint32_t>(j));
        }
        return acc[j];
    }
    void add(std::size_t j, double v, std::uint32_t row) { at(j, row) += v; }
    void emit(RowsOut& out) {
        if (out.lens) {
            *out.lens++ = used.size();
        } else if (out.cols_at) {
            std::sort(used.begin(), used.end());
            for (std::uint32_t j : used) {
                *out.cols_at++ = j;
                *out.vals_at++ = acc[j];
            }
        } else {
            std::sort(used.begin(), used.end());
            out.len.push_back(used.size());
            for (std::uint32_t j : used) {
                out.cols.push_back(j);
                out.vals.push_back(acc[j]);
            }
        }
        used.clear();
    }
};

// Rows computed by row(i, acc, out) on the workers twice, in the ranges of
// for_rows dealt to the threads as they finish one (each thread with an
// accumulator of its own): once for their lengths, then into the matrix's
// arrays in place (the rows are never held twice).
template <class F>
CsrMatrix build_rows(std::size_t nrows, std::size_t ncols, std::size_t entries, F&& row) {
    const std::size_t threads = row_parts(nrows, entries).size();
    const auto rs = dealt_ranges(nrows, entries, threads);
    std::vector<RowsOut> out(rs.size());
    std::vector<std::optional<Accumulator>> accs(threads);
    auto pass = [&] {
        // A row's marks from the counting pass would hide its columns from the second.
        for (auto& acc : accs) acc.reset();
        par::run_dealt(rs.size(), threads, [&](std::size_t slot, std::size_t j) {
            if (!accs[slot]) accs[slot].emplace(ncols);
            for (std::size_t i = rs[j].first; i < rs[j].second; ++i) row(i, *accs[slot], out[j]);
        }, "a scoped thread panicked");
    };
    CsrMatrix m;
    m.nrows = nrows;
    m.ncols = ncols;
    m.row_ptr.assign(nrows + 1, 0);
    for (std::size_t j = 0; j < rs.size(); ++j) out[j].lens = &m.row_ptr[rs[j].first + 1];
    pass();
    for (std::size_t i = 0; i < nrows; ++i) m.row_ptr[i + 1] += m.row_ptr[i];
    par::fresh_array(m.col_idx, m.row_ptr[nrows]);
    par::fresh_array(m.values, m.row_ptr[nrows]);
    for (std::size_t j = 0; j < rs.size(); ++j) {
        out[j].lens = nullptr;
        out[j].cols_at = m.col_idx.data() + m.row_ptr[rs[j].first];
        out[j].vals_at = m.values.data() + m.row_ptr[rs[j].first];
    }
    pass();
    return m;
}

// The pattern of P^T, and for each of its entries either its value
// (`values`: restriction then streams them) or the position of its value in
// P (at_p: the values are not stored twice). Each part of P's rows counts its
// entries per column, and writes them after those of the parts before it, so
// the rows of P^T come out in P's row order whatever the parts.
CsrMatrix transpose(const CsrMatrix& p, bool values, std::vector<std::uint32_t>& at_p) {
    QOR_CHECK(p.nnz() < kNone, "the multigrid takes prolongators of fewer than 2^32 entries");
    CsrMatrix t;
    t.nrows = p.ncols;
    t.ncols = p.nrows;
    const auto rs = row_parts(p.nrows, p.nnz());
    const std::size_t np = rs.size(), nc = p.ncols;
    std::vector<std::size_t> at(np * nc, 0);  // part-major: entries of part j in column c
    auto run = [&](auto&& body) {
        if (np <= 1)
            body(std::size_t{0});
        else
            par::run_workers(np, body, "a scoped thread panicked");
    };
    run([&](std::size_t j) {
        std::size_t* cnt = &at[j * nc];
        for (std::size_t k = p.row_ptr[rs[j].first]; k < p.row_ptr[rs[j].second]; ++k) ++cnt[p.col_idx[k]];
    });
    t.row_ptr.assign(nc + 1, 0);
    std::size_t pos = 0;
    for (std::size_t c = 0; c < nc; ++c) {
        t.row_ptr[c] = pos;
        for (std::size_t j = 0; j < np; ++j) {
            const std::size_t n = at[j * nc + c];
            at[j * nc + c] = pos;
            pos += n;
        }
    }
    t.row_ptr[nc] = pos;
    par::fresh_array(t.col_idx, p.nnz());
    if (values)
        par::fresh_array(t.values, p.nnz());
    else
        par::fresh_array(at_p, p.nnz());
    run([&](std::size_t j) {
        std::size_t* next = &at[j * nc];
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i)
            for (std::size_t k = p.row_ptr[i]; k < p.row_ptr[i + 1]; ++k) {
                const std::size_t s = next[p.col_idx[k]]++;
                t.col_idx[s] = static_cast<std::uint32_t>(i);
                if (values)
                    t.values[s] = p.values[k];
                else
                    at_p[s] = static_cast<std::uint32_t>(k);
            }
    });
    return t;
}

// The inverse diagonal (1.0 where the diagonal is missing, zero or not
// finite) and the largest |column - row| of a's entries (its columns increase
// along a row), in one sweep of the rows.
std::vector<double> inverse_diagonal(const CsrMatrix& a, std::size_t& reach) {
    std::vector<double> d;
    par::fresh_array(d, a.nrows);  // every entry written below, on the workers
    const auto rs = row_parts(a.nrows);
    std::vector<std::size_t> part(rs.size(), 0);
    auto scan = [&](std::size_t j) {
        std::size_t far = 0;
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            d[i] = 1.0;
            const std::size_t k0 = a.row_ptr[i], k1 = a.row_ptr[i + 1];
            if (k0 == k1) continue;
            const std::size_t lo = a.col_idx[k0], hi = a.col_idx[k1 - 1];
            far = std::max({far, lo < i ? i - lo : lo - i, hi < i ? i - hi : hi - i});
            for (std::size_t k = k0; k < k1; ++k)
                if (a.col_idx[k] == i) {
                    if (a.values[k] != 0.0 && std::isfinite(a.values[k])) d[i] = 1.0 / a.values[k];
                    break;
                }
        }
        part[j] = far;
    };
    if (rs.size() <= 1)
        for (std::size_t j = 0; j < rs.size(); ++j) scan(j);
    else
        par::run_workers(rs.size(), scan, "a scoped thread panicked");
    reach = part.empty() ? 0 : *std::max_element(part.begin(), part.end());
    return d;
}

// The columns of a as offsets from their rows (SweepRows), mapped and
// written on the workers; empty where some column lies farther than 2^15
// from its row (`reach`, inverse_diagonal's).
std::vector<std::int16_t> near_columns(const CsrMatrix& a, std::size_t reach) {
    std::vector<std::int16_t> near;
    if (reach > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) return near;
    par::fresh_array(near, a.nnz());
    for_rows(a.nrows, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k)
                near[k] = static_cast<std::int16_t>(static_cast<std::ptrdiff_t>(a.col_idx[k]) -
                                                    static_cast<std::ptrdiff_t>(i));
    }, a.nnz());
    return near;
}

// Largest eigenvalue of D^-1 A, by power steps from a fixed start. The start
// is a hash of the row number: a periodic start can miss the highest modes of
// a grid whose rows line up with its period (a 200 x 200 Laplacian's estimate
// fell below the true value and the smoother diverged). Steps go in pairs
// through one sweep of the rows (lagged_passes, `reach` the operator's): the
// second step's products are taken before the first's norm is known and
// divided by it afterwards, which is the order in which one step divides, so
// every step's bits are those of the steps taken one at a time.
double largest_eigenvalue(const CsrMatrix& m, const std::vector<std::int16_t>& near,
                          const std::vector<double>& inv_diag, std::size_t reach) {
    const std::size_t n = m.nrows;
    const SweepRows a(m, near);
    std::vector<double> v, w, u;  // u: a pair's second products, not yet divided
    par::fresh_array(v, n);
    par::fresh_array(w, n);
    for_rows(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            std::uint64_t z = static_cast<std::uint64_t>(i) + 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            v[i] = 1.0 + static_cast<double>(z >> 11) * 0x1.0p-53;
        }
    });
    double lambda = 1.0;
    double vn = std::sqrt(dot(v, v));  // then |w| of the step before, which v becomes
    par::fresh_array(u, n);
    int s = 0;
    while (s + 1 < kPowerSteps && vn > 0.0) {
        lagged_passes(
            n, reach, m.nnz(),
            [&](std::size_t i) { w[i] = inv_diag[i] * a.dot(i, v.data()) / vn; },
            [&](std::size_t i) { u[i] = inv_diag[i] * a.dot(i, w.data()); });
        lambda = std::sqrt(dot(w, w));
        vn = lambda;
        ++s;
        if (!(vn > 0.0)) break;
        for_rows(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) v[i] = u[i] / vn;
        });
        lambda = std::sqrt(dot(v, v));
        vn = lambda;
        ++s;
    }
    for (; s < kPowerSteps; ++s) {
        if (!(vn > 0.0)) break;
        for_rows(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) w[i] = inv_diag[i] * a.dot(i, v.data()) / vn;
        }, m.nnz());
        lambda = std::sqrt(dot(w, w));
        vn = lambda;
        std::swap(v, w);
    }
    return std::isfinite(lambda) && lambda > 0.0 ? lambda : 1.0;
}

// Strong neighbours of each node, with their strengths, in storage order.
// With one unknown per node the matrix's rows are the nodes' lists and a
// byte per stored entry flags the strong ones (neighbour and strength are
// read from the matrix): no positions, row pointers or counting pass.
struct NodeGraph {
    std::vector<std::size_t> ptr{0};
    std::vector<std::uint32_t> nbrs;
    std::vector<double> strengths;
    const CsrMatrix* rows = nullptr;  // set when `strong` flags its entries
    std::vector<std::uint8_t> strong;
    std::size_t nodes() const { return rows ? rows->nrows : ptr.size() - 1; }
    std::size_t begin(std::size_t i) const { return rows ? rows->row_ptr[i] : ptr[i]; }
    std::size_t end(std::size_t i) const { return rows ? rows->row_ptr[i + 1] : ptr[i + 1]; }
    // Whether entry k (begin(i) <= k < end(i)) is a strong neighbour.
    bool has(std::size_t k) const { return !rows || strong[k] != 0; }
    std::uint32_t nbr(std::size_t k) const { return rows ? rows->col_idx[k] : nbrs[k]; }
    double strength(std::size_t k) const {
        if (!rows) return strengths[k];
        const double v = rows->values[k];
        return v * v;
    }
    bool any(std::size_t i) const {
        for (std::size_t k = begin(i); k < end(i); ++k)
            if (has(k)) return true;
        return false;
    }
};

// Per node, the Frobenius norm of its diagonal block (|a_ii| for one unknown
// per node), summed in storage order.
std::vector<double> diagonal_block_norms(const CsrMatrix& a, std::size_t block) {
    const std::size_t nn = a.nrows / block;
    std::vector<double> self;
    par::fresh_array(self, nn);  // every entry written below, on the workers
    for_rows(nn, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t I = i0; I < i1; ++I) {
            double s = 0.0;
            // A row's columns increase: the block's entries are the run from
            // its first column on.
            const std::size_t lo = I * block, hi = lo + block;
            for (std::size_t r = lo; r < hi; ++r) {
                const ColIndex* c = a.col_idx.data();
                const ColIndex* from = std::lower_bound(c + a.row_ptr[r], c + a.row_ptr[r + 1], lo);
                for (auto k = static_cast<std::size_t>(from - c); k < a.row_ptr[r + 1] && c[k] < hi; ++k)
                    s += a.values[k] * a.values[k];
            }
            self[I] = std::sqrt(s);
        }
    }, a.nnz());
    return self;
}

NodeGraph strong_graph(const CsrMatrix& a, std::size_t block, double eps) {
    const std::size_t nn = a.nrows / block;
    struct Part {
        std::vector<std::size_t> len;
        std::vector<std::uint32_t> nbr;
        std::vector<double> s;
    };
    const std::vector<double> self = diagonal_block_norms(a, block);
    const double eps2 = eps * eps;
    if (block == 1) {
        NodeGraph g;
        g.rows = &a;
        par::fresh_array(g.strong, a.nnz());
        for_rows(nn, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
                    const std::size_t j = a.col_idx[k];
                    const double s = a.values[k] * a.values[k];
                    g.strong[k] = j != i && s > eps2 * self[i] * self[j];
                }
        }, a.nnz());
        return g;
    }
    const auto rs = row_parts(nn, a.nnz());
    std::vector<Part> parts(rs.size());
    auto work = [&](std::size_t j) {
        Part& p = parts[j];
        auto keep = [&](std::size_t I, std::size_t J, double s) {
            if (J != I && s > eps2 * self[I] * self[J]) {
                p.nbr.push_back(static_cast<std::uint32_t>(J));
                p.s.push_back(s);
            }
        };
        // Squared entries summed per node block, the rows in order.
        Accumulator acc(nn);
        for (std::size_t I = rs[j].first; I < rs[j].second; ++I) {
            const auto tag = static_cast<std::uint32_t>(I);
            for (std::size_t r = I * block; r < (I + 1) * block; ++r) {
                // The columns increase: a division per block met, not per entry.
                std::size_t next = 0;  // the first column of the block after the last column's
                double* sum = nullptr;
                for (std::size_t k = a.row_ptr[r]; k < a.row_ptr[r + 1]; ++k) {
                    const std::size_t c = a.col_idx[k];
                    if (c >= next) {
                        const std::size_t J = c / block;
                        next = (J + 1) * block;
                        sum = &acc.at(J, tag);
                    }
                    *sum += a.values[k] * a.values[k];
                }
            }
            std::sort(acc.used.begin(), acc.used.end());
            const std::size_t before = p.nbr.size();
            for (std::uint32_t J : acc.used) keep(I, J, acc.acc[J]);
            p.len.push_back(p.nbr.size() - before);
            acc.used.clear();
        }
    };
    if (rs.size() <= 1)
        for (std::size_t j = 0; j < rs.size(); ++j) work(j);
    else
        par::run_workers(rs.size(), work, "a scoped thread panicked");
    // The parts joined in part order, each copied by a worker.
    NodeGraph g;
    g.ptr.reserve(nn + 1);
    std::vector<std::size_t> first(parts.size() + 1, 0);
    for (std::size_t j = 0; j < parts.size(); ++j) {
        first[j + 1] = first[j] + parts[j].nbr.size();
        for (std::size_t l : parts[j].len) g.ptr.push_back(g.ptr.back() + l);
    }
    par::fresh_array(g.nbrs, first.back());
    par::fresh_array(g.strengths, first.back());
    auto copy = [&](std::size_t j) {
        Part& p = parts[j];
        std::copy(p.nbr.begin(), p.nbr.end(), g.nbrs.begin() + static_cast<std::ptrdiff_t>(first[j]));
        std::copy(p.s.begin(), p.s.end(), g.strengths.begin() + static_cast<std::ptrdiff_t>(first[j]));
        p = Part{};
    };
    if (parts.size() <= 1 || first.back() < par::kFreshArrayBytes / sizeof(double))
        for (std::size_t j = 0; j < parts.size(); ++j) copy(j);
    else
        par::run_workers(parts.size(), copy, "a scoped thread panicked");
    return g;
}

// Node -> aggregate (kNone: none), and the number of aggregates.
std::pair<std::vector<std::uint32_t>, std::size_t> aggregate(const NodeGraph& g) {
    const std::size_t nn = g.nodes();
    std::vector<std::uint32_t> agg(nn, kNone);
    std::uint32_t count = 0;
    // 1: roots whose strong neighbours are all free.
    for (std::size_t i = 0; i < nn; ++i) {
        if (agg[i] != kNone) continue;
        bool free = true, any = false;
        for (std::size_t k = g.begin(i); k < g.end(i) && free; ++k)
            if (g.has(k)) {
                any = true;
                free = agg[g.nbr(k)] == kNone;
            }
        if (!free || !any) continue;
        agg[i] = count;
        for (std::size_t k = g.begin(i); k < g.end(i); ++k)
            if (g.has(k)) agg[g.nbr(k)] = count;
        ++count;
    }
    // 2: the rest joins its strongest neighbour's aggregate of step 1
    // (each node reads only step 1's map: on the workers).
    std::vector<std::uint32_t> first;
    par::fresh_array(first, nn);
    for_rows(nn, [&](std::size_t i0, std::size_t i1) {
        std::copy(agg.begin() + static_cast<std::ptrdiff_t>(i0), agg.begin() + static_cast<std::ptrdiff_t>(i1),
                  first.begin() + static_cast<std::ptrdiff_t>(i0));
    });
    for_rows(nn, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            if (first[i] != kNone) continue;
            double best = -1.0;
            for (std::size_t k = g.begin(i); k < g.end(i); ++k) {
                if (!g.has(k)) continue;
                const std::uint32_t a = first[g.nbr(k)];
                const double s = a != kNone ? g.strength(k) : 0.0;
                if (a != kNone && s > best) {
                    best = s;
                    agg[i] = a;
                }
            }
        }
    }, nn == 0 ? 0 : g.end(nn - 1));
    // 3: what is left starts aggregates with its free strong neighbours.
    for (std::size_t i = 0; i < nn; ++i) {
        if (agg[i] != kNone || !g.any(i)) continue;
        agg[i] = count;
        for (std::size_t k = g.begin(i); k < g.end(i); ++k)
            if (g.has(k))
                if (const std::uint32_t j = g.nbr(k); agg[j] == kNone) agg[j] = count;
        ++count;
    }
    return {std::move(agg), count};
}

// Tentative prolongator (fine rows x count * m) and the coarse modes.
std::pair<CsrMatrix, std::vector<double>> tentative(const std::vector<std::uint32_t>& agg, std::size_t count,
                                                     std::size_t block, const std::vector<double>& b,
                                                     std::size_t m) {
    const std::size_t nn = agg.size();
    std::vector<std::size_t> start(count + 1, 0);
    for (std::uint32_t a : agg)
        if (a != kNone) ++start[a + 1];
    for (std::size_t a = 0; a < count; ++a) start[a + 1] += start[a];
    std::vector<std::uint32_t> members(start.back());
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < nn; ++i)
            if (agg[i] != kNone) members[next[agg[i]]++] = static_cast<std::uint32_t>(i);
    }
    const std::size_t nf = nn * block;
    std::vector<double> q;  // Q rows, fine row major
    par::fresh_array(q, nf * m);
    std::vector<double> bc(count * m * m, 0.0);
    std::vector<char> kept(count * m, 0);
    for_rows(count, [&](std::size_t a0, std::size_t a1) {
        std::vector<std::size_t> rows;
        for (std::size_t a = a0; a < a1; ++a) {
            rows.clear();
            for (std::size_t k = start[a]; k < start[a + 1]; ++k)
                for (std::size_t c = 0; c < block; ++c) rows.push_back(members[k] * block + c);
            for (std::size_t r : rows) std::copy_n(&b[r * m], m, &q[r * m]);
            double* rc = &bc[a * m * m];
            for (std::size_t j = 0; j < m; ++j) {
                double o = 0.0;
                for (std::size_t r : rows) o += q[r * m + j] * q[r * m + j];
                for (int pass = 0; pass < 2; ++pass)
                    for (std::size_t i = 0; i < j; ++i) {
                        if (!kept[a * m + i]) continue;
                        double h = 0.0;
                        for (std::size_t r : rows) h += q[r * m + i] * q[r * m + j];
                        for (std::size_t r : rows) q[r * m + j] -= h * q[r * m + i];
                        rc[i * m + j] += h;
                    }
                double nrm = 0.0;
                for (std::size_t r : rows) nrm += q[r * m + j] * q[r * m + j];
                nrm = std::sqrt(nrm);
                if (o > 0.0 && nrm > 1e-10 * std::sqrt(o)) {
                    for (std::size_t r : rows) q[r * m + j] /= nrm;
                    rc[j * m + j] = nrm;
                    kept[a * m + j] = 1;
                } else {
                    for (std::size_t r : rows) q[r * m + j] = 0.0;
                }
            }
        }
    }, agg.size() * block * m * m);
    // P's rows counted, then written in place, on the workers.
    CsrMatrix p;
    p.nrows = nf;
    p.ncols = count * m;
    p.row_ptr.assign(nf + 1, 0);
    auto row_entries = [&](std::size_t r, auto&& put) {
        const std::uint32_t a = agg[r / block];
        if (a != kNone)
            for (std::size_t j = 0; j < m; ++j)
                if (kept[a * m + j] && q[r * m + j] != 0.0) put(a * m + j, q[r * m + j]);
    };
    for_rows(nf, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            std::size_t len = 0;
            row_entries(r, [&](std::size_t, double) { ++len; });
            p.row_ptr[r + 1] = len;
        }
    });
    for (std::size_t r = 0; r < nf; ++r) p.row_ptr[r + 1] += p.row_ptr[r];
    par::fresh_array(p.col_idx, p.row_ptr[nf]);
    par::fresh_array(p.values, p.row_ptr[nf]);
    for_rows(nf, [&](std::size_t r0, std::size_t r1) {
        std::size_t at = p.row_ptr[r0];
        for (std::size_t r = r0; r < r1; ++r)
            row_entries(r, [&](std::size_t c, double v) {
                p.col_idx[at] = static_cast<std::uint32_t>(c);
                p.values[at++] = v;
            });
    });
    return {std::move(p), std::move(bc)};
}

// P = P_t - omega D^-1 A P_t, row by row.
CsrMatrix smooth_prolongator(const CsrMatrix& a, const std::vector<double>& inv_diag, double omega,
                             const CsrMatrix& pt) {
    return build_rows(a.nrows, pt.ncols, a.nnz(), [&](std::size_t i, Accumulator& acc, RowsOut& out) {
        const std::uint32_t tag = static_cast<std::uint32_t>(i);
        if (out.lens) {
            // Counting: the row's columns alone.
            for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
                const std::size_t c = a.col_idx[k];
                for (std::size_t l = pt.row_ptr[c]; l < pt.row_ptr[c + 1]; ++l) acc.at(pt.col_idx[l], tag);
            }
            for (std::size_t l = pt.row_ptr[i]; l < pt.row_ptr[i + 1]; ++l) acc.at(pt.col_idx[l], tag);
            acc.emit(out);
            return;
        }
        const double f = -omega * inv_diag[i];
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
            const std::size_t c = a.col_idx[k];
            const double av = f * a.values[k];
            for (std::size_t l = pt.row_ptr[c]; l < pt.row_ptr[c + 1]; ++l)
                acc.add(pt.col_idx[l], av * pt.values[l], tag);
        }
        for (std::size_t l = pt.row_ptr[i]; l < pt.row_ptr[i + 1]; ++l) acc.add(pt.col_idx[l], pt.values[l], tag);
        acc.emit(out);
    });
}

// Columns met while forming one block row, m values each: a tag and a slot
// per column of the whole range, values only for the columns met.
struct BlockAccumulator {
    std::size_t m;
    std::size_t base = 0;  // the first column of the range covered
    std::vector<std::uint32_t> tag, slot, used;
    std::vector<double> vals;
    explicit BlockAccumulator(std::size_t width) : m(width) {}
    // Columns lo..hi (exclusive) may be met from here on; none is met yet.
    void cover(std::size_t lo, std::size_t hi) {
        base = lo;
        tag.assign(hi - lo, kNone);
        slot.resize(hi - lo);
    }
    double* at(std::uint32_t c, std::uint32_t t) {
        const std::size_t e = c - base;
        if (tag[e] != t) {
            tag[e] = t;
            slot[e] = static_cast<std::uint32_t>(used.size());
            used.push_back(c);
            vals.resize(used.size() * m, 0.0);
        }
        return &vals[std::size_t(slot[e]) * m];
    }
    const double* get(std::uint32_t c) const { return &vals[std::size_t(slot[c - base]) * m]; }
    void clear() {
        used.clear();
        vals.clear();
    }
};

// The columns lo..hi (exclusive) of rows r0..r1 of a (columns increase along a row).
std::pair<std::size_t, std::size_t> column_span(const CsrMatrix& a, std::size_t r0, std::size_t r1) {
    std::size_t lo = SIZE_MAX, hi = 0;
    for (std::size_t i = r0; i < r1; ++i)
        if (a.row_ptr[i + 1] > a.row_ptr[i]) {
            lo = std::min<std::size_t>(lo, a.col_idx[a.row_ptr[i]]);
            hi = std::max<std::size_t>(hi, a.col_idx[a.row_ptr[i + 1] - 1] + std::size_t{1});
        }
    return lo < hi ? std::pair{lo, hi} : std::pair{std::size_t{0}, std::size_t{0}};
}

// R A P by coarse nodes of m rows: (R_I A) P for the m rows of node I at
// once. Each value of a row is a sum in a fixed order (R's entries, then A's
// in column order, then P's), whatever part of the work the node falls in.
// R's values are its own when stored, else gathered from P through r_at.
CsrMatrix galerkin_product(const CsrMatrix& a, const CsrMatrix& p, const CsrMatrix& r,
                           const std::vector<std::uint32_t>& r_at, std::size_t m) {
    const std::size_t nc = r.nrows;
    const std::size_t nodes = nc / m;
    // Node ranges dealt to the threads as they finish one; the accumulators
    // are each thread's own, made on it at its first range, and the fine ones
    // cover only the columns the range can meet (each thread maps and fills
    // about its share of the fine rows, not all of them).
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(par::n_threads(), nodes / 4));
    const auto parts = par::ranges(
        nodes, threads == 1 ? 1 : std::max(threads, std::min(nodes / 4, threads * tuning::kDealtPartsPerThread)));
    std::vector<RowsOut> out(parts.size());
    struct Accumulators {
        BlockAccumulator rv, ra, ap;
    };
    std::vector<std::optional<Accumulators>> scratch(threads);
    // The block width as a constant where it is one of the usual (1, 3, 6): the
    // loops over a block's m values then unroll; each value's sums are the same.
    const auto run = [&](auto width) {
        constexpr std::size_t kM = decltype(width)::value;
        const std::size_t mm = kM ? kM : m;
        auto work = [&](std::size_t slot, std::size_t j) {
            if (!scratch[slot]) {
                scratch[slot].emplace(Accumulators{BlockAccumulator(m), BlockAccumulator(m), BlockAccumulator(m)});
                scratch[slot]->ap.cover(0, nc);
            }
            BlockAccumulator& rv = scratch[slot]->rv;
            BlockAccumulator& ra = scratch[slot]->ra;
            BlockAccumulator& ap = scratch[slot]->ap;
            const auto [flo, fhi] = column_span(r, parts[j].first * m, parts[j].second * m);
            const auto [alo, ahi] = column_span(a, flo, fhi);
            rv.cover(flo, fhi);
            ra.cover(alo, ahi);
            RowsOut& o = out[j];
            for (std::size_t node = parts[j].first; node < parts[j].second; ++node) {
                const std::uint32_t tag = static_cast<std::uint32_t>(node);
                // R's rows of the node as m values per fine column.
                for (std::size_t q = 0; q < mm; ++q) {
                    const std::size_t i = node * mm + q;
                    for (std::size_t k = r.row_ptr[i]; k < r.row_ptr[i + 1]; ++k)
                        rv.at(r.col_idx[k], tag)[q] = r.values.empty() ? p.values[r_at[k]] : r.values[k];
                }
                std::sort(rv.used.begin(), rv.used.end());
                for (std::uint32_t f : rv.used) {
                    for (std::size_t l = a.row_ptr[f]; l < a.row_ptr[f + 1]; ++l) {
                        double* t = ra.at(a.col_idx[l], tag);
                        const double* w = rv.get(f);
                        const double av = a.values[l];
                        for (std::size_t q = 0; q < mm; ++q) t[q] += w[q] * av;
                    }
                }
                rv.clear();
                std::sort(ra.used.begin(), ra.used.end());
                for (std::uint32_t c : ra.used) {
                    for (std::size_t l = p.row_ptr[c]; l < p.row_ptr[c + 1]; ++l) {
                        double* t = ap.at(p.col_idx[l], tag);
                        const double* w = ra.get(c);
                        const double pval = p.values[l];
                        for (std::size_t q = 0; q < mm; ++q) t[q] += w[q] * pval;
                    }
                }
                ra.clear();
                std::sort(ap.used.begin(), ap.used.end());
                for (std::size_t q = 0; q < mm; ++q) {
                    const std::size_t i = node * mm + q;
                    std::size_t len = 0;
                    bool diag = false;
                    auto put = [&](std::uint32_t col, double v) {
                        o.cols.push_back(col);
                        o.vals.push_back(v);
                        ++len;
                    };
                    for (std::uint32_t col : ap.used) {
                        double v = ap.get(col)[q];
                        if (col > i && !diag) {
                            put(static_cast<std::uint32_t>(i), 1.0);  // decoupled: no fine unknown reaches it
                            diag = true;
                        }
                        if (col == i) {
                            diag = true;
                            if (v == 0.0) v = 1.0;
                        } else if (v == 0.0) {
                            continue;
                        }
                        put(col, v);
                    }
                    if (!diag) put(static_cast<std::uint32_t>(i), 1.0);
                    o.len.push_back(len);
                }
                ap.clear();
            }
        };
        par::run_dealt(parts.size(), threads, work, "a scoped thread panicked");
    };
    switch (m) {
        case 1: run(std::integral_constant<std::size_t, 1>{}); break;
        case 3: run(std::integral_constant<std::size_t, 3>{}); break;
        case 6: run(std::integral_constant<std::size_t, 6>{}); break;
        default: run(std::integral_constant<std::size_t, 0>{});
    }
    return join(nc, nc, out);
}

// rc = R res over m interleaved columns, each sum in R's entry order. R's
// values are its own when stored, else gathered from P's through r_at. One:
// m is 1 (the single-vector cycle), known to the compiler.
template <bool One>
void restrict_residual(const CsrMatrix& rv, const double* pvals, const std::uint32_t* at, const double* res,
                       double* rc, std::size_t columns) {
    const std::size_t m = One ? 1 : columns;
    for_rows(rv.nrows, [&](std::size_t i0, std::size_t i1) {
        double sum[block_rows::kWidth];
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j0 = 0; j0 < m; j0 += block_rows::kWidth) {
                const std::size_t w = std::min(block_rows::kWidth, m - j0);
                for (std::size_t j = 0; j < w; ++j) sum[j] = 0.0;
                for (std::size_t k = rv.row_ptr[i]; k < rv.row_ptr[i + 1]; ++k) {
                    const double pv = rv.values.empty() ? pvals[at[k]] : rv.values[k];
                    const double* rr = res + static_cast<std::size_t>(rv.col_idx[k]) * m + j0;
                    for (std::size_t j = 0; j < w; ++j) sum[j] += pv * rr[j];
                }
                std::copy(sum, sum + w, rc + i * m + j0);
            }
    }, rv.nnz());
}

}  // namespace

std::vector<double> SaAmg::rigid_body_modes(const CsrMatrix& a, std::size_t block, std::span<const double> coords,
                                            std::size_t& modes) {
    QOR_CHECK(block >= 1 && block <= 3, "rigid-body modes need 1, 2 or 3 unknowns per node, not " +
                                            std::to_string(block));
    if (block == 1) {
        modes = 1;
        std::vector<double> b;
        par::fresh_array(b, a.nrows);  // every entry written below, on the workers
        for_rows(a.nrows, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) b[i] = a.row_ptr[i + 1] - a.row_ptr[i] <= 1 ? 0.0 : 1.0;
        });
        return b;
    }
    const std::size_t nn = a.nrows / block;
    QOR_CHECK(nn * block == a.nrows && coords.size() == 3 * nn,
              "lengths must be equal: " + std::to_string(coords.size() / 3) + " node coordinates for " +
                  std::to_string(a.nrows) + " rows of " + std::to_string(block) + " per node");
    modes = block == 3 ? 6 : 3;
    double c[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < nn; ++i)
        for (int k = 0; k < 3; ++k) c[k] += coords[3 * i + k];
    for (double& v : c) v = nn ? v / static_cast<double>(nn) : 0.0;
    std::vector<double> b(a.nrows * modes, 0.0);
    for (std::size_t i = 0; i < nn; ++i) {
        const double x = coords[3 * i] - c[0], y = coords[3 * i + 1] - c[1], z = coords[3 * i + 2] - c[2];
        double* r = &b[i * block * modes];
        if (block == 2) {
            // rows ux, uy; modes tx, ty, rz
            r[0] = 1.0, r[2] = -y;
            r[modes + 1] = 1.0, r[modes + 2] = x;
        } else {
            // rows ux, uy, uz; modes tx, ty, tz, rz, rx, ry
            r[0] = 1.0, r[3] = -y, r[5] = z;
            r[modes + 1] = 1.0, r[modes + 3] = x, r[modes + 4] = -z;
            r[2 * modes + 2] = 1.0, r[2 * modes + 4] = y, r[2 * modes + 5] = -x;
        }
    }
    for (std::size_t i = 0; i < a.nrows; ++i)
        if (a.row_ptr[i + 1] - a.row_ptr[i] <= 1) std::fill_n(&b[i * modes], modes, 0.0);
    return b;
}

SaAmg SaAmg::build(const CsrMatrix& a, std::size_t block, std::span<const double> coords) {
    QOR_CHECK(a.nrows == a.ncols, "the multigrid matrix must be square");
    QOR_CHECK(a.nrows < kNone, "the multigrid takes fewer than 2^32 rows");
    SaAmg amg;
    amg.fine_nnz_ = a.nnz();
    std::size_t m = 0;
    std::vector<double> b = rigid_body_modes(a, block, coords, m);
    Level lv;
    lv.fine = &a;
    lv.n = a.nrows;
    std::size_t bs = block;
    double eps = block == 1 ? kScalarStrength : kStrength;
    amg.levels_.push_back(std::move(lv));
    // The stages of a level on a large mesh take seconds together (their parallel parts
    // do not poll): the caller's stop is looked at between them.
    while (true) {
        qor::poll_interrupt();
        Level& cur = amg.levels_.back();
        const CsrMatrix& av = cur.fine ? *cur.fine : cur.a;
        cur.inv_diag = inverse_diagonal(av, cur.reach);
        cur.near = near_columns(av, cur.reach);
        cur.lmax = 1.1 * largest_eigenvalue(av, cur.near, cur.inv_diag, cur.reach);
        if (cur.n <= kCoarsestRows || amg.levels_.size() >= kMaxLevels) break;
        qor::poll_interrupt();
        // The graph is dropped before the prolongator is made.
        auto [agg, count] = aggregate(strong_graph(av, bs, eps));
        const std::size_t nn = cur.n / bs;
        if (count == 0 || static_cast<double>(count) > kKeptNodes * static_cast<double>(nn)) break;
        auto [pt, bc] = tentative(agg, count, bs, b, m);
        b = std::move(bc);  // the fine modes are not needed past here
        qor::poll_interrupt();
        cur.p = smooth_prolongator(av, cur.inv_diag, kProlongatorDamping / cur.lmax, pt);
        pt = CsrMatrix{};
        qor::poll_interrupt();
        // One column an aggregate: R's values stored in its own order
        // (restriction reads them in a stream, not gathered from P), written
        // as the transpose is made, in place of their positions.
        cur.r = transpose(cur.p, m == 1, cur.r_at);
        Level next;
        qor::poll_interrupt();
        next.a = galerkin_product(av, cur.p, cur.r, cur.r_at, m);
        next.n = next.a.nrows;
        bs = m;
        eps *= 0.5;
        amg.levels_.push_back(std::move(next));
    }
    amg.scratch_.resize(amg.levels_.size());
    amg.block_scratch_.resize(amg.levels_.size());
    if (amg.levels_.back().n > kMaxDenseRows) {
        // Coarsening stalled on a large level: it stays a smoothed level.
        amg.smoothed_last_ = true;
        return amg;
    }
    qor::poll_interrupt();
    // The last level is factorised dense; it keeps no prolongator.
    Level last = std::move(amg.levels_.back());
    amg.levels_.pop_back();
    const CsrMatrix& lvv = last.fine ? *last.fine : last.a;
    const std::size_t n = last.n;
    amg.coarse_n_ = n;
    amg.coarse_nnz_ = lvv.nnz();
    std::vector<double>& l = amg.coarse_l_;
    l.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = lvv.row_ptr[i]; k < lvv.row_ptr[i + 1]; ++k) l[i * n + lvv.col_idx[k]] = lvv.values[k];
    }
    double dmax = 0.0;
    for (std::size_t i = 0; i < n; ++i) dmax = std::max(dmax, std::abs(l[i * n + i]));
    amg.coarse_skip_.assign(n, 0);
    std::vector<char>& skip = amg.coarse_skip_;
    // Columns j0..j1 of rows i0..i1 below them, the columns' diagonals final:
    // l_ij = (l_ij - sum_k<j l_ik l_jk, in the order of k) / l_jj, 0 in a
    // skipped column; four rows at once (four sums in flight, each entry's
    // operations as alone).
    auto below = [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
        std::size_t i = i0;
        for (; i + 4 <= i1; i += 4) {
            double* r0 = &l[i * n];
            double* r1 = r0 + n;
            double* r2 = r1 + n;
            double* r3 = r2 + n;
            for (std::size_t j = j0; j < j1; ++j) {
                if (skip[j]) {
                    r0[j] = r1[j] = r2[j] = r3[j] = 0.0;
                    continue;
                }
                const double* lj = &l[j * n];
                double s0 = r0[j], s1 = r1[j], s2 = r2[j], s3 = r3[j];
                for (std::size_t k = 0; k < j; ++k) {
                    const double v = lj[k];
                    s0 -= r0[k] * v;
                    s1 -= r1[k] * v;
                    s2 -= r2[k] * v;
                    s3 -= r3[k] * v;
                }
                const double ljj = lj[j];
                r0[j] = s0 / ljj;
                r1[j] = s1 / ljj;
                r2[j] = s2 / ljj;
                r3[j] = s3 / ljj;
            }
        }
        for (; i < i1; ++i) {
            double* li = &l[i * n];
            for (std::size_t j = j0; j < j1; ++j) {
                if (skip[j]) {
                    li[j] = 0.0;
                    continue;
                }
                const double* lj = &l[j * n];
                double s = li[j];
                for (std::size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
                li[j] = s / lj[j];
            }
        }
    };
    // By panels of columns: a panel's own rows on this thread, column by
    // column, then every row below it on the workers.
    constexpr std::size_t kPanel = 32;
    for (std::size_t j0 = 0; j0 < n; j0 += kPanel) {
        const std::size_t j1 = std::min(n, j0 + kPanel);
        for (std::size_t j = j0; j < j1; ++j) {
            double d = l[j * n + j];
            for (std::size_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
            if (!(d > 1e-13 * dmax)) {
                skip[j] = 1;
                l[j * n + j] = 1.0;
            } else {
                l[j * n + j] = std::sqrt(d);
            }
            below(j + 1, j1, j, j + 1);
        }
        for_rows(n - j1, [&](std::size_t i0, std::size_t i1) { below(j1 + i0, j1 + i1, j0, j1); },
                 (n - j1) * (j1 - j0) * j1);
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) l[i * n + j] = 0.0;
    return amg;
}

bool SaAmg::has_near_rows(const CsrMatrix& a) const {
    return !levels_.empty() && levels_[0].fine == &a && !levels_[0].near.empty();
}

void SaAmg::near_rows(std::span<const double> x, std::span<double> y, std::size_t r0) const {
    QOR_CHECK(!levels_.empty() && !levels_[0].near.empty(), "the multigrid keeps no offsets of its finest matrix");
    const Level& lv = levels_[0];
    QOR_CHECK(x.size() == lv.n && r0 <= lv.n && y.size() <= lv.n - r0,
              "index out of range: rows " + std::to_string(r0) + " to " + std::to_string(r0 + y.size()) + " of " +
                  std::to_string(lv.n) + " for " + std::to_string(x.size()) + " values");
    const SweepRows rows(*lv.fine, lv.near);
    for (std::size_t r = 0; r < y.size(); ++r) y[r] = rows.dot(r0 + r, x.data());
}

std::vector<std::size_t> SaAmg::level_rows() const {
    std::vector<std::size_t> out;
    for (const Level& lv : levels_) out.push_back(lv.n);
    if (!smoothed_last_) out.push_back(coarse_n_);
    return out;
}

double SaAmg::operator_complexity() const {
    std::size_t total = 0;
    for (const Level& lv : levels_) total += lv.fine ? lv.fine->nnz() : lv.a.nnz();
    total += coarse_nnz_;
    return fine_nnz_ ? static_cast<double>(total) / static_cast<double>(fine_nnz_) : 1.0;
}

std::size_t SaAmg::bytes() const {
    auto csr = [](const CsrMatrix& m) { return m.row_ptr.size() * 8 + m.col_idx.size() * 4 + m.values.size() * 8; };
    std::size_t total = coarse_l_.size() * 8;
    for (const Level& lv : levels_) total += csr(lv.a) + csr(lv.p) + csr(lv.r) + lv.r_at.size() * 4 + lv.inv_diag.size() * 8 +
                 lv.near.size() * 2;
    return total;
}

void SaAmg::apply(std::span<const double> r, std::span<double> z) const {
    const std::size_t n = levels_.empty() ? coarse_n_ : levels_[0].n;
    QOR_CHECK(r.size() == n && z.size() == n, "lengths must be equal: r has " + std::to_string(r.size()) +
                                                  " values, z " + std::to_string(z.size()) + ", rows " +
                                                  std::to_string(n));
    // From z = 0: the first smoothing step and the coarse solve write z before they read it.
    if (levels_.empty()) {
        coarse_solve(r, z);
        return;
    }
    cycle(0, r, z);
}

void SaAmg::coarse_solve(std::span<const double> b, std::span<double> x) const {
    const std::size_t n = coarse_n_;
    const double* l = coarse_l_.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (coarse_skip_[i]) {
            x[i] = 0.0;
            continue;
        }
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * x[k];
        x[i] = s / l[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        if (coarse_skip_[i]) {
            x[i] = 0.0;
            continue;
        }
        double s = x[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
        x[i] = s / l[i * n + i];
    }
}

// Degree-2 Chebyshev on D^-1 A over [lmax / ratio, lmax]. With zero_start
// it starts from x = 0 (x's values on entry are not read) and s.res holds
// b - A x on exit (for the restriction).
void SaAmg::smooth(const Level& lv, std::span<const double> b, std::span<double> x, bool zero_start,
                   Scratch& s) const {
    const std::size_t n = lv.n;
    const CsrMatrix& av = lv.fine ? *lv.fine : lv.a;
    const SweepRows rows(av, lv.near);
    const double lmax = lv.lmax, lmin = lv.lmax / kChebyshevRatio;
    const double theta = 0.5 * (lmax + lmin), delta = 0.5 * (lmax - lmin);
    const double sigma = theta / delta, rho0 = 1.0 / sigma;
    const double rho1 = 1.0 / (2.0 * sigma - rho0);
    const double c1 = rho1 * rho0, c2 = 2.0 * rho1 / delta;
    const double* dinv = lv.inv_diag.data();
    // Mapped on the workers on first use (every entry is written before it is read).
    if (s.res.size() != n) par::fresh_array(s.res, n);
    if (s.d.size() != n) par::fresh_array(s.d, n);
    double* res = s.res.data();
    double* t = s.d.data();  // w from a zero start, else d
    const double* bp = b.data();
    double* xp = x.data();
    if (zero_start) {
        // d is held in x and x = d + w is completed in the last pass.
        for_rows(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                res[i] = bp[i];
                xp[i] = dinv[i] * res[i] / theta;
            }
        }, av.nnz());
        lagged_passes(
            n, lv.reach, av.nnz(),
            [&](std::size_t i) {
                res[i] -= rows.dot(i, xp);
                t[i] = c1 * xp[i] + c2 * dinv[i] * res[i];
            },
            [&](std::size_t i) {
                res[i] -= rows.dot(i, t);
                xp[i] += t[i];
            });
        return;
    }
    lagged_passes(
        n, lv.reach, av.nnz(),
        [&](std::size_t i) {
            res[i] = bp[i] - rows.dot(i, xp);
            t[i] = dinv[i] * res[i] / theta;
        },
        [&](std::size_t i) {
            res[i] -= rows.dot(i, t);
            const double w = c1 * t[i] + c2 * dinv[i] * res[i];
            xp[i] += t[i] + w;
        });
}

void SaAmg::cycle(std::size_t level, std::span<const double> b, std::span<double> x) const {
    if (level == levels_.size()) {
        coarse_solve(b, x);
        return;
    }
    const Level& lv = levels_[level];
    Scratch& s = scratch_[level];
    smooth(lv, b, x, true, s);
    if (smoothed_last_ && level + 1 == levels_.size()) {
        smooth(lv, b, x, false, s);
        return;
    }
    const std::size_t nc = lv.r.nrows;
    s.rc.resize(nc);
    s.xc.assign(nc, 0.0);
    restrict_residual<true>(lv.r, lv.p.values.data(), lv.r_at.data(), s.res.data(), s.rc.data(), 1);
    cycle(level + 1, s.rc, s.xc);
    const CsrMatrix& pv = lv.p;
    double* xp = x.data();
    for_rows(lv.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) xp[i] += row_dot(pv, i, s.xc.data());
    }, pv.nnz());
    smooth(lv, b, x, false, s);
}

void SaAmg::apply_block(std::span<const double> r, std::span<double> z, std::size_t m) const {
    const std::size_t n = levels_.empty() ? coarse_n_ : levels_[0].n;
    QOR_CHECK(m > 0 && r.size() == n * m && z.size() == n * m,
              "lengths must be equal: r has " + std::to_string(r.size()) + " values, z " + std::to_string(z.size()) +
                  ", for " + std::to_string(m) + " vectors of " + std::to_string(n) + " rows");
    std::fill(z.begin(), z.end(), 0.0);
    if (levels_.empty()) {
        coarse_solve_block(r.data(), z.data(), m);
        return;
    }
    cycle_block(0, r.data(), z.data(), m);
}

// coarse_solve column by column, the factor read once for all of them.
void SaAmg::coarse_solve_block(const double* b, double* x, std::size_t m) const {
    const std::size_t n = coarse_n_;
    const double* l = coarse_l_.data();
    std::vector<double> s(m);
    for (std::size_t i = 0; i < n; ++i) {
        double* xi = x + i * m;
        if (coarse_skip_[i]) {
            std::fill(xi, xi + m, 0.0);
            continue;
        }
        std::copy(b + i * m, b + i * m + m, s.begin());
        for (std::size_t k = 0; k < i; ++k) {
            const double lik = l[i * n + k];
            const double* xk = x + k * m;
            for (std::size_t j = 0; j < m; ++j) s[j] -= lik * xk[j];
        }
        const double d = l[i * n + i];
        for (std::size_t j = 0; j < m; ++j) xi[j] = s[j] / d;
    }
    for (std::size_t i = n; i-- > 0;) {
        double* xi = x + i * m;
        if (coarse_skip_[i]) {
            std::fill(xi, xi + m, 0.0);
            continue;
        }
        std::copy(xi, xi + m, s.begin());
        for (std::size_t k = i + 1; k < n; ++k) {
            const double lki = l[k * n + i];
            const double* xk = x + k * m;
            for (std::size_t j = 0; j < m; ++j) s[j] -= lki * xk[j];
        }
        const double d = l[i * n + i];
        for (std::size_t j = 0; j < m; ++j) xi[j] = s[j] / d;
    }
}

// smooth on m interleaved columns, each with smooth's operations in its order.
void SaAmg::smooth_block(const Level& lv, const double* b, double* x, bool zero_start, std::size_t m,
                         Scratch& s) const {
    const std::size_t n = lv.n;
    const CsrMatrix& av = lv.fine ? *lv.fine : lv.a;
    const double lmax = lv.lmax, lmin = lv.lmax / kChebyshevRatio;
    const double theta = 0.5 * (lmax + lmin), delta = 0.5 * (lmax - lmin);
    const double sigma = theta / delta, rho0 = 1.0 / sigma;
    const double rho1 = 1.0 / (2.0 * sigma - rho0);
    const double c1 = rho1 * rho0, c2 = 2.0 * rho1 / delta;
    const double* dinv = lv.inv_diag.data();
    s.res.resize(n * m);
    s.d.resize(n * m);
    double* res = s.res.data();
    double* t = s.d.data();
    const std::size_t entries = av.nnz();
    // One pass over the rows: each entry's product with src, then tail(i, e, product).
    const auto product_pass = [&](const double* src, auto&& tail) {
        for_rows(n, [&](std::size_t i0, std::size_t i1) {
            double ax[block_rows::kWidth];
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j0 = 0; j0 < m; j0 += block_rows::kWidth) {
                    const std::size_t w = std::min(block_rows::kWidth, m - j0);
                    block_rows::row_sums(av.values.data(), av.col_idx.data(), av.row_ptr[i], av.row_ptr[i + 1], src,
                                         m, j0, w, ax);
                    for (std::size_t j = 0; j < w; ++j) tail(i, i * m + j0 + j, ax[j]);
                }
        }, entries);
    };
    if (zero_start) {
        for_rows(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = 0; j < m; ++j) {
                    const std::size_t e = i * m + j;
                    res[e] = b[e];
                    x[e] = dinv[i] * res[e] / theta;
                }
        }, entries);
        product_pass(x, [&](std::size_t i, std::size_t e, double ax) {
            res[e] -= ax;
            t[e] = c1 * x[e] + c2 * dinv[i] * res[e];
        });
        product_pass(t, [&](std::size_t, std::size_t e, double ax) {
            res[e] -= ax;
            x[e] += t[e];
        });
        return;
    }
    product_pass(x, [&](std::size_t i, std::size_t e, double ax) {
        res[e] = b[e] - ax;
        t[e] = dinv[i] * res[e] / theta;
    });
    product_pass(t, [&](std::size_t i, std::size_t e, double ax) {
        res[e] -= ax;
        const double wv = c1 * t[e] + c2 * dinv[i] * res[e];
        x[e] += t[e] + wv;
    });
}

void SaAmg::cycle_block(std::size_t level, const double* b, double* x, std::size_t m) const {
    if (level == levels_.size()) {
        coarse_solve_block(b, x, m);
        return;
    }
    const Level& lv = levels_[level];
    Scratch& s = block_scratch_[level];
    smooth_block(lv, b, x, true, m, s);
    if (smoothed_last_ && level + 1 == levels_.size()) {
        smooth_block(lv, b, x, false, m, s);
        return;
    }
    const std::size_t nc = lv.r.nrows;
    s.rc.resize(nc * m);
    s.xc.assign(nc * m, 0.0);
    restrict_residual<false>(lv.r, lv.p.values.data(), lv.r_at.data(), s.res.data(), s.rc.data(), m);
    cycle_block(level + 1, s.rc.data(), s.xc.data(), m);
    const CsrMatrix& pv = lv.p;
    for_rows(lv.n, [&](std::size_t i0, std::size_t i1) {
        double px[block_rows::kWidth];
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j0 = 0; j0 < m; j0 += block_rows::kWidth) {
                const std::size_t w = std::min(block_rows::kWidth, m - j0);
                block_rows::row_sums(pv.values.data(), pv.col_idx.data(), pv.row_ptr[i], pv.row_ptr[i + 1],
                                     s.xc.data(), m, j0, w, px);
                for (std::size_t j = 0; j < w; ++j) x[i * m + j0 + j] += px[j];
            }
    }, pv.nnz());
    smooth_block(lv, b, x, false, m, s);
}

}  // namespace qor_linalg
