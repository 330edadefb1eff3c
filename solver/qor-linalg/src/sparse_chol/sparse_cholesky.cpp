#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "sparse_chol/numeric.hpp"
#include "sparse_chol/solve_plan.hpp"
#include "sparse_chol/trailing_kernel.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::uint64_t kTrimBeforeBytes = std::uint64_t(64) << 20;

// Gives an interrupted factorisation's memory back on a thread of its own:
// unmapping the pages of a large one takes a good part of a second, which
// the interrupted caller need not wait for. Inline when no thread starts.
// The context's destructor reads neither the matrix nor the Symbolic.
void release_later(std::unique_ptr<Numeric> ctx) {
    Numeric* raw = ctx.release();
    auto release = [](void* p) -> void* {
        par::touch_thread_storage();
        delete static_cast<Numeric*>(p);
        return nullptr;
    };
    pthread_t t;
    if (par::start_thread(&t, release, raw) == 0)
        pthread_detach(t);
    else
        delete raw;
}

}  // namespace

std::vector<std::size_t> block_shape(const std::vector<std::size_t>& super_start,
                                     const std::vector<std::vector<std::size_t>>& super_rows) {
    std::vector<std::size_t> shape;
    shape.reserve(2 * super_rows.size());
    for (std::size_t s = 0; s < super_rows.size(); ++s) {
        shape.push_back(super_start[s + 1] - super_start[s]);
        shape.push_back(super_rows[s].size());
    }
    return shape;
}

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym) {
    return factor_symbolic(a, sym, par::n_threads());
}

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers) {
    return factor_symbolic(a, sym, workers, UpdatePrecision::Double);
}

bool SparseCholesky::single_updates_available() { return kernel::single_kernel() != nullptr; }

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers,
                                             UpdatePrecision precision) {
    BlockStorage none;
    return factor_symbolic(a, sym, workers, precision, none);
}

BlockStorage SparseCholesky::take_storage(SparseCholesky&& f) {
    BlockStorage taken;
    if (f.single_block_memory != nullptr && f.single_block_memory.use_count() == 1) {
        taken.memory = std::const_pointer_cast<float>(f.single_block_memory);
        taken.single = true;
    } else if (f.block_memory != nullptr && f.block_memory.use_count() == 1) {
        taken.memory = std::const_pointer_cast<double>(f.block_memory);
    }
    if (taken) {
        taken.bytes = f.block_bytes;
        taken.shape = block_shape(f.super_start, f.super_rows);
        if (f.update_region.use_count() == 1) {
            taken.updates = std::move(f.update_region);
            const auto* region = static_cast<const KeptRegion*>(taken.updates.get());
            taken.update_bytes = region->at != nullptr ? region->bytes : 0;
            taken.update_kept_bytes = region->kept_bytes;
        }
    }
    f.blocks.clear(), f.single_blocks.clear();
    f.block_memory.reset(), f.single_block_memory.reset();
    f.update_region.reset();
    return taken;
}

FactorResult SparseCholesky::factor_symbolic(const CsrMatrix& a, const Symbolic& sym, unsigned workers,
                                             UpdatePrecision precision, BlockStorage& reuse) {
    QOR_CHECK(a.nrows == sym.n && a.ncols == sym.n, "the matrix must have the analysed order");
    QOR_CHECK(a.row_ptr.size() == sym.n + 1, "row_ptr must hold nrows + 1 entries");
    const unsigned p = workers == 0 ? 1 : workers;
    // Memory freed before (by the ordering and the analysis) and left in the
    // malloc arenas goes back to the system before the blocks are made: a
    // large factorisation's peak would come on top of it. Small ones skip
    // the walk over the arenas.
    if (sym.peak_bytes >= kTrimBeforeBytes) par::trim_arenas();
    const par::TrimmedArenas trimmed(p > 1);
    const kernel::TrailingKernel* trailing =
        precision == UpdatePrecision::Single ? kernel::single_kernel() : nullptr;
    // Memory the factorisation does not take goes back before its blocks are made.
    if (reuse && !Numeric::takes(reuse, sym, trailing != nullptr, p)) reuse = BlockStorage{};
    auto made = std::make_unique<Numeric>(a, sym, p, trailing, trailing != nullptr, &reuse);
    Numeric& ctx = *made;
    try {
        if (auto err = ctx.factor_forest()) return std::move(*err);
        // Updates cut short by a stop request leave no factor.
        if (qor::interrupt_requested()) throw qor::Interrupted{};
    } catch (const qor::Interrupted&) {
        release_later(std::move(made));
        throw;
    }

    SparseCholesky chol;
    chol.perm = sym.perm;
    chol.super_start = sym.super_start;
    chol.super_rows = sym.super_rows;
    if (ctx.single_store) {
        chol.single_blocks.assign(ctx.single_blocks.begin(), ctx.single_blocks.end());
        chol.single_block_memory = std::move(ctx.single_block_memory);
    } else {
        chol.blocks.assign(ctx.blocks.begin(), ctx.blocks.end());
        chol.block_memory = std::move(ctx.block_memory);
    }
    chol.block_bytes = ctx.block_bytes_made;
    chol.n = sym.n;
    chol.factor_entries = sym.factor_entries;
    chol.single = trailing != nullptr;
    chol.solve_plan = make_solve_plan(chol);
    // A caller that handed in storage factors again: the region stays mapped
    // for its next factorisation, with the kept pages that fit beside the
    // blocks under the most this one held (between the factorisations the
    // process then holds no more than during them).
    if (ctx.reused) chol.update_region = ctx.pool.release_region(ctx.most_held_bytes.load());
    return chol;
}

}  // namespace qor_linalg::sparse_chol
