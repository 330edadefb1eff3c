#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "test_sparse_chol_matrices.hpp"

using namespace chol_test;
using qor_linalg::sparse_chol::min_vertex_cover;
using qor_linalg::sparse_chol::nested_dissection;
using qor_linalg::sparse_chol::Symbolic;

namespace {

std::vector<std::size_t> iota(std::size_t a, std::size_t b) {
    std::vector<std::size_t> v(b - a);
    std::iota(v.begin(), v.end(), a);
    return v;
}

bool is_permutation(const std::vector<std::size_t>& p, std::size_t n) {
    if (p.size() != n) return false;
    std::vector<std::size_t> s = p;
    std::sort(s.begin(), s.end());
    return s == iota(0, n);
}

TEST(NestedDissection, TridiagonalOf199RowsIsOneLeaf) {
    EXPECT_EQ(nested_dissection(tridiagonal(199)), iota(0, 199));
}

TEST(NestedDissection, TridiagonalOf200RowsSplitsAtTheMiddleRow) {
    // Each half by minimum degree: from its free end towards the separator.
    std::vector<std::size_t> expect = iota(0, 100);
    for (std::size_t i = 199; i >= 101; --i) expect.push_back(i);
    expect.push_back(100);
    EXPECT_EQ(nested_dissection(tridiagonal(200)), expect);
}

// A star is one leaf: its centre (first in breadth-first order) waits until
// one point is left (a tie it wins), so no fill appears.
TEST(NestedDissection, LeafOfAStarEliminatesTheCentreLast) {
    const std::size_t n = 100;
    auto t = Triplets::with_capacity(n, n, 3 * n);
    for (std::size_t i = 0; i < n; ++i) t.push(i, i, double(n));
    for (std::size_t i = 1; i < n; ++i) {
        t.push(0, i, -1.0);
        t.push(i, 0, -1.0);
    }
    const CsrMatrix a = t.to_csr();
    std::vector<std::size_t> expect = iota(1, n - 1);
    expect.push_back(0);
    expect.push_back(n - 1);
    const auto perm = nested_dissection(a);
    EXPECT_EQ(perm, expect);
    EXPECT_EQ(Symbolic::with_order(a, perm).factor_entries, 2 * n - 1);
}

TEST(NestedDissection, DiagonalMatrixKeepsNaturalOrder) {
    EXPECT_EQ(nested_dissection(diagonal(std::vector<double>(700, 1.0))), iota(0, 700));
}

TEST(NestedDissection, EmptyMatrixGivesEmptyOrder) {
    EXPECT_TRUE(nested_dissection(CsrMatrix{}).empty());
}

// The ordering's graphs number their vertices in 32 bits: a matrix with
// more rows is refused with a message (its row pointers are not read).
TEST(NestedDissection, RowsBeyondThirtyTwoBitsAreRefused) {
    CsrMatrix a;
    a.nrows = a.ncols = std::size_t{1} << 32;
    for (auto order : {std::function<void()>([&] { nested_dissection(a, 1); }),
                       std::function<void()>([&] { qor_linalg::sparse_chol::guess_factor(a, 1); })}) {
        try {
            order();
            ADD_FAILURE() << "no error";
        } catch (const qor::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find("fewer than 4294967295 rows"), std::string::npos) << e.what();
        }
    }
}

// A column index beyond the matrix is refused with a message, wherever it
// lies and whether the columns are checked in blocks on workers (a matrix of
// many entries) or on the calling thread.
TEST(NestedDissection, ColumnsBeyondTheMatrixAreRefused) {
    for (CsrMatrix a : {laplace(6, 6, 1), laplace(40, 40, 40)}) {
        for (std::size_t at : {std::size_t{0}, a.col_idx.size() / 2, a.col_idx.size() - 1}) {
            CsrMatrix bad = a;
            bad.col_idx[at] = a.ncols;
            for (unsigned workers : {1u, 4u})
                for (auto order : {std::function<void()>([&] { nested_dissection(bad, workers); }),
                                   std::function<void()>([&] { qor_linalg::sparse_chol::guess_factor(bad, workers); })}) {
                    try {
                        order();
                        ADD_FAILURE() << "no error: " << a.nrows << " rows, entry " << at << ", " << workers;
                    } catch (const qor::InternalError& e) {
                        EXPECT_NE(std::string(e.what()).find("column index out of range"), std::string::npos)
                            << e.what();
                    }
                }
        }
    }
}

