#include "qor_linalg/sparse_chol/symbolic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <string>

#include "qor_linalg/error.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "test_sparse_chol_matrices.hpp"

using namespace chol_test;
using qor_linalg::sparse_chol::nested_dissection;
using qor_linalg::sparse_chol::no_parent;
using qor_linalg::sparse_chol::Symbolic;

namespace {

std::vector<std::size_t> natural(std::size_t n) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

struct CountCase {
    std::string name;
    std::function<CsrMatrix()> make;
    std::vector<std::size_t> super_start;
    std::vector<std::size_t> super_parent;
    std::size_t factor_entries;
    double flops;
};

class SymbolicCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(SymbolicCounts, NaturalOrder) {
    const auto& c = GetParam();
    const CsrMatrix a = c.make();
    const Symbolic s = Symbolic::with_order(a, natural(a.nrows));
    EXPECT_EQ(s.super_start, c.super_start);
    EXPECT_EQ(s.super_parent, c.super_parent);
    EXPECT_EQ(s.factor_entries, c.factor_entries);
    EXPECT_NEAR(s.flops, c.flops, 1e-12 * c.flops);
    EXPECT_EQ(s.iperm, natural(a.nrows));
}

const std::size_t none = no_parent;

INSTANTIATE_TEST_SUITE_P(Cases, SymbolicCounts,
    ::testing::Values(
        // Parent of column i is i + 1; counts 2, ..., 2, 1; the last two columns merge.
        CountCase{"tridiagonal10", [] { return tridiagonal(10); }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10},
                  {1, 2, 3, 4, 5, 6, 7, 8, none}, 19, 8 * 7.0 / 3.0 + 8.0 / 3.0},
        CountCase{"dense7", [] { return from_dense(std::vector<std::vector<double>>(7, std::vector<double>(7, 1.0))); },
                  {0, 7}, {none}, 28, 343.0 / 3.0},
        CountCase{"diagonal5", [] { return diagonal({1, 2, 3, 4, 5}); }, {0, 1, 2, 3, 4, 5},
                  {none, none, none, none, none}, 5, 5.0 / 3.0},
        // Column 2 has two children: a new supernode although its count would allow a merge.
        CountCase{"two_children", [] { return from_dense({{2, 0, 1}, {0, 2, 1}, {1, 1, 3}}); }, {0, 1, 2, 3},
                  {2, 2, none}, 5, 2 * (1.0 + 1.0 + 1.0 / 3.0) + 1.0 / 3.0}),
    [](const auto& info) { return info.param.name; });

