#include "qor_fv/solver/pressure_multigrid.hpp"

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/par.hpp"
#include "solver/block_krylov.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

using qor_fv::solver::PressureMultigrid;
using qor_linalg::CsrMatrix;

namespace {

// Five-point Laplacian on n x n cells with coefficient k(i, j) on each face and a Dirichlet
// coupling of strength `wall` on the left side, so that the matrix is definite.
CsrMatrix laplacian(std::size_t n, double wall, double (*k)(std::size_t, std::size_t)) {
    CsrMatrix a;
    a.nrows = a.ncols = n * n;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = i + n * j;
            std::vector<std::pair<std::size_t, double>> row;
            double diag = i == 0 ? wall : 0.0;
            auto link = [&](std::size_t c) {
                const double c_k = k(std::min(r, c), std::max(r, c));
                row.push_back({c, -c_k});
                diag += c_k;
            };
            if (j > 0) link(r - n);
            if (i > 0) link(r - 1);
            row.push_back({r, 0.0});
            if (i + 1 < n) link(r + 1);
            if (j + 1 < n) link(r + n);
            for (auto& [c, v] : row) {
                a.col_idx.push_back(c);
                a.values.push_back(c == r ? diag : v);
            }
            a.row_ptr.push_back(a.col_idx.size());
        }
    return a;
}

double residual(const CsrMatrix& a, const std::vector<double>& b, const std::vector<double>& x) {
    std::vector<double> ax = a.matvec(x);
    double r = 0, nb = 0;
    for (std::size_t i = 0; i < b.size(); ++i) r += (b[i] - ax[i]) * (b[i] - ax[i]), nb += b[i] * b[i];
    return std::sqrt(r / nb);
}

}  // namespace

TEST(PressureMultigrid, KeepsItsAggregatesWhileThePatternStaysAndSolvesEachMatrix) {
    const std::size_t n = 64;
    CsrMatrix a = laplacian(n, 1.0, [](std::size_t, std::size_t) { return 1.0; });
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i));
    PressureMultigrid mg;
    std::vector<double> x(n * n, 0.0);
    auto s = mg.solve(a, b, x, 1e-8, 200);
    EXPECT_TRUE(s.converged);
    EXPECT_LT(s.iterations, 30u);
    EXPECT_LT(residual(a, b, x), 1e-8);
    EXPECT_GE(mg.depth(), 3u);

    // New coefficients on the same pattern: the values are summed into the kept levels, and
    // the result is the solution of the new matrix, not of the old one.
    CsrMatrix a2 = laplacian(n, 5.0, [](std::size_t r, std::size_t c) { return 1.0 + 0.5 * std::sin(0.1 * (r + c)); });
    std::vector<double> x2(n * n, 0.0);
    s = mg.solve(a2, b, x2, 1e-8, 200);
    EXPECT_TRUE(s.converged);
    EXPECT_LT(s.iterations, 40u);
    EXPECT_LT(residual(a2, b, x2), 1e-8);
    EXPECT_EQ(mg.builds(), 1u);
    // A fresh multigrid built on a2 gives the same answer to the tolerance.
    PressureMultigrid fresh;
    std::vector<double> x3(n * n, 0.0);
    fresh.solve(a2, b, x3, 1e-8, 200);
    for (std::size_t i = 0; i < x3.size(); ++i) EXPECT_NEAR(x2[i], x3[i], 1e-6 * (1 + std::fabs(x3[i])));

    // Another pattern builds again.
    CsrMatrix small = laplacian(10, 1.0, [](std::size_t, std::size_t) { return 1.0; });
    std::vector<double> bs(100, 1.0), xs(100, 0.0);
    EXPECT_TRUE(mg.solve(small, bs, xs, 1e-10, 200).converged);
    EXPECT_LT(residual(small, bs, xs), 1e-10);
    EXPECT_EQ(mg.builds(), 2u);
}

