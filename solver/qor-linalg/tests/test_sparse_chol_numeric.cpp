#include "sparse_chol/numeric.hpp"
#include "sparse_chol/trailing_kernel.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "test_sparse_chol_matrices.hpp"

using namespace chol_test;
using qor_linalg::sparse_chol::budget_share;
using qor_linalg::sparse_chol::FactorResult;
using qor_linalg::sparse_chol::Numeric;
using qor_linalg::sparse_chol::pack_panel;
using qor_linalg::sparse_chol::SparseCholesky;
using qor_linalg::sparse_chol::Symbolic;
using qor_linalg::sparse_chol::trailing_ranges;
using qor_linalg::sparse_chol::update_trailing;

namespace {

SparseCholesky factor(const CsrMatrix& a, unsigned workers = 1) {
    const Symbolic s = Symbolic::analyse(a);
    FactorResult r = SparseCholesky::factor_symbolic(a, s, workers);
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    return std::get<SparseCholesky>(std::move(r));
}

std::string failure(const CsrMatrix& a, unsigned workers = 1) {
    const Symbolic s = Symbolic::analyse(a);
    FactorResult r = SparseCholesky::factor_symbolic(a, s, workers);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return "factored";
}

TEST(SparseCholesky, TwoByTwoIsOneSupernode) {
    const SparseCholesky c = factor(from_dense({{4, 2}, {2, 3}}));
    EXPECT_EQ(c.perm, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(c.super_start, (std::vector<std::size_t>{0, 2}));
    ASSERT_EQ(c.blocks.size(), 1u);
    EXPECT_EQ(std::vector<double>(c.blocks[0].begin(), c.blocks[0].end()),
              (std::vector<double>{2.0, 1.0, 0.0, std::sqrt(2.0)}));
    EXPECT_EQ(c.factor_entries, 3u);
    const auto x = c.solve(std::vector<double>{2.0, 1.0});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.0, 1e-15);
}

TEST(SparseCholesky, OneByOne) {
    const SparseCholesky c = factor(diagonal({4.0}));
    EXPECT_EQ(std::vector<double>(c.blocks[0].begin(), c.blocks[0].end()), (std::vector<double>{2.0}));
    EXPECT_EQ(c.solve(std::vector<double>{2.0}), (std::vector<double>{0.5}));
}

TEST(SparseCholesky, EmptyMatrix) {
    const SparseCholesky c = factor(CsrMatrix{});
    EXPECT_EQ(c.n, 0u);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_TRUE(c.solve(std::vector<double>{}).empty());
}

struct FailCase {
    std::string name;
    std::function<CsrMatrix()> make;
    std::string text;
};

class NotPositiveDefinite : public ::testing::TestWithParam<FailCase> {};

TEST_P(NotPositiveDefinite, ReportsPivotAndColumn) {
    const CsrMatrix a = GetParam().make();
    EXPECT_EQ(failure(a, 1), GetParam().text);
    EXPECT_EQ(failure(a, 8), GetParam().text);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, NotPositiveDefinite,
    ::testing::Values(
        FailCase{"zero", [] { return diagonal({1, 0, 2}); }, "matrix is not positive definite (pivot 0.000e0) at column 1"},
        FailCase{"negative", [] { return diagonal({1, -4, 2}); }, "matrix is not positive definite (pivot -4.000e0) at column 1"},
        FailCase{"nan", [] { return diagonal({1, 2, nan}); }, "matrix is not positive definite (pivot NaN) at column 2"},
        FailCase{"inf", [] { return diagonal({inf, 1}); }, "matrix is not positive definite (pivot inf) at column 0"},
        FailCase{"minus_inf", [] { return diagonal({1, -inf}); }, "matrix is not positive definite (pivot -inf) at column 1"},
        // Second column of a two-column supernode: 1 - 2*2 = -3, reported at the supernode's first column.
        FailCase{"inside_supernode", [] { return from_dense({{1, 2}, {2, 1}}); },
                 "matrix is not positive definite (pivot -3.000e0) at column 0"},
        FailCase{"small_value", [] { return from_dense({{1, 1}, {1, 1 - 2.5e-7}}); },
                 "matrix is not positive definite (pivot -2.500e-7) at column 0"}),
    [](const auto& info) { return info.param.name; });

TEST(SparseCholesky, PositiveSubnormalPivotIsAccepted) {
    const SparseCholesky c = factor(diagonal({1.0, 1e-310}));
    EXPECT_GT(c.blocks[1][0], 0.0);
}

TEST(SparseCholesky, EntryOutsideTheAnalysedPatternIsFatal) {
    const Symbolic s = Symbolic::analyse(diagonal({4, 4, 4}));
    const CsrMatrix a = from_dense({{4, 0, 1}, {0, 4, 0}, {1, 0, 4}});
    EXPECT_THROW(SparseCholesky::factor_symbolic(a, s, 1), qor::InternalError);
}

TEST(SparseCholesky, ShortRightHandSideIsFatal) {
    const SparseCholesky c = factor(tridiagonal(5));
    EXPECT_THROW(c.solve(std::vector<double>(4, 1.0)), qor::InternalError);
    EXPECT_EQ(c.solve(std::vector<double>(6, 1.0)).size(), 5u);
}

// Dense n x n: one supernode factored in panels; from 420 on, in several
// groups of panels, then a narrow last group.
class WideSupernode : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WideSupernode, MatchesUnblockedCholesky) {
    const std::size_t n = GetParam();
    std::vector<std::vector<double>> d(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) d[i][j] = i == j ? n + 1.0 : 1.0 / (1.0 + i + j);
    const SparseCholesky c = factor(from_dense(d));
    ASSERT_EQ(c.super_start, (std::vector<std::size_t>{0, n}));
    ASSERT_EQ(c.perm[0], 0u);  // one supervariable: natural order
    std::vector<std::vector<double>> l = d;
    for (std::size_t j = 0; j < n; ++j) {
        l[j][j] = std::sqrt(l[j][j]);
        for (std::size_t r = j + 1; r < n; ++r) l[r][j] /= l[j][j];
        for (std::size_t k = j + 1; k < n; ++k)
            for (std::size_t r = k; r < n; ++r) l[r][k] -= l[r][j] * l[k][j];
    }
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t r = 0; r < n; ++r) {
            const double got = c.blocks[0][j * n + r];
            if (r < j)
                EXPECT_EQ(got, 0.0);
            else
                EXPECT_NEAR(got, l[r][j], 1e-14 * std::abs(l[j][j])) << r << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WideSupernode, ::testing::Values(130, 420, 800));

