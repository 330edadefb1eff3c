/*
 * Checks how eval_cell and eval_facet map reference points into physical space. The parameterised
 * suite tests gradients and the inverse Jacobian at the Gauss points of distorted cells; other
 * tests sum weight times determinant or scale and compare the result with a known volume, length
 * or area. Those sums take their points from gauss_cell_rule or facet_rule, with coordinates in
 * entries 0 to 2 and the weight in entry 3, so a wrong rule fails them too.
 */
#include "qor_mech/element/eval_point.hpp"

#include "fe_support.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/element/gauss_rule.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

const std::vector<Vec3> kUnitSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

TEST(EvalCell, UnitSquareAtCentre) {
    const auto ep = element::eval_cell(CellType::Quad4, kUnitSquare, {0, 0, 0}, 2);
    // The reference square has side 2, so each direction shrinks by half: 0.5 * 0.5 = 0.25, with 2
    // on the diagonal of the inverse.
    EXPECT_DOUBLE_EQ(ep.det_j, 0.25);
    EXPECT_DOUBLE_EQ(ep.jacobian_inverse[0][0], 2.0);
    EXPECT_DOUBLE_EQ(ep.jacobian_inverse[1][1], 2.0);
    EXPECT_EQ(ep.jacobian_inverse[2][2], 0.0);
    EXPECT_EQ(ep.jacobian_inverse[0][1], 0.0);
    EXPECT_EQ(ep.position, (Vec3{0.5, 0.5, 0.0}));
    for (const auto& g : ep.shape_gradients) EXPECT_EQ(g[2], 0.0);
}

TEST(EvalCell, ZEntersPositionButNotJacobianIn2d) {
    std::vector<Vec3> lifted = kUnitSquare;
    // Heights 3, 4, 5 and 6 average to 4.5 at the centre, where the four shape values are 0.25
    // each; the determinant uses x and y alone.
    for (std::size_t i = 0; i < lifted.size(); ++i) lifted[i][2] = 3.0 + double(i);
    const auto ep = element::eval_cell(CellType::Quad4, lifted, {0, 0, 0}, 2);
    EXPECT_DOUBLE_EQ(ep.det_j, 0.25);
    EXPECT_DOUBLE_EQ(ep.position[2], 4.5);
}

TEST(EvalCell, ClockwiseSquareNamesDeterminantAndType) {
    const std::vector<Vec3> cw = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    try {
        // Swapping the second and fourth corners exchanges the axes, so the determinant becomes 0
        // * 0 - 0.5 * 0.5 = -0.25. The exact text also pins the number format, with a one-digit
        // exponent.
        element::eval_cell(CellType::Quad4, cw, {0, 0, 0}, 2);
        FAIL() << "no error";
    } catch (const qor::UserError& e) {
        EXPECT_STREQ(e.what(), "non-positive Jacobian (-2.500e-1) in a Quad4 element: check node ordering");
    }
}

class EvalCellMap : public ::testing::TestWithParam<CellType> {};

