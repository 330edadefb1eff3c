// Classical lamination theory: stiffness against textbook values and
// invariants, symmetry, thermal response, strength ratios and construction
// errors.
#include "ply_fixtures.hpp"
#include "qor_mech/composite/laminate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace qor_mech::composite;

namespace {

// G23 equals E2 / (2 (1 + nu23)) with nu23 = 0.4, hence the divisor 2.8: the ply is isotropic
// across the fibres.
Orthotropic graphite() {
    Orthotropic o;
    o.E1 = 181e9;
    o.E2 = o.E3 = 10.3e9;
    o.nu12 = o.nu13 = 0.28;
    o.nu23 = 0.4;
    o.G12 = o.G13 = 7.17e9;
    o.G23 = 10.3e9 / 2.8;
    return o;
}

// Works on its own copy, so the caller's material stays without strengths. Plies without strengths
// yield no failure results.
Orthotropic with_strengths(Orthotropic o) {
    o.strengths = PlyStrengths{1500e6, 1200e6, 40e6, 246e6, 68e6};
    return o;
}

// Angles are in degrees and all plies share one material and thickness. A refused stack makes
// std::get throw, so a bad fixture fails its test at once.
Laminate make(const Orthotropic& m, std::vector<double> angles, double t = 0.125e-3) {
    std::vector<Ply> plies;
    for (double a : angles) plies.push_back({m, t, a});
    return std::get<Laminate>(Laminate::create(plies));
}

// Relative to b, which must not be zero. Entries expected to vanish are therefore compared against
// an absolute bound instead.
double rel(double a, double b) { return std::abs(a - b) / std::abs(b); }

}  // namespace

TEST(Laminate, TransformedStiffnessMatchesTheTextbook) {
    const Mat3 q = graphite().q_bar(0.0);
    // The bound 5e-4 allows for reference values given to four digits. Q11 = E1 / (1 - nu12 nu21)
    // with nu21 = 0.28 * 10.3 / 181 gives about 181.81e9 against 181.8e9.
    EXPECT_LT(rel(q[0][0], 181.8e9), 5e-4);
    EXPECT_LT(rel(q[0][1], 2.897e9), 5e-4);
    EXPECT_LT(rel(q[1][1], 10.35e9), 5e-4);
    EXPECT_LT(rel(q[2][2], 7.17e9), 5e-4);
    const Mat3 r = graphite().q_bar(60.0);
    // Rows are i, j and value. The indices are stored as doubles beside the value, which is why
    // they are cast before use.
    const double expected[][3] = {{0, 0, 23.65e9}, {0, 1, 32.46e9}, {0, 2, 20.05e9},
                                  {1, 1, 109.4e9}, {1, 2, 54.19e9}, {2, 2, 36.74e9}};
    for (const auto& e : expected)
        EXPECT_LT(rel(r[int(e[0])][int(e[1])], e[2]), 5e-4) << e[0] << e[1];
}

TEST(Laminate, SinglePlyGivesThePlyConstants) {
    const Laminate lam = make(graphite(), {0.0}, 1e-3);
    const LaminateStiffness s = lam.abd();
    const Mat3 q = graphite().q_bar(0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // For one ply A = Q t and D = Q t^3 / 12, with t^3 = 1e-9 here. The tolerance is
            // scaled by Q11 because some entries of Q are zero.
            EXPECT_NEAR(s.a[i][j], q[i][j] * 1e-3, 1e-6 * q[0][0] * 1e-3);
            EXPECT_EQ(s.b[i][j], 0.0);
            EXPECT_NEAR(s.d[i][j], q[i][j] * 1e-9 / 12.0, 1e-9 * q[0][0] * 1e-9);
        }
    // Inverting the laminate stiffness has to return the moduli that went in, including the
    // Poisson ratio.
    const auto ec = std::get<EngineeringConstants>(lam.engineering_constants());
    EXPECT_LT(rel(ec.ex, 181e9), 1e-12);
    EXPECT_LT(rel(ec.ey, 10.3e9), 1e-12);
    EXPECT_LT(rel(ec.gxy, 7.17e9), 1e-12);
    EXPECT_LT(rel(ec.nuxy, 0.28), 1e-12);
}

