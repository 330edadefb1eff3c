/*
 * Applies each preconditioner kind to vectors from fixed seeds or written-out values and compares
 * the result with one reached by another route: dense products and solves, hand arithmetic, or
 * direct calls to the sweep functions. Small matrices are assembled as triplets or come from
 * poisson2d, and a Preconditioner built on one is applied through a single helper. Tests that
 * repeat the same arithmetic in the same order ask for exact equality, while those that go through
 * dense algebra allow a small rounding tolerance.
 */
#include "qor_linalg/preconditioner.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace qor_linalg;
using qor_linalg::testing::from_dense;
using qor_linalg::testing::poisson2d;

namespace {

// The seed fixes the engine's sequence, but the standard leaves the distribution's algorithm to
// the library, so tests should compare against computed values and not literal entries of v.
std::vector<double> random_vector(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// z starts at 123.0 so that an apply that adds to its output, uses it as a starting guess or skips
// an entry gives a visibly wrong result.
std::vector<double> run(const Preconditioner& p, const std::vector<double>& r) {
    std::vector<double> z(r.size(), 123.0);
    p.apply(r, z);
    return z;
}

// Positions that A does not store become 0.0. Values are assigned, not summed, so a column
// repeated within a row would keep its last value.
DenseMatrix to_dense(const CsrMatrix& a) {
    DenseMatrix d(a.nrows, std::vector<double>(a.ncols, 0.0));
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) d[i][a.col_idx[k]] = a.values[k];
    return d;
}

// The column count comes from x, so every row of m must have at least x.size() entries.
std::vector<double> dense_mul(const DenseMatrix& m, const std::vector<double>& x) {
    std::vector<double> y(m.size(), 0.0);
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < x.size(); ++j) y[i] += m[i][j] * x[j];
    return y;
}

// A small non-symmetric matrix with a full diagonal and scattered couplings.
CsrMatrix scattered(std::size_t n) {
    auto t = Triplets::with_capacity(n, n, 4 * n);
    // Row 5, for example, stores columns 2, 4, 5 and 7. The off-diagonal magnitudes in a row sum
    // to at most 1.3 + 0.7 + 0.4 = 2.4 against a diagonal of at least 5, so the matrix is strictly
    // diagonally dominant and the solves built on it stay well conditioned.
    for (std::size_t i = 0; i < n; ++i) {
        t.push(i, i, 5.0 + static_cast<double>(i % 3));
        if (i >= 1) t.push(i, i - 1, -1.0 - 0.1 * static_cast<double>(i % 4));
        if (i + 2 < n) t.push(i, i + 2, -0.7);
        if (i >= 3) t.push(i, i - 3, 0.4);
    }
    return t.to_csr();
}

TEST(Precond, NoneReturnsRUnchanged) {
    CsrMatrix a = poisson2d(3, 3);
    Preconditioner p(a, PrecondKind::none());
    auto r = random_vector(9, 1);
    EXPECT_EQ(run(p, r), r);
    EXPECT_EQ(p.kind().number(), 0u);
}

TEST(Precond, JacobiPassesZeroAndMissingDiagonalsThrough) {
    auto t = Triplets::with_capacity(4, 4, 4);
    t.push(0, 0, 2.0);
    t.push(1, 1, 0.0);   // stored zero
    t.push(2, 3, 1.0);   // row 2 stores no diagonal
    t.push(3, 3, std::nan(""));
    CsrMatrix a = t.to_csr();
    Preconditioner p(a, PrecondKind::jacobi());
    // Only row 0 is scaled: 2.0 / 2.0 = 1.0. Dividing by the stored zero or the NaN would put inf
    // or NaN into z, so those rows, like the one without a diagonal, hand back r.
    EXPECT_EQ(run(p, {2.0, 3.0, 4.0, 5.0}), (std::vector<double>{1.0, 3.0, 4.0, 5.0}));
}