class Systems : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(Systems, SolveReachesSmallResidualAndMatchesDenseSolve) {
    const CsrMatrix a = GetParam().make();
    const SparseCholesky c = factor(a, 4);
    const std::vector<double> b = random_vector(a.nrows, 11);
    const std::vector<double> x = c.solve(b);
    EXPECT_LT(relative_residual(a, x, b), 1e-12);
    EXPECT_EQ(c.solve(b), x);  // solve only reads the factor
    if (a.nrows <= 800) {
        const std::vector<double> xd = qor_linalg::dense_solve(to_dense(a), b).value();
        std::vector<double> diff(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) diff[i] = x[i] - xd[i];
        EXPECT_LT(norm(diff), 1e-10 * norm(xd));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Systems,
    ::testing::Values(MatrixCase{"laplace2d_small", [] { return laplace(25, 21, 1); }},
                      MatrixCase{"laplace3d_small", [] { return laplace(9, 8, 7); }},
                      MatrixCase{"elastic3d_small", [] { return blocked(laplace(6, 6, 6), elastic_block()); }},
                      MatrixCase{"laplace2d", [] { return laplace(120, 110, 1); }},
                      MatrixCase{"laplace3d", [] { return laplace(24, 24, 24); }},
                      MatrixCase{"elastic3d", [] { return reweighted(blocked(laplace(14, 14, 14), elastic_block()), 5); }}),
    [](const auto& info) { return info.param.name; });

// Big enough for parallel subtrees (root work >= 2e8) and split trailing updates.
CsrMatrix parallel_case() {
    const CsrMatrix e = blocked(laplace(16, 16, 16), elastic_block());
    // Append a second, smaller block and some isolated rows: several roots.
    const CsrMatrix g = blocked(laplace(10, 10, 10), elastic_block());
    const std::size_t n = e.nrows + g.nrows + 50;
    auto t = Triplets::with_capacity(n, n, e.nnz() + g.nnz() + 50);
    for (std::size_t i = 0; i < e.nrows; ++i)
        for (std::size_t k = e.row_ptr[i]; k < e.row_ptr[i + 1]; ++k) t.push(i, e.col_idx[k], e.values[k]);
    for (std::size_t i = 0; i < g.nrows; ++i)
        for (std::size_t k = g.row_ptr[i]; k < g.row_ptr[i + 1]; ++k)
            t.push(e.nrows + i, e.nrows + g.col_idx[k], g.values[k]);
    for (std::size_t i = e.nrows + g.nrows; i < n; ++i) t.push(i, i, 2.0);
    return reweighted(t.to_csr(), 9);
}

TEST(SparseCholesky, FactorIsBitIdenticalForAnyWorkerCount) {
    const CsrMatrix a = parallel_case();
    const Symbolic s = Symbolic::analyse(a);
    auto run = [&](unsigned w) { return std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, w)); };
    const SparseCholesky ref = run(1);
    for (unsigned w : {2u, 8u, 16u}) {
        const SparseCholesky c = run(w);
        ASSERT_EQ(c.blocks.size(), ref.blocks.size());
        for (std::size_t k = 0; k < ref.blocks.size(); ++k) {
            ASSERT_EQ(c.blocks[k].size(), ref.blocks[k].size());
            ASSERT_EQ(std::memcmp(c.blocks[k].data(), ref.blocks[k].data(), ref.blocks[k].size() * sizeof(double)), 0)
                << "workers " << w << " supernode " << k;
        }
    }
    const std::vector<double> b = random_vector(a.nrows, 2);
    EXPECT_LT(relative_residual(a, ref.solve(b), b), 1e-12);
}

// Above the diagonal of its first w rows a block holds positive zeros, as the
// solves read them, whoever mapped and wrote the block's pages.
TEST(SparseCholesky, BlocksHoldPositiveZerosAboveTheDiagonal) {
    const CsrMatrix a = parallel_case();
    for (unsigned w : {1u, 4u, 16u}) {
        const SparseCholesky c = factor(a, w);
        std::size_t checked = 0;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            const std::size_t width = c.super_start[k + 1] - c.super_start[k];
            const std::size_t m = width + c.super_rows[k].size();
            for (std::size_t j = 1; j < width; ++j)
                for (std::size_t r = 0; r < j; ++r, ++checked) {
                    std::uint64_t bits = 1;
                    std::memcpy(&bits, &c.blocks[k][j * m + r], sizeof bits);
                    ASSERT_EQ(bits, 0u) << "workers " << w << " supernode " << k << " column " << j << " row " << r;
                }
        }
        EXPECT_GT(checked, 1000u);
    }
}

// A supernode wider than kWideBlockColumn leaves the pages above its
// diagonal to the zero page: they still read as positive zeros, and the
// factor solves and keeps its bits for any worker count.
TEST(SparseCholesky, WideSupernodeReadsZerosAboveTheDiagonalAndSolves) {
    const std::size_t n = qor_linalg::sparse_chol::kWideBlockColumn + 400;
    auto t = Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            t.push(i, j, (i == j ? double(n) : 0.0) + 1.0 / (1.0 + double(i > j ? i - j : j - i)));
    const CsrMatrix a = t.to_csr();
    const SparseCholesky ref = factor(a, 1);
    ASSERT_EQ(ref.blocks.size(), 1u);
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t r = 0; r < j; ++r) {
            std::uint64_t bits = 1;
            std::memcpy(&bits, &ref.blocks[0][j * n + r], sizeof bits);
            ASSERT_EQ(bits, 0u) << "column " << j << " row " << r;
        }
    const SparseCholesky c = factor(a, 4);
    ASSERT_EQ(std::memcmp(c.blocks[0].data(), ref.blocks[0].data(), n * n * sizeof(double)), 0);
    const std::vector<double> b = random_vector(n, 5);
    EXPECT_LT(relative_residual(a, ref.solve(b), b), 1e-12);
}

TEST(SparseCholesky, BlockSolveGivesEachColumnsOwnSolveBitForBit) {
    const CsrMatrix a = blocked(laplace(7, 6, 5), elastic_block());
    const SparseCholesky c = factor(a);
    const std::size_t n = a.nrows, r = 5;
    std::vector<double> b;
    for (unsigned k = 0; k < r; ++k) {
        const std::vector<double> col = random_vector(n, 20 + k);
        b.insert(b.end(), col.begin(), col.end());
    }
    const std::vector<double> x = c.solve_block(b, r);
    ASSERT_EQ(x.size(), n * r);
    for (std::size_t k = 0; k < r; ++k) {
        const std::vector<double> one = c.solve(std::span<const double>(b).subspan(k * n, n));
        EXPECT_EQ(std::memcmp(one.data(), x.data() + k * n, n * sizeof(double)), 0) << "column " << k;
    }
    EXPECT_TRUE(c.solve_block({}, 0).empty());
    EXPECT_THROW(c.solve_block(std::span<const double>(b).first(n * r - 1), r), qor::InternalError);
}

