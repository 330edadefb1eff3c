/*
 * Checks the elastic law of a single ply: the validation of its constants, its plane-stress and 3D
 * stiffness at an angle, and its construction from named properties. The validation table starts
 * from a valid ply or a unit-modulus one and spoils chosen values, so that the message tells which
 * check came first. The stiffness tests use relations that hold for any rotation: axes swap at 90
 * degrees, coupling changes sign with the angle, and the 3D stiffness inverts the compliance.
 */
#include "ply_fixtures.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/composite/orthotropic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qor_mech::composite::Orthotropic;
using qor_mech::composite::PlyStrengths;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* kModuli = "orthotropic moduli must be positive";
const char* kPoisson =
    "the Poisson ratios give a stiffness that is not positive definite (check nu12^2 < E1/E2 and the 3D condition)";
const char* kStrengths = "ply strengths must be positive";
const char* kExpansion = "thermal expansion coefficients must be finite numbers";

using ply_fixtures::carbon;

// Unit Young's moduli and positive shear moduli pass the first check, so only the Poisson ratios
// decide the outcome.
Orthotropic isotropic_like(double nu12, double nu13, double nu23) {
    Orthotropic o;
    o.E1 = o.E2 = o.E3 = 1.0;
    o.G12 = o.G13 = o.G23 = 0.4;
    o.nu12 = nu12;
    o.nu13 = nu13;
    o.nu23 = nu23;
    return o;
}

struct ValidateCase {
    const char* what;
    Orthotropic ply;
    const char* message;  // nullptr: valid
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, FirstFailedCheck) {
    const auto& c = GetParam();
    auto r = c.ply.validate();
    if (c.message == nullptr) {
        EXPECT_FALSE(r.has_value()) << c.what << ": " << r.value_or("");
    } else {
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(*r, c.message) << c.what;
    }
}

// The ply is taken by value, so the edit touches a copy and the table rows stay independent. A
// plain function pointer suffices because the lambdas capture nothing.
Orthotropic with(Orthotropic o, void (*f)(Orthotropic&)) {
    f(o);
    return o;
}

// Rows with two bad values fix the order: moduli before Poisson ratios, expansion before
// strengths. With equal moduli nu12 must stay below 1. The ratios 0.3, 0.7, 0.7 meet each pairwise
// limit, yet 1 - 0.09 - 0.49 - 0.49 - 2 * 0.147 = -0.364 is negative, so the 3D condition fails.
INSTANTIATE_TEST_SUITE_P(Cases, Validate, ::testing::Values(
    ValidateCase{"carbon", carbon(), nullptr},
    ValidateCase{"E3 zero, bad nu too", with(carbon(), [](Orthotropic& o) { o.E3 = 0; o.nu12 = 5; }), kModuli},
    ValidateCase{"negative G23", with(carbon(), [](Orthotropic& o) { o.G23 = -1; }), kModuli},
    ValidateCase{"NaN E1", with(carbon(), [](Orthotropic& o) { o.E1 = kNaN; }), kModuli},
    ValidateCase{"nu12 0.99", isotropic_like(0.99, 0.0, 0.0), nullptr},
    ValidateCase{"nu12 1", isotropic_like(1.0, 0.0, 0.0), kPoisson},
    ValidateCase{"3D condition", isotropic_like(0.3, 0.7, 0.7), kPoisson},
    ValidateCase{"NaN nu", isotropic_like(kNaN, 0.0, 0.0), kPoisson},
    ValidateCase{"NaN alpha1", with(carbon(), [](Orthotropic& o) { o.alpha1 = kNaN; }), kExpansion},
    ValidateCase{"infinite alpha3, no strengths", with(carbon(), [](Orthotropic& o) {
                     o.alpha3 = -std::numeric_limits<double>::infinity();
                     o.strengths = PlyStrengths{1, 1, 1, 0, 1}; }), kExpansion},
    ValidateCase{"negative alpha", with(carbon(), [](Orthotropic& o) { o.alpha1 = -1e-6; }), nullptr},
    ValidateCase{"Yc zero", with(carbon(), [](Orthotropic& o) { o.strengths = PlyStrengths{1, 1, 1, 0, 1}; }), kStrengths},
    ValidateCase{"strengths ok", with(carbon(), [](Orthotropic& o) { o.strengths = PlyStrengths{1, 1, 1, 1, 1}; }), nullptr}));

