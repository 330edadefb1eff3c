// Supernodal triangular solves L Y = P B and L^T Z = Y on a block of
// right-hand sides (SparseCholesky::solve and solve_block).
//
// The right-hand sides are held row by row (n x r, the r values of a row
// side by side), so that the rows of a supernode are one contiguous w x r
// block and every update is a dense product with a block of L.
//
// Forward, supernode by supernode in ascending order: s solves its w x w
// triangle in column blocks of 64 (dense triangle, then the rows below it,
// in place), gathers the current values of its P rows below, subtracts
// L21 X_own from them and scatters them back (in place where the P rows are
// consecutive). Backward, in descending order: s gathers the final values of
// its P rows, subtracts L21^T of them from its own rows, then solves the
// transposed triangle in column blocks of 64 from the last.
//
// Regions: the maximal subtrees holding at most 1/64 of the factor's entries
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
#include <cstring>
#include <memory>

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "solve_kernel.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t kColumnBlock = 64;
// Products of at least this many multiply-adds are split over the workers.
constexpr double kSplitWork = 1 << 17;
// Trees with less work (entries of L times right-hand sides) solve serially.
constexpr double kTreeWork = 1 << 20;
// A region holds at most this share of the factor's entries.
constexpr double kRegionShare = 1.0 / 64.0;

// Buffers of one worker: gathered rows and the row map of its region.
struct Scratch {
    std::unique_ptr<double[]> rows;
    std::unique_ptr<std::uint32_t[]> map;
};

class Solver {
public:
    Solver(const SparseCholesky& f, std::size_t r, unsigned workers)
        : f_(f), k_(kernel::solve_kernel()), r_(r), p_(workers) {
        const std::size_t ns = f.blocks.size();
        QOR_CHECK(f.n < std::size_t(UINT32_MAX), "matrix order too large for the solve's row maps");
        std::vector<std::size_t> parent(ns, ns);
        std::vector<double> sub(ns, 0.0);
        inner_.assign(ns, 0);
        consecutive_.assign(ns, 0);
        std::size_t max_rows = 0;
        for (std::size_t s = 0; s < ns; ++s) {
            const auto& rows = f.super_rows[s];
            sub[s] += double(f.blocks[s].size());
            total_ += double(f.blocks[s].size());
            if (rows.empty()) continue;
            parent[s] = std::size_t(std::upper_bound(f.super_start.begin(), f.super_start.end(), rows.front()) -
                                    f.super_start.begin()) - 1;
            sub[parent[s]] += sub[s];
            inner_[s] = rows.size();
            consecutive_[s] = rows.back() - rows.front() + 1 == rows.size();
            max_rows = std::max(max_rows, rows.size());
        }
        max_rows_ = max_rows;
        // Regions: maximal subtrees of at most kRegionShare of the entries.
        const double limit = total_ * kRegionShare;
        region_.assign(ns, ns);
        for (std::size_t s = ns; s-- > 0;) {
            if (parent[s] < ns && region_[parent[s]] < ns) region_[s] = region_[parent[s]];
            else if (sub[s] <= limit) {
                region_[s] = roots_.size();
                roots_.push_back(s);
            }
        }
        // Regions in ascending order of their roots.
        const std::size_t nr = roots_.size();
        std::reverse(roots_.begin(), roots_.end());
        for (std::size_t s = 0; s < ns; ++s)
            if (region_[s] < ns) region_[s] = nr - 1 - region_[s];
        node_ptr_.assign(nr + 1, 0);
        for (std::size_t s = 0; s < ns; ++s)
            if (region_[s] < ns) ++node_ptr_[region_[s] + 1];
            else top_.push_back(s);
        for (std::size_t i = 0; i < nr; ++i) node_ptr_[i + 1] += node_ptr_[i];
        nodes_.resize(node_ptr_[nr]);
        std::vector<std::size_t> next(node_ptr_.begin(), node_ptr_.end() - 1);
        for (std::size_t s = 0; s < ns; ++s)
            if (region_[s] < ns) nodes_[next[region_[s]]++] = s;
        // Rows of a region's supernode that stay in the region come first.
        block_ptr_.assign(nr + 1, 0);
        region_work_.assign(nr, 0.0);
        for (std::size_t i = 0; i < nr; ++i) {
            const std::size_t root = roots_[i];
            const std::size_t end = f.super_start[root + 1];
            for (std::size_t k = node_ptr_[i]; k < node_ptr_[i + 1]; ++k) {
                const std::size_t s = nodes_[k];
                const auto& rows = f.super_rows[s];
                inner_[s] = std::size_t(std::lower_bound(rows.begin(), rows.end(), end) - rows.begin());
            }
            block_ptr_[i + 1] = block_ptr_[i] + f.super_rows[root].size() * r;
            region_work_[i] = sub[root];
        }
    }

