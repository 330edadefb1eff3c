// Supernodal triangular solves L Y = P B and L^T Z = Y on a block of
// right-hand sides (SparseCholesky::solve and solve_block).
//
// The right-hand sides are held row by row (n x r, the r values of a row
// side by side), so that the rows of a supernode are one contiguous w x r
// block and every update is a dense product with a block of L.
//
// Forward, supernode by supernode in ascending order: s gathers the current
// values of its P rows below (from Y, or from its region's block, see below;
// in place where the P rows are consecutive), then, column block by column
// block of 64, solves the block's triangle and subtracts the block's product
// from every row below it (its own rows, then the gathered ones), so that
// each column of L streams once; the gathered rows go back. Backward, in
// descending order: s gathers the final values of its P rows, subtracts
// L21^T of them from its own rows, then solves the transposed triangle in
// column blocks of 64 from the last (see upper_triangle for the order inside
// a block). The dense triangles and products take the block structure with
// them: a product over columns j0..j1 keeps each entry's terms ascending.
// The factor's solve plan (regions, parents, row counts) is made once with
// the factor.
//
// Regions: the maximal subtrees holding at most 1/16 of the factor's entries
// each (a cut that depends on the structure of L alone) solve forward on
// their own. A row of a region's supernode below the region's root lies in
// the root's rows; it is not updated in Y but in a zeroed block of the
// region (one row per row of the root), which is added into Y, region by
// region in ascending order of their roots, before the supernodes above the
// regions (the top) run.
//
// Every entry so gets a fixed sequence of operations: its right-hand side,
// the block of each region below it (top rows only), then each supernode's
// product terms, supernodes in ascending order (forward) and columns
// ascending within the block structure above, or rows ascending (backward).
// The sequence depends neither on r nor on the threads, so each column of a
// block solve equals its own single solve bit for bit, for any worker count.
// The dense steps come from kernel::solve_kernel() (solve_kernel.inc), one
// kernel per process, so this holds for the AVX2 kernel as for the portable.
//
// Threads: with two or more workers and enough work, workers take the
// regions, heaviest first (forward before the top, backward after it); the
// top runs on the calling thread, its large products split by rows
// (forward) or by columns (backward) over the workers. Nothing is allocated
// per supernode: each worker gathers into its own buffer and finds a row's
// place in the region block through its own row map.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "solve_kernel.hpp"
#include "solve_plan.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t kColumnBlock = 64;
// Products of at least this many multiply-adds are split over the workers.
constexpr double kSplitWork = 1 << 17;
// Trees with less work (entries of L times right-hand sides) solve serially.
constexpr double kTreeWork = 1 << 20;
// A region holds at most this share of the factor's entries.
constexpr double kRegionShare = 1.0 / 16.0;

// Buffers of one worker: gathered rows and the row map of its region.
struct Scratch {
    std::unique_ptr<double[]> rows;
    std::unique_ptr<std::uint32_t[]> map;
};

// Asks for the lines of the diagonal block L(j0:j1, j0:j1) of a supernode's
// block (leading dimension m), columns j0..j1-1 from their diagonal down:
// the triangles read short pieces of many columns, which the hardware does
// not fetch ahead on its own.
template <class T>
void prefetch_triangle(const T* blk, std::size_t m, std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
        const char* p = reinterpret_cast<const char*>(blk + j * m + j);
        const char* e = reinterpret_cast<const char*>(blk + j * m + j1);
        for (p -= reinterpret_cast<std::uintptr_t>(p) & 63; p < e; p += 64) __builtin_prefetch(p);
    }
}

// One row of r (a multiple of 4) right-hand sides, inline: a call to memcpy
// per row costs more than the copy (the empty asm keeps the compiler from
// making the loop that call again).
inline void copy_row(double* __restrict d, const double* __restrict s, std::size_t r) {
    typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
    for (std::size_t c = 0; c < r; c += 4) {
        V4 v = *reinterpret_cast<const V4*>(s + c);
#if defined(__AVX__)
        __asm__("" : "+x"(v));
#else
        __asm__("" : "+m"(v));
#endif
        *reinterpret_cast<V4*>(d + c) = v;
    }
}

