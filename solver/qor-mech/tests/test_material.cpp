/*
 * Checks the stiffness matrices, thermal strains and full stress vectors of isotropic and ply
 * materials in plane stress, plane strain and 3D. The isotropic material is tested first against
 * closed forms. The common wrapper is then shown to pass its calls on to that material unchanged,
 * and the ply law is compared with its own rotated stiffnesses. Stress always comes back with six
 * entries, even for plane models, with zz in slot 2 and xy in slot 5. The stress call takes the
 * stiffness matrix as an argument, so the tests build it first.
 */
#include "qor_mech/material.hpp"

#include "ply_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qor_mech::Constitutive;
using qor_mech::Matrix;
using qor_mech::Material;
using qor_mech::Model;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unit thickness, which the expected values do not depend on.
Material mat(double e, double nu, Model m) { return Material{e, nu, 1.0, m}; }

using ply_fixtures::carbon;

struct DCase {
    const char* name;
    Material m;
    Matrix expected;
};

class IsotropicD : public ::testing::TestWithParam<DCase> {};

TEST_P(IsotropicD, MatchesClosedForm) {
    const auto& c = GetParam();
    const Matrix d = c.m.d_matrix();
    // Sizes are asserted before entries are read, because plane models give 3 by 3 and solids 6 by
    // 6.
    ASSERT_EQ(d.size(), c.expected.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        ASSERT_EQ(d[i].size(), c.expected[i].size());
        for (std::size_t j = 0; j < d[i].size(); ++j) EXPECT_NEAR(d[i][j], c.expected[i][j], 1e-14) << i << "," << j;
    }
}

