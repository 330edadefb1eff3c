/*
 * Checks the iterative solvers pcg, bicgstab and fgmres together with the dot product they can be
 * judged by. The dot product is tested bit for bit, since its result must not depend on the number
 * of workers. The solvers take x as the start vector and overwrite it with the result, and they
 * return the iteration count, the relative residual and a converged flag. Edge cases run once for
 * pcg and once for bicgstab through a shared function type; the convergence tests then recompute
 * the residual or compare with a known solution instead of relying on the returned numbers alone.
 */
#include "qor_linalg/krylov.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace qor_linalg;
using qor_linalg::testing::convection_diffusion2d;
using qor_linalg::testing::from_dense;
using qor_linalg::testing::poisson2d;
using qor_linalg::testing::poisson3d;
using qor_linalg::testing::residual;

namespace {

double norm2(const std::vector<double>& v) { return std::sqrt(dot(v, v)); }

struct TextCase {
    SolveStats stats;
    const char* text;
};

class StatsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatsText, Form) { EXPECT_EQ(GetParam().stats.to_string(), GetParam().text); }

// The residual is printed with three decimals, so 8.1234e-9 becomes 8.123e-9, and NaN is printed
// as a word without an exponent.
INSTANTIATE_TEST_SUITE_P(Cases, StatsText, ::testing::Values(
    TextCase{{12, 8.1234e-9, true}, "12 iterations, relative residual 8.123e-9"},
    TextCase{{0, 0.0, true}, "0 iterations, relative residual 0.000e0"},
    TextCase{{50000, 0.5, false}, "50000 iterations, relative residual 5.000e-1 (NOT converged)"},
    TextCase{{3, 12.5, false}, "3 iterations, relative residual 1.250e1 (NOT converged)"},
    TextCase{{7, std::nan(""), false}, "7 iterations, relative residual NaN (NOT converged)"}));

struct PartsCase {
    std::size_t n;
    unsigned workers;
    std::size_t parts;  // 0: plain serial sum
};

class DotParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(DotParts, FromLengthAndWorkers) {
    EXPECT_EQ(dot_parts(GetParam().n, GetParam().workers), GetParam().parts);
}

// From 50000 elements on, the vector is cut into chunks of 12500 and the parts are the chunks,
// capped by the workers. 62499 elements need 5 chunks and 62501 need 6; 1000000 make 80, capped at
// 15. One worker gives 1 and not 0, because the sum is still formed chunk by chunk.
INSTANTIATE_TEST_SUITE_P(Cases, DotParts, ::testing::Values(
    PartsCase{0, 8, 0}, PartsCase{49999, 8, 0}, PartsCase{50000, 1, 1}, PartsCase{50000, 8, 4},
    PartsCase{100000, 8, 8}, PartsCase{1000000, 15, 15}, PartsCase{62499, 15, 5}, PartsCase{62501, 15, 6}));

TEST(Dot, EmptyIsNegativeZero) {
    double d = dot(std::vector<double>{}, std::vector<double>{});
    EXPECT_EQ(d, 0.0);
    // -0.0 == 0.0 is true, so the sign needs a separate check. -0.0 is the neutral start of a sum:
    // -0.0 + x gives back x even for x = -0.0, while 0.0 + -0.0 gives 0.0.
    EXPECT_TRUE(std::signbit(d));
}

TEST(Dot, ShortVectorsAreOneLeftToRightSum) {
    // One element below the length at which chunks begin, so the plain loop below has to match
    // exactly.
    const std::size_t n = 49999;
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Terms of differing sign and size make the last bits depend on the order of addition,
        // which is what the exact comparison is meant to notice.
        a[i] = std::sin(static_cast<double>(i)) * 1e3;
        b[i] = 1.0 / (1.0 + static_cast<double>(i % 97));
    }
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    EXPECT_EQ(dot(a, b), s);
}