// Block s of the factor as stored: doubles, or floats for a single factor.
template <class T>
const T* block_of(const SparseCholesky& f, std::size_t s) {
    if constexpr (sizeof(T) == sizeof(float))
        return f.single_blocks[s].data();
    else
        return f.blocks[s].data();
}

std::size_t block_bytes(const SparseCholesky& f, std::size_t s) {
    return f.blocks.empty() ? f.single_blocks[s].size_bytes() : f.blocks[s].size_bytes();
}

std::size_t block_entries(const SparseCholesky& f, std::size_t s) {
    return f.blocks.empty() ? f.single_blocks[s].size() : f.blocks[s].size();
}

// Fetches the row lists and blocks of the supernodes to come, in solve
// order, up to kAhead bytes past the one being solved: the many small blocks
// at the leaves are each too short for the hardware to fetch ahead.
class Ahead {
public:
    static constexpr std::size_t kAhead = 16384;

    Ahead(const SparseCholesky& f, const std::size_t* seq, std::size_t count, bool down)
        : f_(f), seq_(seq), count_(count), down_(down) {}

    // Before solving the k-th supernode in solve order.
    void at(std::size_t k) {
        if (next_ <= k) {
            next_ = k + 1;
            off_ = 0;
            lead_ = 0;
        } else {
            lead_ -= bytes(node(k));
        }
        while (lead_ < kAhead && next_ < count_) {
            const std::size_t s = node(next_);
            const std::size_t size = bytes(s);
            const std::size_t end = std::min(size, off_ + kAhead - lead_);
            const std::size_t nr = f_.super_rows[s].size() * sizeof(std::size_t);
            if (off_ < nr) fetch(f_.super_rows[s].data(), off_, std::min(end, nr));
            if (end > nr) fetch(f_.blocks.empty() ? static_cast<const void*>(f_.single_blocks[s].data()) : f_.blocks[s].data(),
                                std::max(off_, nr) - nr, end - nr);
            lead_ += end - off_;
            off_ = end;
            if (off_ == size) ++next_, off_ = 0;
        }
    }

private:
    std::size_t node(std::size_t k) const { return seq_[down_ ? count_ - 1 - k : k]; }
    std::size_t bytes(std::size_t s) const {
        return f_.super_rows[s].size() * sizeof(std::size_t) + block_bytes(f_, s);
    }
    static void fetch(const void* base, std::size_t b, std::size_t e) {
        const char* p = static_cast<const char*>(base) + b;
        const char* q = static_cast<const char*>(base) + e;
        for (p -= reinterpret_cast<std::uintptr_t>(p) & 63; p < q; p += 64) __builtin_prefetch(p);
    }

    const SparseCholesky& f_;
    const std::size_t* seq_;
    std::size_t count_;
    bool down_;
    std::size_t next_ = 0, off_ = 0, lead_ = 0;
};

}  // namespace

// The structure of the solves, from the factor's supernodes alone.
struct SolvePlan {
    double total = 0.0;                // entries of all blocks
    std::size_t max_rows = 0;          // most rows below a supernode
    std::vector<std::size_t> inner;    // rows of s inside its region (all for the top)
    std::vector<char> consecutive;     // the rows of s are consecutive
    std::vector<std::size_t> roots;    // root of each region, ascending
    std::vector<std::size_t> node_ptr; // supernodes of region i: nodes[node_ptr[i]..node_ptr[i+1])
    std::vector<std::size_t> nodes;
    std::vector<double> region_work;
    std::vector<std::size_t> top;      // supernodes above the regions, ascending
};

