/*
 * Factors a small dense matrix once, with a pivot threshold scaled to its largest entry, and
 * solves right-hand sides from the stored factors and row order.
 */
#include "solid/dense_lu.hpp"

#include "qor_linalg/error.hpp"

#include <cmath>
#include <utility>

namespace qor_mech::solid {

DenseLu DenseLu::factor(Matrix a) {
    const std::size_t n = a.size();
    for (const auto& row : a) QOR_CHECK(row.size() == n, "DenseLu::factor: matrix is not square");
    double m = 0.0;
    // The scan has to precede the factorisation, which takes a's storage by move.
    for (const auto& row : a)
        for (double v : row)
            if (std::abs(v) > m) m = std::abs(v);  // false for NaN: ignored
    auto f = qor_linalg::lu_factor(std::move(a), 1e-14 * m);
    if (!f) throw qor::UserError("singular internal-mode matrix");
    return DenseLu{std::move(f->lu), std::move(f->perm)};
}

std::vector<double> DenseLu::solve(std::vector<double> b) const { return qor_linalg::lu_solve(lu, perm, b); }

}  // namespace qor_mech::solid