TEST(Precond, KindNumbers) {
    EXPECT_EQ(PrecondKind::none().number(), 0u);
    EXPECT_EQ(PrecondKind::jacobi().number(), 1u);
    EXPECT_EQ(PrecondKind::ssor(1.2).number(), 2u);
    EXPECT_EQ(PrecondKind::amg_scalar().number(), 3u);
    EXPECT_EQ(PrecondKind::amg_system(3).number(), 4u);
    EXPECT_EQ(PrecondKind::ilu0().number(), 5u);
}

class SsorOmega : public ::testing::TestWithParam<double> {};

// M z = r with M = w/(2-w) (D/w + L) (D/w)^-1 (D/w + U), built densely.
TEST_P(SsorOmega, IsTheSymmetricSorOperator) {
    const double w = GetParam();
    CsrMatrix a = scattered(12);
    const std::size_t n = a.nrows;
    DenseMatrix d = to_dense(a);
    DenseMatrix lo(n, std::vector<double>(n, 0.0)), up = lo, dinv = lo;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j < i) lo[i][j] = d[i][j];
            if (j > i) up[i][j] = d[i][j];
            if (i == j) {
                // Both triangular factors carry D/w on their diagonal, and dinv holds its inverse,
                // which cancels one of the two.
                lo[i][i] = up[i][i] = d[i][i] / w;
                dinv[i][i] = w / d[i][i];
            }
        }
    Preconditioner p(a, PrecondKind::ssor(w));
    auto r = random_vector(n, 2);
    auto z = run(p, r);
    // Multiplying z by M, rightmost factor first, needs no dense solve: the product must give back
    // r once scaled by w / (2 - w).
    auto mz = dense_mul(lo, dense_mul(dinv, dense_mul(up, z)));
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(mz[i] * w / (2.0 - w), r[i], 1e-12);
}

// At 1.0 the scale w / (2 - w) is 1, so a lost factor would go unnoticed; at 1.8 it is 9. The
// values must stay below 2, where the scale divides by zero.
INSTANTIATE_TEST_SUITE_P(Omegas, SsorOmega, ::testing::Values(1.0, 1.2, 0.7, 1.8));

TEST(Precond, SsorOmegaOneIsForwardDiagonalBackward) {
    CsrMatrix a = scattered(10);
    const std::size_t n = a.nrows;
    DenseMatrix d = to_dense(a), dl = d, du = d;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j > i) dl[i][j] = 0.0;
            if (j < i) du[i][j] = 0.0;
        }
    auto r = random_vector(n, 3);
    // With omega 1, M is (D + L) D^-1 (D + U), so z follows from a lower solve, a multiplication
    // by D and an upper solve. Both dl and du keep the diagonal.
    auto y = *dense_solve(dl, r);
    for (std::size_t i = 0; i < n; ++i) y[i] *= d[i][i];
    auto want = *dense_solve(du, y);
    auto z = run(Preconditioner(a, PrecondKind::ssor(1.0)), r);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(z[i], want[i], 1e-13);
}

TEST(Precond, SsorBlockIgnoresCouplingsOutsideItsRows) {
    CsrMatrix a = scattered(20);
    auto diag = a.diag_positions();
    const std::size_t first = 7, len = 6;
    auto r = random_vector(len, 4);
    std::vector<double> z(len);
    // The matrix and diag are indexed by global row, but r and z start at the block's first row.
    // Here the block is rows 7 to 12: row 7 also couples to columns 4 and 6, which must be left
    // out, and to 9, which stays.
    ssor_block(a, diag, r, z, 1.3, len, first);
    // The same sweep on the extracted diagonal block.
    auto t = Triplets::with_capacity(len, len, 0);
    for (std::size_t i = first; i < first + len; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
            const std::size_t j = a.col_idx[k];
            if (j >= first && j < first + len) t.push(i - first, j - first, a.values[k]);
        }
    CsrMatrix sub = t.to_csr();
    std::vector<double> zs(len);
    ssor_block(sub, sub.diag_positions(), r, zs, 1.3, len, 0);
    EXPECT_EQ(z, zs);
}