TEST(Dot, LongVectorsAreFixedChunksWhateverTheWorkerCount) {
    const std::size_t n = 1 << 20;  // not a multiple of the chunk length
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = std::cos(static_cast<double>(i)) * (1.0 + static_cast<double>(i % 1000) * 1e3);
        b[i] = static_cast<double>(i % 13) - 6.1;
    }
    const double one = dot(a, b, 1);
    // The vector has 84 chunks, so the counts run from fewer workers than chunks to far more.
    for (unsigned w : {2u, 3u, 8u, 15u, 64u, 1000u}) EXPECT_EQ(dot(a, b, w), one) << w << " workers";
    EXPECT_EQ(dot(a, b), one);
    // the chunk sums, added in chunk order
    const std::size_t chunk = 12500;
    // 1048576 elements give 83 full chunks and a last one of 11076. Chunk sums start at 0.0 and
    // the total at -0.0, and the sums are added in index order; another grouping could round
    // differently.
    double total = -0.0;
    for (std::size_t k = 0; k * chunk < n; ++k) {
        double s = 0.0;
        for (std::size_t i = k * chunk; i < std::min(n, (k + 1) * chunk); ++i) s += a[i] * b[i];
        total += s;
    }
    EXPECT_EQ(one, total);
    EXPECT_THROW(dot(a, std::vector<double>(3)), qor::InternalError);
}

// ---- solver edge cases, for both solvers ----

using Solver = SolveStats (*)(const CsrMatrix&, std::span<const double>, std::span<double>, double,
                              const PrecondKind&, std::size_t);

// pcg and bicgstab share one signature, so a row needs just the function pointer and each test on
// this table runs for both.
struct SolverCase {
    const char* name;
    Solver solve;
};

class BothSolvers : public ::testing::TestWithParam<SolverCase> {};

// The relative residual is measured against the norm of b, which is 0 here. The solver has to
// report 0.0 and success and not the NaN of 0 / 0.
TEST_P(BothSolvers, ZeroRightHandSideNeedsNoIteration) {
    CsrMatrix a = poisson2d(4, 4);
    std::vector<double> b(16, 0.0), x(16, 0.0);
    SolveStats s = GetParam().solve(a, b, x, 1e-10, PrecondKind::jacobi(), 100);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.iterations, 0u);
    EXPECT_EQ(s.residual, 0.0);
}

TEST_P(BothSolvers, SolvedStartVectorIsLeftUnchanged) {
    CsrMatrix a = poisson2d(4, 4);
    std::vector<double> x0(16);
    for (std::size_t i = 0; i < 16; ++i) x0[i] = 0.5 + static_cast<double>(i);
    // b is the product with x0 itself, so the start residual meets the tolerance at once and x
    // must come back bit for bit.
    std::vector<double> b = a.matvec(x0);
    std::vector<double> x = x0;
    SolveStats s = GetParam().solve(a, b, x, 1e-10, PrecondKind::none(), 100);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.iterations, 0u);
    EXPECT_EQ(x, x0);
}

TEST_P(BothSolvers, IterationLimitZeroReportsStartResidual) {
    CsrMatrix a = poisson2d(4, 4);
    std::vector<double> b(16, 1.0), x(16, 0.0);
    SolveStats s = GetParam().solve(a, b, x, 1e-10, PrecondKind::jacobi(), 0);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.iterations, 0u);
    // With x = 0 the residual is b itself, so its relative size is 1. No step is allowed, hence x
    // must stay zero.
    EXPECT_DOUBLE_EQ(s.residual, 1.0);
    EXPECT_EQ(x, std::vector<double>(16, 0.0));
}

// For one unknown the Jacobi preconditioner is the exact inverse: 8 / 4 = 2, and 8 - 4 * 2 leaves
// exactly 0. The text has no singular form, so it reads "1 iterations".
TEST_P(BothSolvers, OneByOneConvergesInOneIteration) {
    CsrMatrix a = from_dense({{4.0}});
    std::vector<double> b{8.0}, x{0.0};
    SolveStats s = GetParam().solve(a, b, x, 1e-12, PrecondKind::jacobi(), 10);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.iterations, 1u);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(s.to_string(), "1 iterations, relative residual 0.000e0");
}

// The zeros are stored entries, so the pattern is complete but A times a vector is 0, and so is
// the divisor of the step length. The solver must stop in its first iteration, count it and leave
// x finite. The residual stays 1 because A x is 0 for finite x.
TEST_P(BothSolvers, ZeroProductBreaksDownWithoutDivision) {
    auto t = Triplets::with_capacity(2, 2, 2);
    t.push(0, 0, 0.0);
    t.push(1, 1, 0.0);
    CsrMatrix a = t.to_csr();
    std::vector<double> b{1.0, 1.0}, x{0.0, 0.0};
    SolveStats s = GetParam().solve(a, b, x, 1e-10, PrecondKind::jacobi(), 50);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.iterations, 1u);
    EXPECT_DOUBLE_EQ(s.residual, 1.0);
    EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]));
    EXPECT_TRUE(s.to_string().ends_with(" (NOT converged)"));
}