// Kept aggregates summed anew for each matrix of the pattern, on every level: a matrix of other
// coefficients converges about as fast as with a hierarchy built for it, and a solve's bits
// depend on its matrix only, not on the matrices solved since the aggregates were built.
TEST(PressureMultigrid, RefreshedLevelsDependOnTheLastMatrixOnly) {
    const std::size_t n = 64;
    const CsrMatrix a = laplacian(n, 1.0, [](std::size_t, std::size_t) { return 1.0; });
    const CsrMatrix a2 = laplacian(n, 5.0, [](std::size_t r, std::size_t c) { return 1.0 + 0.5 * std::sin(0.1 * (r + c)); });
    const CsrMatrix a3 = laplacian(n, 0.02, [](std::size_t r, std::size_t c) { return 20.0 + 10.0 * std::cos(0.3 * (r + c)); });
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i));
    std::size_t iterations = 0;
    auto solved = [&](PressureMultigrid& mg, const CsrMatrix& m) {
        std::vector<double> x(n * n, 0.0);
        const auto st = mg.solve(m, b, x, 1e-8, 200);
        EXPECT_TRUE(st.converged);
        iterations = st.iterations;
        return x;
    };
    PressureMultigrid direct, via, fresh;
    solved(fresh, a3);
    const std::size_t own = iterations;
    solved(direct, a);
    solved(via, a);
    solved(via, a3);
    EXPECT_LE(iterations, own + 3);
    EXPECT_EQ(solved(direct, a2), solved(via, a2));
    EXPECT_EQ(direct.builds(), 1u);
    EXPECT_EQ(via.builds(), 1u);
}

// A pattern the caller vouches for is not compared again, and the new matrix's values are
// still taken on every level: the same bits as the checked solve, on a hierarchy of one level
// (whose finest level keeps its values) and of several.
TEST(PressureMultigrid, AVouchedPatternSolvesWithTheNewValuesOnEveryLevel) {
    for (std::size_t n : {6, 64}) {
        const CsrMatrix a = laplacian(n, 1.0, [](std::size_t, std::size_t) { return 1.0; });
        const CsrMatrix a2 =
            laplacian(n, 5.0, [](std::size_t r, std::size_t c) { return 1.0 + 0.5 * std::sin(0.1 * (r + c)); });
        std::vector<double> b(n * n);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i));
        PressureMultigrid checked, vouched;
        std::vector<double> x(n * n, 0.0), y(n * n, 0.0);
        checked.solve(a, b, x, 1e-8, 200);
        vouched.solve(a, b, y, 1e-8, 200);
        std::fill(x.begin(), x.end(), 0.0);
        std::fill(y.begin(), y.end(), 0.0);
        const auto st = checked.solve(a2, b, x, 1e-8, 200);
        EXPECT_TRUE(vouched.solve(a2, b, y, 1e-8, 200, true).converged);
        EXPECT_TRUE(st.converged);
        EXPECT_EQ(x, y) << n;
        EXPECT_LT(residual(a2, b, y), 1e-8);
        EXPECT_EQ(vouched.builds(), 1u);
    }
}

// a with its rows and columns renumbered: row perm[i] of the result is row i of a.
CsrMatrix renumbered(const CsrMatrix& a, const std::vector<std::size_t>& perm) {
    std::vector<std::size_t> from(a.nrows);
    for (std::size_t i = 0; i < a.nrows; ++i) from[perm[i]] = i;
    CsrMatrix m;
    m.nrows = m.ncols = a.nrows;
    for (std::size_t r = 0; r < a.nrows; ++r) {
        std::vector<std::pair<std::size_t, double>> row;
        for (std::size_t k = a.row_ptr[from[r]]; k < a.row_ptr[from[r] + 1]; ++k)
            row.push_back({perm[a.col_idx[k]], a.values[k]});
        std::sort(row.begin(), row.end());
        for (auto [c, v] : row) m.col_idx.push_back(c), m.values.push_back(v);
        m.row_ptr.push_back(m.col_idx.size());
    }
    return m;
}

