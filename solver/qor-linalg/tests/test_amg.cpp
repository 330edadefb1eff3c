#include "qor_linalg/amg.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/error.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qor_linalg;
using qor_linalg::testing::from_dense;
using qor_linalg::testing::poisson2d;

namespace {

using Map = std::vector<std::size_t>;

CsrMatrix laplace1d(std::size_t n, double off = -1.0) {
    auto t = Triplets::with_capacity(n, n, 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        t.push(i, i, 2.0);
        if (i > 0) t.push(i, i - 1, off);
        if (i + 1 < n) t.push(i, i + 1, off);
    }
    return t.to_csr();
}

struct PairCase {
    const char* name;
    std::vector<std::vector<double>> a;
    Map labels;
    Map map;
    std::size_t count;
};

class Pairwise : public ::testing::TestWithParam<PairCase> {};

TEST_P(Pairwise, Aggregates) {
    const PairCase& c = GetParam();
    auto [map, count] = pairwise(from_dense(c.a), c.labels);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(count, c.count);
}

const std::vector<std::vector<double>> kLap6 = {
    {2, -1, 0, 0, 0, 0}, {-1, 2, -1, 0, 0, 0}, {0, -1, 2, -1, 0, 0},
    {0, 0, -1, 2, -1, 0}, {0, 0, 0, -1, 2, -1}, {0, 0, 0, 0, -1, 2}};
const std::vector<std::vector<double>> kPositive4 = {
    {2, 1, 0, 0}, {1, 2, 1, 0}, {0, 1, 2, 1}, {0, 0, 1, 2}};

INSTANTIATE_TEST_SUITE_P(Cases, Pairwise, ::testing::Values(
    PairCase{"Laplace1d", kLap6, {}, {0, 0, 1, 1, 2, 2}, 3},
    // Without labels only negative couplings pair; with one label every magnitude counts.
    PairCase{"PositiveScalar", kPositive4, {}, {0, 1, 2, 3}, 4},
    PairCase{"PositiveOneLabel", kPositive4, {0, 0, 0, 0}, {0, 0, 1, 1}, 2},
    // Two components alternating: neighbours differ in label, no pairs.
    PairCase{"LabelsBlockPairs", kLap6, {0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 4, 5}, 6},
    // The strongest unassigned partner wins.
    PairCase{"StrongestPartner", {{4, -0.5, -2, -0.1}, {-0.5, 4, 0, 0}, {-2, 0, 4, 0}, {-0.1, 0, 0, 4}},
             {}, {0, 1, 0, 2}, 3},
    // Row 1's largest coupling goes to an assigned row; its other one is below a quarter of it.
    PairCase{"WeakCouplingNeverPairs", {{4, -1, -3, 0}, {-1, 4, 0, -0.2}, {-3, 0, 4, 0}, {0, -0.2, 0, 4}},
             {}, {0, 1, 0, 2}, 3},
    // Equal strengths: the first column wins.
    PairCase{"FirstOfEqual", {{4, -1, -1}, {-1, 4, 0}, {-1, 0, 4}}, {}, {0, 0, 1}, 2},
    // A row without entries is an aggregate of its own.
    PairCase{"EmptyRow", {{2, 0, -1}, {0, 0, 0}, {-1, 0, 2}}, {}, {0, 1, 0}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Amg, SystemBlockZeroIsBlockOne) {
    CsrMatrix a = laplace1d(200, +1.0);  // positive couplings: scalar kind cannot pair
    Amg scalar = Amg::build(a);
    Amg sys0 = Amg::new_system(a, 0);
    Amg sys1 = Amg::new_system(a, 1);
    EXPECT_TRUE(scalar.levels().empty());
    ASSERT_FALSE(sys0.levels().empty());
    ASSERT_EQ(sys0.levels().size(), sys1.levels().size());
    for (std::size_t l = 0; l < sys0.levels().size(); ++l) EXPECT_EQ(sys0.levels()[l].map, sys1.levels()[l].map);
}

TEST(Amg, GalerkinIsPtAP) {
    CsrMatrix a = from_dense({{4, -1, 0, -2}, {-1, 4, -1, 0}, {0, -1, 4, -1}, {-2, 0, -1, 4}});
    Map map{0, 1, 0, 1};
    CsrMatrix c = galerkin(a, map, 2);
    // P^T A P for P = [[1,0],[0,1],[1,0],[0,1]].
    EXPECT_EQ(c.row_ptr, (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(c.get(0, 0), 8.0);
    EXPECT_EQ(c.get(0, 1), -5.0);
    EXPECT_EQ(c.get(1, 0), -5.0);
    EXPECT_EQ(c.get(1, 1), 8.0);
}

TEST(Amg, GaussSeidelGuardsAndOrder) {
    // Row 1 stores a zero diagonal (x1 stays), row 2 stores none (divides by 1).
    auto t = Triplets::with_capacity(3, 3, 5);
    t.push(0, 0, 2.0);
    t.push(0, 1, 1.0);
    t.push(1, 1, 0.0);
    t.push(1, 0, 1.0);
    t.push(2, 0, 1.0);
    CsrMatrix a = t.to_csr();
    auto d = a.diag_positions();
    std::vector<double> b{4.0, 1.0, 3.0};
    std::vector<double> x{0.0, 7.0, 0.0};
    gs_sweep(a, d, b, x, Sweep::Forward);
    EXPECT_EQ(x, (std::vector<double>{-1.5, 7.0, 4.5}));  // x0 = (4 - 7)/2, x2 = 3 - x0
    std::vector<double> y{0.0, 7.0, 0.0};
    gs_sweep(a, d, b, y, Sweep::Backward);
    EXPECT_EQ(y, (std::vector<double>{-1.5, 7.0, 3.0}));  // x2 uses the old x0
    std::vector<double> short_x(2);
    EXPECT_THROW(gs_sweep(a, d, b, short_x, Sweep::Forward), qor::InternalError);
}

TEST(Amg, HierarchyOfPoisson) {
    CsrMatrix a = poisson2d(60, 50);
    Amg amg = Amg::build(a);
    ASSERT_GE(amg.levels().size(), 2u);
    EXPECT_EQ(amg.cycle_count(), 2u);
    EXPECT_EQ(amg.levels()[0].matrix.values, a.values);
    std::size_t rows = a.nrows;
    for (const AmgLevel& lv : amg.levels()) {
        EXPECT_EQ(lv.matrix.nrows, rows);
        EXPECT_GT(rows, 64u);
        EXPECT_LE(static_cast<double>(lv.coarse_count), 0.9 * static_cast<double>(rows));
        std::vector<int> size(lv.coarse_count, 0);
        for (std::size_t m : lv.map) {
            ASSERT_LT(m, lv.coarse_count);
            ++size[m];
        }
        for (int s : size) {
            EXPECT_GE(s, 1);
            EXPECT_LE(s, 4);
        }
        rows = lv.coarse_count;
    }
    EXPECT_EQ(amg.coarsest().nrows, rows);
    // Row sums of a Galerkin product are the aggregated row sums of A.
    double fine = 0.0, coarse = 0.0;
    for (double v : a.values) fine += v;
    for (double v : amg.coarsest().values) coarse += v;
    EXPECT_NEAR(fine, coarse, 1e-9);
}

TEST(Amg, LabelsFollowAggregates) {
    // Two components per node on a 2D grid: aggregates never mix components.
    CsrMatrix s = poisson2d(12, 12);
    const std::size_t n = 2 * s.nrows;
    auto t = Triplets::with_capacity(n, n, 4 * s.nnz());
    for (std::size_t i = 0; i < s.nrows; ++i)
        for (std::size_t k = s.row_ptr[i]; k < s.row_ptr[i + 1]; ++k)
            for (std::size_t c = 0; c < 2; ++c) {
                t.push(2 * i + c, 2 * s.col_idx[k] + c, s.values[k]);
                if (s.col_idx[k] != i) t.push(2 * i + c, 2 * s.col_idx[k] + 1 - c, 0.3 * s.values[k]);
            }
    Amg amg = Amg::new_system(t.to_csr(), 2);
    ASSERT_FALSE(amg.levels().empty());
    const AmgLevel& lv = amg.levels()[0];
    std::vector<int> comp(lv.coarse_count, -1);
    for (std::size_t i = 0; i < n; ++i) {
        int c = static_cast<int>(i % 2);
        if (comp[lv.map[i]] < 0) comp[lv.map[i]] = c;
        EXPECT_EQ(comp[lv.map[i]], c) << i;
    }
}

}  // namespace
