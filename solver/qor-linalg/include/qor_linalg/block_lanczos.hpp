// Block Lanczos for the p dominant eigenpairs of B x = mu K x, the problem of
// subspace_iteration, with the same callbacks on whole blocks: `block_product`
// (B on each column) and `block_solve` (K^-1 on each column, a factor's
// blocked solve).
//
// The basis Q is built in the K inner product, where K^-1 B is symmetric:
// block 1 is K^-1 B S for the first `block` start vectors S of
// subspace_start_vectors; block j + 1 is K^-1 B Q_j with every earlier block
// taken out twice (classical Gram-Schmidt, twice: first with the coefficients
// Q^T B Q_j that H already holds, then with the inner products left) and its
// own columns made K-orthonormal by Cholesky QR, twice. K Q is never
// multiplied out: the right-hand side of a solve is K times its solution, and
// it follows every combination of the columns. The inner products of a pass
// are summed chunk by chunk as each chunk's rows are updated, while they are
// in the cache. Each step costs `block` solves and `block`
// products with B, against q of each per step of the subspace iteration;
// the Krylov basis converges in far fewer of them.
//
// After each step the Ritz pairs of the basis: H = Q^T B Q (every entry an
// inner product, not the three-term recurrence, so a loss of orthogonality
// cannot bring ghost values), its Jacobi eigenpairs sorted decreasing (NaN
// last), X = Q U, K-orthonormal. Converged when the basis holds at least
// q = min(n, max(2p, p + 8)) vectors (the subspace iteration's subspace) and
// each of the first p estimates moved by at most tolerance x |mu| since the
// step before, the subspace iteration's rule. Not converged after
// `max_steps` steps, when the basis would exceed `max_basis` vectors, or
// when a new block is numerically dependent on the basis (a subspace that
// is invariant, or a K solve too inexact for it): the caller then has the
// subspace iteration. Inner products are summed in fixed chunks and every
// other loop is entry by entry, so the result is the same bit for bit on
// any number of workers.
#pragma once

#include "qor_linalg/subspace_iteration.hpp"

#include <cstddef>

namespace qor_linalg {

EigenResult block_lanczos(std::size_t n, std::size_t p, std::size_t block, std::size_t max_basis,
                          const EigenBlockSolve& block_product, const EigenBlockSolve& block_solve,
                          double tolerance, std::size_t max_steps);

}  // namespace qor_linalg
