#include "qor_linalg/sa_amg.hpp"

#include "linalg_problems.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace qor_linalg;

namespace {

// Two unknowns per node of an n x n grid, each a 5-point Laplacian (the grid's
// edge held at zero); the first node's rows decoupled (only their diagonal),
// as prescribed rows are.
CsrMatrix two_component(std::size_t n) {
    const std::size_t nodes = n * n;
    auto t = Triplets::with_capacity(2 * nodes, 2 * nodes, 10 * nodes);
    auto id = [n](std::size_t i, std::size_t j) { return i * n + j; };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t p = id(i, j);
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t r = 2 * p + c;
                if (p == 0) {
                    t.push(r, r, 1.0);
                    continue;
                }
                t.push(r, r, 4.0);
                const std::size_t nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
                for (const auto& q : nb) {
                    if (q[0] >= n || q[1] >= n) continue;
                    const std::size_t o = id(q[0], q[1]);
                    if (o == 0) continue;
                    t.push(r, 2 * o + c, -1.0);
                }
            }
        }
    return t.to_csr();
}

std::vector<double> grid_coords(std::size_t n) {
    std::vector<double> x;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) x.insert(x.end(), {double(j), double(i), 0.0});
    return x;
}

}  // namespace

TEST(SaAmg, RigidBodyModesOfTheNodesAboutTheirCentroid) {
    // Two 3D nodes at (0,0,0) and (2,4,6): centroid (1,2,3). Row 0 holds only
    // its diagonal, so it is zero in every mode.
    auto t = Triplets::with_capacity(6, 6, 36);
    t.push(0, 0, 1.0);
    for (std::size_t i = 1; i < 6; ++i)
        for (std::size_t j = 1; j < 6; ++j) t.push(i, j, i == j ? 2.0 : -0.1);
    const CsrMatrix a = t.to_csr();
    const std::vector<double> xyz = {0, 0, 0, 2, 4, 6};
    std::size_t m = 0;
    const std::vector<double> b = SaAmg::rigid_body_modes(a, 3, xyz, m);
    ASSERT_EQ(m, 6u);
    // node 1 at (1, 2, 3) from the centroid; modes tx, ty, tz, rz, rx, ry
    const std::vector<double> ux = {1, 0, 0, -2, 0, 3}, uy = {0, 1, 0, 1, -3, 0}, uz = {0, 0, 1, 0, 2, -1};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(b[0 * 6 + k], 0.0) << k;
        EXPECT_EQ(b[3 * 6 + k], ux[k]) << k;
        EXPECT_EQ(b[4 * 6 + k], uy[k]) << k;
        EXPECT_EQ(b[5 * 6 + k], uz[k]) << k;
    }
    EXPECT_EQ(b[1 * 6 + 1], 1.0);  // node 0 at (-1,-2,-3): rx in its uy row is -z
    EXPECT_EQ(b[1 * 6 + 4], 3.0);
}

TEST(SaAmg, WrongNodeCountIsAnInternalError) {
    const CsrMatrix a = two_component(4);
    EXPECT_THROW(SaAmg::build(a, 2, std::vector<double>(3 * 15, 0.0)), qor::InternalError);
    EXPECT_THROW(SaAmg::build(a, 4, grid_coords(4)), qor::InternalError);
}

TEST(SaAmg, SymmetricPreconditionerThatConvergesFast) {
    const std::size_t n = 48;  // 4608 rows: at least one coarse level before the dense one
    const CsrMatrix a = two_component(n);
    const auto coords = std::make_shared<const std::vector<double>>(grid_coords(n));
    const Preconditioner prec(a, PrecondKind::amg_elastic(2, coords));
    const SaAmg* sa = prec.elastic_multigrid();
    ASSERT_NE(sa, nullptr);
    EXPECT_GE(sa->level_count(), 2u);
    EXPECT_LT(sa->operator_complexity(), 3.0);

    std::vector<double> u(a.nrows), v(a.nrows), mu(a.nrows), mv(a.nrows);
    for (std::size_t i = 0; i < a.nrows; ++i) {
        u[i] = std::sin(0.37 * double(i));
        v[i] = std::cos(0.11 * double(i) * double(i % 7));
    }
    prec.apply(u, mu);
    prec.apply(v, mv);
    const double umv = dot(u, mv), vmu = dot(v, mu);
    EXPECT_NEAR(umv, vmu, 1e-12 * std::abs(umv));
    EXPECT_GT(dot(u, mu), 0.0);

    std::vector<double> b(a.nrows, 1.0), x(a.nrows, 0.0), y(a.nrows, 0.0);
    const SolveStats st = pcg_with(a, b, x, 1e-10, prec, 200);
    const SolveStats ssor = pcg(a, b, y, 1e-10, PrecondKind::ssor(1.2), 2000);
    EXPECT_TRUE(st.converged);
    EXPECT_LT(st.iterations, ssor.iterations / 2) << st.iterations << " against " << ssor.iterations;
    for (std::size_t i = 0; i < a.nrows; ++i) EXPECT_NEAR(x[i], y[i], 1e-8 * (1.0 + std::abs(y[i])));
}

