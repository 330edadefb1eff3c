// The multilevel vertex separator: a valid cut, balanced, planar on a grid,
// and a nested dissection on 27-point patterns far below the level cuts.
#include "sparse_chol/separator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "test_sparse_chol_matrices.hpp"

using qor_linalg::CsrMatrix;
using qor_linalg::sparse_chol::coarsen;
using qor_linalg::sparse_chol::kMaxGraphVertices;
using qor_linalg::sparse_chol::kSeparator;
using qor_linalg::sparse_chol::kSideA;
using qor_linalg::sparse_chol::kSideB;
using qor_linalg::sparse_chol::multilevel_separator;
using qor_linalg::sparse_chol::nested_dissection;
using qor_linalg::sparse_chol::refine_separator;
using qor_linalg::sparse_chol::Symbolic;
using qor_linalg::sparse_chol::WeightedGraph;

namespace {

// nx by ny by nz grid with 7-point or 27-point neighbours, unit weights.
WeightedGraph box(int nx, int ny, int nz, bool full) {
    WeightedGraph g;
    auto id = [ny, nz](int x, int y, int z) { return static_cast<std::size_t>((x * ny + y) * nz + z); };
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y)
            for (int z = 0; z < nz; ++z) {
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int taxi = std::abs(dx) + std::abs(dy) + std::abs(dz);
                            if (taxi == 0 || (!full && taxi != 1)) continue;
                            const int a = x + dx, b = y + dy, c = z + dz;
                            if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                            g.adj.push_back(id(a, b, c));
                            g.ew.push_back(1);
                        }
                g.ptr.push_back(g.adj.size());
                g.vw.push_back(1);
            }
    return g;
}

WeightedGraph grid(int d, bool full) { return box(d, d, d, full); }

// Weights of the two sides and the separator; fails on an edge across the cut.
std::array<std::size_t, 3> side_weights(const WeightedGraph& g, const std::vector<unsigned char>& label) {
    std::array<std::size_t, 3> w{0, 0, 0};
    for (std::size_t v = 0; v < g.size(); ++v) {
        w[label[v]] += g.vw[v];
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
            if (label[v] != kSeparator && label[g.adj[e]] != kSeparator) {
                EXPECT_EQ(label[v], label[g.adj[e]]) << "edge " << v << "-" << g.adj[e] << " crosses the cut";
            }
        }
    }
    return w;
}

// The pattern of a 27-point grid with `block` unknowns per node.
CsrMatrix grid_matrix(int d, std::size_t block) {
    const WeightedGraph g = grid(d, true);
    const std::size_t n = g.size() * block;
    qor_linalg::Triplets t = qor_linalg::Triplets::with_capacity(n, n, n * 27 * block);
    for (std::size_t v = 0; v < g.size(); ++v)
        for (std::size_t i = 0; i < block; ++i) {
            for (std::size_t j = 0; j < block; ++j) t.push(v * block + i, v * block + j, i == j ? 30.0 : 1.0);
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e)
                for (std::size_t j = 0; j < block; ++j) t.push(v * block + i, g.adj[e] * block + j, -0.1);
        }
    return t.to_csr();
}

}  // namespace

TEST(MultilevelSeparator, CutsAFullGridByAPlaneWithinTheBalance) {
    const int d = 24;
    const WeightedGraph g = grid(d, true);
    const std::vector<unsigned char> label = multilevel_separator(g);
    ASSERT_EQ(label.size(), g.size());
    const std::array<std::size_t, 3> w = side_weights(g, label);
    // A level cut from a corner is a cube shell of about 3 (0.8 d)^2 nodes.
    EXPECT_LE(w[kSeparator], std::size_t(d * d + d));
    EXPECT_LE(5 * std::max(w[kSideA], w[kSideB]), 3 * (w[kSideA] + w[kSideB]));
    EXPECT_EQ(multilevel_separator(g), label);  // no random source
}

// Boxes of 27-point neighbours whose longest side is one node longer than
// the next: the separator is the smallest cross-section, a plane, with the
// halves within one layer of each other (one and three tries).
struct BoxCase {
    int nx, ny, nz;
    std::size_t tries;
};

class SeparatorBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(SeparatorBoxes, CutTheSmallestCrossSectionInTheMiddle) {
    const BoxCase c = GetParam();
    WeightedGraph g = box(c.nx, c.ny, c.nz, true);
    for (std::size_t& w : g.vw) w = 3;  // three unknowns per node
    const std::vector<unsigned char> label = multilevel_separator(g, c.tries);
    const std::array<std::size_t, 3> w = side_weights(g, label);
    const int sides[3] = {c.nx, c.ny, c.nz};
    const std::size_t longest = std::size_t(*std::max_element(sides, sides + 3));
    const std::size_t plane = 3 * std::size_t(c.nx) * c.ny * c.nz / longest;
    EXPECT_EQ(w[kSeparator], plane);
    EXPECT_LE(std::max(w[kSideA], w[kSideB]) - std::min(w[kSideA], w[kSideB]), plane);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeparatorBoxes,
                         ::testing::Values(BoxCase{17, 16, 8, 1}, BoxCase{16, 17, 8, 1}, BoxCase{8, 16, 17, 3},
                                           BoxCase{25, 24, 12, 1}, BoxCase{33, 32, 16, 3}));