std::shared_ptr<const SolvePlan> make_solve_plan(const SparseCholesky& f) {
    auto plan = std::make_shared<SolvePlan>();
    SolvePlan& pl = *plan;
    const std::size_t ns = f.super_rows.size();
    QOR_CHECK(f.blocks.size() == ns || (f.blocks.empty() && f.single_blocks.size() == ns),
              "factor with inconsistent blocks");
    QOR_CHECK(f.n < std::size_t(UINT32_MAX), "matrix order too large for the solve's row maps");
    QOR_CHECK(f.super_start.size() == ns + 1 && f.super_rows.size() == ns, "factor with inconsistent supernodes");
    std::vector<std::uint32_t> owner(f.n);
    for (std::size_t s = 0; s < ns; ++s)
        for (std::size_t c = f.super_start[s]; c < f.super_start[s + 1]; ++c) owner[c] = std::uint32_t(s);
    std::vector<std::size_t> parent(ns, ns);
    std::vector<double> sub(ns, 0.0);
    pl.inner.assign(ns, 0);
    pl.consecutive.assign(ns, 0);
    for (std::size_t s = 0; s < ns; ++s) {
        const auto& rows = f.super_rows[s];
        sub[s] += double(block_entries(f, s));
        pl.total += double(block_entries(f, s));
        if (rows.empty()) continue;
        parent[s] = owner[rows.front()];
        sub[parent[s]] += sub[s];
        pl.inner[s] = rows.size();
        pl.consecutive[s] = rows.back() - rows.front() + 1 == rows.size();
        pl.max_rows = std::max(pl.max_rows, rows.size());
    }
    // Regions: maximal subtrees of at most kRegionShare of the entries,
    // numbered in ascending order of their roots.
    const double limit = pl.total * kRegionShare;
    std::vector<std::size_t> region(ns, ns);
    std::size_t nr = 0;
    for (std::size_t s = ns; s-- > 0;) {
        if (parent[s] < ns && region[parent[s]] < ns) region[s] = region[parent[s]];
        else if (sub[s] <= limit) region[s] = nr++;
    }
    pl.roots.resize(nr);
    for (std::size_t s = 0; s < ns; ++s)
        if (region[s] < ns) {
            region[s] = nr - 1 - region[s];
            pl.roots[region[s]] = s;  // the root is the last of its region
        }
    pl.node_ptr.assign(nr + 1, 0);
    for (std::size_t s = 0; s < ns; ++s)
        if (region[s] < ns) ++pl.node_ptr[region[s] + 1];
        else pl.top.push_back(s);
    for (std::size_t i = 0; i < nr; ++i) pl.node_ptr[i + 1] += pl.node_ptr[i];
    pl.nodes.resize(pl.node_ptr[nr]);
    std::vector<std::size_t> next(pl.node_ptr.begin(), pl.node_ptr.end() - 1);
    for (std::size_t s = 0; s < ns; ++s)
        if (region[s] < ns) pl.nodes[next[region[s]]++] = s;
    // Rows of a region's supernode that stay in the region come first.
    pl.region_work.assign(nr, 0.0);
    for (std::size_t i = 0; i < nr; ++i) {
        const std::size_t end = f.super_start[pl.roots[i] + 1];
        for (std::size_t k = pl.node_ptr[i]; k < pl.node_ptr[i + 1]; ++k) {
            const std::size_t s = pl.nodes[k];
            const auto& rows = f.super_rows[s];
            std::size_t in = rows.size();
            while (in > 0 && rows[in - 1] >= end) --in;
            pl.inner[s] = in;
        }
        pl.region_work[i] = sub[pl.roots[i]];
    }
    return plan;
}

namespace {

// The solves of a factor whose blocks hold T.
template <class T>
class Solver {
public:
    Solver(const SparseCholesky& f, const SolvePlan& plan, std::size_t r, unsigned workers)
        : f_(f), pl_(plan), k_(kernel::solve_kernel().steps<T>()), r_(r), p_(workers) {}

