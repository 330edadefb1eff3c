// Contact facet operations (projection, size, slave rules, test functions)
// and the Coulomb return map.
#include "qor_mech/contact/coulomb.hpp"
#include "qor_mech/contact/facet_ops.hpp"
#include "qor_mech/element/eval_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace qor_mech;
using namespace qor_mech::friction;
using qor_mesh::CellType;

namespace {

// On this line x = 1 + xi, so the natural coordinate runs from -1 to 1 while x runs from 0 to 2.
// The expected values below rely on that.
const std::vector<Vec3> kLine{{0, 0, 0}, {2, 0, 0}};
const std::vector<Vec3> kTri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<Vec3> kSquare{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// A point to project, with the natural coordinates and the position expected for it. The
// coordinates are held by pointer, so they must refer to the constants of this file, which outlive
// the cases.
struct ProjectCase {
    CellType type;
    const std::vector<Vec3>* coords;
    Vec3 p, natural, position;
};

class Project : public ::testing::TestWithParam<ProjectCase> {};

// Beyond the facet the result is clamped to its boundary. The point (3, 1, 0) projects onto the
// line's axis at x = 3, past the end, so xi becomes 1 and the position (2, 0, 0). The point (1, 1,
// 0) lies outside the triangle and lands at (0.5, 0.5, 0) on its slanted edge. Height above the
// facet drops out.
TEST_P(Project, LandsOnTheClosestPointInsideTheFacet) {
    const auto& c = GetParam();
    const FacetProjection r = project(c.type, *c.coords, c.p);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.natural[i], c.natural[i], 1e-12);
        EXPECT_NEAR(r.position[i], c.position[i], 1e-12);
    }
}

const std::vector<Vec3> kLine3{{0, 0, 0}, {2, 0, 0}, {1, 0, 0}};
// These nodes are the reference square itself, so natural coordinates and positions agree. Corners
// come first, then the edge midpoints, then the centre.
const std::vector<Vec3> kQuad9{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0, -1, 0},
                               {1, 0, 0},   {0, 1, 0},  {-1, 0, 0}, {0, 0, 0}};
// The midpoints follow the corners in the order of edges 0-1, 1-2 and 2-0; the expected test
// function values depend on this numbering.
const std::vector<Vec3> kTri6{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0}};

INSTANTIATE_TEST_SUITE_P(
    Facets, Project,
    ::testing::Values(ProjectCase{CellType::Line2, &kLine, {3, 1, 0}, {1, 0, 0}, {2, 0, 0}},
                      ProjectCase{CellType::Line2, &kLine, {0.5, -1, 0}, {-0.5, 0, 0}, {0.5, 0, 0}},
                      ProjectCase{CellType::Line3, &kLine3, {1.5, 2, 0}, {0.5, 0, 0}, {1.5, 0, 0}},
                      ProjectCase{CellType::Tri3, &kTri, {0.2, 0.3, 5}, {0.2, 0.3, 0}, {0.2, 0.3, 0}},
                      ProjectCase{CellType::Tri3, &kTri, {1, 1, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}},
                      ProjectCase{CellType::Tri6, &kTri6, {0.1, 0.2, -1}, {0.1, 0.2, 0}, {0.1, 0.2, 0}},
                      ProjectCase{CellType::Quad4, &kSquare, {0.25, 0.75, 2}, {-0.5, 0.5, 0}, {0.25, 0.75, 0}},
                      ProjectCase{CellType::Quad9, &kQuad9, {3, 0.5, 1}, {1, 0.5, 0}, {1, 0.5, 0}}));

