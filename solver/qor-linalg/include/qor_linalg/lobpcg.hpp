// Locally optimal block preconditioned conjugate gradients (LOBPCG) for the
// p dominant eigenpairs of A x = mu B x.
//
// B is symmetric positive definite, A symmetric (possibly indefinite); both
// are reached only through products, and T ~ B^-1 only through `precond`
// (one multigrid cycle, say), so no factor of B is needed. With A a mass
// matrix and B the stiffness, mu = 1 / omega^2; with A the negated geometric
// stiffness, mu is the reciprocal of a buckling load factor.
//
// The block X holds start.size() >= p vectors (the ones beyond p guard the
// p-th). Each iteration: residuals R_j = A x_j - mu_j B x_j, W = T R for the
// columns still active, Y = [W, P] made B-orthogonal to X by classical
// Gram-Schmidt (a second pass when a column lost more than three quarters
// of its squared B-norm; a column that keeps less than 1e-10 of it is
// dropped) and B-orthonormal within itself by SVQB, repeated once unless the
// Gram matrix is then within 1e-13 of the identity (diagonal scaling,
// eigenvectors of the scaled Gram matrix, directions below 1e-12 of the
// largest dropped), then Rayleigh-Ritz on [X, Y]: X
// becomes the m dominant Ritz vectors, P their components along Y. A's and
// B's products are carried through every combination, so each iteration
// applies A, B and T once per active column and never to X or P.
//
// Soft locking: column j < p is locked once its preconditioned residual
// |T r_j|_B / |mu_j| (x_j B-normalised) is at most `tolerance`; a locked
// column stays in the Rayleigh-Ritz step but gets no new W or P. With the
// eigenvalue error of the order of the squared residual, tolerance 1e-5
// corresponds to an eigenvalue change of 1e-10. Converged when every one of
// the first p columns is locked; otherwise, after max_iter iterations, the
// current estimates with converged false. A basis that loses every column
// of Y stops with the current estimates (converged false). Polls for
// interrupts once per iteration.
//
// Sums over the n components run in fixed chunks (tuning::kDotTermsPerPart,
// whatever n) added in chunk order and the combinations by fixed row blocks, so the
// result is the same bit for bit for any worker count as long as the
// products and T are.
#pragma once

#include "qor_linalg/subspace_iteration.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace qor_linalg {

using EigenPrecond = std::function<std::vector<double>(std::span<const double> r)>;

// The block LOBPCG keeps for p pairs out of n unknowns: p plus a quarter of
// it, at least 2 more, at most n (10 modes of 305k unknowns on the multigrid:
// 12 vectors take 12 iterations where 14 take 11, and about a fifth less time).
std::size_t lobpcg_block_size(std::size_t n, std::size_t p);

// Eigenvalues descending, vectors B-orthonormal. start: the block's first
// vectors (n values each, at least p of them; they need not be orthonormal).
EigenResult lobpcg(std::size_t n, std::size_t p, const EigenProduct& a, const EigenProduct& b,
                   const EigenPrecond& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter);

// The same with the active columns' residuals handed to T as one block (a
// factorisation's blocked solve); its columns must equal those of a
// one-vector T for the result to equal the one above.
EigenResult lobpcg(std::size_t n, std::size_t p, const EigenProduct& a, const EigenProduct& b,
                   const EigenBlockSolve& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter);

// The same with A's and B's products on blocks too (each column as the
// one-vector product would give it, for the same result): a block product
// reads its matrix once for all the block's columns.
EigenResult lobpcg(std::size_t n, std::size_t p, const EigenBlockSolve& a, const EigenBlockSolve& b,
                   const EigenBlockSolve& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter);

}  // namespace qor_linalg
