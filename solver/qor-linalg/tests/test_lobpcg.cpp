/*
 * Checks the block eigensolver lobpcg on A x = mu K x, with K a Poisson matrix on a grid, against
 * dense solutions, closed-form eigenvalues and repeated runs. Small adapters turn matrices,
 * diagonals and preconditioners into the callables the solver takes, either one vector at a time
 * or a whole block at once. A test picks a block of start vectors at least as wide as the pairs it
 * wants, runs the solver and compares the pairs. The later tests cover the exits: a block of the
 * wrong width, the iteration limit and too few start vectors.
 */
#include "qor_linalg/lobpcg.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using namespace qor_linalg;
using qor_linalg::testing::poisson2d;

namespace {

using Vec = std::vector<double>;

// Holds the matrix by reference, so the matrix must outlive the returned product; a temporary must
// not be passed here.
EigenProduct matrix_product(const CsrMatrix& a) {
    return [&a](std::span<const double> x) { return a.matvec(x); };
}

// The diagonal is copied into the closure, so a product built from a temporary, or used straight
// away as in the residual check, stays valid.
EigenProduct diag_product(Vec d) {
    return [d](std::span<const double> x) {
        Vec y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = d[i] * x[i];
        return y;
    };
}

// Copies the inverted diagonal, so the result does not depend on the lifetime of k. A row without
// a stored diagonal keeps the factor 0, which would drop that unknown from every preconditioned
// vector.
EigenPrecond jacobi(const CsrMatrix& k) {
    Vec inv(k.nrows);
    for (std::size_t i = 0; i < k.nrows; ++i)
        for (std::size_t e = k.row_ptr[i]; e < k.row_ptr[i + 1]; ++e)
            if (k.col_idx[e] == i) inv[i] = 1.0 / k.values[e];
    return [inv](std::span<const double> r) {
        Vec z(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) z[i] = inv[i] * r[i];
        return z;
    };
}

double dotv(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// The dominant eigenvalues of A x = mu K x, descending, from the dense
// problem L^-1 A L^-T (K = L L^T).
Vec dense_reference(const CsrMatrix& k, const Vec& a_diag) {
    const std::size_t n = k.nrows;
    DenseMatrix d(n, Vec(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t e = k.row_ptr[i]; e < k.row_ptr[i + 1]; ++e) d[i][k.col_idx[e]] = k.values[e];
    // The dereference needs a factor to exist, so k must be positive definite.
    const DenseMatrix l = *cholesky(d);
    DenseMatrix linv(n, Vec(n, 0.0));
    // Forward substitution on L times linv = I, one column at a time. Rows must ascend because row
    // r uses the entries of rows 0 to r-1. Above the diagonal the sum starts at 0 and meets only
    // zeros, so linv comes out lower triangular.
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) {
            double s = r == c ? 1.0 : 0.0;
            for (std::size_t m = 0; m < r; ++m) s -= l[r][m] * linv[m][c];
            linv[r][c] = s / l[r][r];
        }
    DenseMatrix c(n, Vec(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            // Entry (i, j) of linv A linv^T. The sum can stop at j because linv[j][m] is zero
            // beyond it and j <= i; the result is mirrored, as A is diagonal and the product
            // therefore symmetric.
            double s = 0.0;
            for (std::size_t m = 0; m <= j; ++m) s += linv[i][m] * a_diag[m] * linv[j][m];
            c[i][j] = c[j][i] = s;
        }
    // The reduced matrix has the eigenvalues of the pencil. The sort is by signed value, not
    // magnitude, so with an indefinite A the most positive ones come first.
    Vec v = symmetric_eigen(std::move(c)).values;
    std::sort(v.begin(), v.end(), std::greater<>());
    return v;
}

struct PencilCase {
    const char* name;
    std::size_t nx, ny, pairs;
    bool indefinite;  // A with negative entries (a geometric stiffness)
};

class LobpcgPencils : public ::testing::TestWithParam<PencilCase> {};

// Poisson K (double eigenvalues on the square) with a varying mass or an
// indefinite A, Jacobi-preconditioned: the pairs of the dense problem, B-orthonormal.
TEST_P(LobpcgPencils, MatchesTheDenseProblem) {
    const PencilCase c = GetParam();
    const CsrMatrix k = poisson2d(c.nx, c.ny);
    const std::size_t n = k.nrows;
    Vec a_diag(n);
    // The mass entries stay between 0.5 and 1.5, so that A is positive definite; the indefinite
    // one swings between -1 and 1.
    for (std::size_t i = 0; i < n; ++i)
        a_diag[i] = (c.indefinite ? std::sin(0.7 * double(i)) : 1.0 + 0.5 * std::sin(double(i)));
    const std::size_t m = lobpcg_block_size(n, c.pairs);
    EigenResult r = lobpcg(n, c.pairs, diag_product(a_diag), matrix_product(k), jacobi(k),
                           subspace_start_vectors(n, m), 1e-8, 2000);
    ASSERT_TRUE(r.converged) << r.iterations;
    ASSERT_EQ(r.eigenvalues.size(), c.pairs);
    const Vec want = dense_reference(k, a_diag);
    for (std::size_t j = 0; j < c.pairs; ++j) {
        // The tolerance is scaled by the largest eigenvalue for each pair, so small later
        // eigenvalues are held to the same absolute error.
        EXPECT_NEAR(r.eigenvalues[j], want[j], 1e-9 * std::abs(want[0])) << "pair " << j;
        const Vec kx = k.matvec(r.eigenvectors[j]);
        const Vec ax = diag_product(a_diag)(r.eigenvectors[j]);
        // The largest entry of A x - mu K x, measured against the largest entry of A x, so the
        // bound does not depend on the length of x.
        double res = 0.0, scale = 0.0;
        for (std::size_t e = 0; e < n; ++e) {
            res = std::max(res, std::abs(ax[e] - r.eigenvalues[j] * kx[e]));
            scale = std::max(scale, std::abs(ax[e]));
        }
        EXPECT_LT(res, 1e-6 * scale) << "pair " << j;
        // K is the inner product here: x_i^T K x_j is 1 for i = j and 0 otherwise, also between
        // neighbouring or equal eigenvalues.
        for (std::size_t i = 0; i < c.pairs; ++i)
            EXPECT_NEAR(dotv(r.eigenvectors[i], kx), i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LobpcgPencils,
                         ::testing::Values(PencilCase{"square_mass", 16, 16, 6, false},
                                           PencilCase{"rectangle_mass", 21, 9, 10, false},
                                           PencilCase{"indefinite", 14, 12, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lobpcg, ExactPreconditionerConvergesInAFewSteps) {
    // T = K^-1: each step is a block Krylov step of K^-1 A.
    const CsrMatrix k = poisson2d(20, 20);
    const std::size_t n = k.nrows;
    int applied = 0;
    // A nearly exact solve with K from a zero start. The counter rises once per vector, not once
    // per block, which is what the bound on applied relies on.
    EigenPrecond exact = [&](std::span<const double> r) {
        ++applied;
        Vec z(n, 0.0);
        pcg(k, r, z, 1e-14, PrecondKind::jacobi(), 5000);
        return z;
    };
    const Vec ones(n, 1.0);
    EigenResult r = lobpcg(n, 5, diag_product(ones), matrix_product(k), exact, subspace_start_vectors(n, 9), 1e-6,
                           200);
    ASSERT_TRUE(r.converged);
    EXPECT_LE(r.iterations, 15u);
    // Locked pairs take no more preconditioner steps: fewer than the block every step.
    EXPECT_LT(applied, static_cast<int>(9 * r.iterations));
    // With A = I, mu is the reciprocal of an eigenvalue of K, so the largest mu belongs to the
    // smallest one, 4 sin^2(h/2) per direction. For 20 interior points h = pi/21, giving about
    // 0.0447 and mu about 22.38.
    const double h = 3.141592653589793 / 21.0;
    EXPECT_NEAR(r.eigenvalues[0], 1.0 / (8.0 * std::sin(h / 2) * std::sin(h / 2)), 1e-9 * r.eigenvalues[0]);
}

TEST(Lobpcg, MultigridPreconditionedLongVectorsAreRepeatable) {
    // 90 000 unknowns: Gram sums in chunks on the workers, the multigrid as T.
    const CsrMatrix k = poisson2d(300, 300);
    const std::size_t n = k.nrows;
    const Preconditioner amg(k, PrecondKind::amg_smoothed());
    EigenPrecond t = [&](std::span<const double> r) {
        Vec z(n, 0.0);
        amg.apply(r, z);
        return z;
    };
    const Vec ones(n, 1.0);
    // Both runs start from the same vectors and are compared without tolerance, so the sums must
    // not depend on how the workers are scheduled.
    auto run = [&] {
        return lobpcg(n, 3, diag_product(ones), matrix_product(k), t, subspace_start_vectors(n, 7), 1e-5, 300);
    };
    const EigenResult a = run(), b = run();
    ASSERT_TRUE(a.converged);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    const double h = 3.141592653589793 / 301.0;
    // About 2.179e-4 here, so the expected mu is about 4590.
    const double lmin = 8.0 * std::sin(h / 2) * std::sin(h / 2);  // the (1,1) mode of the unit-spaced grid
    EXPECT_NEAR(a.eigenvalues[0], 1.0 / lmin, 1e-8 / lmin);
}

// Interleaved copies of the columns and back around a block operation.
EigenBlockSolve interleaved(std::size_t n, std::function<void(const Vec&, Vec&, std::size_t)> op) {
    // Row i of column j sits at i * m + j: with m = 2, row 2 of column 1 is entry 5. The width is
    // read from each call, so the block may shrink between calls.
    return [n, op](const std::vector<Vec>& w) {
        const std::size_t m = w.size();
        Vec x(n * m), y(n * m);
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i) x[i * m + j] = w[j][i];
        op(x, y, m);
        std::vector<Vec> out(m, Vec(n));
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < n; ++i) out[j][i] = y[i * m + j];
        return out;
    };
}

TEST(Lobpcg, BlockProductsAndBlockCycleGiveTheOneVectorResult) {
    // A varying mass and K of a 120 x 120 grid, the multigrid as T: products
    // and cycles on whole blocks change no bit of the pairs.
    const CsrMatrix k = poisson2d(120, 120);
    const std::size_t n = k.nrows;
    // The diagonal mass is stored as a sparse matrix so that the same data serves both the
    // single-vector and the block product.
    auto t = Triplets::with_capacity(n, n, n);
    for (std::size_t i = 0; i < n; ++i) t.push(i, i, 1.0 + 0.5 * std::sin(0.01 * double(i)));
    const CsrMatrix mass = t.to_csr();
    const Preconditioner amg(k, PrecondKind::amg_smoothed());
    const EigenPrecond one = [&](std::span<const double> r) {
        Vec z(n, 0.0);
        amg.apply(r, z);
        return z;
    };
    const EigenResult a = lobpcg(n, 4, matrix_product(mass), matrix_product(k), one, subspace_start_vectors(n, 6), 1e-5,
                                 300);
    const EigenResult b = lobpcg(
        n, 4, interleaved(n, [&](const Vec& x, Vec& y, std::size_t m) { mass.block_matvec(x, y, m); }),
        interleaved(n, [&](const Vec& x, Vec& y, std::size_t m) { k.block_matvec(x, y, m); }),
        interleaved(n, [&](const Vec& x, Vec& y, std::size_t m) { amg.apply_block(x, y, m); }),
        subspace_start_vectors(n, 6), 1e-5, 300);
    ASSERT_TRUE(a.converged);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
}

TEST(Lobpcg, BlockProductOfTheWrongWidthIsRefused) {
    const CsrMatrix k = poisson2d(8, 8);
    const std::size_t n = k.nrows;
    // Columns of the right length but one too few: a block of 4 comes back as 3. K also serves as
    // preconditioner below, since only the width is under test.
    const EigenBlockSolve short_block = [](const std::vector<Vec>& w) {
        return std::vector<Vec>(w.size() - 1, Vec(w[0].size(), 1.0));
    };
    const EigenBlockSolve k_block = [&](const std::vector<Vec>& w) {
        std::vector<Vec> y;
        for (const Vec& v : w) y.push_back(k.matvec(v));
        return y;
    };
    EXPECT_THROW(lobpcg(n, 2, short_block, k_block, k_block, subspace_start_vectors(n, 4), 1e-5, 10),
                 qor::InternalError);
}

TEST(Lobpcg, IterationLimitReturnsTheEstimatesUnconverged) {
    const CsrMatrix k = poisson2d(12, 12);
    const Vec ones(k.nrows, 1.0);
    // Two steps cannot reach 1e-12, and this is reported through the flag rather than thrown. Only
    // the 3 wanted pairs come back, not the 7 of the block.
    EigenResult r = lobpcg(k.nrows, 3, diag_product(ones), matrix_product(k), jacobi(k),
                           subspace_start_vectors(k.nrows, 7), 1e-12, 2);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 2u);
    EXPECT_EQ(r.eigenvalues.size(), 3u);
    EXPECT_EQ(r.eigenvectors.size(), 3u);
}

TEST(Lobpcg, TooFewStartVectorsIsRefused) {
    const CsrMatrix k = poisson2d(4, 4);
    const Vec ones(k.nrows, 1.0);
    // Two start vectors cannot span three pairs, so the call throws instead of returning fewer.
    EXPECT_THROW(lobpcg(k.nrows, 3, diag_product(ones), matrix_product(k), jacobi(k),
                        subspace_start_vectors(k.nrows, 2), 1e-8, 10),
                 qor::InternalError);
}

// The block is wider than the wanted pairs: 2 extra for 1 or 10 pairs, 12 extra for 50. In the
// last case 6 pairs fill the whole space of 8.
TEST(Lobpcg, BlockSize) {
    EXPECT_EQ(lobpcg_block_size(1000, 1), 3u);
    EXPECT_EQ(lobpcg_block_size(1000, 10), 12u);
    EXPECT_EQ(lobpcg_block_size(1000, 50), 62u);
    EXPECT_EQ(lobpcg_block_size(8, 6), 8u);
}

}  // namespace