// The smoother's eigenvalue bound on grids whose widths once hid the highest
// modes from the power steps' start (200 and 240 did not converge in 1000).
class ScalarGrid : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScalarGrid, ConvergesInFewIterations) {
    const std::size_t n = GetParam();
    const CsrMatrix a = qor_linalg::testing::poisson2d(n, n);
    std::vector<double> b(a.nrows, 1.0), x(a.nrows, 0.0);
    const SolveStats st = pcg(a, b, x, 1e-8, PrecondKind::amg_smoothed(), 200);
    EXPECT_TRUE(st.converged) << st.to_string();
    EXPECT_LT(st.iterations, 30u) << st.to_string();
}

INSTANTIATE_TEST_SUITE_P(SaAmg, ScalarGrid, ::testing::Values(100, 200, 220, 240, 300));

TEST(SaAmg, SmallMatrixIsOneDenseFactor) {
    const CsrMatrix a = two_component(6);  // 72 rows
    const SaAmg sa = SaAmg::build(a, 2, grid_coords(6));
    EXPECT_EQ(sa.level_count(), 1u);
    std::vector<double> b(a.nrows), z(a.nrows);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 1.0 + double(i % 5);
    sa.apply(b, z);
    const std::vector<double> r = qor_linalg::testing::residual(a, b, z);
    EXPECT_LT(std::sqrt(dot(r, r)), 1e-12 * std::sqrt(dot(b, b)));
}

// An unknown whose pivot vanishes (a copy of an earlier unknown, in the
// middle of a panel of columns) is left out: z is 0 there and the rest solves
// every row. 800 rows: one dense level, the rows below a panel on the workers.
TEST(SaAmg, VanishingPivotLeavesItsUnknownOutOfTheDenseFactor) {
    const CsrMatrix grid = two_component(20);
    const std::size_t n = grid.nrows, copy = 115, of = 101;
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = grid.row_ptr[i]; k < grid.row_ptr[i + 1]; ++k) d[i][grid.col_idx[k]] = grid.values[k];
    d[copy] = d[of];
    for (std::size_t i = 0; i < n; ++i) d[i][copy] = d[i][of];
    const CsrMatrix a = qor_linalg::testing::from_dense(d);
    const SaAmg sa = SaAmg::build(a, 2, grid_coords(20));
    ASSERT_EQ(sa.level_count(), 1u);
    std::vector<double> b(n), z(n, 7.0);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + double(i % 5);
    b[copy] = b[of];
    sa.apply(b, z);
    EXPECT_EQ(z[copy], 0.0);
    const std::vector<double> r = qor_linalg::testing::residual(a, b, z);
    EXPECT_LT(std::sqrt(dot(r, r)), 1e-10 * std::sqrt(dot(b, b)));
}