TEST(Laminate, QuasiIsotropicStackIsIsotropicInPlane) {
    const Orthotropic m = graphite();
    const Laminate lam = make(m, {0, 45, -45, 90, 90, -45, 45, 0});
    const LaminateStiffness s = lam.abd();
    const double a11 = s.a[0][0];
    EXPECT_LT(rel(s.a[1][1], a11), 1e-12);
    EXPECT_LT(std::abs(s.a[0][2]), 1e-12 * a11);
    EXPECT_LT(std::abs(s.a[1][2]), 1e-12 * a11);
    // In-plane isotropy leaves two independent constants, so the shear term follows from the other
    // two: A66 = (A11 - A12) / 2.
    EXPECT_LT(rel(s.a[2][2], (a11 - s.a[0][1]) / 2.0), 1e-12);
    // B carries one more length than A, so its bound is scaled by the laminate thickness.
    for (const auto& row : s.b)
        for (double v : row) EXPECT_LT(std::abs(v), 1e-12 * a11 * s.thickness);
    EXPECT_TRUE(lam.is_symmetric(1e-9));
    // Invariants of Q: U1 = (3 Q11 + 3 Q22 + 2 Q12 + 4 Q66) / 8, U4 = (Q11 + Q22 + 6 Q12 - 4 Q66) / 8.
    const Mat3 q = m.q_bar(0.0);
    // With this ply U1 is about 76.4e9 and U4 about 22.6e9. Averaging over 0, 45, -45 and 90
    // degrees cancels the angle-dependent parts of the rotated stiffness and leaves just these.
    const double u1 = (3 * q[0][0] + 3 * q[1][1] + 2 * q[0][1] + 4 * q[2][2]) / 8.0;
    const double u4 = (q[0][0] + q[1][1] + 6 * q[0][1] - 4 * q[2][2]) / 8.0;
    EXPECT_LT(rel(a11 / s.thickness, u1), 1e-12);
    EXPECT_LT(rel(s.a[0][1] / s.thickness, u4), 1e-12);
}

TEST(Laminate, SymmetryBalanceAndShear) {
    EXPECT_TRUE(make(graphite(), {0, 90, 90, 0}).is_symmetric(1e-9));
    EXPECT_FALSE(make(graphite(), {0, 90}).is_symmetric(1e-9));
    Orthotropic m = graphite();
    // With equal transverse shear moduli the shear stiffness no longer depends on the ply angle,
    // so its coupling term is exactly zero and its diagonal entries agree.
    m.G23 = m.G13;
    const LaminateStiffness s = make(m, {45, -45}).abd();
    EXPECT_LT(std::abs(s.a[0][2]), 1e-9 * s.a[0][0]);
    EXPECT_LT(std::abs(s.a[1][2]), 1e-9 * s.a[0][0]);
    EXPECT_EQ(s.shear[0][1], 0.0);
    EXPECT_DOUBLE_EQ(s.shear[0][0], s.shear[1][1]);
}

TEST(Laminate, ThermalLoadOfAnUnsymmetricStackBendsIt) {
    const Laminate lam = make(ply_fixtures::carbon(), {0, 90});
    const auto r = std::get<LaminateResponse>(lam.response({0, 0, 0}, {0, 0, 0}, -100.0));
    EXPECT_GT(std::abs(r.kappa[0]), 1e-6);
    // Residual stresses balance: sum over plies of stress times thickness is zero.
    double nx = 0.0;
    // Stress varies linearly through a ply, so the mean of its two face values times the thickness
    // is the exact force per width.
    for (const PlyResult& p : r.plies) nx += 0.5 * (p.stress[0][0] + p.stress[1][0]) * (p.z[1] - p.z[0]);
    EXPECT_LT(std::abs(nx), 1e-6 * std::abs(r.plies[0].stress[0][0]) * 0.125e-3);
    EXPECT_FALSE(r.first_ply_failure.has_value());
    EXPECT_FALSE(r.plies[0].failure[0].has_value());
}