TEST_P(BothSolvers, LimitReachedIsNotConverged) {
    CsrMatrix a = poisson2d(30, 30);
    std::vector<double> b(900, 1.0), x(900, 0.0);
    SolveStats s = GetParam().solve(a, b, x, 1e-14, PrecondKind::none(), 3);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.iterations, 3u);
    EXPECT_GT(s.residual, 1e-14);
    EXPECT_TRUE(std::isfinite(s.residual));
}

// Comparisons with NaN are false. A stop test that asked whether the residual is not above the
// tolerance would take this for success.
TEST_P(BothSolvers, NanRightHandSideNeverConverges) {
    CsrMatrix a = poisson2d(3, 3);
    std::vector<double> b(9, 1.0), x(9, 0.0);
    b[4] = std::nan("");
    SolveStats s = GetParam().solve(a, b, x, 1e-8, PrecondKind::jacobi(), 5);
    EXPECT_FALSE(s.converged);
    EXPECT_TRUE(std::isnan(s.residual));
}

TEST_P(BothSolvers, InconsistentSizesAreInternalErrors) {
    CsrMatrix a = poisson2d(3, 3);
    std::vector<double> b(9, 1.0), x(8, 0.0), x9(9, 0.0), b8(8, 1.0);
    // x is one element short here and b in the next call, with the other vector of the right
    // length, so both checks are exercised separately.
    EXPECT_THROW(GetParam().solve(a, b, x, 1e-8, PrecondKind::none(), 10), qor::InternalError);
    EXPECT_THROW(GetParam().solve(a, b8, x9, 1e-8, PrecondKind::none(), 10), qor::InternalError);
}

