/*
 * Checks the extra shape functions that live inside a single cell, a bubble and the incompatible
 * modes, and the strain matrix built from them. Bubble values and gradients come first, then the
 * dof count that fixes the matrix width. That count sizes the accumulator which integrates the
 * matrix over distorted cells. The last test pins single entries on an affine quad, where they can
 * be worked out by hand.
 */
#include "qor_mech/solid/internal_modes.hpp"

#include "fe_support.hpp"
#include "qor_mech/element/gauss_rule.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

struct BubbleCase {
    CellType type;
    Vec3 centre;
};

class Bubble : public ::testing::TestWithParam<BubbleCase> {};

// Nodal zeros are compared exactly, because a bubble that is not zero at the nodes would alter the
// nodal displacements.
TEST_P(Bubble, OneAtCentreZeroAtNodesGradientMatchesValues) {
    const auto [t, centre] = GetParam();
    EXPECT_NEAR(solid::bubble(t, centre).value, 1.0, 1e-15);
    for (const double g : solid::bubble(t, centre).gradient) EXPECT_NEAR(g, 0.0, 1e-14);
    for (const auto& x : element::node_natural_coords(t)) EXPECT_EQ(solid::bubble(t, x).value, 0.0);
    const unsigned d = qor_mesh::cell_dim(t);
    // The point lies inside both reference shapes: 0.2 + 0.3 + 0.15 = 0.65 stays below 1 for the
    // tetrahedron, and each coordinate is within [-1, 1] for the hexahedron.
    const Vec3 p = d == 2 ? Vec3{0.2, 0.3, 0} : Vec3{0.2, 0.3, 0.15};
    const auto b = solid::bubble(t, p);
    const double h = 1e-6;
    for (unsigned c = 0; c < 3; ++c) {
        Vec3 a = p, m = p;
        a[c] += h;
        m[c] -= h;
        // Central difference in natural coordinates. In 2D the third gradient entry has no
        // direction to vary, so it must be zero.
        const double fd = c < d ? (solid::bubble(t, a).value - solid::bubble(t, m).value) / (2 * h) : 0.0;
        EXPECT_NEAR(b.gradient[c], fd, 1e-8);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Bubble,
                         ::testing::Values(BubbleCase{CellType::Tri6, {1.0 / 3, 1.0 / 3, 0}},
                                           BubbleCase{CellType::Quad4, {0, 0, 0}},
                                           BubbleCase{CellType::Tet10, {0.25, 0.25, 0.25}},
                                           BubbleCase{CellType::Hex8, {0, 0, 0}}));

// Incompatible modes add d modes with d components each, the bubble adds d more: 2 * 2 + 2 = 6 in
// 2D and 3 * 3 + 3 = 12 in 3D.
TEST(InternalModes, DofCounts) {
    EXPECT_EQ(solid::internal_dof_count(2, true, false), 4u);
    EXPECT_EQ(solid::internal_dof_count(2, false, true), 2u);
    EXPECT_EQ(solid::internal_dof_count(2, true, true), 6u);
    EXPECT_EQ(solid::internal_dof_count(3, true, false), 9u);
    EXPECT_EQ(solid::internal_dof_count(3, false, true), 3u);
    EXPECT_EQ(solid::internal_dof_count(3, true, true), 12u);
    // Being active takes both the request and a suitable cell type: Tri6 gets no incompatible
    // modes even when asked, and Quad4 gets none unless asked.
    EXPECT_TRUE(solid::incompatible_modes_active(CellType::Hex8, true));
    EXPECT_FALSE(solid::incompatible_modes_active(CellType::Tri6, true));
    EXPECT_FALSE(solid::incompatible_modes_active(CellType::Quad4, false));
    EXPECT_TRUE(solid::bubble_active(CellType::Tet10, true));
    EXPECT_FALSE(solid::bubble_active(CellType::Quad9, true));
}

struct IntegralCase {
    CellType type;
    bool incompatible, bubble;
    unsigned order;
};

class ModeIntegral : public ::testing::TestWithParam<IntegralCase> {};

// sum over the rule of w det_j G vanishes on distorted cells: the internal
// modes carry no constant strain.
TEST_P(ModeIntegral, VanishesOnDistortedCells) {
    const auto c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type, 0.12);
    // The natural origin is the centre of a quad or hex. The triangle and tetrahedron cases, where
    // it is a corner, ask for no incompatible modes.
    const auto ep0 = element::eval_cell(c.type, nodes, {0, 0, 0}, d);
    const std::size_t n_a = solid::internal_dof_count(d, c.incompatible, c.bubble);
    // Three strain rows in 2D and six in 3D, with one column per internal dof.
    Matrix sum = zero_matrix(d == 2 ? 3 : 6, n_a);
    for (const auto& q : element::gauss_cell_rule(c.type, c.order)) {
        const Vec3 xi = {q[0], q[1], q[2]};
        const auto ep = element::eval_cell(c.type, nodes, xi, d);
        const auto im = solid::internal_matrix(c.type, ep, &ep0, xi, d, c.incompatible, c.bubble);
        ASSERT_EQ(im.g.size(), sum.size());
        ASSERT_EQ(im.g[0].size(), n_a);
        for (std::size_t i = 0; i < sum.size(); ++i)
            for (std::size_t j = 0; j < n_a; ++j) sum[i][j] += q[3] * ep.det_j * im.g[i][j];
    }
    // A zero integral means that a constant stress does no work on the internal modes, so they
    // cannot disturb a state of constant strain.
    for (const auto& row : sum)
        for (double v : row) EXPECT_NEAR(v, 0.0, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(Cells, ModeIntegral,
                         ::testing::Values(IntegralCase{CellType::Quad4, true, false, 2},
                                           IntegralCase{CellType::Hex8, true, false, 2},
                                           IntegralCase{CellType::Quad4, true, true, 3},
                                           IntegralCase{CellType::Hex8, true, true, 3},
                                           IntegralCase{CellType::Tri6, false, true, 4},
                                           IntegralCase{CellType::Tet10, false, true, 5}));

TEST(InternalMatrix, LayoutAndBubbleValue) {
    const auto nodes = fe_support::affine_cell(CellType::Quad4);
    const Vec3 xi = {0.3, -0.2, 0};
    const auto ep = element::eval_cell(CellType::Quad4, nodes, xi, 2);
    const auto ep0 = element::eval_cell(CellType::Quad4, nodes, {0, 0, 0}, 2);
    const auto im = solid::internal_matrix(CellType::Quad4, ep, &ep0, xi, 2, true, true);
    ASSERT_EQ(im.g.size(), 3u);
    ASSERT_EQ(im.g[0].size(), 6u);
    // (1 - 0.3^2)(1 - 0.2^2) = 0.91 * 0.96 = 0.8736.
    EXPECT_DOUBLE_EQ(im.bubble_value, (1 - 0.09) * (1 - 0.04));
    // mode 0 (1 - xi^2), x component: d/dx = -2 xi dxi/dx (affine: centre Jacobian)
    EXPECT_NEAR(im.g[0][0], -2 * 0.3 * ep0.jacobian_inverse[0][0], 1e-15);
    EXPECT_NEAR(im.g[2][1], -2 * 0.3 * ep0.jacobian_inverse[0][0], 1e-15);  // xy row, y column: d/dx
    // With both kinds switched off no centre evaluation is needed, and the matrix keeps its rows
    // but has no columns.
    const auto none = solid::internal_matrix(CellType::Quad4, ep, nullptr, xi, 2, false, false);
    EXPECT_EQ(none.bubble_value, 0.0);
    EXPECT_TRUE(none.g[0].empty());
}

}  // namespace
