// Supernodal triangular solves L Y = P B and L^T Z = Y on a block of
// right-hand sides (SparseCholesky::solve and solve_block).
//
// The right-hand sides are held row by row (n x r, the r values of a row
// side by side), so that the rows of a supernode are one contiguous w x r
// block and every update is a dense product with a block of L.
//
// Forward, in the multifrontal form: supernode s adds the update blocks of its
// children (ascending child index) into its own rows and into a zeroed P x r
// update block of its own, solves its w x w triangle in column blocks of 64
// (dense triangle, then the rows below it), and subtracts L21 X_own from its
// update block, which its parent adds in turn. Backward: s gathers the final
// values of its P rows, subtracts L21^T of them from its own rows, then solves
// the transposed triangle in column blocks of 64 from the last.
//
// Every entry so gets a fixed sequence of operations: its right-hand side,
// the children's blocks in child order, then each product term in ascending
// column (forward) or row (backward) order within the block structure above.
// The sequence depends neither on r nor on the threads, so each column of a
// block solve equals its own single solve bit for bit, for any worker count.
// The dense steps come from kernel::solve_kernel() (solve_kernel.inc), one
// kernel per process, so this holds for the AVX2 kernel as for the portable.
//
// Threads: with two or more workers and enough work the tree is cut into
// disjoint subtrees (the heaviest subtree is split into its children until
// none weighs more than a 1/(4p) share); workers take the subtrees, heaviest
// first, and the supernodes above them (the top) run on the calling thread,
// their large products split by rows (forward) or by columns (backward) over
// the workers. Forward runs the subtrees first, backward the top first.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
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

class Solver {
public:
    Solver(const SparseCholesky& f, std::size_t r, unsigned workers)
        : f_(f), k_(kernel::solve_kernel()), r_(r), p_(workers) {
        const std::size_t ns = f.blocks.size();
        std::vector<std::size_t> owner(f.n, 0);
        for (std::size_t s = 0; s < ns; ++s)
            for (std::size_t c = f.super_start[s]; c < f.super_start[s + 1]; ++c) owner[c] = s;
        parent_.assign(ns, ns);
        child_ptr_.assign(ns + 1, 0);
        for (std::size_t s = 0; s < ns; ++s)
            if (!f.super_rows[s].empty()) {
                parent_[s] = owner[f.super_rows[s].front()];
                ++child_ptr_[parent_[s] + 1];
            }
        for (std::size_t s = 0; s < ns; ++s) child_ptr_[s + 1] += child_ptr_[s];
        child_.resize(child_ptr_[ns]);
        std::vector<std::size_t> next(child_ptr_.begin(), child_ptr_.end() - 1);
        for (std::size_t s = 0; s < ns; ++s)
            if (parent_[s] < ns) child_[next[parent_[s]]++] = s;
        updates_.resize(ns);
    }

    void run(double* y) {
        const std::size_t ns = f_.blocks.size();
        std::vector<double> work(ns);
        double total = 0.0;
        for (std::size_t s = 0; s < ns; ++s) {
            work[s] += double(f_.blocks[s].size()) * double(r_);
            if (parent_[s] < ns) work[parent_[s]] += work[s];
            else total += work[s];
        }
        if (p_ < 2 || total < kTreeWork) {
            for (std::size_t s = 0; s < ns; ++s) forward(s, y, 1);
            for (std::size_t s = ns; s-- > 0;) backward(s, y, 1);
            return;
        }
        // Cut the tree: the heaviest open subtree moves to the top and opens
        // its children, until every open subtree is light enough.
        const double limit = total / (4.0 * p_);
        std::vector<std::size_t> open;
        for (std::size_t s = 0; s < ns; ++s)
            if (parent_[s] >= ns) open.push_back(s);
        std::vector<char> top(ns, 0);
        auto heavier = [&](std::size_t a, std::size_t b) { return work[a] < work[b] || (work[a] == work[b] && a > b); };
        std::make_heap(open.begin(), open.end(), heavier);
        while (!open.empty() && work[open.front()] > limit) {
            std::pop_heap(open.begin(), open.end(), heavier);
            const std::size_t s = open.back();
            open.pop_back();
            top[s] = 1;
            for (std::size_t k = child_ptr_[s]; k < child_ptr_[s + 1]; ++k) {
                open.push_back(child_[k]);
                std::push_heap(open.begin(), open.end(), heavier);
            }
        }
        std::sort(open.begin(), open.end(), [&](std::size_t a, std::size_t b) { return heavier(b, a); });
        // Nodes of each open subtree, ascending.
        std::vector<std::size_t> tree(ns, ns);
        for (std::size_t i = 0; i < open.size(); ++i) tree[open[i]] = i;
        for (std::size_t s = ns; s-- > 0;)
            if (!top[s] && tree[s] == ns && parent_[s] < ns) tree[s] = tree[parent_[s]];
        std::vector<std::vector<std::size_t>> nodes(open.size());
        for (std::size_t s = 0; s < ns; ++s)
            if (tree[s] < ns) nodes[tree[s]].push_back(s);

        auto subtrees = [&](bool fwd) {
            std::atomic<std::size_t> next{0};
            const std::size_t k = std::min<std::size_t>(p_, open.size());
            auto body = [&](std::size_t) {
                for (std::size_t i; (i = next.fetch_add(1)) < open.size();) {
                    const auto& list = nodes[i];
                    if (fwd)
                        for (std::size_t s : list) forward(s, y, 1);
                    else
                        for (auto it = list.rbegin(); it != list.rend(); ++it) backward(*it, y, 1);
                }
            };
            if (k <= 1) body(0);
            else par::run_workers(k, body, "solve thread panicked");
        };
        subtrees(true);
        for (std::size_t s = 0; s < ns; ++s)
            if (top[s]) forward(s, y, p_);
        for (std::size_t s = ns; s-- > 0;)
            if (top[s]) backward(s, y, p_);
        subtrees(false);
    }

private:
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