// Solves split over subtrees and inside the top fronts: every column the same
// bits at any worker count and as its own single solve, for block widths on
// and off the multiple of four (four: the blocks of the modal analyses).
TEST(SparseCholesky, SolvesAreBitIdenticalForAnyWorkerCount) {
    const CsrMatrix a = parallel_case();
    const SparseCholesky c = factor(a);
    const std::size_t n = a.nrows;
    for (std::size_t r : {std::size_t(1), std::size_t(3), std::size_t(6), std::size_t(20)}) {
        std::vector<double> b;
        for (unsigned k = 0; k < r; ++k) {
            const std::vector<double> col = random_vector(n, 40 + k);
            b.insert(b.end(), col.begin(), col.end());
        }
        const std::vector<double> ref = c.solve_block(b, r, 1);
        for (std::size_t k = 0; k < r; ++k) {
            const std::span<const double> bk = std::span<const double>(b).subspan(k * n, n);
            const std::vector<double> xk(ref.begin() + k * n, ref.begin() + (k + 1) * n);
            EXPECT_LT(relative_residual(a, xk, std::vector<double>(bk.begin(), bk.end())), 1e-12) << r;
            const std::vector<double> one = c.solve(bk, 3);
            EXPECT_EQ(std::memcmp(one.data(), xk.data(), n * sizeof(double)), 0) << "r " << r << " column " << k;
        }
        for (unsigned w : {2u, 5u, 16u}) {
            const std::vector<double> x = c.solve_block(b, r, w);
            EXPECT_EQ(std::memcmp(x.data(), ref.data(), n * r * sizeof(double)), 0) << "r " << r << " workers " << w;
        }
    }
}

TEST(SparseCholesky, DenseFrontSplitOverWorkersKeepsEveryBit) {
    // One dense front of 1000 with stored zeros: panel rows, in-group and
    // trailing updates all split, some multipliers zero.
    const std::size_t n = 1000;
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<double>> d(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) d[i][j] = d[j][i] = (j % 7 == 3 || i % 11 == 5) ? 0.0 : u(rng);
    auto t = Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t.push(i, j, i == j ? 2.0 * n : d[i][j]);
    const CsrMatrix a = t.to_csr();
    const Symbolic s = Symbolic::analyse(a);
    const auto ref = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, 1));
    for (unsigned w : {3u, 8u}) {
        const auto c = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, w));
        ASSERT_EQ(c.blocks.size(), 1u);
        EXPECT_EQ(std::memcmp(c.blocks[0].data(), ref.blocks[0].data(), n * n * sizeof(double)), 0) << w;
    }
    const std::vector<double> b = random_vector(n, 8);
    EXPECT_LT(relative_residual(a, ref.solve(b), b), 1e-13);
}

TEST(SparseCholesky, FirstFailingRootInScheduleOrderIsReported) {
    CsrMatrix a = parallel_case();
    // Break one isolated row (a small root) and nothing else.
    const std::size_t last = a.nrows - 1;
    a.values[*a.find(last, last)] = -1.0;
    const Symbolic s = Symbolic::analyse(a);
    const std::size_t col = s.iperm[last];
    const std::string want = "matrix is not positive definite (pivot -1.000e0) at column " + std::to_string(col);
    for (unsigned w : {1u, 4u}) {
        FactorResult r = SparseCholesky::factor_symbolic(a, s, w);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), want);
    }
}

// update_trailing against the plain column-by-column update, whole and split.
TEST(UpdateTrailing, SplitRangesGiveTheSameBitsAsTheWholeRange) {
    for (std::size_t m : {7u, 61u, 203u}) {
        const std::size_t j0 = 0;
        const std::size_t j1 = std::min<std::size_t>(m - 2, 48);
        std::vector<double> f(m * m);
        std::mt19937_64 rng(m);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : f) v = u(rng);
        for (std::size_t r = j1; r < m; r += 3) f[5 * m + r] = 0.0;  // some zero multipliers
        for (std::size_t r = j1 + 4; r < std::min(m, j1 + 8); ++r)
            for (std::size_t k = j0; k < j1; ++k) f[k * m + r] = 0.0;  // a whole quad of zeros
        std::vector<double> pack;
        pack_panel(f.data(), m, j0, j1, pack);
        std::vector<double> ref = f;
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t k = j0; k < j1; ++k) {
                const double x = f[k * m + t];
                if (x == 0.0) continue;
                for (std::size_t r = t; r < m; ++r) ref[t * m + r] -= f[k * m + r] * x;
            }
        std::vector<double> whole = f;
        update_trailing(whole.data(), m, j0, j1, j1, m, pack.data());
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t r = 0; r < m; ++r) {
                if (r < t) {
                    EXPECT_EQ(whole[t * m + r], f[t * m + r]);  // upper triangle untouched
                } else {
                    EXPECT_NEAR(whole[t * m + r], ref[t * m + r], 1e-13) << m << " " << r << "," << t;
                }
            }
        for (std::size_t cut = j1 + 1; cut < m; cut += 5) {
            std::vector<double> split = f;
            update_trailing(split.data(), m, j0, j1, j1, cut, pack.data());
            update_trailing(split.data(), m, j0, j1, cut, m, pack.data());
            EXPECT_EQ(std::memcmp(split.data(), whole.data(), m * m * sizeof(double)), 0) << m << " cut " << cut;
        }
    }
}

struct ShareCase {
    unsigned budget;
    double w;
    double total;
    unsigned share;
};

class BudgetShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(BudgetShares, RoundedAndClamped) {
    const auto& c = GetParam();
    EXPECT_EQ(budget_share(c.budget, c.w, c.total), c.share);
}

INSTANTIATE_TEST_SUITE_P(Cases, BudgetShares,
    ::testing::Values(ShareCase{4, 3e6, 5e6, 2}, ShareCase{4, 2e6, 5e6, 2}, ShareCase{8, 1.0 / 3.0, 1.0, 3},
                      ShareCase{2, 0.0, 1.0, 1}, ShareCase{4, 10.0, 1.0, 4}, ShareCase{4, 1.0, 8.0, 1},
                      ShareCase{3, 1.0, 2.0, 2}, ShareCase{16, 1.0, 3.0, 5}));

struct RangeCase {
    std::size_t g;
    unsigned parts;
    std::vector<std::size_t> bounds;
};

class TrailingRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(TrailingRanges, EqualWorkBoundaries) {
    EXPECT_EQ(trailing_ranges(GetParam().g, GetParam().parts), GetParam().bounds);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrailingRanges,
    ::testing::Values(RangeCase{4, 2, {0, 2, 4}}, RangeCase{4, 1, {0, 4}}, RangeCase{1, 4, {0, 1}},
                      RangeCase{10, 3, {0, 2, 5, 10}}));

