/*
 * Checks dense solving, Cholesky factors and symmetric eigenvalues, with exact answers for small
 * tables and defining equations such as A V = V diag(values) for random matrices. DenseMatrix is a
 * vector of rows, while symmetric_eigen_ql works in place on one flat array whose column j starts
 * at j * n, so some tests convert between the two. A system or factor that cannot be computed
 * gives an empty optional, a wrong shape throws InternalError, and a stop request throws
 * Interrupted. The random generators have constant seeds.
 */
#include "qor_linalg/dense.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>

using namespace qor_linalg;

namespace {

// An empty x means that the solver must report no solution; that differs from the Empty case,
// whose solution exists and has length 0.
struct SolveCase {
    const char* name;
    DenseMatrix a;
    std::vector<double> b;
    std::optional<std::vector<double>> x;
};

class DenseSolve : public ::testing::TestWithParam<SolveCase> {};

TEST_P(DenseSolve, Cases) {
    const SolveCase& c = GetParam();
    auto x = dense_solve(c.a, c.b);
    // Once both sides agree on having a value, testing x alone is enough to dereference c.x as
    // well.
    ASSERT_EQ(x.has_value(), c.x.has_value());
    if (x) {
        EXPECT_EQ(*x, *c.x);
    }
}

const double kNan = std::nan("");

// The length of b sets the order of the system: LeadingBlockOfLongerRows passes two values, so the
// 99s are left out and 2x = 2, 4y = 8 remain. In Singular the pivot row is {2, 4}, and eliminating
// with factor 0.5 leaves 2 - 0.5 * 4 = 0, hence no solution. TinyPivot shows that a pivot need not
// be exactly zero to be refused.
INSTANTIATE_TEST_SUITE_P(Cases, DenseSolve, ::testing::Values(
    SolveCase{"Swap", {{0, 1}, {1, 0}}, {2, 3}, std::vector<double>{3, 2}},
    SolveCase{"Singular", {{1, 2}, {2, 4}}, {1, 1}, std::nullopt},
    // Equal magnitudes: the later row is the pivot (exact only in that order).
    SolveCase{"LaterOfEqualPivots", {{1, 1}, {-1, 2}}, {2, 1}, std::vector<double>{1, 1}},
    SolveCase{"Empty", {}, {}, std::vector<double>{}},
    SolveCase{"LeadingBlockOfLongerRows", {{2, 0, 99}, {0, 4, 99}, {99, 99, 99}}, {2, 8},
              std::vector<double>{1, 2}},
    SolveCase{"TinyPivot", {{1e-301, 0}, {0, 1}}, {1, 1}, std::nullopt},
    SolveCase{"NanInPivotColumn", {{1, 0}, {kNan, 1}}, {1, 1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DenseSolve, RandomSystem) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 20;
    DenseMatrix a(n, std::vector<double>(n));
    std::vector<double> xs(n), b(n, 0.0);
    for (auto& row : a)
        for (auto& v : row) v = u(rng);
    for (auto& v : xs) v = u(rng);
    // b is computed from a chosen solution xs, so the error of the result can be measured entry by
    // entry. The tolerance leaves room for rounding that the conditioning of the matrix amplifies.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) b[i] += a[i][j] * xs[j];
    auto x = dense_solve(a, b);
    ASSERT_TRUE(x);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*x)[i], xs[i], 1e-11);
}

TEST(DenseSolve, TooFewRowsOrEntriesAreInternalErrors) {
    EXPECT_THROW(dense_solve({{1, 0}}, {1, 1}), qor::InternalError);
    // Here the number of rows is right, but row 1 has one entry where two are needed.
    EXPECT_THROW(dense_solve({{1, 0}, {1}}, {1, 1}), qor::InternalError);
}

struct CholCase {
    const char* name;
    DenseMatrix a;
    std::optional<DenseMatrix> l;
};

class Cholesky : public ::testing::TestWithParam<CholCase> {};

TEST_P(Cholesky, Cases) {
    const CholCase& c = GetParam();
    auto l = cholesky(c.a);
    ASSERT_EQ(l.has_value(), c.l.has_value());
    if (l) {
        EXPECT_EQ(*l, *c.l);
    }
}

// TwoByTwo works out as l00 = sqrt(4) = 2, l10 = 2 / 2 = 1 and l11 = sqrt(3 - 1 * 1) = sqrt(2).
// Indefinite reaches 1 - 2 * 2 = -3 under the root, and a pivot of exactly 0 is refused too. A 99
// above the diagonal must not change the factor, whose own upper part is filled with zeros.
INSTANTIATE_TEST_SUITE_P(Cases, Cholesky, ::testing::Values(
    CholCase{"TwoByTwo", {{4, 2}, {2, 3}}, DenseMatrix{{2, 0}, {1, std::sqrt(2.0)}}},
    CholCase{"UpperTriangleIgnored", {{4, 99}, {2, 3}}, DenseMatrix{{2, 0}, {1, std::sqrt(2.0)}}},
    CholCase{"Indefinite", {{1, 2}, {2, 1}}, std::nullopt},
    CholCase{"ZeroPivot", {{0}}, std::nullopt},
    CholCase{"Empty", {}, DenseMatrix{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SymmetricEigen, TwoByTwoNeedsOneRotation) {
    SymmetricEigen e = symmetric_eigen({{2, 1}, {1, 2}});
    const double h = 1.0 / std::sqrt(2.0);
    ASSERT_EQ(e.values.size(), 2u);
    EXPECT_NEAR(e.values[0], 1.0, 1e-15);
    EXPECT_NEAR(e.values[1], 3.0, 1e-15);
    // Eigenvectors are columns: vectors[i][j] is component i of the vector for values[j]. An
    // eigenvector is determined only up to its sign, but the signs are compared as well, so a
    // rotation in the other direction would fail here.
    EXPECT_NEAR(e.vectors[0][0], h, 1e-15);
    EXPECT_NEAR(e.vectors[1][0], -h, 1e-15);
    EXPECT_NEAR(e.vectors[0][1], h, 1e-15);
    EXPECT_NEAR(e.vectors[1][1], h, 1e-15);
}

TEST(SymmetricEigen, DiagonalIsReturnedUnchanged) {
    SymmetricEigen e = symmetric_eigen({{3, 0, 0}, {0, -1, 0}, {0, 0, 7}});
    // The values come back in diagonal order, not sorted. Code that needs them ascending has to
    // sort them, as the comparison with the QL method further down does.
    EXPECT_EQ(e.values, (std::vector<double>{3, -1, 7}));
    EXPECT_EQ(e.vectors, (DenseMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_TRUE(symmetric_eigen({}).values.empty());
}

TEST(SymmetricEigen, RandomSymmetricDecomposes) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 12;
    DenseMatrix a(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = u(rng);
    SymmetricEigen e = symmetric_eigen(a);
    // For vector j, av is component i of A v and must equal the value times v. The second inner
    // loop takes dot products with the vectors of all columns m, expecting 1 for itself and 0 for
    // the others.
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            double av = 0.0;
            for (std::size_t k = 0; k < n; ++k) av += a[i][k] * e.vectors[k][j];
            EXPECT_NEAR(av, e.values[j] * e.vectors[i][j], 1e-13);
        }
        for (std::size_t m = 0; m < n; ++m) {
            double vv = 0.0;
            for (std::size_t k = 0; k < n; ++k) vv += e.vectors[k][j] * e.vectors[k][m];
            EXPECT_NEAR(vv, j == m ? 1.0 : 0.0, 1e-14);
        }
    }
}

// entry is a plain function pointer, so the lambdas in the table cannot capture; the generator is
// handed in, which lets a random case draw its numbers from the seeded sequence.
struct QlCase {
    const char* name;
    std::size_t n;
    // entry (i, j), i >= j
    double (*entry)(std::size_t i, std::size_t j, std::mt19937_64& rng);
};

class SymmetricEigenQl : public ::testing::TestWithParam<QlCase> {};

// A V = V diag(values), V orthonormal, the values ascending, for matrices
// whose tridiagonal form splits, has repeated values or is already diagonal.
TEST_P(SymmetricEigenQl, DecomposesWithTheValuesAscending) {
    const QlCase& c = GetParam();
    const std::size_t n = c.n;
    std::mt19937_64 rng(5);
    std::vector<double> a(n * n), v(n * n);
    double big = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
            // One call fills both mirrored positions, which makes the matrix exactly symmetric
            // even when entry draws a new random number at each call.
            a[j * n + i] = a[i * n + j] = c.entry(i, j, rng);
            big = std::max(big, std::abs(a[j * n + i]));
        }
    // symmetric_eigen_ql replaces its input with the eigenvectors, so a keeps the matrix for the
    // checks.
    v = a;
    const std::vector<double> d = symmetric_eigen_ql(v, n);
    ASSERT_EQ(d.size(), n);
    // The tolerance grows with the largest entry: for Laplacian, 1e-13 * 2e9 * sqrt(60) is about
    // 1.5e-3. The lower bound of 1.0 keeps it above zero for the zero matrix.
    const double tol = 1e-13 * std::max(big, 1.0) * std::sqrt(static_cast<double>(n));
    // Written as j + 1 < n because n - 1 would wrap around for the empty matrix.
    for (std::size_t j = 0; j + 1 < n; ++j) EXPECT_LE(d[j], d[j + 1]);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            double av = 0.0;
            for (std::size_t k = 0; k < n; ++k) av += a[k * n + i] * v[j * n + k];
            ASSERT_NEAR(av, d[j] * v[j * n + i], tol) << "column " << j << " row " << i;
        }
        for (std::size_t m = 0; m <= j; ++m) {
            double vv = 0.0;
            for (std::size_t k = 0; k < n; ++k) vv += v[j * n + k] * v[m * n + k];
            // Unit vectors do not scale with the matrix, so the largest entry has no part in this
            // tolerance.
            ASSERT_NEAR(vv, j == m ? 1.0 : 0.0, 1e-13 * std::sqrt(static_cast<double>(n)));
        }
    }
    if (n > 0) {
        // the same values as the Jacobi rotations
        DenseMatrix b(n, std::vector<double>(n));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) b[i][j] = a[j * n + i];
        std::vector<double> w = symmetric_eigen(b).values;
        std::sort(w.begin(), w.end());
        for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(d[j], w[j], tol);
    }
}