TEST(NestedDissection, IdenticalRowPairsStayTogether) {
    const CsrMatrix a = blocked(laplace(20, 20, 1), {{2.0, 1.0}, {1.0, 2.0}});
    const auto perm = nested_dissection(a);
    ASSERT_TRUE(is_permutation(perm, a.nrows));
    for (std::size_t k = 0; k < perm.size(); k += 2) {
        EXPECT_EQ(perm[k] % 2, 0u) << k;
        EXPECT_EQ(perm[k + 1], perm[k] + 1) << k;
    }
}

TEST(NestedDissection, ComponentHoldingRowZeroComesFirst) {
    // Even rows form one 15 x 15 grid, odd rows another.
    const CsrMatrix g = laplace(15, 15, 1);
    const std::size_t m = g.nrows;
    auto t = Triplets::with_capacity(2 * m, 2 * m, 2 * g.nnz());
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t e = g.row_ptr[i]; e < g.row_ptr[i + 1]; ++e) {
            t.push(2 * i, 2 * g.col_idx[e], g.values[e]);
            t.push(2 * i + 1, 2 * g.col_idx[e] + 1, g.values[e]);
        }
    const auto perm = nested_dissection(t.to_csr());
    ASSERT_TRUE(is_permutation(perm, 2 * m));
    for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(perm[k] % 2, 0u) << k;
}

class NdGrids : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(NdGrids, PermutationDependsOnPatternOnly) {
    const CsrMatrix a = GetParam().make();
    const auto perm = nested_dissection(a);
    ASSERT_TRUE(is_permutation(perm, a.nrows));
    EXPECT_EQ(nested_dissection(reweighted(a, 7)), perm);
}

TEST_P(NdGrids, FillIsFarBelowTheNaturalOrder) {
    const CsrMatrix a = GetParam().make();
    const Symbolic nd = Symbolic::analyse(a);
    const Symbolic natural = Symbolic::with_order(a, iota(0, a.nrows));
    EXPECT_LT(static_cast<double>(nd.factor_entries), 0.75 * static_cast<double>(natural.factor_entries));
}

INSTANTIATE_TEST_SUITE_P(Cases, NdGrids,
    ::testing::Values(MatrixCase{"grid2d", [] { return laplace(40, 40, 1); }},
                      MatrixCase{"grid3d", [] { return laplace(14, 14, 14); }},
                      MatrixCase{"elastic3d", [] { return blocked(laplace(9, 9, 9), elastic_block()); }}),
    [](const auto& info) { return info.param.name; });

// The dofs of a node move together, and the node graph is cut as well as
// the same graph with one row per node, within the 5 % of fill that the
// ordering may trade for time: a part is measured in rows.
class NodeBlocks : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NodeBlocks, FillWithinFivePercentOfTheScalarGraphsOrder) {
    const std::size_t k = GetParam();
    const CsrMatrix g = laplace(k, k, k);
    const CsrMatrix a = blocked(g, elastic_block());
    const std::size_t d = a.nrows / g.nrows;
    std::vector<std::size_t> expanded;
    for (std::size_t v : nested_dissection(g))
        for (std::size_t c = 0; c < d; ++c) expanded.push_back(v * d + c);
    const std::size_t ours = Symbolic::with_order(a, nested_dissection(a)).factor_entries;
    EXPECT_LE(double(ours), 1.05 * double(Symbolic::with_order(a, expanded).factor_entries));
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeBlocks, ::testing::Values(std::size_t(9), std::size_t(10), std::size_t(12)));

// Minimum vertex covers: size equals the maximum matching (brute force) and
// every edge is covered.
struct CoverCase {
    std::string name;
    std::size_t nv;
    std::vector<std::vector<std::size_t>> nbrs;
    std::size_t size;
};

