/*
 * Checks the quadrature rules by integrating monomials over the reference cells and comparing the
 * sums with closed-form values. exact_monomial supplies the exact integral and integrate the
 * weighted sum, and the exactness suite compares the two for every monomial up to the degree
 * stated for a cell type and order. Other tests fix point counts, weight sums and the order of the
 * points. Facet rules on triangles and quadrilaterals must equal the cell rule with four points
 * per direction.
 */
#include "qor_mech/element/gauss_rule.hpp"

#include "fe_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Exact integral of xi^a eta^b zeta^c over the reference cell.
double exact_monomial(CellType t, int a, int b, int c) {
    // Integral of x^p over [-1, 1]: odd powers cancel, and p = 2 gives 2/3.
    auto line = [](int p) { return p % 2 ? 0.0 : 2.0 / (p + 1); };
    switch (qor_mesh::cell_dim(t)) {
        case 1:
            return line(a);
        default:
            break;
    }
    switch (t) {
        case CellType::Quad4:
        case CellType::Quad9:
            return line(a) * line(b);
        case CellType::Hex8:
            return line(a) * line(b) * line(c);
        case CellType::Tri3:
        case CellType::Tri6:
            // The constant gives 1/2, the area, and xi * eta gives 1/24; the tetrahedron below
            // starts from 1/6 in the same way.
            return factorial(a) * factorial(b) / factorial(a + b + 2);
        default:
            return factorial(a) * factorial(b) * factorial(c) / factorial(a + b + c + 3);
    }
}

double integrate(const element::Rule& r, int a, int b, int c) {
    double s = 0.0;
    // std::pow(0, 0) is 1, so a zero exponent drops out even where a rule stores 0 for an unused
    // coordinate.
    for (const auto& p : r) s += std::pow(p[0], a) * std::pow(p[1], b) * std::pow(p[2], c) * p[3];
    return s;
}

TEST(GaussLegendre, ExactToDegree2nMinus1) {
    for (unsigned n = 1; n <= 5; ++n) {
        const auto g = element::gauss_legendre(n);
        ASSERT_EQ(g.size(), n);
        for (std::size_t i = 1; i < n; ++i) EXPECT_LT(g[i - 1][0], g[i][0]);
        for (int p = 0; p <= int(2 * n - 1); ++p) {
            double s = 0.0;
            for (const auto& q : g) s += std::pow(q[0], p) * q[1];
            EXPECT_NEAR(s, p % 2 ? 0.0 : 2.0 / (p + 1), 1e-15) << "n " << n << " degree " << p;
        }
    }
    EXPECT_EQ(element::gauss_legendre(2)[1][0], 0.5773502691896258);
    EXPECT_EQ(element::gauss_legendre(1)[0][1], 2.0);
}

// With n points per direction the listed degrees are 2n - 1 on tensor cells, 2n - 2 on triangles
// and 2n - 3 on tetrahedra, so n = 3 gives 5, 4 and 3. Simplices lose one or two degrees to the
// factor that collapses a square or cube onto them.
struct RuleCase {
    CellType type;
    unsigned n;
    int degree;  // total degree (simplices) or degree per direction (tensor cells)
};

