// Dense LU factorisation P A = L U of a small square matrix with partial
// pivoting, for condensing the internal modes of an element (n <= 12): the
// library's one dense LU (qor_linalg::lu_factor, lu_solve) with this
// caller's singularity rule.
//
// `lu` holds L strictly below the diagonal (unit diagonal not stored) and U on
// and above it; row k of the factored system is row perm[k] of A.
// Pivoting: in column k the pivot is the row p >= k of largest |A[p][k]|,
// the last of equal candidates winning. A pivot with |pivot| <= 1e-14 * (the
// largest |A[i][j]|, NaN entries ignored), or a NaN in the pivot column, is a
// qor::UserError "singular internal-mode matrix". solve() does not fail.
#pragma once

#include "qor_mech/types.hpp"

#include <cstddef>
#include <vector>

namespace qor_mech::solid {

struct DenseLu {
    Matrix lu;
    std::vector<std::size_t> perm;

    // Factorises the square matrix a (taken by value, overwritten by the factors).
    static DenseLu factor(Matrix a);

    // x with A x = b; b needs at least n values (extra ones are ignored).
    std::vector<double> solve(std::vector<double> b) const;
};

}  // namespace qor_mech::solid