class VertexCovers : public ::testing::TestWithParam<CoverCase> {};

TEST_P(VertexCovers, CoversEveryEdgeWithMatchingSize) {
    const auto& c = GetParam();
    const auto cover = min_vertex_cover(c.nv, c.nbrs);
    EXPECT_EQ(cover.u.size() + cover.v.size(), c.size);
    for (std::size_t u = 0; u < c.nbrs.size(); ++u)
        for (std::size_t v : c.nbrs[u]) {
            const bool in_u = std::find(cover.u.begin(), cover.u.end(), u) != cover.u.end();
            const bool in_v = std::find(cover.v.begin(), cover.v.end(), v) != cover.v.end();
            EXPECT_TRUE(in_u || in_v) << u << "-" << v;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, VertexCovers,
    ::testing::Values(
        CoverCase{"empty", 0, {}, 0},
        CoverCase{"isolated", 3, {{}, {}}, 0},
        CoverCase{"single_edge", 1, {{0}}, 1},
        CoverCase{"complete_2x3", 3, {{0, 1, 2}, {0, 1, 2}}, 2},
        CoverCase{"star", 4, {{0, 1, 2, 3}}, 1},
        CoverCase{"path", 3, {{0, 1}, {1, 2}, {2}}, 3},
        CoverCase{"needs_augmenting_path", 3, {{0}, {0, 1}, {1, 2}}, 3},
        CoverCase{"shared_hub", 3, {{0}, {0}, {0, 1, 2}}, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// The grid with every 7th row cut loose (a prescribed unknown: its diagonal only).
CsrMatrix with_loose_rows(const CsrMatrix& a) {
    auto loose = [](std::size_t i) { return i % 7 == 3; };
    auto t = Triplets::with_capacity(a.nrows, a.nrows, a.nnz());
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) {
            const std::size_t j = a.col_idx[e];
            if (i == j || !(loose(i) || loose(j))) t.push(i, j, a.values[e]);
        }
    return t.to_csr();
}

// Sides of large separators are ordered on workers of their own: the order
// is the serial one for any worker count, loose rows (many pieces) included.
TEST(NestedDissection, SameOrderForAnyWorkerCount) {
    for (const CsrMatrix& a : {laplace(30, 28, 26), with_loose_rows(laplace(28, 28, 24))}) {
        const auto serial = nested_dissection(a, 1);
        ASSERT_TRUE(is_permutation(serial, a.nrows));
        for (unsigned w : {2u, 3u, 4u, 8u}) EXPECT_EQ(nested_dissection(a, w), serial) << w;
    }
}

// A part heavy enough for workers whose searches find two levels (a path
// whose first and last rows couple to every row) is one leaf in breadth-first
// order for any worker count: the multilevel cut begun beside the search is
// dropped.
TEST(NestedDissection, ShallowHeavyPartIsOneLeafForAnyWorkerCount) {
    const std::size_t n = 5000;
    auto t = Triplets::with_capacity(n, n, 7 * n);
    for (std::size_t i = 0; i < n; ++i) t.push(i, i, double(n));
    auto couple = [&](std::size_t i, std::size_t j) {
        t.push(i, j, -1.0);
        t.push(j, i, -1.0);
    };
    for (std::size_t i = 1; i + 1 < n; ++i) {
        couple(0, i);
        couple(n - 1, i);
        if (i + 2 < n) couple(i, i + 1);
    }
    couple(0, n - 1);
    const CsrMatrix a = t.to_csr();
    for (unsigned w : {1u, 2u, 4u}) EXPECT_EQ(nested_dissection(a, w), iota(0, n)) << w;
}

// The pattern of an unstructured mesh: `nodes` points scattered in a cube
// (a fixed random sequence), each coupled to every point within a unit
// distance (about 20 of them, varying from node to node), three rows a node.
CsrMatrix scattered_mesh(std::size_t nodes) {
    const double side = std::cbrt(double(nodes) / 5.0);
    const std::size_t cells = std::size_t(side) + 1;
    std::mt19937_64 random(2024);
    std::vector<double> xyz(3 * nodes);
    for (double& c : xyz) c = side * double(random() >> 11) / double(std::uint64_t(1) << 53);
    auto cell_of = [&](std::size_t i, int d) { return std::min(cells - 1, std::size_t(xyz[3 * i + d])); };
    std::vector<std::vector<std::size_t>> bucket(cells * cells * cells);
    for (std::size_t i = 0; i < nodes; ++i)
        bucket[(cell_of(i, 2) * cells + cell_of(i, 1)) * cells + cell_of(i, 0)].push_back(i);
    std::vector<std::vector<std::size_t>> near(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        const long c[3] = {long(cell_of(i, 0)), long(cell_of(i, 1)), long(cell_of(i, 2))};
        for (long dz = -1; dz <= 1; ++dz)
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx) {
                    const long x = c[0] + dx, y = c[1] + dy, z = c[2] + dz, n = long(cells);
                    if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) continue;
                    for (std::size_t j : bucket[std::size_t((z * n + y) * n + x)]) {
                        double d2 = 0.0;
                        for (int k = 0; k < 3; ++k) d2 += (xyz[3 * i + k] - xyz[3 * j + k]) * (xyz[3 * i + k] - xyz[3 * j + k]);
                        if (d2 <= 1.0) near[i].push_back(j);
                    }
                }
        std::sort(near[i].begin(), near[i].end());
    }
    return CsrMatrix::with_pattern(3 * nodes, 3 * nodes, [&](std::size_t r, std::vector<std::size_t>& out) {
        for (std::size_t j : near[r / 3])
            for (std::size_t q = 0; q < 3; ++q) out.push_back(3 * j + q);
    });
}

// On an unstructured mesh, large enough for splits handed out to the workers
// and contractions in ranges, every worker count gives the serial order.
TEST(NestedDissection, SameOrderOnAnUnstructuredMeshForAnyWorkerCount) {
    const CsrMatrix a = scattered_mesh(16000);
    const auto serial = nested_dissection(a, 1);
    ASSERT_TRUE(is_permutation(serial, a.nrows));
    for (unsigned w : {2u, 3u, 4u, 8u}) EXPECT_EQ(nested_dissection(a, w), serial) << w;
}

// A stop asked for while the workers share out the parts reaches the caller
// as Interrupted, the workers waiting for parts released rather than left
// waiting; the next ordering runs as before. The armed thread asks its hook
// at most every 0.2 s: each ordering starts after that interval has passed,
// so its first poll asks, however fast the ordering runs.
TEST(NestedDissection, AStopReachesTheCallerFromTheWorkers) {
    const CsrMatrix a = laplace(40, 40, 40);
    const auto serial = nested_dissection(a, 1);
    qor::set_interrupt_hook([] { return true; });
    {
        const qor::InterruptScope armed;
        for (unsigned w : {2u, 4u}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            EXPECT_THROW(nested_dissection(a, w), qor::Interrupted) << w;
        }
    }
    qor::set_interrupt_hook(nullptr);
    EXPECT_EQ(nested_dissection(a, 4), serial);
}

}  // namespace