TEST(TrailingRanges, FrontOf1000SplitsIntoFourNonEmptyRanges) {
    const auto b = trailing_ranges(952, 4);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b.front(), 0u);
    EXPECT_EQ(b.back(), 952u);
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]);
}

// Two dense roots of 1000 and 800 rows on their own workers: the first front
// to start takes the idle slots, the other starts alone and takes the
// slots given back when the first is done, at its next step (as it happens:
// a few runs at each count). Every entry keeps its bits, every slot comes back.
TEST(SparseCholesky, WorkersJoiningARunningFrontKeepEveryBit) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t n1 = 1000, n = 1800;
    auto t = Triplets::with_capacity(n, n, n1 * n1 + (n - n1) * (n - n1));
    for (std::size_t b : {std::size_t{0}, n1}) {
        const std::size_t e = b == 0 ? n1 : n;
        for (std::size_t i = b; i < e; ++i)
            for (std::size_t j = b; j <= i; ++j) {
                const double v = i == j ? 2.0 * double(e - b) : u(rng);
                t.push(i, j, v);
                if (i != j) t.push(j, i, v);
            }
    }
    const CsrMatrix a = t.to_csr();
    const Symbolic s = Symbolic::analyse(a);
    ASSERT_EQ(s.n_supernodes(), 2u);
    const auto ref = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, 1));
    for (unsigned w : {2u, 4u, 4u, 4u, 8u, 8u}) {
        const auto c = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, w));
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_EQ(std::memcmp(c.blocks[k].data(), ref.blocks[k].data(), ref.blocks[k].size() * sizeof(double)), 0)
                << "workers " << w << " supernode " << k;
        qor_linalg::sparse_chol::Numeric ctx(a, s, w);
        EXPECT_FALSE(ctx.factor_forest().has_value());
        EXPECT_EQ(ctx.idle.load(), long(w) - 1);
    }
}

}  // namespace

namespace {

using qor_linalg::sparse_chol::Numeric;

struct ThreadCase {
    std::string name;
    std::function<CsrMatrix()> make;
    unsigned workers;
    bool threads;
};

class ThreadStarts : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadStarts, OnlyWhereTheWorkPaysForThem) {
    const CsrMatrix a = GetParam().make();
    const Symbolic s = Symbolic::analyse(a);
    Numeric ctx(a, s, GetParam().workers);
    EXPECT_FALSE(ctx.factor_forest().has_value());
    EXPECT_EQ(ctx.threads_started.load() > 0, GetParam().threads) << ctx.threads_started.load();
    EXPECT_EQ(ctx.idle.load(), long(GetParam().workers) - 1);  // every borrowed worker given back
}

