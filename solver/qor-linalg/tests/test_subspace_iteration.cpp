/*
 * Runs subspace_iteration on small and long problems B x = mu K x with known or independently
 * computed answers. B enters as a product callback and K as a solve callback, so the tests build
 * closures from diagonals, a dense factor or a conjugate gradient solve and count their calls.
 * Results are checked for values sorted from the largest down, K-normalised vectors, iteration
 * counts and the outcome when the limit is zero or the subspace turns singular. The last tests
 * compare block callbacks with column by column ones for exact equality.
 */
#include "qor_linalg/subspace_iteration.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/krylov.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace qor_linalg;
using qor_linalg::testing::poisson2d;

namespace {

using Vec = std::vector<double>;

// The closure keeps its own copy of d, so it may outlive the caller's vector.
EigenProduct diag_product(Vec d) {
    return [d](std::span<const double> x) {
        Vec y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = d[i] * x[i];
        return y;
    };
}

// Divides by d entry by entry, so d must hold no zero. The second argument, a start guess, is
// ignored because the solve is direct. With the identity as B the exact values are 1 / d: {1, 2,
// 4} gives 1, 0.5, 0.25.
EigenSolve diag_solve(Vec d) {
    return [d](std::span<const double> y, std::span<const double>) {
        Vec z(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) z[i] = y[i] / d[i];
        return z;
    };
}

EigenProduct identity() { return [](std::span<const double> x) { return Vec(x.begin(), x.end()); }; }

// K = L L^T solved with the dense factor.
EigenSolve dense_chol_solve(const CsrMatrix& k) {
    const std::size_t n = k.nrows;
    DenseMatrix d(n, Vec(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = k.row_ptr[i]; p < k.row_ptr[i + 1]; ++p) d[i][k.col_idx[p]] = k.values[p];
    // The factor is dereferenced at once, so k has to be positive definite. The closure copies l
    // and therefore needs neither k nor d afterwards.
    DenseMatrix l = *cholesky(d);
    return [l, n](std::span<const double> y, std::span<const double>) {
        Vec z(y.begin(), y.end());
        // Forward substitution with L in place: every z[m] with m < i is already final when row i
        // reads it.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t m = 0; m < i; ++m) z[i] -= l[i][m] * z[m];
            z[i] /= l[i][i];
        }
        // Back substitution with L^T, read as l[m][i]. The test i-- > 0 lets the unsigned index
        // run from n - 1 down to 0 without wrapping.
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t m = i + 1; m < n; ++m) z[i] -= l[m][i] * z[m];
            z[i] /= l[i][i];
        }
        return z;
    };
}

// One pair asks for max(2, 9) = 9 vectors, capped at the 3 unknowns. The block spans the whole
// space, so the first iteration is exact and the second only confirms it.
TEST(SubspaceIteration, WholeSpaceConvergesInSecondIteration) {
    EigenResult r = subspace_iteration(3, 1, identity(), diag_solve({1, 2, 4}), 1e-10, 50);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 2u);
    ASSERT_EQ(r.eigenvalues.size(), 1u);
    EXPECT_NEAR(r.eigenvalues[0], 1.0, 1e-14);
    ASSERT_EQ(r.eigenvectors.size(), 1u);
    // An eigenvector's sign is arbitrary, hence the absolute value.
    EXPECT_NEAR(std::abs(r.eigenvectors[0][0]), 1.0, 1e-14);
    EXPECT_NEAR(r.eigenvectors[0][1], 0.0, 1e-14);
    EXPECT_NEAR(r.eigenvectors[0][2], 0.0, 1e-14);
}

TEST(SubspaceIteration, FirstIterationAlreadyHasAllValues) {
    EigenResult r = subspace_iteration(3, 3, identity(), diag_solve({1, 2, 4}), 1e-10, 1);
    EXPECT_FALSE(r.converged);  // convergence needs a previous iteration
    EXPECT_EQ(r.iterations, 1u);
    ASSERT_EQ(r.eigenvalues.size(), 3u);
    EXPECT_NEAR(r.eigenvalues[0], 1.0, 1e-14);
    EXPECT_NEAR(r.eigenvalues[1], 0.5, 1e-14);
    EXPECT_NEAR(r.eigenvalues[2], 0.25, 1e-14);
}