// Two interior cells of the last rows swapped: the same row lengths (row_ptr) and entry count,
// other columns. The hierarchy is built again and solves the new matrix.
TEST(PressureMultigrid, BuildsAgainForColumnsMovedUnderTheSameRowLengths) {
    const std::size_t n = 64;
    CsrMatrix a = laplacian(n, 1.0, [](std::size_t r, std::size_t c) { return 1.0 + 0.3 * std::sin(0.2 * (r + c)); });
    std::vector<std::size_t> perm(n * n);
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::swap(perm[10 + n * 62], perm[20 + n * 62]);
    const CsrMatrix swapped = renumbered(a, perm);
    ASSERT_EQ(swapped.row_ptr, a.row_ptr);
    ASSERT_NE(swapped.col_idx, a.col_idx);
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.29 * static_cast<double>(i));
    PressureMultigrid mg;
    std::vector<double> x(n * n, 0.0);
    ASSERT_TRUE(mg.solve(a, b, x, 1e-9, 200).converged);
    std::vector<double> xs(n * n, 0.0);
    EXPECT_TRUE(mg.solve(swapped, b, xs, 1e-9, 200).converged);
    EXPECT_EQ(mg.builds(), 2u);
    EXPECT_LT(residual(swapped, b, xs), 1e-9);
}

// The couplings of cells 0 - 1 replaced by 0 - 2: as many entries, rows 1 and 2 of other
// lengths. The finest level, which keeps no pattern of its own once built, tells the new one
// from its smoother and builds again.
TEST(PressureMultigrid, BuildsAgainForEntriesMovedBetweenRows) {
    const std::size_t n = 64, cells = n * n;
    auto graph = [&](bool moved) {
        std::vector<std::vector<std::pair<std::size_t, double>>> rows(cells);
        auto link = [&](std::size_t r, std::size_t c, double k) {
            rows[r].push_back({c, -k});
            rows[c].push_back({r, -k});
        };
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = i + n * j;
                if (i + 1 < n && !(moved && r == 0)) link(r, r + 1, 1.0);
                if (j + 1 < n) link(r, r + n, 1.0);
            }
        if (moved) link(0, 2, 1.0);
        CsrMatrix a;
        a.nrows = a.ncols = cells;
        for (std::size_t r = 0; r < cells; ++r) {
            double diag = r % n == 0 ? 1.0 : 0.0;
            for (auto& [c, v] : rows[r]) diag -= v;
            rows[r].push_back({r, diag});
            std::sort(rows[r].begin(), rows[r].end());
            for (auto& [c, v] : rows[r]) a.col_idx.push_back(c), a.values.push_back(v);
            a.row_ptr.push_back(a.col_idx.size());
        }
        return a;
    };
    const CsrMatrix a = graph(false), moved = graph(true);
    ASSERT_EQ(a.nnz(), moved.nnz());
    ASSERT_NE(a.row_ptr, moved.row_ptr);
    std::vector<double> b(cells);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.29 * static_cast<double>(i));
    PressureMultigrid mg;
    std::vector<double> x(cells, 0.0), xm(cells, 0.0);
    ASSERT_TRUE(mg.solve(a, b, x, 1e-9, 200).converged);
    ASSERT_GT(mg.depth(), 0u);
    EXPECT_TRUE(mg.solve(moved, b, xm, 1e-9, 200).converged);
    EXPECT_EQ(mg.builds(), 2u);
    EXPECT_LT(residual(moved, b, xm), 1e-9);
    std::fill(x.begin(), x.end(), 0.0);
    EXPECT_TRUE(mg.solve(moved, b, x, 1e-9, 200).converged);
    EXPECT_EQ(mg.builds(), 2u);  // the same pattern again: refreshed, not built
}

// The over-corrected V-cycle preconditions Laplacians of smooth and of rough coefficients
// without falling back to the W-cycle, in about as many iterations.
struct Coefficients {
    const char* name;
    double (*k)(std::size_t, std::size_t);
};

class ScaledVCycle : public ::testing::TestWithParam<Coefficients> {};

