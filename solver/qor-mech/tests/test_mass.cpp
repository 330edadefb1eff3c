/*
 * Checks the mass matrix and the geometric stiffness of single cells against sums formed here by
 * quadrature and against hand values. The mass matrix has two routines: a general one that returns
 * a new matrix, and one that writes into a caller's matrix through a reusable workspace. The
 * second is held to the first bit for bit, and to the same error sentence. The geometric stiffness
 * takes its stress from a callback, so the tests also fix where and in what order that callback is
 * evaluated.
 */
#include "solid/mass.hpp"

#include "fe_support.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "solid/geometric_stiffness.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

// Sums weight times Jacobian determinant over the rule, which gives the area for a plane cell.
// Thickness is left to the caller.
double volume(CellType t, const std::vector<Vec3>& nodes) {
    double v = 0.0;
    for (const auto& q : element::gauss_cell_rule(t, 3))
        v += q[3] * element::eval_cell(t, nodes, {q[0], q[1], q[2]}, qor_mesh::cell_dim(t)).det_j;
    return v;
}

class MassMatrix : public ::testing::TestWithParam<CellType> {};

TEST_P(MassMatrix, TotalMassBlockDiagonalSymmetric) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const auto nodes = fe_support::distorted_cell(t);
    // Thickness matters for plane cells; solids use 1 so that one formula for the total mass
    // serves both.
    const double rho = 2.5, th = d == 2 ? 0.3 : 1.0;
    const auto m = solid::mass(t, nodes, d, rho, th);
    const std::size_t nn = nodes.size();
    ASSERT_EQ(m.size(), nn * d);
    const double v = volume(t, nodes);
    // The shape functions sum to one, so adding the entries of one direction over all node pairs
    // gives the whole mass, rho * th * v.
    for (unsigned c = 0; c < d; ++c) {
        double s = 0.0;
        for (std::size_t a = 0; a < nn; ++a)
            for (std::size_t b = 0; b < nn; ++b) s += m[a * d + c][b * d + c];
        EXPECT_NEAR(s, rho * th * v, 1e-13);
    }
    // Symmetry and the zeros between different directions are exact. Dof i belongs to direction i
    // % d, so unequal remainders mean different directions.
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < m.size(); ++j) {
            EXPECT_EQ(m[i][j], m[j][i]);
            if (i % d != j % d) {
                EXPECT_EQ(m[i][j], 0.0);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Cells, MassMatrix, ::testing::ValuesIn(fe_support::kCells), fe_support::TypeName());

// mass_into is mass bit for bit, for every type in turn through one
// workspace (the rule made again at each change of type) and for a second,
// differently shaped cell of the type through the kept one.
TEST(MassMatrix, WorkspaceKernelIsTheGeneralRoutineBitForBit) {
    // Workspace and result outlive the loops on purpose, so anything left over from the cell
    // before would show up as a difference.
    solid::MassWork w;
    SmallMatrix m;
    // The second round returns to the first type after the last one, so a change of type is also
    // tested with a workspace that has been used before.
    for (int round = 0; round < 2; ++round)
        for (const CellType t : fe_support::kCells) {
            const unsigned d = qor_mesh::cell_dim(t);
            for (const double amount : {0.08, 0.02}) {
                const auto nodes = fe_support::distorted_cell(t, amount);
                // Density changes along with the shape, so a value kept from the previous call
                // cannot pass.
                const double rho = 7.85e-9 * (1.0 + amount), th = d == 2 ? 0.3 : 1.0;
                const Matrix ref = solid::mass(t, nodes, d, rho, th);
                solid::mass_into(t, nodes, d, rho, th, w, m);
                ASSERT_EQ(m.rows(), ref.size()) << qor_mesh::name(t);
                ASSERT_EQ(m.cols(), ref.size()) << qor_mesh::name(t);
                // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
                for (std::size_t i = 0; i < ref.size(); ++i)
                    for (std::size_t j = 0; j < ref.size(); ++j)
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(m(i, j)), std::bit_cast<std::uint64_t>(ref[i][j]))
                            << qor_mesh::name(t) << " entry " << i << ", " << j;
            }
        }
}

// An inverted cell is refused with the general routine's sentence.
TEST(MassMatrix, WorkspaceKernelRefusesAnInvertedCellAsTheGeneralRoutine) {
    for (const CellType t : {CellType::Hex8, CellType::Tet10, CellType::Quad4}) {
        const unsigned d = qor_mesh::cell_dim(t);
        auto nodes = fe_support::distorted_cell(t);
        // Mirroring x reverses the orientation of the cell and makes its Jacobian determinant
        // negative.
        for (auto& x : nodes) x[0] = -x[0];
        std::string general, kernel;
        try {
            solid::mass(t, nodes, d, 1.0, 1.0);
        } catch (const qor::UserError& e) {
            general = e.what();
        }
        solid::MassWork w;
        SmallMatrix m;
        try {
            solid::mass_into(t, nodes, d, 1.0, 1.0, w, m);
        } catch (const qor::UserError& e) {
            kernel = e.what();
        }
        // Both checks are needed. If neither routine threw, the two strings would be empty and
        // equal, and this one would catch it.
        EXPECT_NE(general.find("non-positive Jacobian"), std::string::npos) << general;
        EXPECT_EQ(kernel, general);
    }
}