class CellRuleExactness : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CellRuleExactness, MonomialsUpToStatedDegree) {
    const RuleCase& rc = GetParam();
    const auto rule = element::gauss_cell_rule(rc.type, rc.n);
    const unsigned d = qor_mesh::cell_dim(rc.type);
    const bool simplex = rc.type == CellType::Tri3 || rc.type == CellType::Tri6 || rc.type == CellType::Tet4 ||
                         rc.type == CellType::Tet10;
    const int cmax = d == 3 ? rc.degree : 0;
    int checked = 0;
    for (int a = 0; a <= rc.degree; ++a)
        for (int b = 0; b <= rc.degree; ++b)
            for (int c = 0; c <= cmax; ++c) {
                if (simplex && a + b + c > rc.degree) continue;
                const double exact = exact_monomial(rc.type, a, b, c);
                EXPECT_NEAR(integrate(rule, a, b, c), exact, 1e-14 * std::max(1.0, std::abs(exact)))
                    << "x^" << a << " y^" << b << " z^" << c;
                ++checked;
            }
    // Guards against loops that skip everything and pass without a single comparison.
    EXPECT_GT(checked, 0);
    // One degree more is not exact on simplices (the stated degree is sharp).
    if (simplex) {
        const int p = rc.degree + 1;
        EXPECT_GT(std::abs(integrate(rule, p, 0, 0) - exact_monomial(rc.type, p, 0, 0)), 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CellRuleExactness,
    ::testing::Values(RuleCase{CellType::Quad4, 1, 1}, RuleCase{CellType::Quad4, 2, 3}, RuleCase{CellType::Quad9, 3, 5},
                      RuleCase{CellType::Quad4, 4, 7}, RuleCase{CellType::Quad9, 5, 9}, RuleCase{CellType::Hex8, 1, 1},
                      RuleCase{CellType::Hex8, 2, 3}, RuleCase{CellType::Hex8, 3, 5}, RuleCase{CellType::Hex8, 5, 9},
                      RuleCase{CellType::Tri3, 1, 0}, RuleCase{CellType::Tri3, 2, 2}, RuleCase{CellType::Tri6, 3, 4},
                      RuleCase{CellType::Tri6, 4, 6}, RuleCase{CellType::Tri3, 5, 8}, RuleCase{CellType::Tet4, 2, 1},
                      RuleCase{CellType::Tet10, 3, 3}, RuleCase{CellType::Tet4, 4, 5}, RuleCase{CellType::Tet10, 5, 7}));

struct CountCase {
    CellType type;
    std::size_t points;
    double weight_sum;
};

class DefaultRule : public ::testing::TestWithParam<CountCase> {};

TEST_P(DefaultRule, PointCountAndWeights) {
    const auto rule = element::gauss_cell_rule(GetParam().type);
    EXPECT_EQ(rule.size(), GetParam().points);
    double s = 0.0;
    for (const auto& p : rule) s += p[3];
    EXPECT_NEAR(s, GetParam().weight_sum, 1e-15);
}

// The counts are 2 or 3 points per direction raised to the dimension, on simplices too: 3^3 = 27
// for Tet10. The sums are the reference areas and volumes.
INSTANTIATE_TEST_SUITE_P(Types, DefaultRule,
                         ::testing::Values(CountCase{CellType::Tri3, 4, 0.5}, CountCase{CellType::Tri6, 9, 0.5},
                                           CountCase{CellType::Quad4, 4, 4.0}, CountCase{CellType::Quad9, 9, 4.0},
                                           CountCase{CellType::Tet4, 8, 1.0 / 6}, CountCase{CellType::Tet10, 27, 1.0 / 6},
                                           CountCase{CellType::Hex8, 8, 8.0}));

TEST(CellRule, TensorOrderHasLastCoordinateFastest) {
    const auto q = element::gauss_cell_rule(CellType::Quad4);
    const double g = 0.5773502691896258;
    EXPECT_EQ(q[0][0], -g);
    EXPECT_EQ(q[0][1], -g);
    // On the quadrilateral the index is 2 * i + j, so point 1 moves eta and leaves xi; on the
    // hexahedron index 1 moves zeta and index 2 moves eta.
    EXPECT_EQ(q[1][0], -g);
    EXPECT_EQ(q[1][1], g);
    const auto h = element::gauss_cell_rule(CellType::Hex8);
    EXPECT_EQ(h[1][2], g);
    EXPECT_EQ(h[1][1], -g);
    EXPECT_EQ(h[2][1], g);
}

TEST(CellRule, SimplexWeightsForEveryOrder) {
    for (unsigned n = 1; n <= 5; ++n) {
        double tri = 0.0, tet = 0.0;
        for (const auto& p : element::gauss_cell_rule(CellType::Tri3, n)) tri += p[3];
        for (const auto& p : element::gauss_cell_rule(CellType::Tet4, n)) tet += p[3];
        EXPECT_NEAR(tri, 0.5, 1e-15) << n;
        // A single point is exact to degree 1, but the tetrahedron's collapse factor (1 - u)^2 (1
        // - v) is quadratic in u; at u = v = 0.5 it gives 0.25 * 0.5 = 0.125, not 1/6. The
        // triangle's factor is linear, so its sum is right even for n = 1.
        EXPECT_NEAR(tet, n == 1 ? 0.125 : 1.0 / 6, 1e-15) << n;
    }
    const auto one = element::gauss_cell_rule(CellType::Tet10, 1);
    ASSERT_EQ(one.size(), 1u);
    // Each collapse halves what is left at the midpoint: xi = 0.5, eta = 0.5 * 0.5 and zeta = 0.5
    // * 0.5 * 0.5.
    EXPECT_EQ(one[0], (element::RulePoint{0.5, 0.25, 0.125, 0.125}));
}

TEST(FacetRule, PointsAndExactness) {
    for (CellType t : {CellType::Line2, CellType::Line3}) {
        const auto r = element::facet_rule(t);
        ASSERT_EQ(r.size(), 4u);
        for (int p = 0; p <= 7; ++p) EXPECT_NEAR(integrate(r, p, 0, 0), p % 2 ? 0.0 : 2.0 / (p + 1), 1e-15);
        for (const auto& q : r) EXPECT_EQ(q[1], 0.0);
    }
    for (CellType t : {CellType::Tri3, CellType::Tri6, CellType::Quad4, CellType::Quad9}) {
        const auto r = element::facet_rule(t);
        EXPECT_EQ(r.size(), 16u);
        // Equality without tolerance, so the points must come in the same order as well as with
        // the same values.
        EXPECT_EQ(r, element::gauss_cell_rule(t, 4));
    }
}

}  // namespace