    void run(double* y) {
        const std::size_t nr = roots_.size();
        const bool threaded = p_ >= 2 && total_ * double(r_) >= kTreeWork && nr >= 2;
        const std::size_t nw = threaded ? std::min<std::size_t>(p_, nr) : 1;
        std::vector<Scratch> scratch(nw);
        const std::unique_ptr<double[]> blocks(new double[std::max<std::size_t>(block_ptr_[nr], 1)]());
        // Regions heaviest first.
        std::vector<std::size_t> order(nr);
        for (std::size_t i = 0; i < nr; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return region_work_[a] > region_work_[b] || (region_work_[a] == region_work_[b] && a < b);
        });
        auto regions = [&](bool fwd) {
            std::atomic<std::size_t> next{0};
            auto body = [&](std::size_t wi) {
                Scratch& sc = scratch[wi];
                for (std::size_t t; (t = next.fetch_add(1)) < nr;) {
                    const std::size_t i = order[t];
                    if (fwd) {
                        const auto& rows = f_.super_rows[roots_[i]];
                        if (!rows.empty()) {
                            std::uint32_t* map = map_of(sc);
                            for (std::size_t k = 0; k < rows.size(); ++k) map[rows[k]] = std::uint32_t(k);
                        }
                        for (std::size_t k = node_ptr_[i]; k < node_ptr_[i + 1]; ++k)
                            forward(nodes_[k], y, 1, blocks.get() + block_ptr_[i], sc);
                    } else {
                        for (std::size_t k = node_ptr_[i + 1]; k-- > node_ptr_[i];) backward(nodes_[k], y, 1, sc);
                    }
                }
            };
            if (nw <= 1) body(0);
            else par::run_workers(nw, body, "solve thread panicked");
        };
        const std::size_t r = r_;
        regions(true);
        for (std::size_t i = 0; i < nr; ++i) {
            const auto& rows = f_.super_rows[roots_[i]];
            const double* u = blocks.get() + block_ptr_[i];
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
        for (std::size_t s : top_) forward(s, y, parts, nullptr, scratch[0]);
        for (auto it = top_.rbegin(); it != top_.rend(); ++it) backward(*it, y, parts, scratch[0]);
        regions(false);
    }

private:
    std::uint32_t* map_of(Scratch& sc) const {
        if (!sc.map) sc.map.reset(new std::uint32_t[f_.n]);
        return sc.map.get();
    }
    double* rows_of(Scratch& sc) const {
        if (!sc.rows) sc.rows.reset(new double[max_rows_ * r_]);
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
        const double* blk = f_.blocks[s].data();
        double* own = y + f * r;
        const std::size_t in = inner_[s];
        const bool direct = in == np && consecutive_[s];
        double* t = np == 0 ? nullptr : direct ? y + rows.front() * r : rows_of(sc);
        const std::uint32_t* map = in < np ? sc.map.get() : nullptr;
        if (np > 0 && !direct) {
            if (r == 1) {
                for (std::size_t k = 0; k < in; ++k) t[k] = y[rows[k]];
                for (std::size_t k = in; k < np; ++k) t[k] = u[map[rows[k]]];
            } else {
                for (std::size_t k = 0; k < in; ++k) std::memcpy(t + k * r, y + rows[k] * r, r * sizeof(double));
                for (std::size_t k = in; k < np; ++k)
                    std::memcpy(t + k * r, u + std::size_t(map[rows[k]]) * r, r * sizeof(double));
            }
        }
        // Each column block: its triangle, then every row below it (own rows,
        // then the gathered ones), so that each column of L streams once.
        for (std::size_t j0 = 0; j0 < w; j0 += kColumnBlock) {
            const std::size_t j1 = std::min(w, j0 + kColumnBlock);
            k_.lower_triangle(blk, m, j0, j1, own, r);
            const std::size_t below = w - j1;
            const double* xj = own + j0 * r;
            split(below + np, double(below + np) * double(j1 - j0) * double(r), parts,
                  [&](std::size_t b, std::size_t e) {
                      const double* lj = blk + j0 * m + j1;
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
            for (std::size_t k = 0; k < in; ++k) std::memcpy(y + rows[k] * r, t + k * r, r * sizeof(double));
            for (std::size_t k = in; k < np; ++k)
                std::memcpy(u + std::size_t(map[rows[k]]) * r, t + k * r, r * sizeof(double));
        }
    }

    void backward(std::size_t s, double* y, unsigned parts, Scratch& sc) const {
        const std::size_t r = r_;
        const std::size_t f = f_.super_start[s];
        const std::size_t w = f_.super_start[s + 1] - f;
        const auto& rows = f_.super_rows[s];
        const std::size_t np = rows.size();
        const std::size_t m = w + np;
        const double* blk = f_.blocks[s].data();
        double* own = y + f * r;
        if (np > 0) {
            const double* g;
            if (consecutive_[s]) {
                g = y + rows.front() * r;
            } else {
                double* t = rows_of(sc);
                if (r == 1)
                    for (std::size_t k = 0; k < np; ++k) t[k] = y[rows[k]];
                else
                    for (std::size_t k = 0; k < np; ++k) std::memcpy(t + k * r, y + rows[k] * r, r * sizeof(double));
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
            split(j1 - j0, double(after) * double(j1 - j0) * double(r), parts, [&](std::size_t b, std::size_t e) {
                k_.product_transposed(blk + (j0 + b) * m + j1, m, e - b, after, own + j1 * r, own + (j0 + b) * r, r);
            });
            k_.upper_triangle(blk, m, j0, j1, own, r);
        }
    }

    const SparseCholesky& f_;
    const kernel::SolveKernel& k_;
    std::size_t r_;
    unsigned p_;
    double total_ = 0.0;
    std::size_t max_rows_ = 0;
    std::vector<std::size_t> inner_;       // rows of s inside its region (all for the top)
    std::vector<char> consecutive_;        // the rows of s are consecutive
    std::vector<std::size_t> region_;      // region of s, or ns for the top
    std::vector<std::size_t> roots_;       // root of each region, ascending
    std::vector<std::size_t> node_ptr_;    // supernodes of region i: nodes_[node_ptr_[i]..node_ptr_[i+1])
    std::vector<std::size_t> nodes_;
    std::vector<std::size_t> block_ptr_;   // offset of each region's block
    std::vector<double> region_work_;
    std::vector<std::size_t> top_;         // supernodes above the regions, ascending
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
    if (r == 1) {
        for (std::size_t k = 0; k < n; ++k) y[k] = b[perm[k]];
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            double* yk = y.get() + k * w;
            for (std::size_t c = 0; c < r; ++c) yk[c] = b[c * n + perm[k]];
            for (std::size_t c = r; c < w; ++c) yk[c] = 0.0;
        }
    }
    Solver(*this, w, workers == 0 ? 1 : workers).run(y.get());
    std::vector<double> x(n * r);
    if (r == 1) {
        for (std::size_t k = 0; k < n; ++k) x[perm[k]] = y[k];
    } else {
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t c = 0; c < r; ++c) x[c * n + perm[k]] = y[k * w + c];
    }
    return x;
}

}  // namespace qor_linalg::sparse_chol