TEST(SubspaceIteration, LimitZeroReturnsStartVectors) {
    EigenResult r = subspace_iteration(20, 2, identity(), diag_solve(Vec(20, 1.0)), 1e-10, 0);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.eigenvalues, (Vec{0.0, 0.0}));
    // Two pairs use a block of max(4, 10) = 10 vectors; without an iteration its first two come
    // back unchanged and the values stay zero.
    auto start = subspace_start_vectors(20, 10);
    ASSERT_EQ(r.eigenvectors.size(), 2u);
    EXPECT_EQ(r.eigenvectors[0], start[0]);
    EXPECT_EQ(r.eigenvectors[1], start[1]);
}

// Pins the start vectors to one fixed sequence, filled vector after vector; another shift order or
// filling order would change every result that is compared bit for bit.
TEST(SubspaceIteration, StartVectorsFollowXorshift) {
    auto v = subspace_start_vectors(2, 2);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    Vec want;
    for (int i = 0; i < 4; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives [0, 1),
        // and subtracting 0.5 centres the range on zero.
        want.push_back(static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5);
    }
    EXPECT_EQ(v[0], (Vec{want[0], want[1]}));
    EXPECT_EQ(v[1], (Vec{want[2], want[3]}));
    for (double x : want) EXPECT_TRUE(x >= -0.5 && x < 0.5);
}

TEST(SubspaceIteration, RepeatedRunsAreBitIdentical) {
    CsrMatrix k = poisson2d(9, 7);
    auto product = identity();
    auto solve = dense_chol_solve(k);
    EigenResult a = subspace_iteration(k.nrows, 4, product, solve, 1e-10, 100);
    EigenResult b = subspace_iteration(k.nrows, 4, product, solve, 1e-10, 100);
    EXPECT_TRUE(a.converged);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    EXPECT_EQ(a.iterations, b.iterations);
}

TEST(SubspaceIteration, IterativeSolveAgreesWithFactorAndVectorsAreKOrthonormal) {
    CsrMatrix k = poisson2d(14, 11);
    const std::size_t n = k.nrows;
    Vec mass(n);
    // The entries stay within 0.5 and 1.5, so B is positive definite and all values are positive.
    for (std::size_t i = 0; i < n; ++i) mass[i] = 1.0 + 0.5 * std::sin(static_cast<double>(i));
    int solves = 0;
    EigenSolve cg = [&](std::span<const double> y, std::span<const double> start) {
        // The solve starts from the guess the iteration hands over. Its tolerance of 1e-14 is far
        // below the outer 1e-10, so that the inner error does not spoil the comparison with the
        // factor.
        Vec z(start.begin(), start.end());
        ++solves;
        pcg(k, y, z, 1e-14, PrecondKind::jacobi(), 2000);
        return z;
    };
    int products = 0;
    const EigenProduct counted = [&, b = diag_product(mass)](std::span<const double> x) {
        ++products;
        return b(x);
    };
    EigenResult it = subspace_iteration(n, 6, counted, cg, 1e-10, 200);
    EigenResult ex = subspace_iteration(n, 6, diag_product(mass), dense_chol_solve(k), 1e-10, 200);
    ASSERT_TRUE(it.converged && ex.converged);
    EXPECT_EQ(solves, static_cast<int>(14 * it.iterations));  // q = max(12, 14) solves per iteration
    // Ten iterations, for example, would make 140 solves but 154 products.
    EXPECT_EQ(products, static_cast<int>(14 * (it.iterations + 1)));  // B X only for the start vectors
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(it.eigenvalues[j], ex.eigenvalues[j], 1e-9 * ex.eigenvalues[j]);
        if (j > 0) {
            EXPECT_GT(ex.eigenvalues[j - 1], ex.eigenvalues[j]);
        }
    }
    // Checks x_i^T K x_j = 1 for i = j and 0 otherwise, which is the scaling the iteration
    // promises rather than unit length.
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) {
            Vec kx = k.matvec(ex.eigenvectors[j]);
            EXPECT_NEAR(dot(ex.eigenvectors[i], kx), i == j ? 1.0 : 0.0, 1e-9);
        }
    // x^T B x = mu for K-normalised x.
    Vec bx = diag_product(mass)(ex.eigenvectors[0]);
    EXPECT_NEAR(dot(ex.eigenvectors[0], bx), ex.eigenvalues[0], 1e-9 * ex.eigenvalues[0]);
}