TEST(Precond, SsorRowBlocksFromFortyThousandRows) {
    CsrMatrix small = poisson2d(39999, 1);
    EXPECT_EQ(Preconditioner(small, PrecondKind::ssor(1.2)).row_blocks(), (std::vector<par::Range>{{0, 39999}}));
    CsrMatrix big = poisson2d(200, 200);
    Preconditioner p(big, PrecondKind::ssor(1.2));
    // 200 x 200 gives exactly 40000 rows, the first size that is split. The blocks depend on the
    // thread count, and with one thread there is still a single block.
    EXPECT_EQ(p.row_blocks(), par::ranges(40000, par::n_threads()));
    // Several blocks still solve Poisson (the operator stays symmetric positive definite).
    std::vector<double> b(40000, 1.0), x(40000, 0.0);
    SolveStats s = pcg(big, b, x, 1e-8, PrecondKind::ssor(1.2), 2000);
    EXPECT_TRUE(s.converged) << s.to_string();
}

TEST(Precond, SymmetricKindsGiveSymmetricOperators) {
    CsrMatrix a = poisson2d(20, 17);
    const std::size_t n = a.nrows;
    auto u = random_vector(n, 5), v = random_vector(n, 6);
    for (PrecondKind kind : {PrecondKind::jacobi(), PrecondKind::ssor(1.3), PrecondKind::amg_scalar(),
                             PrecondKind::amg_system(2)}) {
        Preconditioner p(a, kind);
        // For a symmetric operator B, u.Bv equals v.Bu. Conjugate gradients relies on this
        // symmetry, so a one-sided sweep would not do here.
        double uv = dot(u, run(p, v)), vu = dot(v, run(p, u));
        EXPECT_NEAR(uv, vu, 1e-12 * std::abs(uv)) << kind.number();
    }
}

TEST(Precond, Ilu0OfTridiagonalIsExact) {
    const std::size_t n = 30;
    auto t = Triplets::with_capacity(n, n, 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        t.push(i, i, 3.0 + 0.1 * static_cast<double>(i));
        if (i > 0) t.push(i, i - 1, -1.0);
        if (i + 1 < n) t.push(i, i + 1, -1.5);
    }
    CsrMatrix a = t.to_csr();
    auto r = random_vector(n, 7);
    // Eliminating a tridiagonal matrix creates no fill, so ILU(0) drops nothing and equals the
    // full LU; applying it solves A z = r up to rounding. The unequal off-diagonals, -1.0 and
    // -1.5, keep L and U from being interchangeable.
    auto z = run(Preconditioner(a, PrecondKind::ilu0()), r);
    auto az = a.matvec(z);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(az[i], r[i], 1e-13);
}

TEST(Precond, Ilu0FactorsMatchAOnItsPattern) {
    CsrMatrix a = scattered(15);
    Preconditioner p(a, PrecondKind::ilu0());
    const CsrMatrix& f = *p.ilu_factors();
    const std::size_t n = a.nrows;
    DenseMatrix lo(n, std::vector<double>(n, 0.0)), up = lo;
    for (std::size_t i = 0; i < n; ++i) {
        // The factors share one matrix: entries left of the diagonal belong to L, whose unit
        // diagonal is not stored, and the rest belong to U.
        lo[i][i] = 1.0;
        for (std::size_t k = f.row_ptr[i]; k < f.row_ptr[i + 1]; ++k) {
            const std::size_t j = f.col_idx[k];
            (j < i ? lo : up)[i][j] = f.values[k];
        }
    }
    // Only positions stored in A are compared, because LU differs from A where fill was dropped.
    // At (1, 2), A has nothing, but l_10 * u_02 = (-1.1 / 5) * (-0.7) = 0.154.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) {
            const std::size_t j = a.col_idx[k];
            double s = 0.0;
            for (std::size_t m = 0; m < n; ++m) s += lo[i][m] * up[m][j];
            EXPECT_NEAR(s, a.values[k], 1e-13) << i << "," << j;
        }
}

