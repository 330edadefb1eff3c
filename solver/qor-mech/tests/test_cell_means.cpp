// Cell means of integration-point states: weighted by the rule's weights and
// the map's Jacobian, they are the exact cell averages of polynomial fields
// the rule integrates exactly.
#include "qor_mech/plasticity/cell_means.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace qor_mech;
using namespace qor_mech::plasticity;
using qor_mesh::CellType;

namespace {

struct MeanCase {
    const char* name;
    CellType type;
    unsigned dim;
    std::vector<qor_mesh::Point> nodes;
    std::function<double(const Vec3&)> field;
    double exact;  // the field's average over the cell
};

// One cell of the case with the field at the physical position of each of its rule's points.
std::pair<qor_mesh::Mesh, CellStates> one_cell(const MeanCase& tc, double stress_scale) {
    qor_mesh::Mesh mesh;
    mesh.dim = tc.dim;
    mesh.cell_type = tc.type;
    mesh.nodes = tc.nodes;
    qor_mesh::NodeList cell;
    for (std::size_t i = 0; i < tc.nodes.size(); ++i) cell.push_back(static_cast<std::uint32_t>(i));
    mesh.cells.push_back(cell);
    CellStates states(1);
    for (const auto& p : element::gauss_cell_rule(tc.type)) {
        const Vec3 x = element::eval_cell(tc.type, tc.nodes, {p[0], p[1], p[2]}, tc.dim).position;
        PointState s;
        s.eq_plastic_strain = tc.field(x);
        for (int k = 0; k < 6; ++k) s.stress[k] = stress_scale * (k + 1) * tc.field(x);
        states[0].push_back(s);
    }
    return {mesh, states};
}

double plain_mean(const CellStates& states) {
    double s = 0.0;
    for (const auto& p : states[0]) s += p.eq_plastic_strain;
    return s / static_cast<double>(states[0].size());
}

class CellMean : public ::testing::TestWithParam<MeanCase> {};

TEST_P(CellMean, IsTheExactAverageOfAPolynomialField) {
    const auto& tc = GetParam();
    const auto [mesh, states] = one_cell(tc, 1e6);
    // the case shows the fault: a plain mean of the points is off by more than 1 %
    ASSERT_GT(std::abs(plain_mean(states) - tc.exact), 1e-2 * std::abs(tc.exact));
    const CellMeans m = cell_means(mesh, states);
    ASSERT_EQ(m.eq_strain.size(), 1u);
    EXPECT_NEAR(m.eq_strain[0], tc.exact, 1e-13 * std::abs(tc.exact));
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(m.stress[0][k], 1e6 * (k + 1) * tc.exact, 1e-6 * (k + 1) * tc.exact) << k;
}

// Tri6 and Tet4: straight cells with collapsed rules of unequal weights
// (points crowd one vertex); Quad4: equal weights, a Jacobian that varies
// over the trapezoid.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellMean,
    ::testing::Values(
        // area 1; the average of x^2 is (4 + 0 + 0) / 6, of y 1/3
        MeanCase{"Tri6", CellType::Tri6, 2,
                 {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0.5, 0}, {0, 0.5, 0}},
                 [](const Vec3& x) { return x[0] * x[0] + 3 * x[1]; }, 2.0 / 3.0 + 1.0},
        // area 3/2 and integral of x 7/6 between x = 0 and x = 2 - y
        MeanCase{"Quad4", CellType::Quad4, 2, {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                 [](const Vec3& x) { return x[0]; }, 7.0 / 9.0},
        // a linear field averages to its value at the centroid (1/4, 1/4, 1/4)
        MeanCase{"Tet4", CellType::Tet4, 3, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                 [](const Vec3& x) { return x[0] + 2 * x[1] + 3 * x[2]; }, 1.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CellMeans, CellsWithoutStatesAreZeroAndWrongCountsAreRefused) {
    MeanCase tc{"Quad4", CellType::Quad4, 2, {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                [](const Vec3& x) { return x[0]; }, 7.0 / 9.0};
    auto [mesh, states] = one_cell(tc, 1.0);
    CellStates none(1);
    const CellMeans m = cell_means(mesh, none);
    EXPECT_EQ(m.eq_strain[0], 0.0);
    EXPECT_EQ(m.stress[0], Voigt6{});
    states[0].pop_back();
    EXPECT_THROW(cell_means(mesh, states), qor::InternalError);
    EXPECT_THROW(cell_means(mesh, CellStates(2)), qor::InternalError);
}

}  // namespace