// apply() starts from z = 0 whatever z holds: the same bits from zeros and
// from NaNs, on a dense level alone, on coarse levels and on a stalled level.
TEST(SaAmg, WhatZHoldsOnEntryIsNeverRead) {
    struct Case {
        const char* name;
        CsrMatrix a;
        std::size_t block;
        std::vector<double> coords;
    };
    auto stalled = Triplets::with_capacity(6000, 6000, 6000);
    for (std::size_t i = 0; i < 6000; ++i) stalled.push(i, i, 1.0 + double(i % 3));
    std::vector<Case> cases;
    cases.push_back({"dense", two_component(6), 2, grid_coords(6)});
    cases.push_back({"levels", qor_linalg::testing::poisson2d(120, 120), 1, {}});
    cases.push_back({"stalled", stalled.to_csr(), 1, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SaAmg sa = SaAmg::build(c.a, c.block, c.coords);
        std::vector<double> r(c.a.nrows), from_zero(c.a.nrows, 0.0), from_nan(c.a.nrows, std::nan(""));
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(0.3 * double(i)) + 1.5;
        sa.apply(r, from_zero);
        sa.apply(r, from_nan);
        EXPECT_EQ(from_nan, from_zero);
    }
}

TEST(SaAmg, StalledCoarseningSmoothsInsteadOfAHugeDenseFactor) {
    // No couplings at all: nothing aggregates, and 6000 rows are too many to
    // factorise dense.
    const std::size_t n = 6000;
    auto t = Triplets::with_capacity(n, n, n);
    for (std::size_t i = 0; i < n; ++i) t.push(i, i, 1.0 + double(i % 3));
    const CsrMatrix a = t.to_csr();
    std::vector<double> xyz(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) xyz[i] = double(i);
    const SaAmg sa = SaAmg::build(a, 3, xyz);
    EXPECT_EQ(sa.level_rows(), std::vector<std::size_t>{n});
    EXPECT_LT(sa.bytes(), 4 * n * sizeof(double));  // no n x n factor
    std::vector<double> b(n, 1.0), x(n, 0.0);
    const Preconditioner prec(a, PrecondKind::amg_elastic(3, std::make_shared<const std::vector<double>>(xyz)));
    const SolveStats st = pcg_with(a, b, x, 1e-12, prec, 20);
    EXPECT_TRUE(st.converged);
}

// One cycle on an interleaved block gives every column the one-vector cycle's
// result bit for bit: several levels, a single dense level, and a stalled
// coarsening smoothed on its last level; widths below, at and past one pass.
TEST(SaAmg, BlockCycleEqualsTheOneVectorCycleColumnByColumn) {
    const CsrMatrix several = two_component(48), dense = two_component(6);
    const std::size_t nd = 6000;
    auto t = Triplets::with_capacity(nd, nd, 2 * nd);
    for (std::size_t i = 0; i < nd; ++i) {
        t.push(i, i, 2.0 + double(i % 3));
        if (i + 1 < nd && i % 3 == 0) {
            t.push(i, i + 1, -0.01);
            t.push(i + 1, i, -0.01);
        }
    }
    const CsrMatrix stalled = t.to_csr();
    std::vector<double> line(nd, 0.0);
    for (std::size_t i = 0; i < nd; ++i) line[i] = double(i);
    struct Case {
        const CsrMatrix* a;
        SaAmg sa;
    };
    std::vector<Case> cases;
    cases.push_back({&several, SaAmg::build(several, 2, grid_coords(48))});
    cases.push_back({&dense, SaAmg::build(dense, 2, grid_coords(6))});
    cases.push_back({&stalled, SaAmg::build(stalled, 3, line)});
    ASSERT_GE(cases[0].sa.level_count(), 2u);
    ASSERT_EQ(cases[1].sa.level_count(), 1u);
    ASSERT_EQ(cases[2].sa.level_rows(), std::vector<std::size_t>{nd});
    for (const Case& c : cases)
        for (std::size_t m : {1u, 4u, 19u}) {
            const std::size_t n = c.a->nrows;
            std::vector<double> r(n * m), z(n * m, 3.0), rj(n), zj(n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < m; ++j) r[i * m + j] = std::sin(0.37 * double(i) + 1.3 * double(j));
            c.sa.apply_block(r, z, m);
            for (std::size_t j = 0; j < m; ++j) {
                for (std::size_t i = 0; i < n; ++i) rj[i] = r[i * m + j];
                c.sa.apply(rj, zj);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(z[i * m + j], zj[i]) << n << " rows, " << m << " columns: column " << j << " row " << i;
            }
        }
    std::vector<double> r(several.nrows * 2), z(several.nrows);
    EXPECT_THROW(cases[0].sa.apply_block(r, z, 2), qor::InternalError);
}

// The preconditioner's block form: the multigrid's block cycle, and the
// other kinds column by column.
TEST(SaAmg, PreconditionerBlockFormOfEveryKind) {
    const std::size_t n = 48;
    const CsrMatrix a = two_component(n);
    const auto coords = std::make_shared<const std::vector<double>>(grid_coords(n));
    for (const PrecondKind& kind : {PrecondKind::amg_elastic(2, coords), PrecondKind::ssor(1.2)}) {
        const Preconditioner prec(a, kind);
        const std::size_t m = 3, rows = a.nrows;
        std::vector<double> r(rows * m), z(rows * m), rj(rows), zj(rows);
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::cos(0.05 * double(i));
        prec.apply_block(r, z, m);
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t i = 0; i < rows; ++i) rj[i] = r[i * m + j];
            prec.apply(rj, zj);
            for (std::size_t i = 0; i < rows; ++i) ASSERT_EQ(z[i * m + j], zj[i]);
        }
    }
}

// The set-up's loops deal their rows to the threads as each finishes a part,
// in a different order each time: two multigrids built from one matrix give
// the same cycle bit for bit.
TEST(SaAmg, RebuiltMultigridGivesTheSameBits) {
    const CsrMatrix a = qor_linalg::testing::poisson2d(300, 300);
    const SaAmg first = SaAmg::build(a, 1, {});
    const SaAmg second = SaAmg::build(a, 1, {});
    ASSERT_GE(first.level_count(), 3u);
    EXPECT_EQ(first.level_rows(), second.level_rows());
    std::vector<double> r(a.nrows), z1(a.nrows), z2(a.nrows);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(0.37 * double(i)) + 0.5;
    first.apply(r, z1);
    second.apply(r, z2);
    for (std::size_t i = 0; i < a.nrows; ++i) ASSERT_EQ(z1[i], z2[i]) << "row " << i;
}