// facet_map keeps its own copy of the facet shape functions (no allocation per
// point): the same bits as the element's, on warped facets.
TEST(FacetMap, GivesTheElementShapesAndScaleBitForBit) {
    const std::vector<std::pair<CellType, std::vector<Vec3>>> facets{
        {CellType::Line2, kLine}, {CellType::Line3, {{0, 0, 0}, {2, 0.1, 0}, {1.1, 0.3, 0}}},
        {CellType::Tri3, kTri}, {CellType::Tri6, {{0, 0, 0}, {1, 0, 0.1}, {0, 1, 0}, {0.5, 0.1, 0.2}, {0.4, 0.5, 0.1}, {0, 0.6, -0.1}}},
        {CellType::Quad4, {{0, 0, 0}, {1, 0, 0.2}, {1.1, 1, 0}, {0, 1, 0.1}}}, {CellType::Quad9, kQuad9}};
    // The same points serve all types, so some fall outside the reference triangle. The shape
    // functions are polynomials and are still defined there.
    const std::vector<Vec3> points{{0.2, 0.3, 0}, {-0.7, 0.1, 0}, {0.0, 0.0, 0}, {0.9, -0.4, 0}, {1.0 / 3.0, 0.6, 0}};
    for (const auto& [type, coords] : facets)
        for (const Vec3& xi : points) {
            const FacetMap m = facet_map(type, coords, xi);
            const element::FacetPoint e = element::eval_facet(type, coords, xi);
            // The counts must agree before the loop, which indexes both sets of values with m.n.
            ASSERT_EQ(m.n, e.shape_values.size());
            for (std::size_t i = 0; i < m.n; ++i) EXPECT_EQ(m.values[i], e.shape_values[i]);
            EXPECT_EQ(m.x, e.position);
            // The scale is a length ratio on lines and an area ratio on surfaces, so the map has
            // to be told which kind of facet it is.
            EXPECT_EQ(m.scale(is_line_facet(type)), e.scale);
        }
}

// A line gives its length, here 2. A surface gives the square root of its area, so the triangle of
// area 1/2 gives about 0.707 and both kinds are measured as lengths.
TEST(FacetSize, LengthOrRootOfArea) {
    EXPECT_NEAR(facet_size(CellType::Quad4, kSquare), 1.0, 1e-14);
    EXPECT_NEAR(facet_size(CellType::Line3, kLine3), 2.0, 1e-14);
    EXPECT_NEAR(facet_size(CellType::Tri3, kTri), std::sqrt(0.5), 1e-14);
}

// Entry 3 of a rule point is its weight. The sum is the measure of the reference facet: 2 for a
// line, 4 for a square and 0.5 for a triangle.
double weight_sum(const element::Rule& r) {
    return std::accumulate(r.begin(), r.end(), 0.0, [](double s, const auto& p) { return s + p[3]; });
}

// Each segment gets 5 points, so one cut gives 10. A cut within 5e-13 of an end is dropped and two
// cuts 1e-13 apart count as one, which avoids segments of almost no length. A Line3 has 10 points
// even without projected points, as many as a Line2 with one cut.
TEST(SlaveRule, LinesAreCutAtProjectedPoints) {
    EXPECT_EQ(slave_rule(CellType::Line2, kLine, {}).size(), 5u);
    EXPECT_NEAR(weight_sum(slave_rule(CellType::Line2, kLine, {})), 2.0, 1e-14);
    const std::vector<Vec3> one{{1.25, 3, 0}};  // xi = 0.25
    EXPECT_EQ(slave_rule(CellType::Line2, kLine, one).size(), 10u);
    const std::vector<Vec3> end{{2.0 - 5e-13, 0, 0}};  // xi = 1 - 5e-13
    EXPECT_EQ(slave_rule(CellType::Line2, kLine, end).size(), 5u);
    const std::vector<Vec3> twins{{1.25, 0, 0}, {1.25 + 1e-13, 0, 0}};
    EXPECT_EQ(slave_rule(CellType::Line2, kLine, twins).size(), 10u);
    EXPECT_EQ(slave_rule(CellType::Line3, kLine3, {}).size(), 10u);
}

TEST(SlaveRule, SurfacesHave144Points) {
    const auto q = slave_rule(CellType::Quad4, kSquare, {});
    const auto t = slave_rule(CellType::Tri3, kTri, {});
    ASSERT_EQ(q.size(), 144u);
    ASSERT_EQ(t.size(), 144u);
    EXPECT_NEAR(weight_sum(q), 4.0, 1e-13);
    EXPECT_NEAR(weight_sum(t), 0.5, 1e-13);
    // No point may leave the reference triangle; the margin only allows for rounding.
    for (const auto& p : t) EXPECT_LE(p[0] + p[1], 1.0 + 1e-14);
}

struct TestFnCase {
    CellType type;
    Vec3 xi;
    std::vector<double> values;
};

class TestFunctions : public ::testing::TestWithParam<TestFnCase> {};

// The values must match the table and add up to one, so that the functions share out a load
// without loss.
TEST_P(TestFunctions, NonNegativeHatsSummingToOne) {
    const auto v = test_functions(GetParam().type, GetParam().xi);
    ASSERT_EQ(v.size(), GetParam().values.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], GetParam().values[i], 1e-14) << i;
    EXPECT_NEAR(std::accumulate(v.begin(), v.end(), 0.0), 1.0, 1e-14);
}