CsrMatrix dense_spd(std::size_t n) {
    std::vector<std::vector<double>> d(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) d[i][j] = i == j ? double(n) : 1.0 / (1.0 + i + j);
    return from_dense(d);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadStarts,
    ::testing::Values(ThreadCase{"diagonal_8_workers", [] { return diagonal(std::vector<double>(5000, 2.0)); }, 8, false},
                      ThreadCase{"one_worker", [] { return parallel_case(); }, 1, false},
                      ThreadCase{"front_of_400", [] { return dense_spd(400); }, 8, false},
                      ThreadCase{"front_of_460", [] { return dense_spd(460); }, 8, true},
                      ThreadCase{"big_subtrees", [] { return parallel_case(); }, 8, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

using qor_linalg::sparse_chol::UpdatePool;
using qor_linalg::sparse_chol::UpdateValues;

// Populating keeps what pages hold and maps the others as zeros, whether the
// call is timed (large) or not, on huge or small pages.
TEST(PagePolicy, PopulateKeepsWrittenValuesAndMapsZeros) {
    using qor_linalg::sparse_chol::PagePolicy;
    const std::size_t count = (std::size_t(8) << 20) / sizeof(double);
    for (std::size_t part : {std::size_t(3), std::size_t(1000), count / 2, count}) {
        void* mem = mmap(nullptr, count * sizeof(double), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* p = static_cast<double*>(mem);
        PagePolicy pages;
        pages.add(p, count * sizeof(double));
        for (std::size_t i = 0; i < count; i += 997) p[i] = double(i) + 0.5;
        pages.populate(p + 1, part * sizeof(double));
        pages.populate(p, count * sizeof(double));
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(p[i], i % 997 == 0 ? double(i) + 0.5 : 0.0) << "part " << part << " entry " << i;
        munmap(mem, count * sizeof(double));
    }
}

// Bytes of [p, p + bytes) that hold memory of their own, from the page
// tables (smaps): zero pages mapped for reading count nothing. The process's
// RssAnon is not used, as the kernel sums it from per-CPU counts that lag by
// hundreds of pages. The range must be its own mappings (guard pages around
// it keep it from merging with its neighbours).
std::size_t owned_bytes(const void* p, std::size_t bytes) {
    std::FILE* f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return 0;
    const auto lo = reinterpret_cast<std::uintptr_t>(p), hi = lo + bytes;
    char line[512];
    bool inside = false;
    std::size_t total = 0, kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::uintptr_t b = 0, e = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &b, &e) == 2)
            inside = b >= lo && e <= hi;
        else if (inside && std::sscanf(line, "Rss: %zu kB", &kb) == 1)
            total += kb * 1024;
    }
    std::fclose(f);
    return total;
}

// Whether the kernel maps a page first read to the shared zero page. Some
// kernels (seen in virtual machines) give every page read memory of its own,
// and nothing can then be left to the zero page.
bool reads_map_the_zero_page() {
    const std::size_t page = 4096, bytes = 16 * page;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    madvise(mem, bytes, MADV_NOHUGEPAGE);
    volatile const char* p = static_cast<const char*>(mem);
    char sum = 0;
    for (std::size_t i = 0; i < bytes; i += page) sum = char(sum + p[i]);
    const bool zero = sum == 0 && owned_bytes(mem, bytes) == 0;
    munmap(mem, bytes);
    return zero;
}

// A wide block maps for writing its entries on and below the diagonal, split
// in any ranges: the pages wholly above the diagonal of its wide columns
// hold no memory and read as zeros.
TEST(PagePolicy, WideBlockLeavesItsUpperPagesToTheZeroPage) {
    using qor_linalg::sparse_chol::kWideBlockColumn;
    using qor_linalg::sparse_chol::map_block;
    using qor_linalg::sparse_chol::PagePolicy;
    const std::size_t m = 3000, w = 2600, entries = m * w, page = 4096;
    const std::size_t bytes = (entries * sizeof(double) + page - 1) / page * page;
    if (!reads_map_the_zero_page()) GTEST_SKIP() << "this kernel gives pages read memory of their own (no zero page)";
    for (std::size_t parts : {std::size_t(1), std::size_t(7)}) {
        void* mem = mmap(nullptr, bytes + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* base = static_cast<char*>(mem);
        mprotect(base, page, PROT_NONE);
        mprotect(base + page + bytes, page, PROT_NONE);
        madvise(base + page, bytes, MADV_NOHUGEPAGE);
        auto* f = reinterpret_cast<double*>(base + page);
        ASSERT_EQ(owned_bytes(f, bytes), 0u);
        PagePolicy pages;
        for (std::size_t i = 0; i < parts; ++i) map_block(pages, f, m, w, entries * i / parts, entries * (i + 1) / parts);
        const double grown = double(owned_bytes(f, bytes));
        for (std::size_t c = 0; c < w; ++c) f[c * m + c] = 1.0, f[c * m + m - 1] = 2.0;
        EXPECT_EQ(double(owned_bytes(f, bytes)), grown) << "lower entries were not mapped";
        double upper = 0.0;
        for (std::size_t i = 0; i < entries; i += 97) upper += f[i] != 0.0 && i % m < i / m ? 1.0 : 0.0;
        EXPECT_EQ(upper, 0.0);
        EXPECT_EQ(double(owned_bytes(f, bytes)), grown) << "reading the upper part took memory";
        // Columns from kWideBlockColumn on leave at least their upper part less two pages.
        double skipped = 0.0;
        for (std::size_t c = kWideBlockColumn; c < w; ++c) skipped += 8.0 * double(c - kWideBlockColumn);
        EXPECT_LE(grown, 8.0 * double(entries) - skipped + 65536.0) << parts;
        EXPECT_GE(grown, 8.0 * double(entries - w * (w - 1) / 2) - 65536.0) << parts;
        munmap(mem, bytes + 2 * page);
    }
}

// Large updates reuse the buffers that earlier ones gave back, zero-filled
// again; a buffer more than twice the size asked for is not handed out.
TEST(UpdatePool, ReusedBuffersAreZeroFilledAndNotTooBig) {
    UpdatePool pool;
    const std::size_t count = UpdatePool::kMappedBytes / sizeof(double) + 100;
    double* first = nullptr;
    {
        UpdateValues v(count, &pool);
        first = v.get();
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(v.get()[i], 0.0) << i;
        std::fill(v.get(), v.get() + count, 7.0);
    }
    {
        UpdateValues again(count - 50, &pool);
        EXPECT_EQ(again.get(), first);  // kept, not mapped anew
        std::size_t dirty = 0;
        for (std::size_t i = 0; i < count - 50; ++i) dirty += again.get()[i] != 0.0;
        EXPECT_EQ(dirty, 0u);
        std::fill(again.get(), again.get() + count - 50, 3.0);
        UpdateValues other(count, &pool);  // the kept one is in use
        EXPECT_NE(other.get(), first);
    }
    UpdateValues big(4 * count, &pool);  // the kept ones are too small
    const double* big_at = big.get();
    EXPECT_NE(big_at, first);
    big = UpdateValues();
    UpdateValues half(count + count / 2, &pool);  // the kept big one would waste more than half
    EXPECT_NE(half.get(), big_at);
    EXPECT_EQ(half.get()[count], 0.0);
    UpdateValues small(10, &pool);  // from the heap
    EXPECT_EQ(small.get()[9], 0.0);
}

// A pool with a region hands out its smallest free part that fits, the part
// never reached only when no other fits, zero-filled again where an earlier
// update was, with freed neighbours merged; past the region it maps buffers
// of its own.
TEST(UpdatePool, RegionPartsAreReusedZeroFilledAndMerged) {
    const std::size_t count = UpdatePool::kMappedBytes / sizeof(double);  // whole pages
    UpdatePool pool(4 * count * sizeof(double));
    UpdateValues a(2 * count, &pool), b(count, &pool);
    const double* base = a.get();
    EXPECT_EQ(b.get(), base + 2 * count);
    std::fill(a.get(), a.get() + 2 * count, 7.0);
    std::fill(b.get(), b.get() + count, 5.0);
    a = UpdateValues();
    UpdateValues c(count, &pool);  // in a's place, not in the smaller part never reached
    EXPECT_EQ(c.get(), base);
    c = UpdateValues();
    b = UpdateValues();
    UpdateValues all(4 * count, &pool);  // the freed parts and the rest as one
    EXPECT_EQ(all.get(), base);
    std::size_t dirty = 0;
    for (std::size_t i = 0; i < 4 * count; ++i) dirty += all.get()[i] != 0.0;
    EXPECT_EQ(dirty, 0u);
    UpdateValues beyond(count, &pool);  // the region is full
    EXPECT_TRUE(beyond.get() < base || beyond.get() >= base + 4 * count);
    EXPECT_EQ(beyond.get()[0], 0.0);
}

// A buffer below kMappedBytes comes from the region while it has room (whole
// pages, given back to it) and from the heap once it is full; below
// kRegionBytes always from the heap.
TEST(UpdatePool, SmallBuffersUseTheRegionWhileItHasRoom) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t count = UpdatePool::kRegionBytes / sizeof(double) + 10;  // two pages
    UpdatePool pool(4 * page);
    UpdateValues a(count, &pool), b(count, &pool);
    const double* base = a.get();
    EXPECT_EQ(b.get(), base + 2 * page / sizeof(double));
    UpdateValues c(count, &pool);  // the region is full
    EXPECT_TRUE(c.get() < base || c.get() >= base + 4 * page / sizeof(double));
    EXPECT_EQ(c.get()[count - 1], 0.0);
    UpdateValues tiny(UpdatePool::kRegionBytes / sizeof(double) - 1, &pool);
    EXPECT_TRUE(tiny.get() < base || tiny.get() >= base + 4 * page / sizeof(double));
    a = UpdateValues();
    UpdateValues again(count, &pool, false);
    EXPECT_EQ(again.get(), base);
}

// The pages of entries [p, p + entries) that hold memory.
static std::size_t resident_pages(const double* p, std::size_t entries) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((entries * sizeof(double) + page - 1) / page);
    EXPECT_EQ(mincore(const_cast<double*>(p), entries * sizeof(double), in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

// A region part given back holds no memory until it is taken again (pages
// kept there would sit beside the blocks made later and raise the
// factorisation's peak); the parts still in use keep theirs.
TEST(UpdatePool, RegionPartsGivenBackHoldNoPages) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t count = UpdatePool::kMappedBytes / sizeof(double);
    UpdatePool pool(4 * count * sizeof(double));
    UpdateValues a(2 * count, &pool), b(count, &pool);
    const double* at = a.get();
    std::fill(a.get(), a.get() + 2 * count, 7.0);
    std::fill(b.get(), b.get() + count, 5.0);
    ASSERT_EQ(resident_pages(at, 2 * count), 2 * count * sizeof(double) / page);
    a = UpdateValues();
    EXPECT_EQ(resident_pages(at, 2 * count), 0u);
    EXPECT_EQ(resident_pages(b.get(), count), count * sizeof(double) / page);
    EXPECT_EQ(b.get()[count - 1], 5.0);
}

// Under a ceiling, parts given back keep their pages: a part taken over them
// holds what was there unless asked zeroed, and make_room hands kept pages
// back, from the region's end down, until the bytes asked for fit.
TEST(UpdatePool, KeptPagesServeLaterPartsUnderTheCeiling) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t count = UpdatePool::kMappedBytes / sizeof(double);
    const std::size_t part = count * sizeof(double);
    std::atomic<std::uint64_t> held{0};
    UpdatePool pool(4 * part);
    pool.keep_pages(&held, 3 * part);
    UpdateValues a(2 * count, &pool), b(count, &pool);
    held = 3 * part;
    double* at = a.get();
    std::fill(a.get(), a.get() + 2 * count, 7.0);
    std::fill(b.get(), b.get() + count, 5.0);
    a = UpdateValues();
    held -= 2 * part;
    EXPECT_EQ(resident_pages(at, 2 * count), 2 * part / page);
    UpdateValues c(count, &pool, false), d(count, &pool);
    held += 2 * part;
    ASSERT_EQ(c.get(), at);
    ASSERT_EQ(d.get(), at + count);
    std::size_t old = 0, dirty = 0;
    for (std::size_t i = 0; i < count; ++i) old += c.get()[i] == 7.0, dirty += d.get()[i] != 0.0;
    EXPECT_EQ(old, count);
    EXPECT_EQ(dirty, 0u);
    c = UpdateValues();
    d = UpdateValues();
    held -= 2 * part;
    pool.make_room(part);  // held b, kept c and d, one part more: one part over
    EXPECT_EQ(resident_pages(at, count), part / page);
    EXPECT_EQ(resident_pages(at + count, count), 0u);
    EXPECT_EQ(b.get()[count - 1], 5.0);
    pool.make_room(2 * part);
    EXPECT_EQ(resident_pages(at, count), 0u);
}

// Pages make_room hands back go first into the range it is given (as they
// were, the caller clears them), from its start on and as far as it reaches;
// the rest go back to the system. The region keeps its range, empty.
TEST(UpdatePool, MakeRoomMovesKeptPagesIntoTheRangeGiven) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t count = UpdatePool::kMappedBytes / sizeof(double);
    const std::size_t part = count * sizeof(double);
    for (std::size_t room : {3 * part, part, std::size_t(0)}) {
        std::atomic<std::uint64_t> held{0};
        UpdatePool pool(4 * part);
        pool.keep_pages(&held, 3 * part);
        UpdateValues a(2 * count, &pool), b(count, &pool);
        double* at = a.get();
        std::fill(a.get(), a.get() + 2 * count, 7.0);
        std::fill(b.get(), b.get() + count, 5.0);
        a = UpdateValues();
        held = part;  // b
        void* mem = mmap(nullptr, 3 * part, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* to = static_cast<double*>(mem);
        // Two parts over the ceiling: both kept parts go.
        const std::size_t moved = pool.make_room(3 * part, room ? static_cast<char*>(mem) : nullptr, room);
        EXPECT_EQ(moved, std::min(room, 2 * part)) << room;
        EXPECT_EQ(resident_pages(at, 2 * count), 0u) << room;
        EXPECT_EQ(resident_pages(to, 3 * count), moved / page) << room;
        for (std::size_t i = 0; i < moved / sizeof(double); i += 97) ASSERT_EQ(to[i], 7.0) << room << " " << i;
        for (std::size_t i = 0; i < 2 * count; i += 97) ASSERT_EQ(at[i], 0.0) << room << " " << i;
        EXPECT_EQ(b.get()[count - 1], 5.0);
        UpdateValues c(2 * count, &pool);  // the region's range is there to take again
        EXPECT_EQ(c.get(), at);
        std::fill(c.get(), c.get() + 2 * count, 3.0);
        munmap(mem, 3 * part);
    }
}

// Updates move between the workers of sibling subtrees and parents: large
// buffers given back by one worker are taken by another, and every factor
// keeps its bits for any worker count.
TEST(SparseCholesky, FactorThroughTheSharedPoolIsBitIdenticalForAnyWorkerCount) {
    const CsrMatrix a = blocked(laplace(18, 18, 18), elastic_block());
    const Symbolic s = Symbolic::analyse(a);
    const auto ref = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, 1));
    for (unsigned w : {3u, 8u}) {
        const auto c = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, w));
        ASSERT_EQ(c.blocks.size(), ref.blocks.size());
        for (std::size_t k = 0; k < ref.blocks.size(); ++k)
            ASSERT_EQ(std::memcmp(c.blocks[k].data(), ref.blocks[k].data(), ref.blocks[k].size() * sizeof(double)), 0)
                << "workers " << w << " supernode " << k;
    }
    const std::vector<double> b = random_vector(a.nrows, 3);
    EXPECT_LT(relative_residual(a, ref.solve(b), b), 1e-12);
}