TEST(Symbolic, RowStructuresOfAnArrow) {
    // Column 0 couples with everything: its single supernode covers the whole chain.
    std::vector<std::vector<double>> d(5, std::vector<double>(5, 0.0));
    for (std::size_t i = 0; i < 5; ++i) d[i][i] = 4.0, d[0][i] = d[i][0] = 1.0;
    const Symbolic s = Symbolic::with_order(from_dense(d), natural(5));
    EXPECT_EQ(s.super_start, (std::vector<std::size_t>{0, 5}));
    EXPECT_EQ(s.factor_entries, 15u);
    // Reversed, the hub comes last: four leaves, each with row 4 below.
    const Symbolic r = Symbolic::with_order(from_dense(d), {4, 3, 2, 1, 0});
    EXPECT_EQ(r.super_start, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(r.super_rows[k], (std::vector<std::size_t>{4})) << k;
    EXPECT_EQ(r.super_parent, (std::vector<std::size_t>{4, 4, 4, 4, none}));
    EXPECT_EQ(r.factor_entries, 9u);
    EXPECT_EQ(r.perm, (std::vector<std::size_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(r.iperm, (std::vector<std::size_t>{4, 3, 2, 1, 0}));
    // 8 bytes x (most blocks and pending updates at once + panel + map and permutation of n):
    // one 5 x 5 block; four 2 x 1 blocks each with an update of one entry (the
    // fourth leaf holds 4 blocks, 3 updates and its own: 12), then the 1 x 1 root
    // with the four updates (13), and a panel of one entry below the leaves.
    EXPECT_EQ(s.peak_bytes, 8u * (25 + 0 + 10));
    EXPECT_EQ(r.peak_bytes, 8u * (13 + 1 + 10));
}

// Every child of a thin parent merges, not only the one whose columns come
// just before the parent's.
TEST(Symbolic, AmalgamationMergesEveryChildOfAThinParent) {
    std::vector<std::vector<double>> d(5, std::vector<double>(5, 0.0));
    for (std::size_t i = 0; i < 5; ++i) d[i][i] = 4.0, d[0][i] = d[i][0] = 1.0;
    const struct {
        CsrMatrix a;
        std::vector<std::size_t> order;
    } cases[] = {
        {from_dense({{2, 0, 1}, {0, 2, 1}, {1, 1, 3}}), natural(3)},
        {from_dense(d), {4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        const Symbolic exact = Symbolic::with_order(c.a, c.order);
        Symbolic s = exact;
        s.amalgamate();
        EXPECT_EQ(s.super_start, (std::vector<std::size_t>{0, c.a.nrows}));
        EXPECT_EQ(s.super_parent, (std::vector<std::size_t>{none}));
        EXPECT_TRUE(s.super_rows[0].empty());
        EXPECT_EQ(s.factor_entries, exact.factor_entries);
        EXPECT_EQ(s.stored_entries, c.a.nrows * (c.a.nrows + 1) / 2);
        EXPECT_EQ(s.perm, c.order);
    }
}

// The fundamental supernodes of an ordering column by column, as the
// textbook defines them: struct(j) as factor_entries_by_elimination finds it,
// parent(j) its first row, count(j) = |struct(j)| + 1; column m joins m - 1
// when it is m - 1's parent and only child and its count is one less.
struct Fundamental {
    std::vector<std::size_t> super_start, super_parent;
    std::vector<std::vector<std::size_t>> super_rows;
    std::size_t factor_entries = 0;
    double flops = 0.0;
};

Fundamental fundamental_by_elimination(const CsrMatrix& a, const std::vector<std::size_t>& perm) {
    const std::size_t n = a.nrows;
    std::vector<std::size_t> iperm(n);
    for (std::size_t k = 0; k < n; ++k) iperm[perm[k]] = k;
    std::vector<std::set<std::size_t>> cols(n);
    std::vector<std::vector<std::size_t>> kids(n);
    std::vector<std::size_t> parent(n, none);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t row = perm[j];
        for (std::size_t e = a.row_ptr[row]; e < a.row_ptr[row + 1]; ++e)
            if (iperm[a.col_idx[e]] > j) cols[j].insert(iperm[a.col_idx[e]]);
        for (std::size_t c : kids[j])
            for (std::size_t r : cols[c])
                if (r > j) cols[j].insert(r);
        if (!cols[j].empty()) kids[parent[j] = *cols[j].begin()].push_back(j);
    }
    Fundamental f;
    f.super_start.push_back(0);
    for (std::size_t m = 1; m < n; ++m)
        if (!(parent[m - 1] == m && cols[m - 1].size() == cols[m].size() + 1 && kids[m].size() == 1))
            f.super_start.push_back(m);
    f.super_start.push_back(n);
    std::vector<std::size_t> super_of(n);
    for (std::size_t s = 0; s + 1 < f.super_start.size(); ++s)
        for (std::size_t c = f.super_start[s]; c < f.super_start[s + 1]; ++c) super_of[c] = s;
    for (std::size_t s = 0; s + 1 < f.super_start.size(); ++s) {
        const std::size_t first = f.super_start[s], last = f.super_start[s + 1] - 1;
        std::vector<std::size_t> rows;
        for (std::size_t r : cols[first])
            if (r > last) rows.push_back(r);
        f.super_parent.push_back(rows.empty() ? none : super_of[rows.front()]);
        const std::size_t w = last - first + 1, np = rows.size();
        f.factor_entries += w * np + (w + 1) * w / 2;
        const double wf = double(w), pf = double(np);
        f.flops += (wf * pf) * pf + ((wf * wf) * pf + (wf * wf * wf) / 3.0);
        f.super_rows.push_back(std::move(rows));
    }
    return f;
}

// The rows and columns of `fixed` keep their diagonal alone (fixed unknowns).
CsrMatrix with_fixed(const CsrMatrix& a, const std::set<std::size_t>& fixed) {
    auto t = qor_linalg::Triplets::with_capacity(a.nrows, a.ncols, a.nnz());
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) {
            const std::size_t j = a.col_idx[e];
            if (i == j || (!fixed.count(i) && !fixed.count(j))) t.push(i, j, a.values[e]);
        }
    return t.to_csr();
}

// The unknowns of a node (rows alike, their diagonals stored) are analysed
// together; the analysis must be the columns' own for any order, whether it
// keeps a node's unknowns together, splits them or leaves some of them fixed.
TEST(Symbolic, NodesOfAlikeRowsGiveTheColumnsOwnSupernodes) {
    const CsrMatrix grid = blocked(laplace(6, 5, 4), elastic_block());
    const std::size_t nodes = grid.nrows / 3;
    std::mt19937_64 rng(7);
    std::vector<std::size_t> node_order = natural(nodes);
    std::shuffle(node_order.begin(), node_order.end(), rng);
    std::vector<std::size_t> shuffled, reversed_dofs;
    for (std::size_t v : node_order)
        for (std::size_t c = 0; c < 3; ++c) shuffled.push_back(3 * v + c), reversed_dofs.push_back(3 * v + 2 - c);
    std::vector<std::size_t> split = natural(grid.nrows);
    std::shuffle(split.begin(), split.end(), rng);
    const CsrMatrix fixed = with_fixed(grid, {0, 1, 2, 4, 50, 51, 200, 301, 302});
    // Rows 0 and 1 alike but without their diagonals: not one node.
    auto twins = qor_linalg::Triplets::with_capacity(3, 3, 5);
    for (auto [i, j] : {std::pair{0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}) twins.push(i, j, 1.0);
    const struct {
        std::string name;
        CsrMatrix a;
        std::vector<std::size_t> order;
    } cases[] = {
        {"nested dissection", grid, nested_dissection(grid)},
        {"nodes shuffled", grid, shuffled},
        {"unknowns of a node reversed", grid, reversed_dofs},
        {"nodes split", grid, split},
        {"fixed unknowns", fixed, nested_dissection(fixed)},
        {"fixed unknowns, nodes shuffled", fixed, shuffled},
        {"rows alike without diagonals", twins.to_csr(), natural(3)},
    };
    for (const auto& c : cases) {
        const Symbolic s = Symbolic::with_order(c.a, c.order);
        const Fundamental f = fundamental_by_elimination(c.a, c.order);
        EXPECT_EQ(s.super_start, f.super_start) << c.name;
        EXPECT_EQ(s.super_rows, f.super_rows) << c.name;
        EXPECT_EQ(s.super_parent, f.super_parent) << c.name;
        EXPECT_EQ(s.factor_entries, f.factor_entries) << c.name;
        EXPECT_EQ(s.stored_entries, f.factor_entries) << c.name;
        EXPECT_EQ(s.flops, f.flops) << c.name;
        EXPECT_EQ(s.perm, c.order) << c.name;
    }
}

TEST(Symbolic, EmptyMatrixHasNoSupernodes) {
    const Symbolic s = Symbolic::analyse(CsrMatrix{});
    EXPECT_EQ(s.n_supernodes(), 0u);
    EXPECT_EQ(s.super_start, (std::vector<std::size_t>{0}));
    EXPECT_EQ(s.factor_entries, 0u);
    EXPECT_EQ(s.flops, 0.0);
}

TEST(Symbolic, OrderingEntryOutOfRangeIsFatal) {
    EXPECT_THROW(Symbolic::with_order(tridiagonal(3), {0, 1, 3}), qor::InternalError);
}

class SymbolicGrids : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(SymbolicGrids, FactorEntriesMatchAnIndependentElimination) {
    const CsrMatrix a = GetParam().make();
    const Symbolic s = Symbolic::analyse(a);
    EXPECT_EQ(s.factor_entries, factor_entries_by_elimination(a, s.perm));
    // Fundamental supernodes store exactly the entries of L.
    const Symbolic exact = Symbolic::with_order(a, s.perm);
    EXPECT_EQ(exact.factor_entries, s.factor_entries);
    EXPECT_EQ(exact.stored_entries, s.factor_entries);
    // Amalgamated ones store them and a bounded share of explicit zeros, in fewer supernodes.
    EXPECT_LE(s.n_supernodes(), exact.n_supernodes());
    EXPECT_GE(s.stored_entries, s.factor_entries);
    std::size_t stored = 0;
    for (std::size_t k = 0; k < s.n_supernodes(); ++k) {
        const std::size_t w = s.super_start[k + 1] - s.super_start[k];
        stored += w * s.super_rows[k].size() + w * (w + 1) / 2;
        if (s.super_parent[k] != none) {
            EXPECT_GT(s.super_parent[k], k);
            EXPECT_GE(s.super_rows[k].front(), s.super_start[s.super_parent[k]]);
            EXPECT_LT(s.super_rows[k].front(), s.super_start[s.super_parent[k] + 1]);
        }
    }
    EXPECT_EQ(stored, s.stored_entries);
}

TEST_P(SymbolicGrids, SamePatternWithOtherValuesGivesTheSameAnalysis) {
    const CsrMatrix a = GetParam().make();
    const Symbolic s = Symbolic::analyse(a);
    const Symbolic t = Symbolic::analyse(reweighted(a, 3));
    EXPECT_EQ(s.perm, t.perm);
    EXPECT_EQ(s.super_start, t.super_start);
    EXPECT_EQ(s.super_rows, t.super_rows);
    EXPECT_EQ(s.super_parent, t.super_parent);
    EXPECT_EQ(s.factor_entries, t.factor_entries);
    EXPECT_EQ(s.flops, t.flops);
}

TEST_P(SymbolicGrids, ReversedOrderAlsoMatchesTheElimination) {
    const CsrMatrix a = GetParam().make();
    std::vector<std::size_t> rev = natural(a.nrows);
    std::reverse(rev.begin(), rev.end());
    const Symbolic s = Symbolic::with_order(a, rev);
    EXPECT_EQ(s.factor_entries, factor_entries_by_elimination(a, s.perm));
}

// Relaxed supernodes on a 3D grid: several times fewer, wider fronts for a
// few per cent of explicit zeros.
TEST(Symbolic, AmalgamationWidensSupernodesForFewZeros) {
    const CsrMatrix a = laplace(20, 20, 20);
    const Symbolic exact = Symbolic::with_order(a, nested_dissection(a));
    const Symbolic s = Symbolic::analyse(a);
    // The order may change to an equivalent one, with the same exact fill.
    EXPECT_EQ(s.factor_entries, exact.factor_entries);
    EXPECT_EQ(factor_entries_by_elimination(a, s.perm), exact.factor_entries);
    EXPECT_LT(3 * s.n_supernodes(), 2 * exact.n_supernodes());
    EXPECT_LT(double(s.stored_entries), 1.1 * double(exact.stored_entries));
    EXPECT_EQ(s.super_start.back(), a.nrows);
    // A banded order has one fundamental supernode per column.
    std::vector<std::size_t> band(a.nrows);
    std::iota(band.begin(), band.end(), std::size_t{0});
    const Symbolic thin = Symbolic::with_order(a, band);
    Symbolic wide = thin;
    wide.amalgamate();
    EXPECT_EQ(wide.factor_entries, thin.factor_entries);
    EXPECT_LT(4 * wide.n_supernodes(), thin.n_supernodes());
    EXPECT_LT(double(wide.stored_entries), 1.1 * double(thin.stored_entries));
}

INSTANTIATE_TEST_SUITE_P(Cases, SymbolicGrids,
    ::testing::Values(MatrixCase{"grid2d", [] { return laplace(30, 23, 1); }},
                      MatrixCase{"grid3d", [] { return laplace(11, 10, 9); }},
                      MatrixCase{"elastic3d", [] { return blocked(laplace(8, 8, 8), elastic_block()); }},
                      MatrixCase{"tridiagonal", [] { return tridiagonal(500); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
