// Supernodal sparse Cholesky factor P A P^T = L L^T and its solve.
//
// factor_symbolic runs the multifrontal method over the supernodal tree of a
// Symbolic (children before parents, see Numeric): every supernode assembles
// a dense front from its columns of A and its children's update matrices,
// factors its own columns in panels of 48, keeps them as its block of L and
// passes the Schur complement up. A pivot that is not a finite positive
// number ends the factorisation with the text
//   "matrix is not positive definite (pivot -4.000e0) at column 1"
// (the column is the first new column of the failing supernode). An
// interrupt of the calling thread's computation (qor_linalg/interrupt.hpp)
// ends it with qor::Interrupted within about a panel step (a long trailing
// update stops part way, on every thread of a front's team), its memory
// unmapped afterwards on a thread of its own; memory that runs out ends it
// with std::bad_alloc. Neither leaves a factor.
//
// The factor owns copies of what it needs and never changes; solve only
// reads it and may run on several threads at once. Block s is (w + P) x w,
// column-major: local rows 0..w-1 are new rows f..f+w-1 (strict upper
// triangle stored as zeros), rows w.. are super_rows[s]. The blocks lie in
// one piece of memory, block_memory, which the factor's copies share.
//
// The result is the same bit for bit for any worker count: each front is
// computed by one thread, and trailing updates split over threads give every
// entry the same arithmetic in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"

namespace qor_linalg::sparse_chol {

class SparseCholesky;
struct SolvePlan;

// The factor, or the error text of a matrix that is not positive definite.
using FactorResult = std::variant<SparseCholesky, std::string>;

// Memory a factorisation on a number of workers takes beyond what its caller
// holds (the matrix, the Symbolic), in bytes: `resident` the most it holds
// at once, `address` the address space it maps (resident plus the update
// region's reserve and every thread's stack), for checks under an
// address-space limit, and `threads` the most threads it starts that are
// alive at once (each may need a malloc arena of its own, see
// par::kArenaBytes). Upper
// bounds for the schedule of that many workers (parallel subtrees may all be
// at their peaks together).
struct FactorMemory {
    std::uint64_t resident = 0;
    std::uint64_t address = 0;
    std::size_t threads = 1;
};

// Columns and rows below them of every supernode, one after the other.
std::vector<std::size_t> block_shape(const std::vector<std::size_t>& super_start,
                                     const std::vector<std::vector<std::size_t>>& super_rows);

// Precision of a factorisation's trailing updates (most of its flops). Single
// sums the products of each update in floats, twice the lanes of a vector,
// before adding them to the fronts' doubles: the factor is then a
// preconditioner (its error about that of a single-precision factor), not
// a solver, and SparseCholesky::single says so; its blocks are stored in
// floats (single_blocks; blocks holds no entries), which its solves widen to
// doubles as they read them. It runs where the processor has AVX-512;
// elsewhere the updates are double.
enum class UpdatePrecision { Double, Single };

// The blocks' memory of a factor no one reads any more, for the next
// factorisation of the same analysis in the same precision to write its
// blocks into (SparseCholesky::take_storage). Its pages are mapped already:
// the kernel's clearing of fresh pages (about 4 GB/s) is saved, the parts
// of the blocks their fronts add into are cleared in place (blocks of
// floats are written whole), and the parts that nothing writes (the strict
// upper triangles) are still zero. It is taken only by blocks of the same
// shapes (`shape`: every supernode's columns and rows below them, as the
// factor's), on one worker, and where blocks held whole from the start raise
// no peak of the memory the factorisation holds (blocks of floats under the
// ceiling of kept pages, which is that of doubles; parallel subtrees hold
// updates beside them that fresh blocks do not meet); a factorisation that
// does not take it frees it before it maps its own. A factorisation that
// took one leaves its update region too (`updates`, with the pages its freed
// updates kept mapped under the same ceiling) for the next to carve its
// updates from: a caller that factors again saves their fresh pages as well.
struct BlockStorage {
    std::shared_ptr<void> memory;
    std::size_t bytes = 0;
    bool single = false;
    std::vector<std::size_t> shape;
    std::shared_ptr<void> updates{};
    // Of `updates`: its address space and the pages it keeps mapped.
    std::size_t update_bytes = 0, update_kept_bytes = 0;
    explicit operator bool() const { return memory != nullptr; }
};

class SparseCholesky {
public:
    std::vector<std::size_t> perm;
    std::vector<std::size_t> super_start;
    std::vector<std::vector<std::size_t>> super_rows;
    std::vector<std::span<const double>> blocks;
    std::shared_ptr<const double> block_memory;
    // The blocks of a single factor, the same layout in floats.
    std::vector<std::span<const float>> single_blocks;
    std::shared_ptr<const float> single_block_memory;
    std::size_t n = 0;
    std::size_t factor_entries = 0;
    bool single = false;  // trailing updates summed in single precision, blocks stored in floats
    std::size_t block_bytes = 0;  // of the blocks' memory
    // The update region a factorisation into taken storage leaves (see
    // BlockStorage::updates); nothing reads it.
    std::shared_ptr<void> update_region;
    // The tree and regions of the solves (solve.cpp), made with the factor
    // and shared by its copies; a solve without it makes its own.
    std::shared_ptr<const SolvePlan> solve_plan;

    // Worker count from par::n_threads().
    static FactorResult factor_symbolic(const CsrMatrix& a, const Symbolic& sym);
    // With an explicit worker count (>= 1); the factor does not depend on it.
    static FactorResult factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers);
    static FactorResult factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers,
                                        UpdatePrecision precision);
    // The same, writing the blocks into `reuse` where it is the memory of a
    // factor of `sym` in the same precision; `reuse` is emptied either way.
    static FactorResult factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers,
                                        UpdatePrecision precision, BlockStorage& reuse);
    // The blocks' memory of f for a later factorisation, empty where a copy
    // of f still reads it; f is left without blocks.
    // (Its shape: block_shape of f's super_start and super_rows.)
    static BlockStorage take_storage(SparseCholesky&& f);
    // Whether UpdatePrecision::Single runs in single precision on this processor.
    static bool single_updates_available();

    // What factor_symbolic(a, sym, workers) takes (see FactorMemory).
    static FactorMemory memory(const Symbolic& sym, unsigned workers);

    // x with A x = b; b needs at least n entries. Worker count from
    // par::n_threads(), or explicit (>= 1); the result does not depend on it.
    std::vector<double> solve(std::span<const double> b) const;
    std::vector<double> solve(std::span<const double> b, unsigned workers) const;

    // X with A X = B for nrhs right-hand sides at once, B and X column by
    // column (n entries each; B needs n * nrhs). Every supernode's block is
    // read once for all of them; each column of X equals solve of its column
    // bit for bit, for any worker count (see solve.cpp).
    std::vector<double> solve_block(std::span<const double> b, std::size_t nrhs) const;
    std::vector<double> solve_block(std::span<const double> b, std::size_t nrhs, unsigned workers) const;
};

}  // namespace qor_linalg::sparse_chol