// The estimate of Symbolic follows what a serial factorisation holds: its
// blocks and pending updates exactly, plus a panel, a map and a permutation
// that stay small beside them on these fronts.
TEST(SparseCholesky, PeakEstimateFollowsWhatTheFactorisationHolds) {
    const struct {
        const char* name;
        CsrMatrix a;
    } cases[] = {
        {"elastic3d", blocked(laplace(10, 10, 10), elastic_block())},
        {"grid3d", laplace(16, 15, 14)},
        {"grid2d", laplace(60, 50, 1)},
    };
    for (const auto& c : cases) {
        const Symbolic s = Symbolic::analyse(c.a);
        Numeric ctx(c.a, s, 1);
        ASSERT_FALSE(ctx.factor_forest().has_value()) << c.name;
        const double held = double(ctx.most_held_bytes.load());
        ASSERT_GT(held, 0.0) << c.name;
        EXPECT_GE(double(s.peak_bytes), held) << c.name;
        EXPECT_LE(double(s.peak_bytes), 1.2 * held) << c.name;
        EXPECT_EQ(ctx.held_bytes.load(), 8 * std::accumulate(ctx.blocks.begin(), ctx.blocks.end(), std::size_t{0},
                                                             [](std::size_t t, const auto& b) { return t + b.size(); }))
            << c.name;
    }
}