namespace {

// poisson2d(200, 200) with a coupling of `value` between rows 0 and `far`
// (stored even when zero).
CsrMatrix with_far_coupling(std::size_t far, double value) {
    const CsrMatrix a = qor_linalg::testing::poisson2d(200, 200);
    auto t = Triplets::with_capacity(a.nrows, a.ncols, a.nnz() + 2);
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) t.push(i, a.col_idx[k], a.values[k]);
    t.push(0, far, value);
    t.push(far, 0, value);
    return t.to_csr();
}

}  // namespace

// The sweeps read the columns as 16-bit offsets from the row where all of
// them fit: the product through them is the matrix's bit for bit, up to the
// farthest column that fits, and a matrix reaching one row farther keeps its
// own columns.
class FarColumn : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FarColumn, OffsetsOnlyWhereTheyFitAndTheSameProduct) {
    const std::size_t far = GetParam();
    const CsrMatrix a = with_far_coupling(far, -0.25);
    const SaAmg sa = SaAmg::build(a, 1, {});
    ASSERT_EQ(sa.has_near_rows(a), far <= 32767) << "far column " << far;
    EXPECT_FALSE(sa.has_near_rows(qor_linalg::testing::poisson2d(200, 200)));  // another matrix
    if (!sa.has_near_rows(a)) {
        std::vector<double> y(3);
        EXPECT_THROW(sa.near_rows(std::vector<double>(a.nrows), y, 0), qor::InternalError);
        return;
    }
    std::vector<double> x(a.nrows), y(a.nrows), z(a.nrows);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * double(i)) + 0.5;
    a.matvec(x, y);
    sa.near_rows(x, z, 0);
    for (std::size_t i = 0; i < a.nrows; ++i) ASSERT_EQ(y[i], z[i]) << "row " << i;
    std::vector<double> tail(2);
    sa.near_rows(x, tail, far - 1);
    EXPECT_EQ(tail[0], y[far - 1]);
    EXPECT_EQ(tail[1], y[far]);
    EXPECT_THROW(sa.near_rows(x, tail, a.nrows - 1), qor::InternalError);
}

INSTANTIATE_TEST_SUITE_P(SaAmg, FarColumn, ::testing::Values(32767, 32768));

// A stored zero far from the diagonal takes the offsets away but changes no
// sum: the cycle and the solve through the offsets (smoothing, eigenvalue
// estimate, the solve's products) equal those through the columns bit for bit.
TEST(SaAmg, CycleAndSolveThroughOffsetsEqualThoseThroughColumns) {
    const CsrMatrix a = qor_linalg::testing::poisson2d(200, 200);
    const CsrMatrix wide = with_far_coupling(a.nrows - 1, 0.0);
    const Preconditioner near(a, PrecondKind::amg_smoothed());
    const Preconditioner cols(wide, PrecondKind::amg_smoothed());
    ASSERT_TRUE(near.elastic_multigrid()->has_near_rows(a));
    ASSERT_FALSE(cols.elastic_multigrid()->has_near_rows(wide));
    std::vector<double> r(a.nrows), z1(a.nrows), z2(a.nrows);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::cos(0.21 * double(i)) + 0.25;
    near.apply(r, z1);
    cols.apply(r, z2);
    for (std::size_t i = 0; i < a.nrows; ++i) ASSERT_EQ(z1[i], z2[i]) << "row " << i;
    std::vector<double> x1(a.nrows, 0.0), x2(a.nrows, 0.0);
    const SolveStats s1 = pcg_with(a, r, x1, 1e-10, near, 200);
    const SolveStats s2 = pcg_with(wide, r, x2, 1e-10, cols, 200);
    EXPECT_TRUE(s1.converged);
    EXPECT_EQ(s1.iterations, s2.iterations);
    for (std::size_t i = 0; i < a.nrows; ++i) ASSERT_EQ(x1[i], x2[i]) << "row " << i;
}

namespace {

bool stop_hook() { return true; }

}  // namespace

// The set-up of a large mesh's multigrid takes seconds: Ctrl+C (the hook saying stop)
// ends it between its stages, and a set-up after that builds as before.
TEST(SaAmg, SetUpStopsWhenTheHookSaysStop) {
    const std::size_t n = 48;
    const CsrMatrix a = two_component(n);
    const std::vector<double> coords = grid_coords(n);
    qor::set_interrupt_hook(stop_hook);
    {
        qor::InterruptScope armed;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the next poll calls the hook
        EXPECT_THROW(SaAmg::build(a, 2, coords), qor::Interrupted);
    }
    qor::set_interrupt_hook(nullptr);
    EXPECT_GE(SaAmg::build(a, 2, coords).level_count(), 2u);
}
