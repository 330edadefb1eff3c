// Conjugate gradients with a pairwise-aggregation W-cycle for the pressure correction, with
// the hierarchy kept from one outer iteration to the next.
//
// The aggregates (two pairings per level, qor_linalg::pairwise, down to 64 rows) and the
// coarse sparsity patterns are built from the first matrix of a pattern; every later matrix
// of the same pattern only sums its values into the coarse levels (P^T A P with the 0/1
// aggregation P, through a stored fine-to-coarse entry map), so an outer iteration pays no
// set-up but that sum. The pressure matrix of a SIMPLE iteration keeps its pattern and
// changes its coefficients slowly, so the aggregates stay good (as a geometric agglomeration
// does). The cycle: one forward Gauss-Seidel sweep before, one backward sweep after, and one
// coarse correction scaled by kOverCorrection (a V-cycle: the piecewise-constant
// interpolation of the aggregates gives too short a correction of smooth errors, and the
// scaling makes up for it at a fraction of a W-cycle's cost); the coarsest level (up to
// kDenseRows rows) is solved with a dense L D L^T factorised at each refresh, a zero pivot (a
// closed domain's constant mode) left out, else 20 sweep pairs. Symmetric, so it
// preconditions conjugate gradients. Should conjugate gradients break down (the scaled cycle
// not positive on some matrix) or not converge, the hierarchy switches to the W-cycle (two
// unscaled coarse corrections on levels of more than kDenseRows rows, one below) until it is
// next built, and the solve goes on from where it stopped.
//
// Threads: the Gauss-Seidel sweeps of a level of n rows run per fixed block of block_rows(n)
// rows (one block: the plain sweep; blocks are whole aggregates of the coarser levels, compact
// patches of the mesh), each block with the newest values of its own rows and the values of the
// sweep's start elsewhere, and the blocks run on the worker team (qor_fv/parallel.hpp); the products
// and the vector updates are split at the same blocks, the restriction at the coarse level's
// blocks or in shares of its aggregates (each aggregate sums its rows in increasing order,
// however they are split); the dot products sum per block, the block sums in order. The
// blocks depend on the level's row count only, not on the worker count, so neither does the result. One
// object must not solve on two threads at once (it owns its levels' vectors); the conjugate
// gradients' vectors and the levels' vectors are the calling thread's solve workspace
// (solve_workspace).
#pragma once