INSTANTIATE_TEST_SUITE_P(Solvers, BothSolvers, ::testing::Values(SolverCase{"pcg", &pcg},
                                                                 SolverCase{"bicgstab", &bicgstab}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- convergence on model problems ----

struct KindCase {
    const char* name;
    PrecondKind kind;
};

class PcgKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(PcgKinds, SolvesPoisson2d) {
    CsrMatrix a = poisson2d(40, 30);
    const std::size_t n = a.nrows;
    std::vector<double> b(n), x(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + std::sin(0.1 * static_cast<double>(i));
    SolveStats s = pcg(a, b, x, 1e-10, GetParam().kind, 1000);
    ASSERT_TRUE(s.converged) << s.to_string();
    EXPECT_LE(s.residual, 1e-10);
    // Recomputed from A, b and the returned x, with ten times the solver's tolerance as room for
    // rounding.
    EXPECT_LT(norm2(residual(a, b, x)) / norm2(b), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcgKinds, ::testing::Values(
    KindCase{"None", PrecondKind::none()}, KindCase{"Jacobi", PrecondKind::jacobi()},
    KindCase{"Ssor", PrecondKind::ssor(1.2)}, KindCase{"AmgScalar", PrecondKind::amg_scalar()},
    KindCase{"AmgSystem", PrecondKind::amg_system(1)}),
    [](const auto& info) { return std::string(info.param.name); });

class BicgstabKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(BicgstabKinds, SolvesConvectionDiffusion) {
    const std::size_t m = 40;
    CsrMatrix a = convection_diffusion2d(m, 400.0, 150.0);
    // Guards the purpose of the test: on a symmetric matrix it would not show that bicgstab copes
    // with the convection terms.
    ASSERT_NE(a.get(1, 0), a.get(0, 1));  // non-symmetric
    const std::size_t n = a.nrows;
    std::vector<double> b(n), x(n, 0.0);
    // The right-hand side jumps between 1.0 and -0.5 halfway through each run of 40 unknowns, so
    // it is not smooth.
    for (std::size_t i = 0; i < n; ++i) b[i] = (i % m < m / 2) ? 1.0 : -0.5;
    SolveStats s = bicgstab(a, b, x, 1e-10, GetParam().kind, 2000);
    ASSERT_TRUE(s.converged) << s.to_string();
    EXPECT_LT(norm2(residual(a, b, x)) / norm2(b), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BicgstabKinds, ::testing::Values(
    KindCase{"None", PrecondKind::none()}, KindCase{"Jacobi", PrecondKind::jacobi()},
    KindCase{"Ilu0", PrecondKind::ilu0()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bicgstab, IncompleteLuCutsIterations) {
    CsrMatrix a = convection_diffusion2d(60, 300.0, 300.0);
    const std::size_t n = a.nrows;
    std::vector<double> b(n, 1.0), x1(n, 0.0), x2(n, 0.0);
    SolveStats plain = bicgstab(a, b, x1, 1e-8, PrecondKind::jacobi(), 5000);
    SolveStats ilu = bicgstab(a, b, x2, 1e-8, PrecondKind::ilu0(), 5000);
    ASSERT_TRUE(plain.converged && ilu.converged);
    // Incomplete LU must need less than half the iterations of Jacobi: 49 against 100 passes, 50
    // does not. Iterations are compared, not time.
    EXPECT_LT(2 * ilu.iterations, plain.iterations) << plain.to_string() << " / " << ilu.to_string();
}

TEST(Pcg, MultigridCutsIterationsFivefoldOnPoisson3d) {
    CsrMatrix a = poisson3d(40);
    const std::size_t n = a.nrows;
    std::vector<double> b(n, 1.0), xj(n, 0.0), xa(n, 0.0);
    SolveStats jac = pcg(a, b, xj, 1e-8, PrecondKind::jacobi(), 2000);
    SolveStats amg = pcg(a, b, xa, 1e-8, PrecondKind::amg_scalar(), 2000);
    ASSERT_TRUE(jac.converged && amg.converged);
    // Counts of 100 and 20 would just pass, 99 and 20 would not.
    EXPECT_GE(jac.iterations, 5 * amg.iterations) << jac.to_string() << " / " << amg.to_string();
    EXPECT_LT(norm2(residual(a, b, xa)) / norm2(b), 1e-7);
}

TEST(Pcg, MatchesDenseSolveOnRandomSpd) {
    // Diagonally dominant SPD with a full-ish pattern; compare with the exact answer.
    const std::size_t n = 25;
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if ((i * 7 + j * 3) % 5 == 0) d[i][j] = d[j][i] = -std::cos(static_cast<double>(i * n + j));
    for (std::size_t i = 0; i < n; ++i) {
        // d[i][i] is still 0 when the row is summed, so the diagonal becomes 1 plus the magnitudes
        // of the other entries. A symmetric matrix that is strictly dominant with a positive
        // diagonal is positive definite, which conjugate gradients require.
        double s = 1.0;
        for (std::size_t j = 0; j < n; ++j) s += std::abs(d[i][j]);
        d[i][i] = s;
    }
    CsrMatrix a = from_dense(d);
    std::vector<double> xs(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<double>(i) - 12.0;
    // The reference answer is xs, from which b is computed; no other solver is involved.
    std::vector<double> b = a.matvec(xs), x(n, 0.0);
    SolveStats s = pcg(a, b, x, 1e-13, PrecondKind::ssor(1.0), 200);
    ASSERT_TRUE(s.converged);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], xs[i], 1e-10);
}

// A = 2D Laplacian plus two unsymmetric rank-one terms; b from a known x.
struct Perturbed {
    CsrMatrix lap = poisson2d(20, 20);
    std::vector<double> u1, v1, u2, v2, xs;
    Perturbed() {
        const std::size_t n = lap.nrows;
        u1.assign(n, 0.0), v1.assign(n, 0.0), u2.assign(n, 0.0), v2.assign(n, 0.0), xs.resize(n);
        // The left and right vectors are nonzero at different positions, which makes the sum
        // unsymmetric. The indices must stay below the 400 rows of the 20 by 20 grid.
        u1[3] = 2.0, v1[250] = 1.5, u2[120] = -1.0, v2[7] = 3.0, u2[121] = 0.5;
        for (std::size_t i = 0; i < n; ++i) xs[i] = std::sin(0.1 * static_cast<double>(i));
    }
    // Computes L x + u1 (v1 . x) + u2 (v2 . x) without forming the matrix. An x with a single 1 at
    // position 250 gives a = 1.5, so y[3] gains 1.5 * 2 = 3. x and y must not share storage,
    // because the dot products read x after y has been written.
    void apply(std::span<const double> x, std::span<double> y) const {
        lap.matvec(x, y);
        const double a = dot(v1, x), b = dot(v2, x);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] += a * u1[i] + b * u2[i];
    }
    std::vector<double> rhs() const {
        std::vector<double> b(xs.size());
        apply(xs, b);
        return b;
    }
};

// Preconditioned with the inverse of the Laplacian, the operator is the identity plus a term of
// rank two, so a Krylov method reaches the solution in at most 2 + 1 = 3 steps.
TEST(Fgmres, ExactPreconditionerOfALowRankChangeTakesRankPlusOneSteps) {
    const Perturbed p;
    const auto b = p.rhs();
    std::vector<double> x(b.size(), 0.0);
    auto precondition = [&](std::span<const double> v, std::span<double> z) {
        // pcg starts from what it finds in z, so z is cleared to make the result depend on v
        // alone.
        std::fill(z.begin(), z.end(), 0.0);
        // The inner tolerance lies far below the outer 1e-10, so the inner solve acts as exact. A
        // failing ASSERT returns from the lambda, not from the test, and needs the lambda to
        // return void.
        ASSERT_TRUE(pcg(p.lap, v, z, 1e-15, PrecondKind::ssor(1.2), 2000).converged);
    };
    auto apply = [&](std::span<const double> v, std::span<double> y) { p.apply(v, y); };
    const SolveStats st = fgmres(apply, precondition, b, x, 1e-10, 30, 30);
    ASSERT_TRUE(st.converged) << st.to_string();
    EXPECT_LE(st.iterations, 3u);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], p.xs[i], 1e-8);
}

TEST(Fgmres, ConvergesWithAPreconditionerThatChangesFromCallToCall) {
    const CsrMatrix a = convection_diffusion2d(30, 40.0, 10.0);
    const CsrMatrix lap = poisson2d(30, 30);
    std::vector<double> xs(a.nrows);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.05 * static_cast<double>(i));
    const std::vector<double> b = a.matvec(xs);
    std::vector<double> x(b.size(), 0.0);
    std::size_t calls = 0;
    // Inner solves of the symmetric part, loose and each to another tolerance.
    auto precondition = [&](std::span<const double> v, std::span<double> z) {
        std::fill(z.begin(), z.end(), 0.0);
        // Odd calls solve to 1e-1 and even calls to 1e-2, and the returned status is ignored.
        // Plain GMRES relies on one fixed preconditioner; the flexible variant keeps the
        // preconditioned vectors and allows it to change.
        pcg(lap, v, z, ++calls % 2 ? 1e-1 : 1e-2, PrecondKind::jacobi(), 100);
    };
    auto apply = [&](std::span<const double> v, std::span<double> y) { a.matvec(v, y); };
    const SolveStats st = fgmres(apply, precondition, b, x, 1e-10, 40, 400);
    ASSERT_TRUE(st.converged) << st.to_string();
    // The bound equals the tolerance asked for, so convergence has to hold for the true residual
    // as well.
    EXPECT_LT(norm2(residual(a, b, x)) / norm2(b), 1e-10);
}

TEST(Fgmres, RestartsAndStopsAtTheStepLimitWithTheTrueResidual) {
    const CsrMatrix a = convection_diffusion2d(20, 30.0, 0.0);
    const std::vector<double> b(a.nrows, 1.0);
    auto apply = [&](std::span<const double> v, std::span<double> y) { a.matvec(v, y); };
    auto identity = [](std::span<const double> v, std::span<double> z) { std::copy(v.begin(), v.end(), z.begin()); };
    std::vector<double> x(b.size(), 0.0);
    // The last two arguments are the steps between restarts and the limit on the total number of
    // steps.
    const SolveStats done = fgmres(apply, identity, b, x, 1e-8, 10, 5000);
    ASSERT_TRUE(done.converged) << done.to_string();
    EXPECT_GT(done.iterations, 10u);  // needed restarts
    EXPECT_NEAR(done.residual, norm2(residual(a, b, x)) / norm2(b), 1e-14);
    std::vector<double> y(b.size(), 0.0);
    // The limit of 7 falls inside the first cycle of 10. The steps taken so far must still be
    // applied to y, or the residual would remain 1.
    const SolveStats cut = fgmres(apply, identity, b, y, 1e-12, 10, 7);
    EXPECT_FALSE(cut.converged);
    EXPECT_EQ(cut.iterations, 7u);
    EXPECT_NEAR(cut.residual, norm2(residual(a, b, y)) / norm2(b), 1e-14);
    EXPECT_LT(cut.residual, 1.0);
    std::vector<double> z(b.size(), 0.0);
    // A zero right-hand side counts as solved even when no step is allowed.
    EXPECT_TRUE(fgmres(apply, identity, std::vector<double>(b.size(), 0.0), z, 1e-12, 10, 0).converged);
}

}  // namespace
