/*
 * Checks the dense LU factorisation and its solve against hand-worked factors, generated systems
 * and singular matrices. The factors share one matrix, with the multipliers below the diagonal,
 * and perm lists the source row of each factored row; factor fills both and solve reads them.
 */
#include "solid/dense_lu.hpp"

#include "fe_support.hpp"
#include "qor_linalg/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor_mech;

// The right side is permuted to {4, 5}; forward gives 4 and 5 - 0.5 * 4 = 3, then back gives 3 /
// 1.5 = 2 and (4 - 2) / 2 = 1.
TEST(DenseLu, SolveFromGivenFactors) {
    solid::DenseLu f{{{2, 1}, {0.5, 1.5}}, {1, 0}};
    const auto x = f.solve({5, 4});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_DOUBLE_EQ(x[0], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 2.0);
}

TEST(DenseLu, FactorMatchesHandFactorsAndLastEqualPivotWins) {
    const auto f = solid::DenseLu::factor({{1, 2}, {2, 1}});
    EXPECT_EQ(f.perm, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(f.lu, (Matrix{{2, 1}, {0.5, 1.5}}));
    // equal candidates |-3| = |3|: the later row is the pivot
    const auto g = solid::DenseLu::factor({{3, 1, 0}, {-3, 2, 1}, {1, 0, 4}});
    EXPECT_EQ(g.perm[0], 1u);
}

TEST(DenseLu, SolvesGeneralSystems) {
    for (std::size_t n : {1u, 3u, 7u, 12u}) {
        Matrix a = zero_matrix(n, n);
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = fe_support::wobble(i, 5);
            for (std::size_t j = 0; j < n; ++j) a[i][j] = fe_support::wobble(i * n + j, n);
        }
        // The right side is built from a known x, so the solve has to return it.
        const auto b = fe_support::matvec(a, x);
        const auto f = solid::DenseLu::factor(a);
        auto bl = b;
        bl.push_back(123.0);  // extra entries are ignored
        const auto y = f.solve(bl);
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 1e-11);
    }
    EXPECT_TRUE(solid::DenseLu::factor({}).solve({}).empty());
}

// {1, 2}, {2, 4} leaves a second pivot of 2 - 0.5 * 4 = 0.
TEST(DenseLu, RelativeSingularityThreshold) {
    // rank-deficient
    EXPECT_THROW(solid::DenseLu::factor({{1, 2}, {2, 4}}), qor::UserError);
    EXPECT_THROW(solid::DenseLu::factor({{0, 0}, {0, 0}}), qor::UserError);
    // tiny but well-conditioned matrices pass: the threshold is relative
    const auto f = solid::DenseLu::factor({{1e-20, 0}, {0, 2e-20}});
    EXPECT_NEAR(f.solve({1e-20, 2e-20})[1], 1.0, 1e-15);
    // a pivot at 1e-15 of the largest entry fails
    EXPECT_THROW(solid::DenseLu::factor({{1, 0}, {0, 1e-15}}), qor::UserError);
}

}  // namespace