#include "qor_fv/parallel.hpp"
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/solve_stats.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qor_fv::solver {

class PressureMultigrid {
public:
    // Rows per block of the smoother and of the split loops on a level of n rows.
    static constexpr std::size_t block_rows(std::size_t n) { return chunk_for(n); }
    // Coarsest levels up to this many rows are solved by a dense factorisation.
    static constexpr std::size_t kDenseRows = 256;
    // Scale of the V-cycle's coarse corrections.
    static constexpr double kOverCorrection = 1.8;
    // Entry and row numbers of the arrays the cycle streams through (half the bytes of
    // std::size_t: the loops of a level are bound by the memory they read).
    using Index = std::uint32_t;

    // Solves a x = b from the given x to |b - a x| <= tolerance |b| (at most max_iter
    // iterations). `a` must be symmetric positive (semi-)definite with a stored diagonal.
    // same_pattern: the caller vouches that a has the row_ptr and col_idx of the matrix of the
    // last solve (one pattern for every matrix it solves), so they are not compared again.
    qor_linalg::SolveStats solve(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                 double tolerance, std::size_t max_iter, bool same_pattern = false);

    // Number of levels below the finest (0 before the first solve).
    std::size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
    // How many times the aggregates were built.
    std::size_t builds() const { return builds_; }
    // Whether the hierarchy fell back to the W-cycle.
    bool w_cycle() const { return w_cycle_; }

    // A level's matrix as the smoother reads it, row by row in the smoother's order (order:
    // position -> row; the blocks are block_rows(n) consecutive positions): per row the
    // entries off the diagonal (col_idx: their positions), those in the row's own block first
    // (up to block_end), the diagonal and its inverse (0 for a zero diagonal: the row is left
    // as it is). The level's vectors are kept in this order. The pattern is kept; the values,
    // which every solve takes anew from its matrix, are views of the calling thread's solve
    // workspace during a solve (bind_smoothers), after the conjugate gradients' vectors: the
    // momentum solves use that room between the pressure solves, and the smoothers held no
    // copy of their values between them.
    struct Smoother {
        std::vector<Index> order;
        std::vector<Index> row_ptr, block_end, col_idx, source;  // source: entry of the matrix
        std::span<double> values, diagonal, inverse_diagonal;
    };

private:
    struct Level {
        // Above the coarsest level only its size and values (none on the finest) once built.
        qor_linalg::CsrMatrix matrix;
        std::size_t entries = 0;  // stored entries of the matrix
        std::size_t off_diagonal = 0;  // of them off the diagonal: the smoother's entries
        std::vector<Index> diag;  // row -> entry of its diagonal
        // Set-up only (emptied once the smoother order is built): row -> row of the next level
        // (empty on the coarsest), entry -> entry of the next level's matrix, rows of each
        // aggregate, increasing.
        std::vector<std::size_t> map, child_ptr, children;
        std::vector<Index> into;
        std::vector<Index> position;   // row -> position in the smoother's order
        std::vector<Index> to_coarse;  // position -> position of the next level's row
        std::vector<Index> from_ptr, from;  // entries of this level summed into each of the next level's
        // Position in the smoother's order of the first row of the next level's q-th aggregate
        // in that level's order (the aggregates' rows are consecutive there).
        std::vector<Index> aggregate_start;
        // In the smoother's order of their level; xs: the level's smoothed x (of its rows), rc and
        // xc: the next level's right-hand side and correction (of its rows). Views of the calling
        // thread's solve workspace, set by conjugate_gradients for its cycles (empty on the coarsest).
        std::span<double> xs, rc, xc;
        // Below the finest level: its matrix's values, summed anew from the level above at every
        // solve, a view of the calling thread's solve workspace during a solve (bind_smoothers;
        // matrix.values stays empty once built).
        std::span<double> values;
        std::vector<double> frozen;
        std::vector<double> dense, dense_t, pivot_inverse;  // coarsest level: L by rows, by columns, D^+
        Smoother smoother;
    };
    std::vector<Level> levels_;
    // The finest level keeps neither the pattern of its matrix nor its values once built (when
    // it is not also the coarsest): take_values checks a matrix's pattern against its smoother,
    // and the smoother takes the values from the matrix being solved, whose values these are
    // during a solve.
    const double* fine_values_ = nullptr;
    const double* values_of(const Level& lv) const {
        if (&lv != &levels_.front()) return lv.values.data();
        return lv.matrix.values.empty() ? fine_values_ : lv.matrix.values.data();
    }
    std::size_t builds_ = 0;
    bool w_cycle_ = false;

    // Whether a has the finest level's pattern; if so its values are copied there and summed
    // into the second level's.
    bool take_values(const qor_linalg::CsrMatrix& a, bool same_pattern);
    // coarse[e] for the next level's entries e in [first, last): the sum of its entries of
    // `fine` (values fv) in increasing order.
    static void sum_entries(const Level& fine, const double* fv, double* coarse, std::size_t first, std::size_t last);
    void build(const qor_linalg::CsrMatrix& a);
    // The levels below the second, the smoothers and the coarsest factors after take_values.
    void refresh();
    // Doubles of the solve workspace that the conjugate gradients and the cycles' vectors take
    // (its first part; the smoothers' values follow).
    std::size_t vector_count() const;
    // Points the smoothers' values and the coarse levels' values at the calling thread's solve
    // workspace, after the first vector_count() doubles (their contents are left to the sums and
    // the refresh that follow).
    void bind_smoothers();
    // Conjugate gradients on the finest level's matrix as refreshed (its smoother's copy).
    qor_linalg::SolveStats conjugate_gradients(std::span<const double> b, std::span<double> x, double tolerance,
                                               std::size_t max_iter);
    // out = the cycle's approximation of A^-1 b on `level` from a zero start; with w, returns the
    // inner product of w and out summed per block (else 0).
    double cycle(std::size_t level, std::span<const double> b, std::span<double> out, const double* w);
    // The cycle on a level above the coarsest from its first sweep, already in the level's xs.
    double cycle_smoothed(std::size_t level, std::span<const double> b, std::span<double> out, const double* w);
    // lv.rc = the restriction of b - A x on `level`; true when it also swept the next level from
    // zero into its xs (the first step of its cycle; not on the coarsest).
    bool restrict_residual(std::size_t level, std::span<const double> b, std::span<const double> x);
    void factor_coarsest();
    // lv's smoother's pattern from its matrix `a` (lv.matrix, or on the finest level the matrix
    // being solved); its values come with refresh_smoother once bound.
    void build_smoother(Level& lv, const qor_linalg::CsrMatrix& a);
    void refresh_smoother(Level& lv);
    void refresh_smoother(Level& lv, std::size_t first, std::size_t last);  // positions [first, last)
    void solve_coarsest(std::span<const double> b, std::span<double> x);
};

// A solver's kept pressure multigrid: built on first use; a copy of the
// solver takes a copy of it (two solvers must not share one: it holds scratch
// vectors), so that the copy's solves use the aggregates its original built
// from its first matrix and give the original's bits.
struct MultigridSlot {
    std::unique_ptr<PressureMultigrid> mg;
    MultigridSlot() = default;
    MultigridSlot(const MultigridSlot& other) : mg(other.mg ? std::make_unique<PressureMultigrid>(*other.mg) : nullptr) {}
    MultigridSlot(MultigridSlot&&) noexcept = default;
    MultigridSlot& operator=(const MultigridSlot& other) {
        if (this != &other) mg = other.mg ? std::make_unique<PressureMultigrid>(*other.mg) : nullptr;
        return *this;
    }
    MultigridSlot& operator=(MultigridSlot&&) noexcept = default;
};

}  // namespace qor_fv::solver