namespace {

using qor_linalg::sparse_chol::guess_factor;

// The quick guess follows the factor of the real ordering within 30 % on
// blocks, and overstates flatter parts' (a beam, a 2D grid) by at most 5
// times; it does not depend on the worker count.
TEST(GuessFactor, FollowsTheFactorOfTheOrdering) {
    const struct {
        CsrMatrix a;
        double most;  // guess over exact, flops
    } cases[] = {{laplace(26, 26, 26), 1.3}, {blocked(laplace(14, 14, 14), elastic_block()), 1.3},
                 {blocked(laplace(90, 10, 3), elastic_block()), 3.0}, {laplace(150, 150, 1), 5.0}};
    for (const auto& [a, most] : cases) {
        const Symbolic exact = Symbolic::with_order(a, nested_dissection(a, 1));
        const auto g = guess_factor(a, 1);
        EXPECT_GT(g.entries, 0.7 * double(exact.factor_entries)) << a.nrows;
        EXPECT_LT(g.entries, most * double(exact.factor_entries)) << a.nrows;
        EXPECT_GT(g.flops, 0.7 * exact.flops) << a.nrows;
        EXPECT_LT(g.flops, most * exact.flops) << a.nrows;
        for (unsigned w : {2u, 4u, 8u}) {
            const auto gw = guess_factor(a, w);
            EXPECT_EQ(gw.entries, g.entries) << a.nrows << " on " << w;
            EXPECT_EQ(gw.flops, g.flops) << a.nrows << " on " << w;
        }
    }
    EXPECT_EQ(guess_factor(CsrMatrix{}).flops, 0.0);
}

// Rows without couplings leave nothing to match: the guess works on the
// supervariable graph itself, and stays within the factor (its diagonal).
TEST(GuessFactor, UncoupledRowsAreGuessedWithoutMatching) {
    const std::size_t n = 3000;
    const CsrMatrix a = CsrMatrix::with_pattern(n, n, [](std::size_t r, std::vector<std::size_t>& out) { out.push_back(r); });
    for (unsigned w : {1u, 4u}) {
        const auto g = guess_factor(a, w);
        EXPECT_GT(g.entries, 0.0) << w;
        EXPECT_LE(g.entries, double(n)) << w;
        EXPECT_LE(g.flops, double(n)) << w;
    }
}

}  // namespace