// With two tries the candidates climb together on the workers and stop where
// they meet an earlier one, as the serial walk does: the same separator.
TEST(MultilevelSeparator, SameSeparatorForAnyWorkerCount) {
    WeightedGraph g = box(33, 32, 16, true);
    for (std::size_t& w : g.vw) w = 3;
    const std::vector<unsigned char> serial = multilevel_separator(g, 2, 1);
    for (unsigned workers : {2u, 3u, 4u, 8u}) EXPECT_EQ(multilevel_separator(g, 2, workers), serial) << workers;
}

// A separator two layers thick (a level cut can be) is refined to one layer,
// still a valid cut within the balance.
TEST(RefineSeparator, ThinsAThickSeparatorToAPlane) {
    const int d = 12;
    const WeightedGraph g = box(d, d, d, true);
    std::vector<unsigned char> label(g.size());
    for (std::size_t v = 0; v < g.size(); ++v) {
        const std::size_t x = v / (d * d);
        label[v] = x < 5 ? kSideA : x > 6 ? kSideB : kSeparator;
    }
    refine_separator(g, label);
    const std::array<std::size_t, 3> w = side_weights(g, label);
    EXPECT_EQ(w[kSeparator], std::size_t(d * d));
    EXPECT_LE(5 * std::max(w[kSideA], w[kSideB]), 3 * (w[kSideA] + w[kSideB]));
}

// Gains beyond 32 bits (vertex weights of 2^33) take the wide heap items:
// the moves, and so the separator, are those of the same weights unscaled.
TEST(RefineSeparator, HeavyVertexWeightsMoveAsLightOnes) {
    const int d = 12;
    WeightedGraph g = box(d, d, d, true);
    for (std::size_t v = 0; v < g.size(); ++v) g.vw[v] = 1 + (v * 7) % 3;
    std::vector<unsigned char> start(g.size());
    for (std::size_t v = 0; v < g.size(); ++v) {
        const std::size_t x = v / (d * d);
        start[v] = x < 4 ? kSideA : x > 6 ? kSideB : kSeparator;
    }
    std::vector<unsigned char> light = start;
    refine_separator(g, light);
    const std::size_t scale = std::size_t{1} << 33;
    for (std::size_t& w : g.vw) w *= scale;
    std::vector<unsigned char> heavy = start;
    refine_separator(g, heavy);
    EXPECT_EQ(heavy, light);
    EXPECT_NE(light, start);
    side_weights(g, heavy);
}

// Edge weights are 32-bit: a coarse edge whose fine edges weigh more than
// that together takes the largest weight rather than wrapping round to a
// light one.
TEST(Coarsen, HeavyEdgeSumsStopAtTheLargestWeight) {
    // A square 0-1-3-2-0: the heavy edges 0-1 and 2-3 are matched, and the
    // two others join into one coarse edge.
    WeightedGraph g;
    g.vw = {1, 1, 1, 1};
    g.ptr = {0, 2, 4, 6, 8};
    g.adj = {1, 2, 0, 3, 0, 3, 1, 2};
    const std::uint32_t heavy = 4000000000u, light = 3000000000u;
    g.ew = {heavy, light, heavy, light, light, heavy, light, heavy};
    std::vector<std::uint32_t> cmap;
    const WeightedGraph c = coarsen(g, 2, cmap);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(cmap, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(c.vw, (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(c.adj, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(c.ew, (std::vector<std::uint32_t>{std::uint32_t(kMaxGraphVertices), std::uint32_t(kMaxGraphVertices)}));
}

TEST(MultilevelSeparator, TinyGraphsAreCutToo) {
    const WeightedGraph g = grid(3, false);
    const std::vector<unsigned char> label = multilevel_separator(g);
    std::size_t w[3] = {0, 0, 0};
    for (unsigned char l : label) w[l] += 1;
    EXPECT_GT(w[kSideA], 0u);
    EXPECT_GT(w[kSideB], 0u);
}

// Three unknowns per node on 27 neighbours (hex elasticity): level cuts alone
// gave 1.5 times the fill of the multilevel cut on this pattern.
TEST(NestedDissection, TwentySevenPointPatternsGetPlaneSeparators) {
    const CsrMatrix a = grid_matrix(14, 3);
    const Symbolic s = Symbolic::analyse(a);
    EXPECT_LT(double(s.factor_entries), 3.2e6);  // level cuts alone: 4.2e6
}

// 7-point grid: 615081 entries from one coarse bisection a part, one
// refinement pass a level (METIS: 605532).
TEST(NestedDissection, SevenPointGridFillStaysNearMetis) {
    const Symbolic s = Symbolic::analyse(chol_test::laplace(20, 20, 20));
    EXPECT_LT(s.factor_entries, 620000u) << s.factor_entries;
}
