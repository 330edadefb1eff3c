// Pairwise-aggregation multigrid (used as a preconditioner by Preconditioner).
//
// Hierarchy: each level pairs rows twice (`pairwise`, aggregates of up to four
// rows) and takes the Galerkin product P^T A P of the 0/1 aggregation matrix
// P (`galerkin`). Coarsening stops at 64 rows or fewer, after 25 levels, or
// when a double pairing would keep more than 90 % of the rows. Strength of a
// coupling: -a_ij (only negative entries pair) without labels; |a_ij| between
// unknowns of the same label (component) with labels.
//
// Cycle: a W-cycle (two coarse corrections per level) with one forward
// Gauss-Seidel sweep before and one backward sweep after, restriction by
// summation and prolongation by injection, so the operator is symmetric. The
// coarsest level is smoothed by 20 forward-backward Gauss-Seidel pairs, not
// factorised. An Amg owns its level matrices (the first is a copy of A).
#pragma once

#include "qor_linalg/csr_matrix.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qor_linalg {

using DiagPositions = std::vector<std::optional<std::size_t>>;

enum class Sweep { Forward, Backward };

// One Gauss-Seidel sweep on x: x_i = (b_i - sum_{k != i} a_ik x_k) / d_i with
// the newest x; d_i is the stored diagonal (1.0 when none is stored); a stored
// diagonal of exactly 0.0 leaves x_i unchanged.
void gs_sweep(const CsrMatrix& a, const DiagPositions& diag, std::span<const double> b, std::span<double> x,
              Sweep order);

// Pairs each unassigned row, in increasing order, with its strongest
// unassigned partner of strength >= 0.25 x the row's largest (first of equal
// strengths wins). `labels` empty: no labels. Returns (row -> aggregate,
// number of aggregates).
std::pair<std::vector<std::size_t>, std::size_t> pairwise(const CsrMatrix& a, std::span<const std::size_t> labels);

// P^T A P: the entries of A summed into count x count coarse positions.
CsrMatrix galerkin(const CsrMatrix& a, std::span<const std::size_t> map, std::size_t count);

struct AmgLevel {
    CsrMatrix matrix;
    DiagPositions diagonal;
    std::vector<std::size_t> map;  // row of this level -> row of the next
    std::size_t coarse_count = 0;
};

class Amg {
public:
    // `labels` empty: scalar strength; else one component label per row.
    static Amg build(CsrMatrix a, std::vector<std::size_t> labels = {});
    // build with labels i mod max(block, 1).
    static Amg new_system(CsrMatrix a, std::size_t block);

    // One cycle at `level` on that level's system: x improved in place.
    // Uses scratch vectors owned by the Amg, so one Amg must not cycle on two
    // threads at once (a preconditioner belongs to one solver call).
    void cycle(std::size_t level, std::span<const double> b, std::span<double> x) const;

    const std::vector<AmgLevel>& levels() const { return levels_; }
    const CsrMatrix& coarsest() const { return coarsest_; }
    std::size_t cycle_count() const { return cycles_; }

private:
    std::vector<AmgLevel> levels_;
    CsrMatrix coarsest_;
    DiagPositions coarsest_diag_;
    std::size_t cycles_ = 2;
    // Per level: A x, the restricted residual and the coarse correction.
    struct Scratch {
        std::vector<double> ax, rc, xc;
    };
    mutable std::vector<Scratch> scratch_;
};

}  // namespace qor_linalg
