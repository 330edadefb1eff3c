#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

#include <algorithm>
#include <utility>

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "sparse_chol/numeric.hpp"

namespace qor_linalg::sparse_chol {

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym) {
    return factor_symbolic(a, sym, par::n_threads());
}

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers) {
    QOR_CHECK(a.nrows == sym.n && a.ncols == sym.n, "the matrix must have the analysed order");
    QOR_CHECK(a.row_ptr.size() == sym.n + 1, "row_ptr must hold nrows + 1 entries");
    const unsigned p = workers == 0 ? 1 : workers;
    Numeric ctx(a, sym, p);
    if (auto err = ctx.factor_forest()) return std::move(*err);

    SparseCholesky chol;
    chol.perm = sym.perm;
    chol.super_start = sym.super_start;
    chol.super_rows = sym.super_rows;
    chol.blocks = std::move(ctx.blocks);
    chol.n = sym.n;
    chol.factor_entries = sym.factor_entries;
    return chol;
}

std::vector<double> SparseCholesky::solve(std::span<const double> b) const {
    QOR_CHECK(b.size() >= n, "right-hand side shorter than the matrix order");
    std::vector<double> y(n);
    for (std::size_t k = 0; k < n; ++k) y[k] = b[perm[k]];
    const std::size_t ns = blocks.size();
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t f = super_start[s];
        const std::size_t w = super_start[s + 1] - f;
        const auto& rows = super_rows[s];
        const std::size_t m = w + rows.size();
        const double* blk = blocks[s].data();
        for (std::size_t j = 0; j < w; ++j) {
            const double* col = blk + j * m;
            const double yj = y[f + j] / col[j];
            y[f + j] = yj;
            for (std::size_t r = j + 1; r < w; ++r) y[f + r] -= col[r] * yj;
            for (std::size_t k = 0; k < rows.size(); ++k) y[rows[k]] -= col[w + k] * yj;
        }
    }
    for (std::size_t s = ns; s-- > 0;) {
        const std::size_t f = super_start[s];
        const std::size_t w = super_start[s + 1] - f;
        const auto& rows = super_rows[s];
        const std::size_t m = w + rows.size();
        const double* blk = blocks[s].data();
        for (std::size_t j = w; j-- > 0;) {
            const double* col = blk + j * m;
            double t = y[f + j];
            for (std::size_t r = j + 1; r < w; ++r) t -= col[r] * y[f + r];
            for (std::size_t k = 0; k < rows.size(); ++k) t -= col[w + k] * y[rows[k]];
            y[f + j] = t / col[j];
        }
    }
    std::vector<double> x(n);
    for (std::size_t k = 0; k < n; ++k) x[perm[k]] = y[k];
    return x;
}

std::vector<double> SparseCholesky::solve_block(std::span<const double> b, std::size_t nrhs) const {
    QOR_CHECK(b.size() >= n * nrhs, "right-hand sides shorter than the matrix order times their count");
    const std::size_t r = nrhs;
    // Row-major n x r: the right-hand sides of one row side by side.
    std::vector<double> y(n * r);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < r; ++c) y[k * r + c] = b[c * n + perm[k]];
    std::vector<double> t(r);
    const std::size_t ns = blocks.size();
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t f = super_start[s];
        const std::size_t w = super_start[s + 1] - f;
        const auto& rows = super_rows[s];
        const std::size_t m = w + rows.size();
        const double* blk = blocks[s].data();
        for (std::size_t j = 0; j < w; ++j) {
            const double* col = blk + j * m;
            double* yj = y.data() + (f + j) * r;
            for (std::size_t c = 0; c < r; ++c) yj[c] = yj[c] / col[j];
            for (std::size_t i = j + 1; i < w; ++i) {
                double* yi = y.data() + (f + i) * r;
                const double l = col[i];
                for (std::size_t c = 0; c < r; ++c) yi[c] -= l * yj[c];
            }
            for (std::size_t k = 0; k < rows.size(); ++k) {
                double* yi = y.data() + rows[k] * r;
                const double l = col[w + k];
                for (std::size_t c = 0; c < r; ++c) yi[c] -= l * yj[c];
            }
        }
    }
    for (std::size_t s = ns; s-- > 0;) {
        const std::size_t f = super_start[s];
        const std::size_t w = super_start[s + 1] - f;
        const auto& rows = super_rows[s];
        const std::size_t m = w + rows.size();
        const double* blk = blocks[s].data();
        for (std::size_t j = w; j-- > 0;) {
            const double* col = blk + j * m;
            double* yj = y.data() + (f + j) * r;
            std::copy(yj, yj + r, t.begin());
            for (std::size_t i = j + 1; i < w; ++i) {
                const double* yi = y.data() + (f + i) * r;
                const double l = col[i];
                for (std::size_t c = 0; c < r; ++c) t[c] -= l * yi[c];
            }
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const double* yi = y.data() + rows[k] * r;
                const double l = col[w + k];
                for (std::size_t c = 0; c < r; ++c) t[c] -= l * yi[c];
            }
            for (std::size_t c = 0; c < r; ++c) yj[c] = t[c] / col[j];
        }
    }
    std::vector<double> x(n * r);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < r; ++c) x[c * n + perm[k]] = y[k * r + c];
    return x;
}

}  // namespace qor_linalg::sparse_chol