TEST(Precond, Ilu0AddsMissingDiagonalAndRepairsTinyPivot) {
    // Row 3 stores no diagonal; elimination leaves it at 0, which becomes 1.0.
    auto t = Triplets::with_capacity(4, 4, 6);
    t.push(0, 0, 2.0);
    t.push(1, 1, 2.0);
    t.push(2, 2, 2.0);
    t.push(3, 1, 1.0);
    t.push(1, 0, -1.0);
    t.push(2, 3, 1.0);
    CsrMatrix a = t.to_csr();
    Preconditioner p(a, PrecondKind::ilu0());
    const CsrMatrix& f = *p.ilu_factors();
    ASSERT_TRUE(f.find(3, 3).has_value());
    EXPECT_EQ(f.get(3, 3), 1.0);
    EXPECT_EQ(f.get(3, 1), 0.5);  // l_31 = 1 / u_11
    EXPECT_EQ(f.get(1, 0), -0.5);
    EXPECT_EQ(a.nnz(), 6u);  // A itself is not changed
    // Forward: y1 = 1 + 0.5 * 2 = 2 and y3 = 1 - 0.5 * 2 = 0. Each step is exact in binary
    // floating point, so the result can be compared with ==.
    auto z = run(p, {2.0, 1.0, 2.0, 1.0});
    // z = U^-1 L^-1 r by hand: y = (2, 2, 2, 0); z3 = 0, z2 = 1, z1 = 1, z0 = 1.
    EXPECT_EQ(z, (std::vector<double>{1.0, 1.0, 1.0, 0.0}));
}

TEST(Precond, MultigridOnSmallSystemIsTwentyGaussSeidelPairs) {
    CsrMatrix a = poisson2d(8, 8);  // 64 rows: no levels
    Preconditioner p(a, PrecondKind::amg_scalar());
    ASSERT_NE(p.multigrid(), nullptr);
    EXPECT_TRUE(p.multigrid()->levels().empty());
    auto r = random_vector(64, 8);
    std::vector<double> want(64, 0.0);
    auto diag = a.diag_positions();
    // The sweeps update want in place, so it must start from zero and each forward sweep must come
    // before its backward one to match bit for bit.
    for (int s = 0; s < 20; ++s) {
        gs_sweep(a, diag, r, want, Sweep::Forward);
        gs_sweep(a, diag, r, want, Sweep::Backward);
    }
    EXPECT_EQ(run(p, r), want);
}

TEST(Precond, MultigridOnDiagonalMatrixBuildsNoLevel) {
    auto t = Triplets::with_capacity(200, 200, 200);
    for (std::size_t i = 0; i < 200; ++i) t.push(i, i, 1.0 + static_cast<double>(i));
    CsrMatrix a = t.to_csr();
    for (PrecondKind kind : {PrecondKind::amg_scalar(), PrecondKind::amg_system(3)}) {
        Preconditioner p(a, kind);
        EXPECT_TRUE(p.multigrid()->levels().empty());
        // With no off-diagonal couplings the matrix stays whole as the coarsest one, even at 200
        // rows. A Gauss-Seidel sweep solves a diagonal system outright, so row 3 gives 2 / 4 =
        // 0.5.
        EXPECT_EQ(p.multigrid()->coarsest().nrows, 200u);
        auto z = run(p, std::vector<double>(200, 2.0));
        for (std::size_t i = 0; i < 200; ++i) EXPECT_DOUBLE_EQ(z[i], 2.0 / (1.0 + static_cast<double>(i)));
    }
}

TEST(Precond, WrongLengthsAreInternalErrors) {
    CsrMatrix a = poisson2d(3, 3);
    for (PrecondKind kind : {PrecondKind::none(), PrecondKind::jacobi(), PrecondKind::ssor(1.0),
                             PrecondKind::amg_scalar(), PrecondKind::ilu0()}) {
        Preconditioner p(a, kind);
        // Only r is wrong, with 8 entries for 9 rows; z has the right length. Even the kind that
        // just copies r must refuse it.
        std::vector<double> r(8), z(9);
        EXPECT_THROW(p.apply(r, z), qor::InternalError) << kind.number();
    }
    auto t = Triplets::with_capacity(2, 3, 0);
    // A 2 x 3 matrix is refused by the constructor, before anything is applied.
    EXPECT_THROW(Preconditioner(t.to_csr(), PrecondKind::jacobi()), qor::InternalError);
}

}  // namespace