// Repeated is the identity plus a matrix of ones, with eigenvalue 1 twenty-nine times and 31 once.
// Diagonal runs down from 3 to -3, so ascending values require the vectors to be reordered with
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, SymmetricEigenQl,
    ::testing::Values(
        QlCase{"Random", 40,
               [](std::size_t, std::size_t, std::mt19937_64& r) { return std::uniform_real_distribution<double>(-1, 1)(r); }},
        QlCase{"Diagonal", 7, [](std::size_t i, std::size_t j, std::mt19937_64&) { return i == j ? 3.0 - double(i) : 0.0; }},
        QlCase{"Repeated", 30, [](std::size_t i, std::size_t j, std::mt19937_64&) { return i == j ? 2.0 : 1.0; }},
        // two blocks that do not couple: the tridiagonal form splits
        QlCase{"Split", 20,
               [](std::size_t i, std::size_t j, std::mt19937_64& r) {
                   // The number is drawn before the block test, so an entry that becomes 0 uses up
                   // a draw too.
                   const double x = std::uniform_real_distribution<double>(-1, 1)(r);
                   return (i < 10) == (j < 10) ? x : 0.0;
               }},
        QlCase{"Laplacian", 60,
               [](std::size_t i, std::size_t j, std::mt19937_64&) { return i == j ? 2e9 : i == j + 1 ? -1e9 : 0.0; }},
        QlCase{"Zero", 5, [](std::size_t, std::size_t, std::mt19937_64&) { return 0.0; }},
        QlCase{"One", 1, [](std::size_t, std::size_t, std::mt19937_64&) { return -4.5; }},
        QlCase{"Empty", 0, [](std::size_t, std::size_t, std::mt19937_64&) { return 0.0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop asked from another thread while a decomposition runs ends it with
// Interrupted (uninterrupted, each takes seconds at this size).
struct StopCase {
    const char* name;
    std::size_t n;
    void (*run)(std::vector<double>& a, std::size_t n);
};

class DenseEigenStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DenseEigenStop, EndsWhenAnotherThreadAsksToStop) {
    const StopCase& c = GetParam();
    std::mt19937_64 rng(9);
    std::vector<double> a(c.n * c.n);
    for (std::size_t j = 0; j < c.n; ++j)
        for (std::size_t i = j; i < c.n; ++i)
            a[j * c.n + i] = a[i * c.n + j] = std::uniform_real_distribution<double>(-1, 1)(rng);
    std::atomic<bool> stop{false};
    const qor::InheritedStop inherited(&stop);
    // The store may land before the decomposition starts or while it runs; Interrupted is expected
    // either way.
    std::thread asker([&] { stop.store(true); });
    // This is an EXPECT because a failed ASSERT would return before the join, and destroying a
    // joinable std::thread ends the program.
    EXPECT_THROW(c.run(a, c.n), qor::Interrupted);
    asker.join();
}

// A size at which the work finished before the stop was noticed would throw nothing and fail the
// test. The lambdas bring both methods to one signature, and Jacobi copies the flat array into
// rows first.
INSTANTIATE_TEST_SUITE_P(
    Table, DenseEigenStop,
    ::testing::Values(StopCase{"HouseholderAndQl", 1500,
                               [](std::vector<double>& a, std::size_t n) { (void)symmetric_eigen_ql(a, n); }},
                      StopCase{"Jacobi", 400,
                               [](std::vector<double>& a, std::size_t n) {
                                   DenseMatrix b(n, std::vector<double>(n));
                                   for (std::size_t i = 0; i < n; ++i)
                                       for (std::size_t j = 0; j < n; ++j) b[i][j] = a[j * n + i];
                                   (void)symmetric_eigen(std::move(b));
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
