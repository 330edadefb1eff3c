// Subspace iteration for the p dominant eigenpairs of B x = mu K x.
//
// K is symmetric positive definite and reached only through `solve`
// (z = K^-1 y, given a start vector s for iterative solvers; it may keep a
// factorisation between calls); B is symmetric, possibly indefinite (a
// geometric stiffness), reached only through `product` (B x). With B a mass
// matrix, mu = 1 / omega^2. Each iteration: W = B X, Z = K^-1 W, V = B Z, the
// reduced K_r = Z^T W and B_r = Z^T V, K_r = L L^T, and the Jacobi
// eigenproblem of L^-1 B_r L^-T; the Ritz vectors X = Z C are K-orthonormal.
// B is applied twice to the start vectors and then once per iteration: the
// next W is V C, formed with the same coefficients as X. The
// subspace holds q = min(n, max(2p, p + 8)) vectors started from a fixed
// xorshift64 sequence, so runs are repeatable bit for bit.
//
// Converged when, in iteration 2 or later, each of the first p estimates
// moved by at most tolerance x |mu|. Never throws for non-convergence; a K_r
// that is not positive definite stops with converged false and the previous
// iteration's estimates and vectors. With p > n only n pairs exist and only n
// are returned. NaN estimates sort after every number.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace qor_linalg {

struct EigenResult {
    std::vector<double> eigenvalues;                // dominant mu, decreasing
    std::vector<std::vector<double>> eigenvectors;  // K-orthonormal, one per value
    std::size_t iterations = 0;
    bool converged = false;
};

using EigenProduct = std::function<std::vector<double>(std::span<const double> x)>;
using EigenSolve = std::function<std::vector<double>(std::span<const double> y, std::span<const double> start)>;

// Z = K^-1 W for the whole block W at once (a factorisation's blocked solve).
using EigenBlockSolve = std::function<std::vector<std::vector<double>>(const std::vector<std::vector<double>>& w)>;

EigenResult subspace_iteration(std::size_t n, std::size_t p, const EigenProduct& product, const EigenSolve& solve,
                               double tolerance, std::size_t max_iter);

// The same with the block's solves handed to block_solve, whose columns must
// equal those of `solve`; the result is then the same bit for bit.
EigenResult subspace_iteration(std::size_t n, std::size_t p, const EigenProduct& product,
                               const EigenBlockSolve& block_solve, double tolerance, std::size_t max_iter);

// The same with B applied to the whole block at once by block_product (one
// column out per column in), whose columns need not equal those of a product
// taken one vector at a time: where they do, so is the result.
EigenResult subspace_iteration_blocks(std::size_t n, std::size_t p, const EigenBlockSolve& block_product,
                                      const EigenBlockSolve& block_solve, double tolerance, std::size_t max_iter);

// The start vectors of the subspace: q vectors of n values in [-0.5, 0.5).
std::vector<std::vector<double>> subspace_start_vectors(std::size_t n, std::size_t q);

}  // namespace qor_linalg