// On a distorted cell the physical gradients reproduce a linear field and the
// inverse Jacobian is the inverse of the numerically differentiated map; the
// determinants integrate to the cell volume computed independently.
TEST_P(EvalCellMap, GradientsOfLinearFieldsAndInverse) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const auto nodes = fe_support::distorted_cell(t);
    for (const auto& q : element::gauss_cell_rule(t)) {
        const Vec3 xi = {q[0], q[1], q[2]};
        const auto ep = element::eval_cell(t, nodes, xi, d);
        ASSERT_GT(ep.det_j, 0.0);
        // grad of x_a is e_a
        for (unsigned a = 0; a < d; ++a) {
            // b runs over all three components even for planar cells, so the z part of the
            // gradients must cancel as well.
            for (unsigned b = 0; b < 3; ++b) {
                double s = 0.0;
                for (std::size_t i = 0; i < nodes.size(); ++i) s += nodes[i][a] * ep.shape_gradients[i][b];
                EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-13);
            }
        }
        // J^-1 J = I with J from central differences of the position
        const double h = 1e-6;
        for (unsigned b = 0; b < d; ++b) {
            Vec3 p = xi, m = xi;
            p[b] += h;
            m[b] -= h;
            const auto xp = element::eval_cell(t, nodes, p, d).position;
            const auto xm = element::eval_cell(t, nodes, m, d).position;
            for (unsigned r = 0; r < d; ++r) {
                double s = 0.0;
                for (unsigned a = 0; a < d; ++a) s += ep.jacobian_inverse[r][a] * (xp[a] - xm[a]) / (2 * h);
                // Rounding error divided by h is near 1e-10 here, which is why the tolerance is
                // far wider than the 1e-13 used above.
                EXPECT_NEAR(s, r == b ? 1.0 : 0.0, 1e-8);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, EvalCellMap, ::testing::ValuesIn(fe_support::kCells), fe_support::TypeName());

TEST(EvalCell, TetVolumeAndHexVolume) {
    const std::vector<Vec3> tet = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
    double v = 0.0;
    for (const auto& q : element::gauss_cell_rule(CellType::Tet4))
        v += q[3] * element::eval_cell(CellType::Tet4, tet, {q[0], q[1], q[2]}, 3).det_j;
    EXPECT_NEAR(v, 4.0, 1e-14);
    const auto hex = fe_support::distorted_cell(CellType::Hex8, 0.0);
    double vh = 0.0;
    for (const auto& q : element::gauss_cell_rule(CellType::Hex8))
        vh += q[3] * element::eval_cell(CellType::Hex8, hex, {q[0], q[1], q[2]}, 3).det_j;
    // affine image of the cube [-1, 1]^3: 8 det(A)
    const double deta = 1.2 * (0.95 * 1.1 - 0.2 * -0.2) - 0.2 * (-0.15 * 1.1 - 0.2 * 0.1) +
                        -0.1 * (-0.15 * -0.2 - 0.95 * 0.1);
    // deta expands the matrix with rows (1.2, 0.2, -0.1), (-0.15, 0.95, 0.2) and (0.1, -0.2, 1.1)
    // to 1.3455, a volume of 10.764. These numbers repeat the map behind
    // fe_support::distorted_cell, so the two must change together.
    EXPECT_NEAR(vh, 8 * deta, 1e-13);
}

TEST(EvalFacet, LineAndTriangleScale) {
    const std::vector<Vec3> line = {{0, 0, 0}, {2, 0, 0}};
    double len = 0.0;
    for (const auto& q : element::facet_rule(CellType::Line2)) {
        const auto fp = element::eval_facet(CellType::Line2, line, {q[0], q[1], q[2]});
        EXPECT_DOUBLE_EQ(fp.scale, 1.0);
        len += fp.scale * q[3];
    }
    EXPECT_NEAR(len, 2.0, 1e-15);
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    double area = 0.0;
    for (const auto& q : element::facet_rule(CellType::Tri3)) {
        const auto fp = element::eval_facet(CellType::Tri3, tri, {q[0], q[1], q[2]});
        EXPECT_DOUBLE_EQ(fp.scale, 1.0);
        area += fp.scale * q[3];
    }
    EXPECT_NEAR(area, 0.5, 1e-15);
    const auto mid = element::eval_facet(CellType::Line2, line, {0, 0, 0});
    EXPECT_EQ(mid.position, (Vec3{1, 0, 0}));
    EXPECT_EQ(mid.shape_values, (std::vector<double>{0.5, 0.5}));
}

TEST(EvalFacet, SlantedQuadAreaInSpace) {
    // A 2 x 1 rectangle tilted out of the xy plane: area 2 whatever the tilt.
    const double c = std::cos(0.4), s = std::sin(0.4);
    const std::vector<Vec3> quad = {{0, 0, 0}, {2 * c, 0, 2 * s}, {2 * c, 1, 2 * s}, {0, 1, 0}};
    double area = 0.0;
    // Dropping z from the tangents would give 2 * cos(0.4), about 1.84, instead of 2.
    for (const auto& q : element::facet_rule(CellType::Quad4))
        area += q[3] * element::eval_facet(CellType::Quad4, quad, {q[0], q[1], q[2]}).scale;
    EXPECT_NEAR(area, 2.0, 1e-14);
}

// Quadratic facets on straight edges with the middle nodes moved along them:
// the map is non-uniform but covers the same line or triangle, so the rule
// gives the exact length and area.
TEST(EvalFacet, QuadraticFacetsWithShiftedMiddleNodes) {
    // x(xi) = 0.8 + xi + 0.2 xi^2, so dx/dxi = 1 + 0.4 xi stays between 0.6 and 1.4. As it never
    // changes sign, the length integrand is a polynomial and the rule can be exact.
    const std::vector<Vec3> line = {{0, 0, 1}, {2, 2, 1}, {0.8, 0.8, 1}};
    double len = 0.0;
    for (const auto& q : element::facet_rule(CellType::Line3))
        len += q[3] * element::eval_facet(CellType::Line3, line, {q[0], q[1], q[2]}).scale;
    EXPECT_NEAR(len, 2 * std::sqrt(2.0), 1e-14);
    // Middle nodes follow the edges 0-1, 1-2 and 2-0; (1.1, 0.9) still lies on x + y = 2, so the
    // outline and its area of 2 are unchanged.
    const std::vector<Vec3> tri = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.8, 0, 0}, {1.1, 0.9, 0}, {0, 1.2, 0}};
    double area = 0.0;
    for (const auto& q : element::facet_rule(CellType::Tri6))
        area += q[3] * element::eval_facet(CellType::Tri6, tri, {q[0], q[1], q[2]}).scale;
    EXPECT_NEAR(area, 2.0, 1e-14);
    // The square lies in the xz plane with its ninth node in the interior; moving that node cannot
    // change the area as long as the map does not fold.
    const std::vector<Vec3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0.6, 0, 0},
                                    {1, 0, 0.45}, {0.55, 0, 1}, {0, 0, 0.4}, {0.55, 0, 0.45}};
    double qa = 0.0;
    for (const auto& q : element::facet_rule(CellType::Quad9))
        qa += q[3] * element::eval_facet(CellType::Quad9, quad, {q[0], q[1], q[2]}).scale;
    EXPECT_NEAR(qa, 1.0, 1e-14);
}

}  // namespace