TEST(MassMatrix, UnitSquareAndQuad4Exact) {
    const std::vector<Vec3> sq = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Node a has dofs 2a and 2a + 1, so columns 0, 2 and 4 are the x dofs of nodes 0, 1 and 2. Row
    // 0 adds up to (4 + 2 + 1 + 2) / 36 = 1/4, a quarter of the mass.
    const auto m = solid::mass(CellType::Quad4, sq, 2, 1.0, 1.0);
    EXPECT_NEAR(m[0][0], 1.0 / 9, 1e-15);   // exact: 4/36
    EXPECT_NEAR(m[0][2], 1.0 / 18, 1e-15);  // neighbour
    EXPECT_NEAR(m[0][4], 1.0 / 36, 1e-15);  // opposite corner
    EXPECT_EQ(m[0][1], 0.0);
}

TEST(MassMatrix, Tet4IsTheEightPointRuleValue) {
    const std::vector<Vec3> tet = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto m = solid::mass(CellType::Tet4, tet, 3, 1.0, 1.0);
    EXPECT_NEAR(m[0][0], 0.016204, 5e-7);
    // Exact integration would give 1/60, about 0.016667. The value 0.016204 is a property of the
    // rule, so changing the rule changes the element and fails here.
    EXPECT_GT(std::abs(m[0][0] - 1.0 / 60), 1e-4);
    double s = 0.0;
    for (std::size_t a = 0; a < 4; ++a)
        for (std::size_t b = 0; b < 4; ++b) s += m[a * 3][b * 3];
    // The total is still the exact volume 1/6, because the weights add up to it and the shape
    // functions sum to one at every point.
    EXPECT_NEAR(s, 1.0 / 6, 1e-15);
}

class GeometricStiffness : public ::testing::TestWithParam<CellType> {};

TEST_P(GeometricStiffness, UniformPressureAndTranslations) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const auto nodes = fe_support::distorted_cell(t);
    const double p = -3.0, th = d == 2 ? 0.4 : 1.0;
    std::vector<Vec3> seen;
    const auto kg = solid::geometric_stiffness(
        t, nodes, d,
        [&](const Vec3& xi) {
            // Records each point at which stress is requested. The check below requires one
            // request per integration point in rule order, so a caller may supply stored point
            // values one after another.
            seen.push_back(xi);
            return std::array<double, 9>{p, 0, 0, 0, p, 0, 0, 0, p};
        },
        th);
    const auto rule = element::gauss_cell_rule(t);
    ASSERT_EQ(seen.size(), rule.size());
    for (std::size_t i = 0; i < rule.size(); ++i) EXPECT_EQ(seen[i], (Vec3{rule[i][0], rule[i][1], rule[i][2]}));
    // K_g[a d + c][b d + c] = p sum w det t grad N_a . grad N_b
    const std::size_t nn = nodes.size();
    Matrix ref = zero_matrix(nn, nn);
    // The reference is built per node pair, since uniform pressure acts alike in every direction
    // and does not couple them.
    for (const auto& q : rule) {
        const auto ep = element::eval_cell(t, nodes, {q[0], q[1], q[2]}, d);
        for (std::size_t a = 0; a < nn; ++a)
            for (std::size_t b = 0; b < nn; ++b) {
                double s = 0.0;
                for (unsigned j = 0; j < 3; ++j) s += ep.shape_gradients[a][j] * ep.shape_gradients[b][j];
                ref[a][b] += p * q[3] * ep.det_j * th * s;
            }
    }
    // The scalar reference must appear in each diagonal direction of a node pair, with zeros
    // elsewhere.
    for (std::size_t a = 0; a < nn; ++a)
        for (std::size_t b = 0; b < nn; ++b)
            for (unsigned c = 0; c < d; ++c)
                for (unsigned e = 0; e < d; ++e)
                    EXPECT_NEAR(kg[a * d + c][b * d + e], c == e ? ref[a][b] : 0.0, 1e-13 * std::abs(p));
    const auto modes = fe_support::rigid_modes(nodes, d);
    // A translation has no displacement gradient, so it yields no force. The rotations are left
    // out because a stressed cell does respond to them.
    for (unsigned c = 0; c < d; ++c)  // the translations
        EXPECT_LT(fe_support::max_abs(fe_support::matvec(kg, modes[c])), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Cells, GeometricStiffness, ::testing::ValuesIn(fe_support::kCells), fe_support::TypeName());

TEST(GeometricStiffness, ZeroStressAndPlaneComponentsOnly) {
    const auto nodes = fe_support::distorted_cell(CellType::Hex8);
    const auto zero = solid::geometric_stiffness(CellType::Hex8, nodes, 3,
                                                 [](const Vec3&) { return std::array<double, 9>{}; }, 1.0);
    EXPECT_EQ(fe_support::max_abs(zero), 0.0);
    // In 2D the z entries of sigma take no part.
    const auto quad = fe_support::distorted_cell(CellType::Quad4);
    // a and b share the in-plane stress 1, 0.5, 2 and differ in the entries involving z. The
    // results must be identical, not merely close.
    const auto a = solid::geometric_stiffness(CellType::Quad4, quad, 2,
                                              [](const Vec3&) { return std::array<double, 9>{1, 0.5, 0, 0.5, 2, 0, 0, 0, 0}; }, 1.0);
    const auto b = solid::geometric_stiffness(CellType::Quad4, quad, 2,
                                              [](const Vec3&) { return std::array<double, 9>{1, 0.5, 7, 0.5, 2, 8, 7, 8, 9}; }, 1.0);
    EXPECT_EQ(a, b);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(a[i][j], a[j][i], 1e-15);
}

}  // namespace
