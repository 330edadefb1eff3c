// BiCGStab with a block ILU(0) preconditioner for the transport equations, on the
// worker team.
//
// The n rows are cut into fixed blocks of block_rows(n); the preconditioner is the ILU(0) of
// the block-diagonal part of A (entries whose column lies outside the row's block
// are dropped), so every block factors and solves on its own. The products and
// vector updates split at the same blocks and the inner products sum per block in
// block order (qor_fv::chunk_sum), so the iterates do not depend on the worker
// count. One block (n <= block_rows(n)) is the plain ILU(0). The rows are taken in the
// matrix's own order unless it couples more than a third of the entries across blocks; then in
// the reverse Cuthill-McKee order of the pattern (its blocks are compact strips). Stops as
// qor_linalg::bicgstab does: tolerance >= |b - A x| / max(|b|, 1e-300), breakdown below 1e-300.
#pragma once

#include "qor_fv/parallel.hpp"
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/solve_stats.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_fv::solver {

// Rows per block of a system of n rows: the chunks of the split loops (qor_fv::chunk_for).
constexpr std::size_t block_rows(std::size_t n) { return chunk_for(n); }
// The shortest block, for loops whose result does not depend on their split.
constexpr std::size_t kRows = kMinChunk;

// Block ILU(0) factors and the matrix they were made of, in the solve's order of its rows
// (order_id; block_krylov.cpp): per row of the matrix in that order the diagonal's entry, the
// entries of the row's own block from lower to upper (exclusive), the inverse of U's pivot.
// With keep_values false the matrix's values are not kept (a copy as large as the factors):
// every solve factors anew, for a caller whose matrix changes from one solve to the next.
struct BlockIluCache {
    std::vector<std::uint32_t> diag, lower, upper;
    std::vector<double> values, lu, inverse_pivot;
    std::uint64_t order_id = 0;
    bool factored = false;
    bool keep_values = true;
};

// The calling thread's workspace of at least `size` doubles (not initialised), shared by the
// solves that run on that thread one at a time: block_bicgstab, block_bicgstab_corrections and
// the conjugate gradients of PressureMultigrid. One buffer of the largest size instead of one
// per solver: it is grown to the size asked (not geometrically) and kept; valid until the next
// call on the thread.
std::span<double> solve_workspace(std::size_t size);

// Solves a x = b from the given x (a matrix with a row that stores no diagonal entry
// goes to qor_linalg::bicgstab with ILU(0)). With a `cache`, a matrix equal to the one it
// was last factored for (pattern and values) takes the kept factors, else its own factors
// are kept there: the velocity components of a flow often share one matrix.
qor_linalg::SolveStats block_bicgstab(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                      double tolerance, std::size_t max_iter, BlockIluCache* cache = nullptr);

// Most systems block_bicgstab_corrections solves together.
constexpr std::size_t kMaxSystems = 3;

// For each system j: the correction d_j of a[j] d_j = b[j] - a[j] x[j] by block_bicgstab from
// d_j = 0 with `cache`, and x[j] += d_j (nothing done when the residual is all zero): the bits
// of those steps one system after the other, with one team loop per step for all systems and
// the first iteration's steps up to p_hat in the loop that compares the matrix with the kept
// factors. Needs the kept pattern of this thread's last solve in the matrices' own order and
// matrices of equal values (one factorisation serves all); false when they are not (x
// unchanged, the cache's factors those of a[0] when its pattern was the kept one; *apart is
// set when only the values of the matrices differ).
bool block_bicgstab_corrections(std::span<const qor_linalg::CsrMatrix* const> a,
                                std::span<const std::vector<double>* const> b, std::span<std::vector<double>* const> x,
                                double tolerance, std::size_t max_iter, BlockIluCache& cache, bool* apart = nullptr);

}  // namespace qor_fv::solver