    void forward(std::size_t s, double* y, unsigned parts) {
        const std::size_t r = r_;
        const std::size_t f = f_.super_start[s];
        const std::size_t w = f_.super_start[s + 1] - f;
        const auto& rows = f_.super_rows[s];
        const std::size_t np = rows.size();
        const std::size_t m = w + np;
        const double* blk = f_.blocks[s].data();
        double* own = y + f * r;
        std::vector<double> upd(np * r, 0.0);
        for (std::size_t k = child_ptr_[s]; k < child_ptr_[s + 1]; ++k) {
            const std::size_t c = child_[k];
            const auto& crows = f_.super_rows[c];
            const double* cu = updates_[c].data();
            std::size_t q = 0;
            for (std::size_t i = 0; i < crows.size(); ++i) {
                const std::size_t row = crows[i];
                double* dst;
                if (row < f + w) {
                    dst = own + (row - f) * r;
                } else {
                    while (rows[q] < row) ++q;
                    dst = upd.data() + q * r;
                }
                const double* src = cu + i * r;
                for (std::size_t j = 0; j < r; ++j) dst[j] += src[j];
            }
            std::vector<double>().swap(updates_[c]);
        }
        for (std::size_t j0 = 0; j0 < w; j0 += kColumnBlock) {
            const std::size_t j1 = std::min(w, j0 + kColumnBlock);
            k_.lower_triangle(blk, m, j0, j1, own, r);
            const std::size_t below = w - j1;
            split(below, double(below) * double(j1 - j0) * double(r), parts, [&](std::size_t b, std::size_t e) {
                k_.product(blk + j0 * m + j1 + b, m, e - b, j1 - j0, own + j0 * r, own + (j1 + b) * r, r);
            });
        }
        split(np, double(np) * double(w) * double(r), parts, [&](std::size_t b, std::size_t e) {
            k_.product(blk + w + b, m, e - b, w, own, upd.data() + b * r, r);
        });
        updates_[s] = std::move(upd);
    }

    void backward(std::size_t s, double* y, unsigned parts) const {
        const std::size_t r = r_;
        const std::size_t f = f_.super_start[s];
        const std::size_t w = f_.super_start[s + 1] - f;
        const auto& rows = f_.super_rows[s];
        const std::size_t np = rows.size();
        const std::size_t m = w + np;
        const double* blk = f_.blocks[s].data();
        double* own = y + f * r;
        if (np > 0) {
            const std::unique_ptr<double[]> g(new double[np * r]);
            double* gp = g.get();
            for (std::size_t i = 0; i < np; ++i) std::memcpy(gp + i * r, y + rows[i] * r, r * sizeof(double));
            split(w, double(np) * double(w) * double(r), parts, [&](std::size_t b, std::size_t e) {
                k_.product_transposed(blk + b * m + w, m, e - b, np, gp, own + b * r, r);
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
    std::vector<std::size_t> parent_;
    std::vector<std::size_t> child_ptr_;
    std::vector<std::size_t> child_;
    std::vector<std::vector<double>> updates_;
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
    std::vector<double> y(n * w, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < r; ++c) y[k * w + c] = b[c * n + perm[k]];
    Solver(*this, w, workers == 0 ? 1 : workers).run(y.data());
    std::vector<double> x(n * r);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < r; ++c) x[c * n + perm[k]] = y[k * w + c];
    return x;
}

}  // namespace qor_linalg::sparse_chol