    void run(double* y) {
        const std::size_t nr = pl_.roots.size();
        const bool threaded = p_ >= 2 && pl_.total * double(r_) >= kTreeWork && nr >= 2;
        const std::size_t nw = threaded ? std::min<std::size_t>(p_, nr) : 1;
        std::vector<Scratch> scratch(nw);
        std::vector<std::size_t> block_ptr(nr + 1, 0);
        for (std::size_t i = 0; i < nr; ++i) block_ptr[i + 1] = block_ptr[i] + f_.super_rows[pl_.roots[i]].size() * r_;
        const std::unique_ptr<double[]> blocks(new double[std::max<std::size_t>(block_ptr[nr], 1)]());
        // Regions heaviest first.
        std::vector<std::size_t> order(nr);
        for (std::size_t i = 0; i < nr; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return pl_.region_work[a] > pl_.region_work[b] || (pl_.region_work[a] == pl_.region_work[b] && a < b);
        });
        auto regions = [&](bool fwd) {
            std::atomic<std::size_t> next{0};
            auto body = [&](std::size_t wi) {
                Scratch& sc = scratch[wi];
                for (std::size_t t; (t = next.fetch_add(1)) < nr;) {
                    const std::size_t i = order[t];
                    if (fwd) {
                        const auto& rows = f_.super_rows[pl_.roots[i]];
                        if (!rows.empty()) {
                            std::uint32_t* map = map_of(sc);
                            for (std::size_t k = 0; k < rows.size(); ++k) map[rows[k]] = std::uint32_t(k);
                        }
                        Ahead ahead(f_, pl_.nodes.data() + pl_.node_ptr[i], pl_.node_ptr[i + 1] - pl_.node_ptr[i], false);
                        for (std::size_t k = pl_.node_ptr[i]; k < pl_.node_ptr[i + 1]; ++k) {
                            ahead.at(k - pl_.node_ptr[i]);
                            if (k + 1 < pl_.node_ptr[i + 1]) prefetch_first(pl_.nodes[k + 1]);
                            forward(pl_.nodes[k], y, 1, blocks.get() + block_ptr[i], sc);
                        }
                    } else {
                        Ahead ahead(f_, pl_.nodes.data() + pl_.node_ptr[i], pl_.node_ptr[i + 1] - pl_.node_ptr[i], true);
                        for (std::size_t k = pl_.node_ptr[i + 1]; k-- > pl_.node_ptr[i];) {
                            ahead.at(pl_.node_ptr[i + 1] - 1 - k);
                            if (k > pl_.node_ptr[i]) prefetch_last(pl_.nodes[k - 1]);
                            backward(pl_.nodes[k], y, 1, sc);
                        }
                    }
                }
            };
            if (nw <= 1) body(0);
            else par::run_workers(nw, body, "solve thread panicked");
        };
        const std::size_t r = r_;
        regions(true);
        for (std::size_t i = 0; i < nr; ++i) {
            const auto& rows = f_.super_rows[pl_.roots[i]];
            const double* u = blocks.get() + block_ptr[i];
            if (r == 1) {
                for (std::size_t k = 0; k < rows.size(); ++k) y[rows[k]] += u[k];
            } else {
                for (std::size_t k = 0; k < rows.size(); ++k) {
                    double* yk = y + rows[k] * r;
                    const double* uk = u + k * r;
                    for (std::size_t c = 0; c < r; ++c) yk[c] += uk[c];
                }
            }
        }
        const unsigned parts = threaded ? p_ : 1;
        for (std::size_t k = 0; k < pl_.top.size(); ++k) {
            if (k + 1 < pl_.top.size()) prefetch_first(pl_.top[k + 1]);
            forward(pl_.top[k], y, parts, nullptr, scratch[0]);
        }
        for (std::size_t k = pl_.top.size(); k-- > 0;) {
            if (k > 0) prefetch_last(pl_.top[k - 1]);
            backward(pl_.top[k], y, parts, scratch[0]);
        }
        regions(false);
    }

private:
    // The first (forward) or last (backward) column block's triangle of s.
    void prefetch_first(std::size_t s) const {
        const std::size_t w = f_.super_start[s + 1] - f_.super_start[s];
        prefetch_triangle(block_of<T>(f_, s), w + f_.super_rows[s].size(), 0, std::min(w, kColumnBlock));
    }
    void prefetch_last(std::size_t s) const {
        const std::size_t w = f_.super_start[s + 1] - f_.super_start[s];
        const std::size_t j0 = w == 0 ? 0 : (w - 1) / kColumnBlock * kColumnBlock;
        prefetch_triangle(block_of<T>(f_, s), w + f_.super_rows[s].size(), j0, w);
    }

    std::uint32_t* map_of(Scratch& sc) const {
        if (!sc.map) sc.map.reset(new std::uint32_t[f_.n]);
        return sc.map.get();
    }
    double* rows_of(Scratch& sc) const {
        if (!sc.rows) sc.rows.reset(new double[pl_.max_rows * r_]);
        return sc.rows.get();
    }

    // body(b, e) over `count` items, on up to `parts` workers when `work`
    // (multiply-adds in all) pays for it.
    template <class Body>
    void split(std::size_t count, double work, unsigned parts, const Body& body) const {
        if (parts <= 1 || work < 2 * kSplitWork) {
            body(std::size_t{0}, count);
            return;
        }
        const std::size_t k = std::min<std::size_t>({parts, count, std::size_t(work / kSplitWork)});
        if (k <= 1) {
            body(std::size_t{0}, count);
            return;
        }
        const auto rs = par::ranges(count, k);
        par::run_workers(rs.size(), [&](std::size_t i) { body(rs[i].first, rs[i].second); }, "solve thread panicked");
    }

