// Small dense kernels (a few to a few dozen rows), O(n^3), no threads.
// A dense matrix is a list of rows; entry (i, j) is element j of row i.
//
// lu_factor: the one dense LU of the library, P A = L U with partial
//   pivoting (largest |a_pk|, the later row among equal magnitudes). `lu`
//   holds L strictly below the diagonal (unit diagonal not stored) and U on
//   and above it; row k of the factored system is row perm[k] of A. No result
//   when a pivot column holds a NaN or a pivot's magnitude is at most
//   `singular`. lu_solve: y = b[perm], forward substitution with L, back
//   substitution with U, each sum term by term in increasing column order.
// dense_solve: lu_factor and lu_solve of the leading block; no result when a
//   pivot is below 1e-300 in magnitude or the pivot column holds a NaN.
// cholesky: A = L L^T from the diagonal and the lower triangle only; no result
//   when a pivot a_ii - sum L_ij^2 is <= 0. Polls for interrupts at every column.
// symmetric_eigen: cyclic Jacobi rotations in row-cyclic order until the
//   off-diagonal sum of squares is <= 1e-30 x the diagonal one, at most 100
//   sweeps (then the current state is returned as it is). Eigenvalues in
//   diagonal order (not sorted); column j of `vectors` belongs to value j.
//   Polls for interrupts (qor::poll_interrupt) at every row of a sweep.
// symmetric_eigen_ql: for matrices of thousands of rows, where Jacobi's
//   sweeps take minutes: Householder reduction to tridiagonal form and the
//   implicit QL iteration (at most 60 steps per eigenvalue), on one
//   contiguous column-major array that the eigenvectors overwrite (column j
//   belongs to values[j]); the values ascending. Only the lower triangle of
//   the matrix is read. No threads: the same bits everywhere. Polls for
//   interrupts at every row of the reduction and every QL step (a stop ends
//   it within milliseconds at 6,000 rows; the array is then left part way).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qor_linalg {

using DenseMatrix = std::vector<std::vector<double>>;

struct SymmetricEigen {
    std::vector<double> values;
    DenseMatrix vectors;  // n rows; column j is the unit eigenvector of values[j]
};

struct LuFactors {
    DenseMatrix lu;
    std::vector<std::size_t> perm;
};

// A square (InternalError otherwise), taken by value and overwritten.
std::optional<LuFactors> lu_factor(DenseMatrix a, double singular);

// x with A x = b from the factors; b needs at least n values.
std::vector<double> lu_solve(const DenseMatrix& lu, std::span<const std::size_t> perm, std::span<const double> b);

// Solves the leading n x n block of A against b (n = b.size()). A with fewer
// than n rows or shorter rows is an InternalError.
std::optional<std::vector<double>> dense_solve(DenseMatrix a, std::vector<double> b);

std::optional<DenseMatrix> cholesky(const DenseMatrix& a);

SymmetricEigen symmetric_eigen(DenseMatrix a);

// a: n x n, column-major (entry (i, j) at a[j * n + i]); returns the values.
std::vector<double> symmetric_eigen_ql(std::vector<double>& a, std::size_t n);

}  // namespace qor_linalg