namespace {

using qor_linalg::sparse_chol::grid_factor_guess;

// The pattern of hexahedral cells on nx x ny x nz nodes, `block` rows a node.
CsrMatrix hex_grid(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t block) {
    const std::size_t n = nx * ny * nz * block;
    return CsrMatrix::with_pattern(n, n, [&](std::size_t r, std::vector<std::size_t>& out) {
        const std::size_t i = r / block;
        const long x = long(i % nx), y = long(i / nx % ny), z = long(i / (nx * ny));
        for (long dz = -1; dz <= 1; ++dz)
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx) {
                    const long X = x + dx, Y = y + dy, Z = z + dz;
                    if (X < 0 || Y < 0 || Z < 0 || X >= long(nx) || Y >= long(ny) || Z >= long(nz)) continue;
                    const std::size_t j = (std::size_t(Z) * ny + std::size_t(Y)) * nx + std::size_t(X);
                    for (std::size_t q = 0; q < block; ++q) out.push_back(j * block + q);
                }
    });
}

// The count from the grid's sizes follows the factor of the real ordering
// on cubes, bars, plates and 2D grids, with one or three rows a node.
TEST(GridFactorGuess, FollowsTheFactorOfTheOrdering) {
    const std::size_t cases[][4] = {{24, 24, 24, 1}, {13, 13, 13, 3}, {81, 13, 13, 3}, {61, 61, 2, 3},
                                    {201, 5, 5, 3},  {120, 120, 1, 1}, {10, 10, 10, 3}};
    for (const auto& [nx, ny, nz, block] : cases) {
        const CsrMatrix a = hex_grid(nx, ny, nz, block);
        const Symbolic exact = Symbolic::with_order(a, nested_dissection(a, 4));
        const auto g = grid_factor_guess(nx, ny, nz, block);
        const std::string name = std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nz);
        EXPECT_GT(g.entries, 0.9 * double(exact.factor_entries)) << name;
        EXPECT_LT(g.entries, 1.15 * double(exact.factor_entries)) << name;
        EXPECT_GT(g.flops, 0.85 * exact.flops) << name;
        EXPECT_LT(g.flops, 1.15 * exact.flops) << name;
    }
    EXPECT_EQ(grid_factor_guess(0, 4, 4, 3).flops, 0.0);
    EXPECT_GT(grid_factor_guess(1, 1, 1, 1).entries, 0.0);
}