    // Forward step of s; rows below its region go to the region block u
    // (through the worker's row map).
    void forward(std::size_t s, double* y, unsigned parts, double* u, Scratch& sc) const {
        const std::size_t r = r_;
        const std::size_t f = f_.super_start[s];
        const std::size_t w = f_.super_start[s + 1] - f;
        const auto& rows = f_.super_rows[s];
        const std::size_t np = rows.size();
        const std::size_t m = w + np;
        const T* blk = block_of<T>(f_, s);
        double* own = y + f * r;
        const std::size_t in = pl_.inner[s];
        const bool direct = in == np && pl_.consecutive[s];
        double* t = np == 0 ? nullptr : direct ? y + rows.front() * r : rows_of(sc);
        const std::uint32_t* map = in < np ? sc.map.get() : nullptr;
        if (np > 0 && !direct) {
            if (r == 1) {
                for (std::size_t k = 0; k < in; ++k) t[k] = y[rows[k]];
                for (std::size_t k = in; k < np; ++k) t[k] = u[map[rows[k]]];
            } else {
                for (std::size_t k = 0; k < in; ++k) copy_row(t + k * r, y + rows[k] * r, r);
                for (std::size_t k = in; k < np; ++k)
                    copy_row(t + k * r, u + std::size_t(map[rows[k]]) * r, r);
            }
        }
        // Each column block: its triangle, then every row below it (own rows,
        // then the gathered ones), so that each column of L streams once.
        for (std::size_t j0 = 0; j0 < w; j0 += kColumnBlock) {
            const std::size_t j1 = std::min(w, j0 + kColumnBlock);
            k_.lower_triangle(blk, m, j0, j1, own, r);
            if (j1 < w) prefetch_triangle(blk, m, j1, std::min(w, j1 + kColumnBlock));
            const std::size_t below = w - j1;
            const double* xj = own + j0 * r;
            split(below + np, double(below + np) * double(j1 - j0) * double(r), parts,
                  [&](std::size_t b, std::size_t e) {
                      const T* lj = blk + j0 * m + j1;
                      if (b < below)
                          k_.product(lj + b, m, std::min(e, below) - b, j1 - j0, xj, own + (j1 + b) * r, r);
                      if (e > below) {
                          const std::size_t b2 = std::max(b, below) - below;
                          k_.product(lj + below + b2, m, e - below - b2, j1 - j0, xj, t + b2 * r, r);
                      }
                  });
        }
        if (np == 0 || direct) return;
        if (r == 1) {
            for (std::size_t k = 0; k < in; ++k) y[rows[k]] = t[k];
            for (std::size_t k = in; k < np; ++k) u[map[rows[k]]] = t[k];
        } else {
            for (std::size_t k = 0; k < in; ++k) copy_row(y + rows[k] * r, t + k * r, r);
            for (std::size_t k = in; k < np; ++k)
                copy_row(u + std::size_t(map[rows[k]]) * r, t + k * r, r);
        }
    }

    void backward(std::size_t s, double* y, unsigned parts, Scratch& sc) const {
        const std::size_t r = r_;
        const std::size_t f = f_.super_start[s];
        const std::size_t w = f_.super_start[s + 1] - f;
        const auto& rows = f_.super_rows[s];
        const std::size_t np = rows.size();
        const std::size_t m = w + np;
        const T* blk = block_of<T>(f_, s);
        double* own = y + f * r;
        if (np > 0) {
            const double* g;
            if (pl_.consecutive[s]) {
                g = y + rows.front() * r;
            } else {
                double* t = rows_of(sc);
                if (r == 1)
                    for (std::size_t k = 0; k < np; ++k) t[k] = y[rows[k]];
                else
                    for (std::size_t k = 0; k < np; ++k) copy_row(t + k * r, y + rows[k] * r, r);
                g = t;
            }
            split(w, double(np) * double(w) * double(r), parts, [&](std::size_t b, std::size_t e) {
                k_.product_transposed(blk + b * m + w, m, e - b, np, g, own + b * r, r);
            });
        }
        const std::size_t nb = (w + kColumnBlock - 1) / kColumnBlock;
        for (std::size_t bi = nb; bi-- > 0;) {
            const std::size_t j0 = bi * kColumnBlock;
            const std::size_t j1 = std::min(w, j0 + kColumnBlock);
            const std::size_t after = w - j1;
            if (j0 > 0) prefetch_triangle(blk, m, j0 - kColumnBlock, j0);
            split(j1 - j0, double(after) * double(j1 - j0) * double(r), parts, [&](std::size_t b, std::size_t e) {
                k_.product_transposed(blk + (j0 + b) * m + j1, m, e - b, after, own + j1 * r, own + (j0 + b) * r, r);
            });
            k_.upper_triangle(blk, m, j0, j1, own, r);
        }
    }