TEST_P(ScaledVCycle, SolvesWithoutTheFallback) {
    const std::size_t n = 96;
    CsrMatrix a = laplacian(n, 1.0, GetParam().k);
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.11 * static_cast<double>(i));
    PressureMultigrid mg;
    std::vector<double> x(n * n, 0.0);
    auto s = mg.solve(a, b, x, 1e-8, 200);
    EXPECT_TRUE(s.converged);
    EXPECT_LT(s.iterations, 45u);
    EXPECT_LT(residual(a, b, x), 1e-8);
    EXPECT_FALSE(mg.w_cycle());
}

INSTANTIATE_TEST_SUITE_P(
    Laplacians, ScaledVCycle,
    ::testing::Values(Coefficients{"uniform", [](std::size_t, std::size_t) { return 1.0; }},
                      Coefficients{"rough", [](std::size_t r, std::size_t c) {
                                       return 1.0 + 0.9 * std::sin(1.7 * static_cast<double>(r * 7 + c));
                                   }},
                      Coefficients{"jump", [](std::size_t r, std::size_t) { return r % 96 < 48 ? 1.0 : 100.0; }}),
    [](const auto& info) { return info.param.name; });

// A matrix too small to coarsen is solved on its one level (the cycle is the coarsest solve).
TEST(PressureMultigrid, SolvesAMatrixOfOneLevel) {
    CsrMatrix a = laplacian(6, 1.0, [](std::size_t r, std::size_t c) { return 1.0 + 0.3 * std::sin(0.7 * (r + c)); });
    std::vector<double> b(36), x(36, 0.0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.9 * static_cast<double>(i));
    PressureMultigrid mg;
    EXPECT_TRUE(mg.solve(a, b, x, 1e-10, 100).converged);
    EXPECT_EQ(mg.depth(), 0u);
    EXPECT_LT(residual(a, b, x), 1e-10);
}

// A solve on the team gives the bits of the same solve on one thread (run inside a team loop's
// part, where loops run on their caller alone), whatever the blocks of its levels: the second
// level of these grids has three to five blocks, swept on as many threads.
class TeamSolve : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TeamSolve, GivesTheBitsOfOneThread) {
    const std::size_t n = GetParam();
    CsrMatrix a = laplacian(n, 0.5, [](std::size_t r, std::size_t c) {
        return 1.0 + 0.5 * std::sin(0.3 * static_cast<double>(r + 2 * c));
    });
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.21 * static_cast<double>(i)) + 0.1;
    auto run = [&](PressureMultigrid& mg) {
        std::vector<double> x(n * n, 0.0);
        // Twice: the second solve takes the kept hierarchy's refreshed values.
        for (int k = 0; k < 2; ++k) {
            std::fill(x.begin(), x.end(), 0.0);
            EXPECT_TRUE(mg.solve(a, b, x, 1e-9, 200).converged);
        }
        return x;
    };
    PressureMultigrid on_team, alone;
    const std::vector<double> x_team = run(on_team);
    std::vector<double> x_alone;
    qor_fv::run_team(2, [&](std::size_t j) {
        if (j == 0) x_alone = run(alone);
    });
    ASSERT_EQ(x_alone.size(), x_team.size());
    for (std::size_t i = 0; i < x_team.size(); ++i) ASSERT_EQ(x_team[i], x_alone[i]) << "row " << i;
    EXPECT_LT(residual(a, b, x_team), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Grids, TeamSolve, ::testing::Values(64, 70, 96));