// Long vectors: the reduced matrices are summed in chunks on the workers.
TEST(SubspaceIteration, LongVectorsGiveTheExactPairs) {
    const std::size_t n = 60000;
    Vec kd(n);
    // 7919 shares no factor with 60000, so the products modulo n run through every residue once: i
    // = 0 gives 1, i = 1 gives 7920, i = 8 gives 3353. The largest values are therefore 1, 1/2,
    // 1/3 and 1/4, at scattered positions.
    for (std::size_t i = 0; i < n; ++i) kd[i] = 1.0 + double((i * 7919) % n);  // each of 1..n once
    EigenResult r = subspace_iteration(n, 4, identity(), diag_solve(kd), 1e-12, 100);
    ASSERT_TRUE(r.converged);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_NEAR(r.eigenvalues[j], 1.0 / double(j + 1), 1e-12);
        double kx = 0.0, peak = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            kx += r.eigenvectors[j][i] * kd[i] * r.eigenvectors[j][i];
            peak = std::max(peak, std::abs(r.eigenvectors[j][i]));
        }
        EXPECT_NEAR(kx, 1.0, 1e-10);
        // The vector for k = j + 1 has a single entry x with k x^2 = 1; for j = 3 that is 0.5.
        EXPECT_NEAR(peak, 1.0 / std::sqrt(double(j + 1)), 1e-6);  // one unit entry, K-normalised
    }
}

// The order is by signed value, not magnitude: -3 is the largest in size, yet 2, 1 and 0.5 are
// expected. Three pairs take max(6, 11) = 11 vectors of 12 unknowns, so the subspace is not the
// whole space.
TEST(SubspaceIteration, NegativeEigenvaluesSortLast) {
    // B indefinite (as a geometric stiffness): mu = b_i / k_i.
    Vec kd{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    Vec bd{-3, 2, 0.5, -1, 1, 0.25, -0.5, 0.1, 0.05, -0.2, 0.02, 0.01};
    EigenResult r = subspace_iteration(12, 3, diag_product(bd), diag_solve(kd), 1e-12, 100);
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.eigenvalues[0], 2.0, 1e-12);
    EXPECT_NEAR(r.eigenvalues[1], 1.0, 1e-12);
    EXPECT_NEAR(r.eigenvalues[2], 0.5, 1e-12);
}

TEST(SubspaceIteration, SingularSubspaceStopsWithPreviousEstimates) {
    int calls = 0;
    const std::size_t n = 3;
    EigenSolve solve = [&](std::span<const double> y, std::span<const double>) {
        ++calls;
        Vec z(y.begin(), y.end());
        // The block has 3 vectors, so calls 1 to 3 belong to the first iteration. They act as the
        // inverse of diag(1, 2, 1), whose largest value is 1; from call 4 on the zero vectors make
        // the reduced matrix singular.
        if (calls > 3)  // second iteration on: K "loses" rank
            for (auto& v : z) v = 0.0;
        else
            z[1] *= 0.5;
        return z;
    };
    EigenResult r = subspace_iteration(n, 1, identity(), solve, 1e-10, 20);
    EXPECT_FALSE(r.converged);
    // The iteration that fails is counted, although the values returned come from the one before
    // it.
    EXPECT_EQ(r.iterations, 2u);
    ASSERT_EQ(r.eigenvalues.size(), 1u);
    EXPECT_NEAR(r.eigenvalues[0], 1.0, 1e-14);  // from iteration 1

    // Failing in the first iteration leaves no earlier estimate, so the value is zero and the
    // vector is the start vector.
    EigenResult first = subspace_iteration(
        n, 1, identity(), [](std::span<const double> y, std::span<const double>) { return Vec(y.size(), 0.0); },
        1e-10, 20);
    EXPECT_FALSE(first.converged);
    EXPECT_EQ(first.iterations, 1u);
    EXPECT_EQ(first.eigenvalues, Vec{0.0});
    EXPECT_EQ(first.eigenvectors[0], subspace_start_vectors(3, 3)[0]);
}