// The order of a box of hex_grid's nodes cut by node planes through the
// middle of its longest side (the lower axis on a tie), the two halves
// before the plane, down to boxes without a side of 3 nodes.
void middle_planes(const std::size_t (&lo)[3], const std::size_t (&hi)[3], const std::size_t (&n)[3],
                   std::size_t block, std::vector<std::size_t>& out) {
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (hi[i] - lo[i] > hi[axis] - lo[axis]) axis = i;
    if (hi[axis] - lo[axis] < 3) {
        for (std::size_t z = lo[2]; z < hi[2]; ++z)
            for (std::size_t y = lo[1]; y < hi[1]; ++y)
                for (std::size_t x = lo[0]; x < hi[0]; ++x)
                    for (std::size_t q = 0; q < block; ++q) out.push_back(((z * n[1] + y) * n[0] + x) * block + q);
        return;
    }
    const std::size_t cut = lo[axis] + (hi[axis] - lo[axis] - 1) / 2;
    std::size_t a_hi[3] = {hi[0], hi[1], hi[2]}, b_lo[3] = {lo[0], lo[1], lo[2]};
    std::size_t s_lo[3] = {lo[0], lo[1], lo[2]}, s_hi[3] = {hi[0], hi[1], hi[2]};
    a_hi[axis] = cut;
    b_lo[axis] = cut + 1;
    s_lo[axis] = cut;
    s_hi[axis] = cut + 1;
    middle_planes(lo, a_hi, n, block, out);
    middle_planes(b_lo, hi, n, block, out);
    middle_planes(s_lo, s_hi, n, block, out);
}

// On a block of hexahedra with three rows a node, planes through the middle
// are not the cheapest cut: the part bordered by more of the ancestors'
// separators should be the smaller one, and the dissection moves its planes.
TEST(NestedDissection, HexBlockCostsLessThanMiddlePlanes) {
    const std::size_t n[3] = {33, 33, 32};
    const std::size_t lo[3] = {0, 0, 0};
    const CsrMatrix a = hex_grid(n[0], n[1], n[2], 3);
    std::vector<std::size_t> planes;
    middle_planes(lo, n, n, 3, planes);
    ASSERT_EQ(planes.size(), a.nrows);
    const double middle = Symbolic::with_order(a, planes).flops;
    const double ours = Symbolic::with_order(a, nested_dissection(a, 4)).flops;
    EXPECT_LT(ours, 0.995 * middle) << ours / middle;
}

// A graph large enough to be coarsened on the workers gives the guess of one.
TEST(GuessFactor, CoarsenedOnWorkersAsOnOne) {
    const CsrMatrix a = hex_grid(40, 40, 40, 1);
    const auto one = qor_linalg::sparse_chol::guess_factor(a, 1);
    for (unsigned w : {3u, 4u}) {
        const auto g = qor_linalg::sparse_chol::guess_factor(a, w);
        EXPECT_EQ(g.entries, one.entries) << w;
        EXPECT_EQ(g.flops, one.flops) << w;
    }
}

// 7-point grids (unit weights: one try, no shift of the separator): the
// first split's level-cut sides are split while its multilevel cut is made,
// kept where the level cut is the split (the cube, the flat block) or dropped
// where the multilevel cut is (the long bar), 27-point grids (the multilevel
// cut kept) among them; the serial order for any worker count.
TEST(NestedDissection, FirstSplitsLevelCutSidesSplitAheadGiveTheSerialOrder) {
    for (const CsrMatrix& a : {laplace(34, 34, 34), laplace(70, 24, 10), laplace(40, 33, 9), hex_grid(30, 30, 30, 1)}) {
        const auto serial = nested_dissection(a, 1);
        ASSERT_TRUE(is_permutation(serial, a.nrows));
        for (unsigned w : {2u, 3u, 4u, 7u}) EXPECT_EQ(nested_dissection(a, w), serial) << a.nrows << ", " << w;
    }
}

// 27 neighbours a node: the parts below the first split are large enough
// for graphs and coarsenings on several threads while the workers share out
// the parts, their loops joined by workers with no part to take; every
// worker count gives the serial order.
TEST(NestedDissection, SameOrderWithLoopsJoinedByIdleWorkers) {
    const CsrMatrix a = hex_grid(40, 40, 40, 1);
    const auto serial = nested_dissection(a, 1);
    ASSERT_TRUE(is_permutation(serial, a.nrows));
    for (unsigned w : {2u, 3u, 4u, 8u}) EXPECT_EQ(nested_dissection(a, w), serial) << w;
}

}  // namespace