    const SparseCholesky& f_;
    const SolvePlan& pl_;
    const kernel::SolveSteps<T>& k_;
    std::size_t r_;
    unsigned p_;
};

}  // namespace

std::vector<double> SparseCholesky::solve(std::span<const double> b) const { return solve(b, par::n_threads()); }

std::vector<double> SparseCholesky::solve(std::span<const double> b, unsigned workers) const {
    QOR_CHECK(b.size() >= n, "right-hand side shorter than the matrix order");
    return solve_block(b.first(n), 1, workers);
}

std::vector<double> SparseCholesky::solve_block(std::span<const double> b, std::size_t nrhs) const {
    return solve_block(b, nrhs, par::n_threads());
}

std::vector<double> SparseCholesky::solve_block(std::span<const double> b, std::size_t nrhs, unsigned workers) const {
    QOR_CHECK(b.size() >= n * nrhs, "right-hand sides shorter than the matrix order times their count");
    const std::size_t r = nrhs;
    if (r == 0 || n == 0) return std::vector<double>(n * r);
    // Rows of w columns: one, or the right-hand sides padded to a multiple of 4.
    const std::size_t w = r == 1 ? 1 : (r + 3) / 4 * 4;
    const std::unique_ptr<double[]> y(new double[n * w]);
    // The permuted copies in and out gather from (and scatter to) r columns at once: on
    // the workers in row ranges where the block is large (copies only, so the same bits).
    const unsigned copiers = n * r >= (std::size_t{1} << 18) ? std::max(1u, workers) : 1u;
    auto rows = [&](const std::function<void(std::size_t, std::size_t)>& body) {
        const auto rs = par::ranges(n, std::min<std::size_t>(copiers, n / 4096 + 1));
        if (rs.size() <= 1)
            body(0, n);
        else
            par::run_workers(rs.size(), [&](std::size_t i) { body(rs[i].first, rs[i].second); },
                             "solve thread panicked");
    };
    if (r == 1) {
        rows([&](std::size_t k0, std::size_t k1) {
            for (std::size_t k = k0; k < k1; ++k) y[k] = b[perm[k]];
        });
    } else {
        rows([&](std::size_t k0, std::size_t k1) {
            for (std::size_t k = k0; k < k1; ++k) {
                double* yk = y.get() + k * w;
                for (std::size_t c = 0; c < r; ++c) yk[c] = b[c * n + perm[k]];
                for (std::size_t c = r; c < w; ++c) yk[c] = 0.0;
            }
        });
    }
    const std::shared_ptr<const SolvePlan> plan = solve_plan ? solve_plan : make_solve_plan(*this);
    if (blocks.empty() && !single_blocks.empty())
        Solver<float>(*this, *plan, w, workers == 0 ? 1 : workers).run(y.get());
    else
        Solver<double>(*this, *plan, w, workers == 0 ? 1 : workers).run(y.get());
    std::vector<double> x(n * r);
    if (r == 1) {
        rows([&](std::size_t k0, std::size_t k1) {
            for (std::size_t k = k0; k < k1; ++k) x[perm[k]] = y[k];
        });
    } else {
        rows([&](std::size_t k0, std::size_t k1) {
            for (std::size_t k = k0; k < k1; ++k)
                for (std::size_t c = 0; c < r; ++c) x[c * n + perm[k]] = y[k * w + c];
        });
    }
    return x;
}

}  // namespace qor_linalg::sparse_chol