namespace {

// a and b side by side: two components, a's first.
CsrMatrix side_by_side(const CsrMatrix& a, const CsrMatrix& b) {
    auto t = Triplets::with_capacity(a.nrows + b.nrows, a.nrows + b.nrows, a.nnz() + b.nnz());
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) t.push(i, a.col_idx[e], a.values[e]);
    for (std::size_t i = 0; i < b.nrows; ++i)
        for (std::size_t e = b.row_ptr[i]; e < b.row_ptr[i + 1]; ++e)
            t.push(a.nrows + i, a.nrows + b.col_idx[e], b.values[e]);
    return t.to_csr();
}

}  // namespace

// Blocks written into an earlier factor's memory are held whole from the
// start: they are taken over only where that raises no peak of what the
// factorisation holds (one worker, and no updates alive before the last
// fronts above those alive beside them), and then give the same blocks.
TEST(SparseCholesky, BlockMemoryIsTakenOverOnlyWhereThePeakStays) {
    using qor_linalg::sparse_chol::BlockStorage;
    const struct {
        const char* name;
        CsrMatrix a;
    } cases[] = {
        {"elastic3d", blocked(laplace(10, 10, 10), elastic_block())},
        {"grid2d", laplace(60, 50, 1)},
        {"large then small", side_by_side(blocked(laplace(9, 9, 9), elastic_block()), laplace(40, 40, 1))},
        {"small then large", side_by_side(laplace(40, 40, 1), blocked(laplace(9, 9, 9), elastic_block()))},
        {"dense", dense_spd(300)},
    };
    const bool floats = SparseCholesky::single_updates_available();
    std::size_t taken = 0, refused = 0;
    for (const auto& c : cases) {
        const Symbolic s = Symbolic::analyse(c.a);
        const CsrMatrix b = reweighted(c.a, 5);
        for (const bool single : {false, true}) {
            if (single && !floats) continue;
            const auto* k = single ? qor_linalg::sparse_chol::kernel::single_kernel() : nullptr;
            for (unsigned w : {1u, 4u}) {
                Numeric fresh(b, s, w, k, single);
                ASSERT_FALSE(fresh.factor_forest().has_value()) << c.name;
                Numeric first(c.a, s, w, k, single);
                ASSERT_FALSE(first.factor_forest().has_value()) << c.name;
                BlockStorage st{single ? std::shared_ptr<void>(first.single_block_memory)
                                       : std::shared_ptr<void>(first.block_memory),
                                first.block_bytes_made, single,
                                qor_linalg::sparse_chol::block_shape(s.super_start, s.super_rows)};
                first.block_memory.reset(), first.single_block_memory.reset();
                Numeric again(b, s, w, k, single, &st);
                ASSERT_FALSE(again.factor_forest().has_value()) << c.name;
                EXPECT_FALSE(st) << c.name;  // taken or freed
                if (w > 1) {
                    EXPECT_FALSE(again.reused) << c.name;
                }
                (again.reused ? taken : refused) += w == 1;
                if (again.reused) {
                    EXPECT_LE(again.most_held_bytes.load(), std::max(fresh.most_held_bytes.load(), Numeric::kept_ceiling(s, 1)))
                        << c.name;
                }
                for (std::size_t q = 0; q < s.n_supernodes(); ++q) {
                    const void* x = single ? static_cast<const void*>(again.single_blocks[q].data()) : again.blocks[q].data();
                    const void* y = single ? static_cast<const void*>(fresh.single_blocks[q].data()) : fresh.blocks[q].data();
                    const std::size_t bytes = single ? fresh.single_blocks[q].size_bytes() : fresh.blocks[q].size_bytes();
                    ASSERT_EQ(std::memcmp(x, y, bytes), 0) << c.name << " workers " << w << " supernode " << q;
                }
                if (std::string(c.name) == "dense" || single) {
                    EXPECT_EQ(again.reused, w == 1) << c.name;  // one front, or blocks of floats under a double ceiling
                }
            }
        }
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(refused, 0u);
}

// A factorisation into taken storage leaves its update region, its kept
// pages holding what its updates wrote, and the next one carves its updates
// from it: the blocks are those of a fresh factor of the same values, each
// time the values change; where the blocks are not taken over (workers),
// no region is left.
TEST(SparseCholesky, UpdateRegionCarriedToTheNextFactorisationGivesTheSameFactor) {
    using qor_linalg::sparse_chol::BlockStorage;
    using qor_linalg::sparse_chol::KeptRegion;
    using qor_linalg::sparse_chol::UpdatePrecision;
    const CsrMatrix a = blocked(laplace(10, 10, 10), elastic_block());
    const Symbolic s = Symbolic::analyse(a);
    const CsrMatrix values[] = {a, reweighted(a, 5), reweighted(a, 11), a};
    const bool floats = SparseCholesky::single_updates_available();
    for (const bool single : {false, true}) {
        if (single && !floats) continue;
        const UpdatePrecision precision = single ? UpdatePrecision::Single : UpdatePrecision::Double;
        for (unsigned w : {1u, 4u}) {
            BlockStorage st;
            const char* region = nullptr;
            for (std::size_t i = 0; i < std::size(values); ++i) {
                SparseCholesky f = std::get<SparseCholesky>(SparseCholesky::factor_symbolic(values[i], s, w, precision, st));
                const SparseCholesky fresh =
                    std::get<SparseCholesky>(SparseCholesky::factor_symbolic(values[i], s, 1, precision));
                const std::string at = std::string(single ? "single" : "double") + " workers " + std::to_string(w) +
                                       " factorisation " + std::to_string(i);
                for (std::size_t q = 0; q < fresh.super_start.size() - 1; ++q) {
                    const void* x = single ? static_cast<const void*>(f.single_blocks[q].data()) : f.blocks[q].data();
                    const void* y =
                        single ? static_cast<const void*>(fresh.single_blocks[q].data()) : fresh.blocks[q].data();
                    const std::size_t bytes = single ? fresh.single_blocks[q].size_bytes() : fresh.blocks[q].size_bytes();
                    ASSERT_EQ(std::memcmp(x, y, bytes), 0) << at << " supernode " << q;
                }
                // The first factorisation took nothing, so it keeps no region;
                // blocks of floats are taken on one worker (see above).
                if (single || w > 1 || i == 0) {
                    EXPECT_EQ(f.update_region != nullptr, w == 1 && i > 0) << at;
                }
                if (f.update_region != nullptr) {
                    const auto* kept = static_cast<const KeptRegion*>(f.update_region.get());
                    EXPECT_GT(kept->kept_bytes, 0u) << at;
                    if (region != nullptr) {
                        EXPECT_EQ(kept->at, region) << at;  // the same mapping, carried
                    }
                    region = kept->at;
                }
                st = SparseCholesky::take_storage(std::move(f));
                EXPECT_FALSE(f.update_region) << at;
            }
        }
    }
}

// The estimate for a worker count covers what the factorisation on that many
// workers holds at once (parallel subtrees hold their updates together) and
// grows with the workers; its address space covers the resident figure.
TEST(SparseCholesky, MemoryEstimateHoldsForEveryWorkerCount) {
    const CsrMatrix a = blocked(laplace(14, 14, 14), elastic_block());
    const Symbolic s = Symbolic::analyse(a);
    std::uint64_t last = 0;
    for (unsigned w : {1u, 2u, 4u, 8u}) {
        Numeric ctx(a, s, w);
        ASSERT_FALSE(ctx.factor_forest().has_value());
        const qor_linalg::sparse_chol::FactorMemory m = SparseCholesky::memory(s, w);
        EXPECT_GE(double(m.resident), double(ctx.most_held_bytes.load())) << w;
        EXPECT_LE(double(m.resident), 1.6 * double(ctx.most_held_bytes.load()) + 24e6) << w;
        EXPECT_GE(m.resident, last) << w;
        EXPECT_GE(m.address, m.resident) << w;
        EXPECT_EQ(m.threads == 0, w == 1) << w;
        last = m.resident;
    }
}

// The estimate covers a factor of floats too, whose fronts factor their own
// columns in doubles beside the float blocks: on one dense front of 2500
// columns those columns are twice the float block.
TEST(SparseCholesky, MemoryEstimateHoldsForFloatBlocks) {
    if (!SparseCholesky::single_updates_available()) GTEST_SKIP() << "no single-precision updates on this processor";
    const std::size_t n = 2500;
    auto t = Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t.push(i, j, i == j ? double(n) : 1.0 / double(1 + i + j));
    const CsrMatrix a = t.to_csr();
    const Symbolic s = Symbolic::analyse(a);
    ASSERT_EQ(s.n_supernodes(), 1u);
    Numeric ctx(a, s, 1, qor_linalg::sparse_chol::kernel::single_kernel(), true);
    ASSERT_FALSE(ctx.factor_forest().has_value());
    EXPECT_GE(double(SparseCholesky::memory(s, 1).resident), double(ctx.most_held_bytes.load()));
}

// Single-precision trailing updates: the factor says so, differs from the
// double one by float round-off (so the updates did run in floats), solves to
// a float-sized residual, and keeps every bit on any worker count, as the
// double one does.
struct SingleCase {
    const char* name;
    CsrMatrix (*make)();
};

class SingleUpdates : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleUpdates, NearTheDoubleFactorAndBitIdenticalForAnyWorkerCount) {
    if (!SparseCholesky::single_updates_available()) GTEST_SKIP() << "no single-precision updates on this processor";
    using qor_linalg::sparse_chol::UpdatePrecision;
    const CsrMatrix a = GetParam().make();
    const Symbolic s = Symbolic::analyse(a);
    auto run = [&](unsigned w, UpdatePrecision p) {
        return std::get<SparseCholesky>(SparseCholesky::factor_symbolic(a, s, w, p));
    };
    const SparseCholesky exact = run(1, UpdatePrecision::Double);
    const SparseCholesky ref = run(1, UpdatePrecision::Single);
    EXPECT_FALSE(exact.single);
    EXPECT_TRUE(ref.single);
    // Stored in floats, the same layout as the double factor's blocks.
    ASSERT_TRUE(ref.blocks.empty());
    ASSERT_EQ(ref.single_blocks.size(), exact.blocks.size());
    double most = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < ref.single_blocks.size(); ++k) {
        ASSERT_EQ(ref.single_blocks[k].size(), exact.blocks[k].size());
        const std::size_t w = ref.super_start[k + 1] - ref.super_start[k], m = w + ref.super_rows[k].size();
        for (std::size_t i = 0; i < ref.single_blocks[k].size(); ++i) {
            most = std::max(most, std::abs(double(ref.single_blocks[k][i]) - exact.blocks[k][i]));
            scale = std::max(scale, std::abs(exact.blocks[k][i]));
            // the strict upper triangle of the diagonal block stays zero
            if (i % m < i / m) {
                ASSERT_EQ(ref.single_blocks[k][i], 0.0f) << k << " " << i;
            }
        }
    }
    EXPECT_GT(most, 1e-12 * scale);
    EXPECT_LT(most, 1e-4 * scale);
    const std::vector<double> b = random_vector(a.nrows, 3);
    const std::vector<double> x = ref.solve(b, 1);
    EXPECT_LT(relative_residual(a, x, b), 1e-3);
    for (unsigned w : {3u, 8u}) {
        const SparseCholesky c = run(w, UpdatePrecision::Single);
        for (std::size_t k = 0; k < ref.single_blocks.size(); ++k)
            ASSERT_EQ(std::memcmp(c.single_blocks[k].data(), ref.single_blocks[k].data(),
                                  ref.single_blocks[k].size() * sizeof(float)), 0)
                << "workers " << w << " supernode " << k;
        const std::vector<double> y = c.solve(b, w);
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0) << "solve, workers " << w;
    }
    // Each column of a block solve is its own solve's, for any worker count.
    std::vector<double> bs;
    for (unsigned k = 0; k < 5; ++k) {
        const std::vector<double> col = random_vector(a.nrows, 60 + k);
        bs.insert(bs.end(), col.begin(), col.end());
    }
    const std::vector<double> block = ref.solve_block(bs, 5, 1);
    for (unsigned w : {1u, 6u}) {
        EXPECT_EQ(std::memcmp(ref.solve_block(bs, 5, w).data(), block.data(), block.size() * sizeof(double)), 0) << w;
        for (std::size_t k = 0; k < 5; ++k) {
            const std::vector<double> one = ref.solve(std::span<const double>(bs).subspan(k * a.nrows, a.nrows), w);
            EXPECT_EQ(std::memcmp(one.data(), block.data() + k * a.nrows, a.nrows * sizeof(double)), 0) << k;
        }
    }
}

CsrMatrix dense_front_case() {
    const std::size_t n = 700;
    std::mt19937_64 rng(6);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto t = Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            const double v = i == j ? 2.0 * double(n) : (j % 7 == 3 ? 0.0 : u(rng));
            t.push(i, j, v);
            if (i != j) t.push(j, i, v);
        }
    return t.to_csr();
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleUpdates,
                         ::testing::Values(SingleCase{"parallel", [] { return parallel_case(); }},
                                           SingleCase{"dense_front", dense_front_case},
                                           SingleCase{"elastic_grid",
                                                      [] { return blocked(laplace(12, 12, 12), elastic_block()); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