// The number of pairs is capped at the number of unknowns: 5 requested of 2 gives 2, and an empty
// problem gives none.
TEST(SubspaceIteration, MorePairsThanUnknownsGivesAllThereAre) {
    EigenResult r = subspace_iteration(2, 5, identity(), diag_solve({2, 4}), 1e-10, 10);
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.eigenvalues.size(), 2u);
    EXPECT_NEAR(r.eigenvalues[0], 0.5, 1e-14);
    EXPECT_NEAR(r.eigenvalues[1], 0.25, 1e-14);
    EigenResult none = subspace_iteration(0, 2, identity(), diag_solve({}), 1e-10, 10);
    EXPECT_TRUE(none.eigenvalues.empty());
}

}  // namespace

TEST(SubspaceIteration, ABlockSolveGivesTheSameResultBitForBit) {
    const CsrMatrix k = poisson2d(8, 8);
    const EigenSolve one = dense_chol_solve(k);
    std::size_t blocks = 0;
    const EigenBlockSolve block = [&](const std::vector<Vec>& w) {
        ++blocks;
        std::vector<Vec> z;
        // The second argument is only a filler, since the dense solve does not read its start
        // guess.
        for (const Vec& y : w) z.push_back(one(y, y));
        return z;
    };
    const EigenResult a = subspace_iteration(k.nrows, 3, identity(), one, 1e-10, 200);
    const EigenResult b = subspace_iteration(k.nrows, 3, identity(), block, 1e-10, 200);
    EXPECT_TRUE(a.converged);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    EXPECT_EQ(blocks, b.iterations);  // one block per iteration
}

TEST(SubspaceIteration, ABlockProductGivesTheSameResultBitForBitAndReadsBOncePerBlock) {
    // B a diagonal mass of unequal entries, applied column by column or as a block;
    // n above the parallel dot's threshold, so that the chunked sums are taken too.
    const std::size_t n = 60000;
    Vec mass(n), stiff(n);
    for (std::size_t i = 0; i < n; ++i) {
        mass[i] = 1.0 + 0.5 * std::sin(0.37 * static_cast<double>(i));
        // The last term separates entries with equal i % 97: i = 0 gives 1 and i = 97 gives 1.097.
        // No entry is below 1, so the division is always defined.
        stiff[i] = 1.0 + static_cast<double>(i % 97) + 1e-3 * static_cast<double>(i);
    }
    const EigenProduct one = diag_product(mass);
    const EigenSolve solve = diag_solve(stiff);
    const EigenBlockSolve block_solve = [&](const std::vector<Vec>& w) {
        std::vector<Vec> z;
        for (const Vec& y : w) z.push_back(solve(y, y));
        return z;
    };
    std::size_t products = 0;
    // A block product maps a list of vectors to a list of the same length, so it shares the block
    // solve's type.
    const EigenBlockSolve block_product = [&](const std::vector<Vec>& x) {
        ++products;
        std::vector<Vec> y;
        for (const Vec& v : x) y.push_back(one(v));
        return y;
    };
    // Both runs use the same block solve, so a difference could only come from how B is applied.
    const EigenResult a = subspace_iteration(n, 3, one, block_solve, 1e-10, 100);
    const EigenResult b = subspace_iteration_blocks(n, 3, block_product, block_solve, 1e-10, 100);
    EXPECT_TRUE(a.converged);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    EXPECT_EQ(products, b.iterations + 1);  // the start block, then one block per iteration
}