// The expected values are linear on the pieces between neighbouring nodes, unlike the quadratic
// shape functions, which can turn negative. On Tri6, (0.6, 0.1) lies in the piece with nodes 1, 3
// and 4, and 0.2 (1, 0) + 0.6 (0.5, 0) + 0.2 (0.5, 0.5) gives the point back. On Quad9, (0.5,
// -0.5) is the middle of the piece with nodes 1, 4, 5 and 8, hence 0.25 for each.
INSTANTIATE_TEST_SUITE_P(
    Facets, TestFunctions,
    ::testing::Values(TestFnCase{CellType::Line3, {0.5, 0, 0}, {0, 0.5, 0.5}},
                      TestFnCase{CellType::Line2, {0.5, 0, 0}, {0.25, 0.75}},
                      TestFnCase{CellType::Tri6, {0.25, 0.25, 0}, {0, 0, 0, 0.5, 0, 0.5}},
                      TestFnCase{CellType::Tri6, {0.6, 0.1, 0}, {0, 0.2, 0, 0.6, 0.2, 0}},
                      TestFnCase{CellType::Tri6, {0.3, 0.3, 0}, {0, 0, 0, 0.4, 0.2, 0.4}},
                      TestFnCase{CellType::Quad9, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
                      TestFnCase{CellType::Quad9, {0.5, -0.5, 0}, {0, 0.25, 0, 0, 0.25, 0.25, 0, 0, 0.25}}));

// Input of one return step, with the status and the correction that brings the trial traction back
// to the friction limit.
struct ReturnCase {
    unsigned nt;
    double mu, p;
    std::array<double, 2> lambda_t;
    ContactStatus status;
    std::array<double, 2> correction;
};

class ReturnMapTable : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ReturnMapTable, StickOrRadialReturn) {
    const auto& c = GetParam();
    // Slip and reference are both zero, so the trial traction is lambda_t itself and the penalty
    // of 100 has no effect.
    const double s[2] = {0.0, 0.0};
    const ReturnMap r = return_map(c.nt, s, 100.0, c.mu, c.p, c.lambda_t, {0.0, 0.0});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NEAR(r.correction[0], c.correction[0], 1e-12);
    EXPECT_NEAR(r.correction[1], c.correction[1], 1e-12);
}

// The limit is mu p. For (3, 4) the length is 5 and the limit 2, so the correction is (2/5 - 1)
// (3, 4) = (-1.8, -2.4). A negative p counts as a limit of zero: a traction of 1 is corrected by
// -1, not by -1.3. Without friction even zero traction is slip. The last two rows bracket the
// tolerance: an excess of 2e-12 still sticks, 1e-8 slips.
INSTANTIATE_TEST_SUITE_P(
    Coulomb, ReturnMapTable,
    ::testing::Values(ReturnCase{1, 0.3, 10, {2, 0}, ContactStatus::Stick, {0, 0}},
                      ReturnCase{1, 0.3, 10, {4, 0}, ContactStatus::Slip, {-1, 0}},
                      ReturnCase{1, 0.3, 10, {4, 7}, ContactStatus::Slip, {-1, 0}},  // 2D ignores t2
                      ReturnCase{2, 0.2, 10, {3, 4}, ContactStatus::Slip, {-1.8, -2.4}},
                      ReturnCase{1, 0.0, 10, {2, 0}, ContactStatus::Slip, {-2, 0}},
                      ReturnCase{1, 0.0, 10, {0, 0}, ContactStatus::Slip, {0, 0}},
                      ReturnCase{1, 0.3, -1, {0, 0}, ContactStatus::Stick, {0, 0}},
                      ReturnCase{1, 0.3, -1, {1, 0}, ContactStatus::Slip, {-1, 0}},
                      ReturnCase{1, 0.3, 10, {3.000000000002, 0}, ContactStatus::Stick, {0, 0}},
                      ReturnCase{1, 0.3, 10, {3.00000001, 0}, ContactStatus::Slip, {-0.00000001, 0}}));

struct LawCase {
    unsigned nt;
    double mu, g;
    std::array<double, 2> s, lambda_t;
    ContactStatus status;
};

class CoulombLawTable : public ::testing::TestWithParam<LawCase> {};