// The set-up runs its loops on the worker team: on a matrix of 262144 rows the calling thread
// does a small part of a first solve that only builds the levels (all of it when the set-up
// was serial but for the smoothers' values). The least share of a few tries counts: on a
// loaded machine the workers may not run while the caller waits for them.
TEST(PressureMultigrid, SetUpIsSharedWithTheWorkers) {
    if (qor_linalg::par::n_threads() < 4) GTEST_SKIP() << "fewer than four worker threads";
    const std::size_t n = 512;
    CsrMatrix a = laplacian(n, 1.0, [](std::size_t i, std::size_t j) { return 1.0 + 0.5 * std::sin(double(i + j)); });
    std::vector<double> b(n * n, 1.0), x(n * n, 0.0);
    auto cpu = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    std::vector<double> ones(4096, 1.0), zeros(4096, 0.0);
    PressureMultigrid warm;
    // the workers started
    warm.solve(laplacian(64, 1.0, [](std::size_t, std::size_t) { return 1.0; }), ones, zeros, 1e-6, 10);
    double caller = 0.0, all = 1.0;
    for (int attempt = 0; attempt < 5 && !(caller < 0.8 * all && attempt > 0); ++attempt) {
        PressureMultigrid mg;
        const double caller0 = cpu(CLOCK_THREAD_CPUTIME_ID), all0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
        mg.solve(a, b, x, 0.0, 0);
        const double c = cpu(CLOCK_THREAD_CPUTIME_ID) - caller0, t = cpu(CLOCK_PROCESS_CPUTIME_ID) - all0;
        EXPECT_GT(mg.depth(), 3u);
        if (attempt == 0 || c / t < caller / all) caller = c, all = t;
    }
    EXPECT_LT(caller, 0.8 * all) << caller << " s of " << all << " s on the calling thread";
}

// The kept hierarchy holds its pattern only; the values of each solve live in the calling
// thread's solve workspace, which other solves use between two pressure solves. A hierarchy
// whose workspace was overwritten (NaN), grown elsewhere or used by another hierarchy between
// its solves gives the bits of one that solved undisturbed, and writes nowhere else.
TEST(PressureMultigrid, SolvesTheSameWhateverUsedTheWorkspaceBetweenItsSolves) {
    const std::size_t n = 70;
    const CsrMatrix first = laplacian(n, 1.0, [](std::size_t, std::size_t) { return 1.0; });
    const CsrMatrix second = laplacian(n, 1.0, [](std::size_t r, std::size_t c) {
        return 1.0 + 0.5 * std::sin(0.3 * static_cast<double>(r + 2 * c));
    });
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.21 * static_cast<double>(i)) + 0.1;
    const CsrMatrix* sequence[] = {&first, &second, &second, &first};
    auto run = [&](PressureMultigrid& mg, const std::function<void()>& between) {
        std::vector<std::vector<double>> out;
        for (const CsrMatrix* a : sequence) {
            std::vector<double> x(n * n, 0.0);
            EXPECT_TRUE(mg.solve(*a, b, x, 1e-9, 200).converged);
            out.push_back(std::move(x));
            between();
        }
        return out;
    };
    PressureMultigrid undisturbed;
    const auto expected = run(undisturbed, [] {});
    std::size_t grow = 30 * n * n;
    std::vector<std::vector<double>> junk;  // NaN where the last buffer was, held to the end
    PressureMultigrid overwritten;
    const auto after_nan = run(overwritten, [&] {
        const std::size_t last = qor_fv::solver::solve_workspace(0).size();
        junk.emplace_back(64, std::nan(""));  // after the last buffer: it is not grown in place
        grow += n * n;  // a larger workspace each time: a new buffer
        std::span<double> w = qor_fv::solver::solve_workspace(grow);
        std::fill(w.begin(), w.end(), std::nan(""));
        junk.emplace_back(last, std::nan(""));
    });
    PressureMultigrid shared, other;
    const auto after_other = run(shared, [&] {
        std::vector<double> y(n * n, 0.0);
        other.solve(second, b, y, 1e-9, 200);
    });
    for (std::size_t s = 0; s < expected.size(); ++s) {
        EXPECT_EQ(after_nan[s], expected[s]) << "solve " << s;
        EXPECT_EQ(after_other[s], expected[s]) << "solve " << s;
        EXPECT_LT(residual(*sequence[s], b, expected[s]), 1e-9);
    }
    // Nothing was written where an earlier workspace lay.
    for (const std::vector<double>& j : junk)
        EXPECT_TRUE(std::all_of(j.begin(), j.end(), [](double v) { return std::isnan(v); }));
    EXPECT_EQ(overwritten.builds(), 1u);
    EXPECT_EQ(shared.builds(), 1u);
}