// With a = 1.6 the plane strain entries are a * 0.75 = 1.2, a * 0.25 = 0.4 and a * 0.5 / 2 = 0.4.
// In the solid case lambda = mu = 1, so the diagonal is lambda + 2 mu = 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsotropicD,
    ::testing::Values(
        DCase{"plane_stress_nu0", mat(1.0, 0.0, Model::PlaneStress), {{1, 0, 0}, {0, 1, 0}, {0, 0, 0.5}}},
        // a = 1 / (0.5 * 1.25) = 1.6
        DCase{"plane_strain", mat(1.0, 0.25, Model::PlaneStrain), {{1.2, 0.4, 0}, {0.4, 1.2, 0}, {0, 0, 0.4}}},
        DCase{"solid_lambda1_mu1", mat(2.5, 0.25, Model::Solid3D),
              {{3, 1, 1, 0, 0, 0},
               {1, 3, 1, 0, 0, 0},
               {1, 1, 3, 0, 0, 0},
               {0, 0, 0, 1, 0, 0},
               {0, 0, 0, 0, 1, 0},
               {0, 0, 0, 0, 0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The factor 1 - 2 nu becomes zero, and the division gives infinity instead of an error. The
// matrix routine does not reject this input, so a caller has to deal with it.
TEST(IsotropicD, PoissonHalfGivesInfiniteEntries) {
    const Matrix d = mat(1.0, 0.5, Model::Solid3D).d_matrix();
    EXPECT_TRUE(std::isinf(d[0][0]));
}

struct ThermalCase {
    const char* name;
    Model model;
    std::vector<double> expected;  // for E = 200, nu = 0.3, alpha dT = 1e-3
};

class ThermalStrain : public ::testing::TestWithParam<ThermalCase> {};

// In plane strain the held z direction pushes back through Poisson's ratio, so the in-plane value
// is (1 + nu) alpha dT = 1.3e-3 instead of 1e-3.
TEST_P(ThermalStrain, PerModel) {
    const auto& c = GetParam();
    const auto e = mat(200.0, 0.3, c.model).thermal_strain(1e-5, 100.0);
    ASSERT_EQ(e.size(), c.expected.size());
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], c.expected[i], 1e-18);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThermalStrain,
                         ::testing::Values(ThermalCase{"plane_stress", Model::PlaneStress, {1e-3, 1e-3, 0}},
                                           ThermalCase{"plane_strain", Model::PlaneStrain, {1.3e-3, 1.3e-3, 0}},
                                           ThermalCase{"solid", Model::Solid3D, {1e-3, 1e-3, 1e-3, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsotropicStress, PlaneStrainZeroStrainHasRestrainedSigmaZz) {
    const Material m = mat(200.0, 0.3, Model::PlaneStrain);
    const Matrix d = m.d_matrix();
    const auto s = m.stress_full(d, {0, 0, 0}, 1e-5, 100.0);
    const auto e0 = m.thermal_strain(1e-5, 100.0);
    const double s0 = -(d[0][0] * e0[0] + d[0][1] * e0[1]);
    const double s1 = -(d[1][0] * e0[0] + d[1][1] * e0[1]);
    EXPECT_NEAR(s[0], s0, 1e-12);
    EXPECT_NEAR(s[1], s1, 1e-12);
    // sigma_zz = nu (sxx + syy) - E alpha dT = 0.3 * (-1.0) - 0.2 = -0.5.
    EXPECT_NEAR(s[2], -200.0 * 1e-3 + 0.3 * (s0 + s1), 1e-12);
    EXPECT_EQ(s[3], 0.0);
    EXPECT_EQ(s[4], 0.0);
    EXPECT_EQ(s[5], 0.0);
    // fully restrained expansion: sigma = -E alpha dT / (1 - 2 nu) in every direction
    EXPECT_NEAR(s[0], -0.5, 1e-12);
    EXPECT_NEAR(s[2], -0.5, 1e-12);
}

struct NoThermalCase {
    const char* name;
    double alpha, dt;
};

class IsotropicStressNoThermal : public ::testing::TestWithParam<NoThermalCase> {};

// A zero alpha or a zero temperature change switches off the thermal part, but sigma_zz must still
// follow from the in-plane stresses.
TEST_P(IsotropicStressNoThermal, PlaneStrainStillEvaluatesSigmaZz) {
    const Material m = mat(200.0, 0.3, Model::PlaneStrain);
    const Matrix d = m.d_matrix();
    const auto& c = GetParam();
    const auto s = m.stress_full(d, {1e-3, -2e-4, 5e-4}, c.alpha, c.dt);
    const double s0 = d[0][0] * 1e-3 + d[0][1] * -2e-4;
    const double s1 = d[1][0] * 1e-3 + d[1][1] * -2e-4;
    EXPECT_DOUBLE_EQ(s[0], s0);
    EXPECT_DOUBLE_EQ(s[1], s1);
    // About 0.3 * (0.2462 + 0.0615) = 0.0923, which a shortcut returning zero for zz would miss.
    EXPECT_DOUBLE_EQ(s[2], 0.3 * (s0 + s1));
    EXPECT_DOUBLE_EQ(s[5], d[2][2] * 5e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, IsotropicStressNoThermal,
                         ::testing::Values(NoThermalCase{"alpha0", 0.0, 100.0}, NoThermalCase{"dt0", 1e-5, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// NaN compares unequal to zero, so the thermal part is evaluated and the bad value reaches the
// stress instead of being dropped silently.
TEST(IsotropicStress, NanTemperatureCountsAsNonZero) {
    const Material m = mat(200.0, 0.3, Model::Solid3D);
    const auto s = m.stress_full(m.d_matrix(), {0, 0, 0, 0, 0, 0}, 1e-5, kNaN);
    EXPECT_TRUE(std::isnan(s[0]));
}

TEST(IsotropicStress, PlaneStressLayout) {
    const Material m = mat(1.0, 0.0, Model::PlaneStress);
    // With E = 1 and nu = 0 the shear modulus is 0.5, so a shear strain of 4 gives 2 in slot 5.
    // The three entries involving z are zero.
    const auto s = m.stress_full(m.d_matrix(), {1.0, 2.0, 4.0}, 0.0, 0.0);
    const std::array<double, 6> expected{1.0, 2.0, 0.0, 0.0, 0.0, 2.0};
    EXPECT_EQ(s, expected);
}

TEST(IsotropicStress, TooFewRowsIsInternalError) {
    const Material m = mat(1.0, 0.0, Model::Solid3D);
    // The matrix has three rows where the 3D model needs six. Its rows have full width, so the row
    // count alone is at fault.
    EXPECT_ANY_THROW(m.stress_full(Matrix(3, std::vector<double>(6, 0.0)), {0, 0, 0, 0, 0, 0}, 0.0, 0.0));
}

TEST(Constitutive, IsotropicDelegatesToMaterial) {
    const Material m = mat(2.5, 0.25, Model::Solid3D);
    // The expansion coefficient is fixed when the wrapper is made, while the temperature change is
    // passed with each call.
    const Constitutive c = Constitutive::isotropic(m, 1e-5);
    EXPECT_EQ(c.d_matrix(), m.d_matrix());
    EXPECT_EQ(c.eps0(10.0), m.thermal_strain(1e-5, 10.0));
    EXPECT_EQ(c.stress_full(c.d_matrix(), {1, 0, 0, 0, 0, 0}, 10.0), m.stress_full(m.d_matrix(), {1, 0, 0, 0, 0, 0}, 1e-5, 10.0));
}

TEST(OrthotropicLaw, PlaneStressInitialStrainAt0And90) {
    const auto o = carbon();
    const Constitutive c0 = Constitutive::orthotropic(o, 0.0, Model::PlaneStress);
    const Constitutive c90 = Constitutive::orthotropic(o, 90.0, Model::PlaneStress);
    const auto a = c0.eps0(10.0);
    const auto b = c90.eps0(10.0);
    EXPECT_DOUBLE_EQ(a[0], o.alpha1 * 10.0);
    EXPECT_DOUBLE_EQ(a[1], o.alpha2 * 10.0);
    EXPECT_EQ(a[2], 0.0);
    // At 90 degrees the two coefficients change places. The comparison allows for rounding because
    // the cosine of 90 degrees is not exactly zero in floating point.
    EXPECT_NEAR(b[0], o.alpha2 * 10.0, 1e-18);
    EXPECT_NEAR(b[1], o.alpha1 * 10.0, 1e-18);
    EXPECT_NEAR(b[2], 0.0, 1e-18);
}

TEST(OrthotropicLaw, DMatricesPerModel) {
    const auto o = carbon();
    const auto q = o.q_bar(30.0);
    const auto cb = o.c_bar(30.0);
    const Matrix ps = Constitutive::orthotropic(o, 30.0, Model::PlaneStress).d_matrix();
    const Matrix pe = Constitutive::orthotropic(o, 30.0, Model::PlaneStrain).d_matrix();
    const Matrix so = Constitutive::orthotropic(o, 30.0, Model::Solid3D).d_matrix();
    // Plane strain keeps rows and columns xx, yy and xy of the full 6 by 6 stiffness. Plane stress
    // uses the reduced matrix q instead, so the two must not be mixed up.
    const int idx[3] = {0, 1, 5};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(ps[i][j], q[i][j]);
            EXPECT_EQ(pe[i][j], cb[idx[i]][idx[j]]);
        }
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(so[i][j], cb[i][j]);
}

// Plane strain: the in-plane initial strain must give the in-plane stress of
// free expansion with zz held, and sigma_zz must equal that of the 3D law.
TEST(OrthotropicLaw, PlaneStrainMatchesRestrained3D) {
    const auto o = carbon();
    const double angle = 30.0, dt = 50.0;
    const Constitutive pe = Constitutive::orthotropic(o, angle, Model::PlaneStrain);
    const Constitutive so = Constitutive::orthotropic(o, angle, Model::Solid3D);
    const std::vector<double> e2{1e-4, -3e-4, 2e-4};
    // The same strain in six entries, with zz held at zero and the shear moved from slot 2 to slot
    // 5.
    const std::vector<double> e3{1e-4, -3e-4, 0.0, 0.0, 0.0, 2e-4};
    const auto s2 = pe.stress_full(pe.d_matrix(), e2, dt);
    const auto s3 = so.stress_full(so.d_matrix(), e3, dt);
    // Slots 3 and 4, the other two shear stresses, are not compared. The fixed part of the
    // tolerance keeps small components from failing on rounding.
    for (int k : {0, 1, 2, 5}) EXPECT_NEAR(s2[k], s3[k], 1e-9 * std::abs(s3[0]) + 1e-3) << k;
}

TEST(OrthotropicLaw, ZeroTemperatureChangeGivesNoInitialStrainInStress) {
    const auto o = carbon();
    const Constitutive c = Constitutive::orthotropic(o, 45.0, Model::PlaneStress);
    const auto d = c.d_matrix();
    const auto s = c.stress_full(d, {1e-4, 0, 0}, 0.0);
    EXPECT_DOUBLE_EQ(s[0], d[0][0] * 1e-4);
    // At 45 degrees stretching and shear are coupled, so a pure x strain also gives shear stress
    // through D[2][0].
    EXPECT_DOUBLE_EQ(s[5], d[2][0] * 1e-4);
}

}  // namespace