// The forces match return_map and their tangent the central differences of
// the forces in g and s (away from the kinks).
TEST_P(CoulombLawTable, TangentIsTheDerivativeOfTheForces) {
    const auto& c = GetParam();
    // With these values p = 2 - 300 g. A gap of 0.004 still leaves p = 0.8 and stays closed, while
    // 0.01 gives -1 and opens.
    const double eps_n = 300.0, eps_t = 100.0, lambda_n = 2.0;
    const std::array<double, 2> ref{0.01, -0.02};
    auto at = [&](double g, std::array<double, 2> s) {
        return coulomb_law(c.nt, g, s, eps_n, eps_t, c.mu, lambda_n, c.lambda_t, ref, false);
    };
    const PairingLaw law = at(c.g, c.s);
    EXPECT_EQ(law.status, c.status);
    if (closed(c.status)) {
        EXPECT_DOUBLE_EQ(law.p, lambda_n - eps_n * c.g);
        // In the first slip case the trial traction is 0.1 - 100 (0.03 - 0.01) = -1.9 and the
        // limit 0.3 x 2.3 = 0.69, so the correction brings it to -0.69.
        const ReturnMap rm = return_map(c.nt, c.s, eps_t, c.mu, law.p, c.lambda_t, ref);
        for (unsigned k = 0; k < c.nt; ++k)
            EXPECT_NEAR(law.t[k],
                        c.mu > 0.0 ? c.lambda_t[k] - eps_t * (c.s[k] - ref[k]) + rm.correction[k] : 0.0, 1e-12);
    }
    // The stiffnesses are minus the derivatives of the forces. In the one-dimensional slip case t
    // = -0.3 p, and p falls by 300 per unit of gap, so ktn is -90. The step must stay small enough
    // that neither side crosses into another status.
    const double h = 1e-7;
    const PairingLaw gp = at(c.g + h, c.s), gm = at(c.g - h, c.s);
    EXPECT_NEAR(law.kn, -(gp.p - gm.p) / (2 * h), 1e-5 * eps_n);
    for (unsigned a = 0; a < c.nt; ++a) {
        EXPECT_NEAR(law.ktn[a], -(gp.t[a] - gm.t[a]) / (2 * h), 1e-5 * eps_n);
        for (unsigned b = 0; b < c.nt; ++b) {
            auto sp = c.s, sm = c.s;
            sp[b] += h, sm[b] -= h;
            EXPECT_NEAR(law.ktt[a][b], -(at(c.g, sp).t[a] - at(c.g, sm).t[a]) / (2 * h), 1e-5 * eps_t)
                << "ktt[" << a << "][" << b << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Coulomb, CoulombLawTable,
    ::testing::Values(LawCase{1, 0.3, -0.001, {0.012, 0}, {0.1, 0}, ContactStatus::Stick},
                      LawCase{2, 0.3, -0.001, {0.012, -0.018}, {0.1, 0.2}, ContactStatus::Stick},
                      LawCase{1, 0.3, -0.001, {0.03, 0}, {0.1, 0}, ContactStatus::Slip},
                      LawCase{2, 0.3, -0.002, {0.02, 0.01}, {0.3, -0.1}, ContactStatus::Slip},
                      LawCase{2, 0.2, 0.004, {-0.03, 0.02}, {0.0, 0.0}, ContactStatus::Slip},
                      LawCase{2, 0.0, -0.001, {0.5, 0.5}, {0.0, 0.0}, ContactStatus::Slip},
                      LawCase{2, 0.3, 0.01, {0.5, 0.5}, {1.0, 0.0}, ContactStatus::Open}));

// Gap and multiplier are both zero, so p sits exactly on the threshold and the last argument
// decides. A pairing that was closed keeps its full normal stiffness although it carries no
// pressure.
TEST(CoulombLaw, ATouchingPairingStaysClosedOnlyWhenItWasClosed) {
    const double s[2] = {0.0, 0.0};
    EXPECT_EQ(coulomb_law(1, 0.0, s, 10.0, 10.0, 0.3, 0.0, {}, {}, false).status, ContactStatus::Open);
    const PairingLaw kept = coulomb_law(1, 0.0, s, 10.0, 10.0, 0.3, 0.0, {}, {}, true);
    EXPECT_EQ(kept.status, ContactStatus::Stick);
    EXPECT_EQ(kept.p, 0.0);
    EXPECT_EQ(kept.kn, 10.0);
}

}  // namespace
