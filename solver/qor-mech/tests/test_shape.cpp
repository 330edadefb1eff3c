/*
 * Checks the values and natural-coordinate derivatives that element::shape returns, and the
 * element::quadratic_simplex builder, called directly with its own edge lists. Two parameterised
 * suites run the same properties over lists of cell types: one evaluates at the cell's own nodes,
 * the other at arbitrary points. The plain tests after them pin node order and hand-computed
 * numbers, which the general properties alone would not fix.
 */
#include "element/shape.hpp"

#include "fe_support.hpp"
#include "qor_linalg/error.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

class ShapeAtNodes : public ::testing::TestWithParam<CellType> {};

// Row j of the results must be row j of the identity matrix, so a field interpolated from nodal
// values takes exactly those values at the nodes. This also ties the node order of
// node_natural_coords to that of shape.
TEST_P(ShapeAtNodes, KroneckerAtOwnNode) {
    const CellType t = GetParam();
    const auto nat = element::node_natural_coords(t);
    ASSERT_EQ(nat.size(), qor_mesh::nodes_per_cell(t));
    for (std::size_t j = 0; j < nat.size(); ++j) {
        const auto s = element::shape(t, nat[j]);
        ASSERT_EQ(s.values.size(), nat.size());
        for (std::size_t i = 0; i < nat.size(); ++i) EXPECT_NEAR(s.values[i], i == j ? 1.0 : 0.0, 1e-15) << i << " at " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, ShapeAtNodes, ::testing::ValuesIn(fe_support::kCells), fe_support::TypeName());

class ShapeAnyPoint : public ::testing::TestWithParam<CellType> {};

// Partition of unity, zero derivative sums, and derivatives that match
// central differences of the values.
TEST_P(ShapeAnyPoint, UnityAndDerivatives) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const std::array<Vec3, 3> points = {Vec3{0.21, 0.13, 0.3}, Vec3{-0.6, 0.35, -0.2}, Vec3{0.05, 0.6, 0.1}};
    for (Vec3 p : points) {
        // Coordinates beyond the cell's dimension are zeroed in the loop's own copy: a Line2 sees
        // (0.21, 0, 0), a Tri3 (0.21, 0.13, 0).
        for (unsigned c = d; c < 3; ++c) p[c] = 0.0;
        const auto s = element::shape(t, p);
        const std::size_t n = qor_mesh::nodes_per_cell(t);
        // The sizes are asserted, not just expected, because the loops below index both arrays up
        // to n.
        ASSERT_EQ(s.values.size(), n);
        ASSERT_EQ(s.derivatives.size(), n);
        double sum = 0.0;
        Vec3 dsum{0, 0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            sum += s.values[i];
            for (int c = 0; c < 3; ++c) dsum[c] += s.derivatives[i][c];
        }
        EXPECT_NEAR(sum, 1.0, 1e-14);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(dsum[c], 0.0, 1e-14);
        // These functions are at most quadratic in any one coordinate, so the central difference
        // has no truncation error. What remains is rounding, about 1e-16 / 1e-6 = 1e-10, well
        // inside the 1e-8 tolerance.
        const double h = 1e-6;
        for (unsigned c = 0; c < 3; ++c) {
            Vec3 a = p, b = p;
            a[c] += h;
            b[c] -= h;
            const auto sa = element::shape(t, a), sb = element::shape(t, b);
            for (std::size_t i = 0; i < n; ++i) {
                // In directions the cell does not have, the derivative must be stored as zero, so
                // callers can read all three components.
                const double fd = c < d ? (sa.values[i] - sb.values[i]) / (2 * h) : 0.0;
                EXPECT_NEAR(s.derivatives[i][c], fd, 1e-8) << "node " << i << " direction " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ShapeAnyPoint,
                         ::testing::Values(CellType::Point1, CellType::Line2, CellType::Line3, CellType::Tri3,
                                           CellType::Tri6, CellType::Quad4, CellType::Quad9, CellType::Tet4,
                                           CellType::Tet10, CellType::Hex8),
                         fe_support::TypeName());

TEST(Shape, LinesAtTheirNodes) {
    const auto l3 = element::shape(CellType::Line3, {1.0, 0, 0});
    EXPECT_EQ(l3.values, (std::vector<double>{0.0, 1.0, 0.0}));
    const auto l2 = element::shape(CellType::Line2, {-1.0, 0, 0});
    EXPECT_EQ(l2.values, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(element::shape(CellType::Point1, {0.3, 0, 0}).values, std::vector<double>{1.0});
}

TEST(Shape, Tri6AtCentroid) {
    // All three barycentric coordinates are 1/3: a corner gives (2/3 - 1) / 3 = -1/9, a mid-edge
    // node 4 / 9, and 3 * (-1/9) + 3 * 4/9 = 1.
    const auto s = element::shape(CellType::Tri6, {1.0 / 3, 1.0 / 3, 0});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.values[i], -1.0 / 9, 1e-15);
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(s.values[i], 4.0 / 9, 1e-15);
}

TEST(Shape, QuadraticSimplexOrdersEdgesAsGiven) {
    const std::array<double, 3> l = {0.2, 0.5, 0.3};
    const std::array<Vec3, 3> g = {Vec3{-1, -1, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
    // Edge functions follow the corners in list order, so index 3 belongs to edge 1-2 and index 4
    // to edge 0-1. With edge 0-2 left out there are 3 + 2 = 5 functions, and their sum is 0.76,
    // not 1.
    const std::array<std::array<unsigned, 2>, 2> edges = {{{1, 2}, {0, 1}}};
    const auto s = element::quadratic_simplex(l, g, edges);
    ASSERT_EQ(s.values.size(), 5u);
    EXPECT_DOUBLE_EQ(s.values[0], (2 * 0.2 - 1) * 0.2);
    EXPECT_DOUBLE_EQ(s.values[3], 4 * 0.5 * 0.3);
    EXPECT_DOUBLE_EQ(s.values[4], 4 * 0.2 * 0.5);
    // Only corner 1 has a gradient along x here besides corner 0, so the result is 4 * (0.3 * 1 +
    // 0.5 * 0) = 1.2.
    EXPECT_DOUBLE_EQ(s.derivatives[3][0], 4 * 0.3);  // 4 (l2 grad l1 + l1 grad l2)
    EXPECT_DOUBLE_EQ(s.derivatives[3][1], 4 * 0.5);
    EXPECT_DOUBLE_EQ(s.derivatives[1][0], (4 * 0.5 - 1));
}

TEST(Shape, QuadraticSimplexRefusesBadEdge) {
    const std::array<double, 2> l = {0.5, 0.5};
    const std::array<Vec3, 2> g = {Vec3{-1, 0, 0}, Vec3{1, 0, 0}};
    // Two barycentric coordinates allow corner indices 0 and 1 only; index 2 is the first one out
    // of range.
    const std::array<std::array<unsigned, 2>, 1> edges = {{{0, 2}}};
    EXPECT_THROW(element::quadratic_simplex(l, g, edges), qor::InternalError);
}

}  // namespace
