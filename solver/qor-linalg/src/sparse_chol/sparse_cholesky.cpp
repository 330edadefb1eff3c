#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

#include <algorithm>
#include <utility>

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "sparse_chol/numeric.hpp"
#include "sparse_chol/solve_plan.hpp"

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
    chol.blocks.assign(ctx.blocks.begin(), ctx.blocks.end());
    chol.block_memory = std::move(ctx.block_memory);
    chol.n = sym.n;
    chol.factor_entries = sym.factor_entries;
    chol.solve_plan = make_solve_plan(chol);
    return chol;
}

}  // namespace qor_linalg::sparse_chol
