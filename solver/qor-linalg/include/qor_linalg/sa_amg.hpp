// Smoothed-aggregation multigrid for elasticity (a preconditioner of pcg).
//
// Unknowns are numbered node by node, `block` per node (2 or 3). The near-null
// space B holds the rigid-body modes made from the node coordinates: the
// translations and the rotations about the centroid (3 modes in 2D, 6 in 3D);
// rows of decoupled unknowns (a row holding only its diagonal, as prescribed
// rows do) are zero in B.
//
// Set-up, level by level until at most 1000 rows remain (or 12 levels, or an
// aggregation that keeps more than 60 % of the nodes):
//   - strength between nodes I != J: |A_IJ|_F^2 > eps^2 |A_II|_F |A_JJ|_F,
//     eps = 0.08 on the finest level and halved on each coarser one;
//   - aggregates of whole nodes, visited in increasing order: a node whose
//     strong neighbours are all free starts an aggregate with them; a free
//     node left over joins the aggregate of its strongest neighbour made so
//     far; what remains starts aggregates with its free strong neighbours.
//     Nodes without strong neighbours join no aggregate;
//   - tentative prolongator: per aggregate, B's rows orthonormalised by
//     modified Gram-Schmidt (twice); a mode dependent on the earlier ones
//     gives a zero column. The coarse B is R of that QR, the coarse block
//     size the number of modes;
//   - P = (I - 1.7/lmax D^-1 A) P_tent, lmax the largest eigenvalue of
//     D^-1 A estimated by 20 power steps from a fixed start, times 1.1
//     (12 steps underestimate it on large meshes: 36 iterations at 1M rows
//     instead of 17);
//   - coarse operator R A P with R = P^T; a zero coarse diagonal becomes 1.
// The coarsest level is factorised dense (Cholesky; a pivot at most 1e-13 x
// the largest diagonal makes its unknown decoupled); when coarsening stalls
// above 4000 rows, that level is smoothed twice instead.
//
// Cycle: a V-cycle with a Chebyshev smoother of degree 2 on the point
// diagonal, interval [lmax / 10, lmax], before and after the coarse
// correction (the same polynomial, so the cycle is symmetric). Every product
// and every smoothing step runs on the worker threads by row parts, dealt
// to the threads as they finish one, with each row summed alone in storage
// order: the preconditioner is the same bit for bit for any worker count. A smoothing's two products share one sweep of
// each part: a row's second product follows its first as soon as the first
// has passed every row within the operator's reach of it (a part's last
// rows, and the next part's first, once that part's first products have
// passed them; the parts are dealt to the threads as they finish one), so
// the operator is read about once per smoothing while the rows between stay
// in cache. Where every column of a level's operator lies within 2^15 of its
// row (a banded numbering), the level also keeps the columns as 16-bit
// offsets from the row (2 bytes an entry), and its sweeps, the eigenvalue
// estimate and pcg's products with the finest matrix read those: 10 bytes
// streamed an entry instead of 12, the same sums. The finest matrix is
// borrowed (it must outlive the multigrid unchanged); the coarser ones are
// owned.
#pragma once

#include "qor_linalg/csr_matrix.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_linalg {

class SaAmg {
public:
    // coords: 3 values per node (x, y, z); a.nrows must be block x nodes.
    static SaAmg build(const CsrMatrix& a, std::size_t block, std::span<const double> coords);

    // z = M^-1 r: one V-cycle from z = 0.
    void apply(std::span<const double> r, std::span<double> z) const;
    // The same for m vectors stored interleaved (row i's m values at i * m ..):
    // every column equals apply's bit for bit, and each level's matrices are
    // read once per pass of up to 16 columns instead of once per vector.
    void apply_block(std::span<const double> r, std::span<double> z, std::size_t m) const;

    // Whether `a` is the finest matrix and the multigrid holds its columns
    // as 16-bit offsets from their rows (a banded numbering).
    bool has_near_rows(const CsrMatrix& a) const;
    // Rows r0 .. r0 + y.size() - 1 of y = A x for the finest matrix A
    // (has_near_rows), each the sum CsrMatrix::matvec_rows gives, read
    // through the offsets (10 bytes an entry instead of 12).
    void near_rows(std::span<const double> x, std::span<double> y, std::size_t r0) const;

    std::size_t level_count() const { return levels_.size() + (smoothed_last_ ? 0 : 1); }
    // Rows of each level, finest first, the coarsest (dense) level last.
    std::vector<std::size_t> level_rows() const;
    // Stored entries of every level's operator over the finest one's.
    double operator_complexity() const;
    // Bytes held by the hierarchy (the borrowed finest matrix not counted).
    std::size_t bytes() const;

    // The rigid-body modes of the nodes (n x modes, row major), zero on the
    // rows that hold only a diagonal entry.
    static std::vector<double> rigid_body_modes(const CsrMatrix& a, std::size_t block,
                                                std::span<const double> coords, std::size_t& modes);

private:
    struct Level {
        const CsrMatrix* fine = nullptr;  // level 0: borrowed
        CsrMatrix a;                      // levels >= 1: owned
        CsrMatrix p;                      // prolongation to this level from the next
        CsrMatrix r;                      // the pattern of P^T; its values only with one mode, else
        std::vector<std::uint32_t> r_at;  // R's k-th value is p.values[r_at[k]]
        std::vector<double> inv_diag;
        std::vector<std::int16_t> near;  // the operator's columns less their rows, when all fit 16 bits
        double lmax = 1.0;
        std::size_t n = 0;
        std::size_t reach = 0;  // the largest |column - row| of the level's operator
    };
    struct Scratch {
        std::vector<double> res, d, rc, xc;  // d: the smoother's d, or its w from a zero start
    };

    void cycle(std::size_t level, std::span<const double> b, std::span<double> x) const;
    void smooth(const Level& lv, std::span<const double> b, std::span<double> x, bool zero_start,
                Scratch& s) const;
    void coarse_solve(std::span<const double> b, std::span<double> x) const;
    void cycle_block(std::size_t level, const double* b, double* x, std::size_t m) const;
    void smooth_block(const Level& lv, const double* b, double* x, bool zero_start, std::size_t m,
                      Scratch& s) const;
    void coarse_solve_block(const double* b, double* x, std::size_t m) const;

    std::vector<Level> levels_;
    std::size_t coarse_n_ = 0;
    bool smoothed_last_ = false;  // the last of levels_ is smoothed twice, no dense level
    std::vector<double> coarse_l_;  // dense lower Cholesky factor, row major
    std::vector<char> coarse_skip_;
    std::size_t fine_nnz_ = 0;
    std::size_t coarse_nnz_ = 0;
    mutable std::vector<Scratch> scratch_;
    mutable std::vector<Scratch> block_scratch_;
};

}  // namespace qor_linalg