// The stack is stressed by cooling alone. A strength ratio scales the mechanical load, and with
// none applied no factor can reach failure, so the ratios are infinite.
TEST(Laminate, MechanicalPartOfAThermalStateIsZero) {
    const Laminate lam = make(with_strengths(ply_fixtures::carbon()), {0, 90});
    const auto r = std::get<LaminateResponse>(lam.response({0, 0, 0}, {0, 0, 0}, -100.0));
    for (const PlyResult& p : r.plies)
        for (const auto& f : p.failure) {
            ASSERT_TRUE(f.has_value());
            EXPECT_TRUE(std::isinf(f->ratio_tsai_wu));
            EXPECT_TRUE(std::isinf(f->ratio_max_stress));
        }
}

TEST(Laminate, TsaiWuRatioBringsTheIndexToOne) {
    const Laminate lam = make(with_strengths(graphite()), {0, 45, -45, 90, 90, -45, 45, 0});
    const Vec3d n{100e3, -30e3, 20e3}, m{2.0, 1.0, 0.0};
    // No temperature change, so the stresses scale with the loads and solving again with scaled
    // loads is a fair check of the ratio.
    const auto r = std::get<LaminateResponse>(lam.response(n, m, 0.0));
    ASSERT_TRUE(r.first_ply_failure.has_value());
    const double ratio = *r.first_ply_failure;
    const auto scaled = std::get<LaminateResponse>(lam.response(
        {ratio * n[0], ratio * n[1], ratio * n[2]}, {ratio * m[0], ratio * m[1], ratio * m[2]}, 0.0));
    // The index has terms linear in stress and can be negative, so the search starts far below
    // zero.
    double worst = -1e300;
    for (const PlyResult& p : scaled.plies)
        for (const auto& f : p.failure) worst = std::max(worst, f->tsai_wu);
    // A ratio that missed the critical ply face would leave some index above 1.
    EXPECT_NEAR(worst, 1.0, 1e-12);
}

TEST(Laminate, UnidirectionalPlyUnderNxGivesTheMaxStressRatio) {
    const double t = 1e-3, nx = 200e3;
    const Laminate lam = make(with_strengths(graphite()), {0.0}, t);
    const auto r = std::get<LaminateResponse>(lam.response({nx, 0, 0}, {0, 0, 0}, 0.0));
    // The stress is nx / t = 200e3 / 1e-3 = 200e6, so a strength of 1500e6 gives a ratio of 7.5.
    EXPECT_LT(rel(r.plies[0].failure[0]->ratio_max_stress, 1500e6 * t / nx), 1e-12);
}

// thickness and angle run in parallel, one entry per ply, and need equal lengths.
struct CreateCase {
    std::vector<double> thickness;
    std::vector<double> angle;
    bool bad_material;
    const char* message;
};

class LaminateCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(LaminateCreate, RefusesWithTheFirstProblem) {
    const CreateCase& c = GetParam();
    std::vector<Ply> plies;
    for (std::size_t i = 0; i < c.thickness.size(); ++i) {
        Orthotropic m = graphite();
        // The bad modulus goes into the last ply, so the message must carry that ply's number,
        // counted from 1.
        if (c.bad_material && i + 1 == c.thickness.size()) m.G12 = -1.0;
        plies.push_back({m, c.thickness[i], c.angle[i]});
    }
    auto made = Laminate::create(plies);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), c.message);
}

// Zero and infinite thickness share one sentence. In the first of these the faulty ply sits
// between two good ones, which shows that the number points at the ply and not at the end of the
// stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaminateCreate,
    ::testing::Values(CreateCase{{}, {}, false, "a laminate needs at least one ply"},
                      CreateCase{{1e-3, 0.0, 1e-3}, {0, 0, 0}, false, "ply 2 needs a positive thickness"},
                      CreateCase{{1e-3, INFINITY}, {0, 0}, false, "ply 2 needs a positive thickness"},
                      CreateCase{{1e-3}, {NAN}, false, "ply 1 angle is not a number"},
                      CreateCase{{1e-3, 1e-3}, {0, 0}, true, "ply 2: orthotropic moduli must be positive"}));