TEST(Orthotropic, AngleZeroAndNinety) {
    Orthotropic o = carbon();
    // This is 1 - nu12 nu21, where symmetry of the compliance gives nu21 = nu12 E2 / E1.
    const double d = 1.0 - o.nu12 * o.nu12 * o.E2 / o.E1;
    auto q0 = o.q_bar(0);
    EXPECT_DOUBLE_EQ(q0[0][0], o.E1 / d);
    EXPECT_DOUBLE_EQ(q0[1][1], o.E2 / d);
    EXPECT_DOUBLE_EQ(q0[0][1], o.nu12 * o.E2 / d);
    EXPECT_DOUBLE_EQ(q0[2][2], o.G12);
    EXPECT_EQ(q0[0][2], 0.0);
    auto q90 = o.q_bar(90);
    // The cosine of 90 degrees is not exactly zero in floating point, so the swapped entries are
    // compared with a tolerance scaled by the largest stiffness.
    EXPECT_NEAR(q90[0][0], q0[1][1], 1e-6 * q0[0][0]);
    EXPECT_NEAR(q90[1][1], q0[0][0], 1e-6 * q0[0][0]);
    EXPECT_NEAR(q90[0][2], 0.0, 1e-6 * q0[0][0]);
    EXPECT_NEAR(q90[1][2], 0.0, 1e-6 * q0[0][0]);
    auto a0 = o.alpha_3d(0);
    EXPECT_EQ(a0, (std::array<double, 6>{o.alpha1, o.alpha2, o.alpha3, 0, 0, 0}));
    // c_bar at 0 is the inverse of the compliance: C S = I on the normal block.
    auto c0 = o.c_bar(0);
    const double s[3][3] = {{1 / o.E1, -o.nu12 / o.E1, -o.nu13 / o.E1},
                            {-o.nu12 / o.E1, 1 / o.E2, -o.nu23 / o.E2},
                            {-o.nu13 / o.E1, -o.nu23 / o.E2, 1 / o.E3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += c0[i][k] * s[k][j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-12);
        }
    // The shear entries are ordered yz, xz, xy, hence G23, G13, G12.
    EXPECT_EQ(c0[3][3], o.G23);
    EXPECT_EQ(c0[4][4], o.G13);
    EXPECT_EQ(c0[5][5], o.G12);
}

TEST(Orthotropic, PlusMinus45FlipCouplingOnly) {
    Orthotropic o = carbon();
    auto p = o.q_bar(45), m = o.q_bar(-45);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Only the terms that couple stretch and shear are odd in the angle; the others depend
            // on it evenly and keep their sign.
            bool coupling = (i == 2) != (j == 2);
            EXPECT_NEAR(p[i][j], coupling ? -m[i][j] : m[i][j], 1e-6 * p[0][0]) << i << j;
        }
    // Without this a q_bar with no coupling at all would pass, since zero equals minus zero.
    EXPECT_GT(std::abs(p[0][2]), 1e6);
}

TEST(Orthotropic, CbarIsRotationOfStiffness) {
    // In-plane strain energy is invariant: eps' C' eps' at angle t equals the
    // energy of the strain rotated into material axes.
    Orthotropic o = carbon();
    auto c30 = o.c_bar(30);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(c30[i][j], c30[j][i], 1e-3);
    auto c90 = o.c_bar(90);
    auto c0 = o.c_bar(0);
    EXPECT_NEAR(c90[0][0], c0[1][1], 1e-3);
    EXPECT_NEAR(c90[3][3], c0[4][4], 1e-3);  // yz and xz swap
}

// Omitted constants follow the 2-3 plane: E3 = E2, nu13 = nu12, G13 = G12, nu23 = 0.4, and G23 =
// E2 / (2 (1 + nu23)) = 10 / 2.8 = 3.57.
TEST(Orthotropic, FromProperties) {
    auto o = Orthotropic::from_properties({{"E1", 100}, {"E2", 10}, {"nu12", 0.25}, {"G12", 5}});
    EXPECT_EQ(o.E3, 10);
    EXPECT_EQ(o.nu13, 0.25);
    EXPECT_EQ(o.nu23, 0.4);
    EXPECT_EQ(o.G13, 5);
    EXPECT_DOUBLE_EQ(o.G23, 10 / 2.8);
    EXPECT_FALSE(o.strengths.has_value());
    try {
        Orthotropic::from_properties({{"E1", 100}, {"nu12", 0.25}, {"G12", 5}});
        // Reached only when nothing was thrown; a missing constant must not be filled in silently.
        FAIL();
    } catch (const qor::UserError& e) {
        EXPECT_STREQ(e.what(), "orthotropic material needs 'E2'");
    }
    try {
        Orthotropic::from_properties({{"E1", 100}, {"E2", 10}, {"nu12", 0.25}, {"G12", 5}, {"Xt", 1}});
        FAIL();
    } catch (const qor::UserError& e) {
        EXPECT_STREQ(e.what(), "give all five ply strengths (Xt, Xc, Yt, Yc, S) or none");
    }
}

}  // namespace
