// Fatigue evaluation: equivalent stresses, both life laws, cycle, damage,
// safety and the input checks.
#include "qor_mech/fatigue/evaluate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace qor_mech::fatigue;

namespace {

// The values are matched to the fields of FatigueMaterial by position, so reordering the struct
// would silently reassign them. The last one is the optional endurance limit se, which several
// tests reset to get the bare stress-life line.
FatigueMaterial steel() {
    FatigueMaterial m{210e9, 600e6, 350e6, 900e6, -0.087, 0.59, -0.58, 990e6, 0.15, 300e6};
    return m;
}

FatigueSettings settings(MeanCorrection mean = MeanCorrection::None) {
    FatigueSettings s;
    s.mean = mean;
    return s;
}

}  // namespace

TEST(Fatigue, PrincipalAndEquivalent) {
    const StressRow s{100, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(equivalent(s, Equivalent::SignedVonMises), 100.0);
    EXPECT_DOUBLE_EQ(equivalent({-100, 0, 0, 0, 0, 0}, Equivalent::SignedVonMises), -100.0);
    // Hydrostatic compression has zero von Mises stress but a negative trace, so the sign survives
    // as -0.0. EXPECT_EQ treats -0.0 as equal to 0.0, and signbit is what tells them apart.
    const double hydro = equivalent({-5, -5, -5, 0, 0, 0}, Equivalent::SignedVonMises);
    EXPECT_EQ(hydro, 0.0);
    EXPECT_TRUE(std::signbit(hydro));
    const auto p = principal({0, 0, 0, 0, 0, 10});
    EXPECT_NEAR(p[0], 10, 1e-12);
    EXPECT_NEAR(p[1], 0, 1e-12);
    EXPECT_NEAR(p[2], -10, 1e-12);
    // The principal values are 10, 0 and -50: MaxPrincipal keeps the one of largest magnitude with
    // its sign, and Tresca gives the spread 10 + 50 = 60 with that same sign.
    EXPECT_NEAR(equivalent({-50, 10, 0, 0, 0, 0}, Equivalent::MaxPrincipal), -50, 1e-12);
    EXPECT_NEAR(equivalent({-50, 10, 0, 0, 0, 0}, Equivalent::SignedTresca), -60, 1e-12);
}

TEST(Fatigue, BasquinClosedForm) {
    FatigueMaterial m = steel();
    m.se.reset();
    const FatiguePoint p = evaluate_point(m, settings(), {400e6, 0, 0, 0, 0, 0});
    // The 0.5 turns reversals into cycles: (400/900)^(1/-0.087) is about 1.12e4 reversals, so
    // about 5.6e3 cycles. Against the default design life of 1e6 cycles the damage is then near
    // 179.
    EXPECT_NEAR(p.life / (0.5 * std::pow(400e6 / 900e6, 1.0 / -0.087)), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.amplitude, 400e6);
    EXPECT_EQ(p.mean, 0.0);
    EXPECT_DOUBLE_EQ(p.damage, 1e6 / p.life);
}

TEST(Fatigue, EnduranceLimitAndStaticLoad) {
    // Below both S_e and the line's value at 1e20 reversals (16.4 MPa here) the life is infinite.
    const FatiguePoint at = evaluate_point(steel(), settings(), {16e6, 0, 0, 0, 0, 0});
    EXPECT_TRUE(std::isinf(at.life));
    EXPECT_EQ(at.damage, 0.0);
    FatigueSettings st = settings();
    // At R = 1 the cycle's minimum equals its maximum, so the amplitude is zero and even 500 MPa
    // gives an infinite life.
    st.load_ratio = 1.0;
    const FatiguePoint stat = evaluate_point(steel(), st, {500e6, 0, 0, 0, 0, 0});
    EXPECT_EQ(stat.amplitude, 0.0);
    EXPECT_TRUE(std::isinf(stat.life) && std::isinf(stat.safety));
    st.strain_life = true;  // the strain-life law ignores the endurance limit
    st.load_ratio = -1.0;
    EXPECT_TRUE(std::isfinite(evaluate_point(steel(), st, {250e6, 0, 0, 0, 0, 0}).life));
}

// The knee at S_e = 300 MPa: the line gives 1.52e5 cycles there, and the lives and the safety
// factors on either side follow the line, never more.
class FatigueKnee : public ::testing::TestWithParam<double> {};

TEST_P(FatigueKnee, LifeAndSafetyFollowTheLine) {
    const double a = GetParam();
    FatigueMaterial line = steel();
    line.se.reset();
    // p keeps the endurance limit and q lacks it. At 270 MPa, below the limit, p must still have
    // the line's finite life of about 5.1e5 cycles.
    const FatiguePoint p = evaluate_point(steel(), settings(), {a, 0, 0, 0, 0, 0});
    const FatiguePoint q = evaluate_point(line, settings(), {a, 0, 0, 0, 0, 0});
    EXPECT_NEAR(p.life / (0.5 * std::pow(a / 900e6, 1.0 / -0.087)), 1.0, 1e-12);
    EXPECT_NEAR(p.safety / q.safety, 1.0, 1e-9);
    // The allowable amplitude is the line at 1e6 cycles, that is 2e6 reversals; at 270 MPa the
    // factor is about 0.94.
    EXPECT_NEAR(p.safety, 900e6 * std::pow(2e6, -0.087) / a, 1e-9 * p.safety);  // 254.8 MPa / a
    EXPECT_DOUBLE_EQ(p.damage, 1e6 / p.life);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, FatigueKnee, ::testing::Values(297e6, 300e6, 303e6, 270e6));

TEST(Fatigue, LifeIsContinuousAtTheEnduranceLimit) {
    // A step of 1e-9 to either side moves the life by only about 2e-8 in relative terms, so a jump
    // at the limit would break the 1e-6 tolerance.
    const double below = cycles(steel(), settings(), 300e6 * (1 - 1e-9), 0.0);
    const double above = cycles(steel(), settings(), 300e6 * (1 + 1e-9), 0.0);
    EXPECT_TRUE(std::isfinite(below));
    EXPECT_NEAR(below / above, 1.0, 1e-6);
    EXPECT_NEAR(above, 1.52e5, 0.01e5);
}

TEST(Fatigue, CompressiveMeanUnderGoodmanAndMorrow) {
    FatigueMaterial m = steel();
    m.se.reset();
    const double n_none = cycles(m, settings(MeanCorrection::Goodman), 300e6, 0.0);
    // Goodman gives no credit for compression, so the life is exactly that of zero mean, whereas
    // Morrow lengthens it.
    EXPECT_EQ(cycles(m, settings(MeanCorrection::Goodman), 300e6, -100e6), n_none);
    EXPECT_GT(cycles(m, settings(MeanCorrection::Morrow), 300e6, -100e6), n_none);
    // A tensile mean of 600 MPa uses up the whole Goodman line, and the life is zero rather than a
    // negative or undefined number.
    EXPECT_EQ(cycles(m, settings(MeanCorrection::Goodman), 300e6, 600e6), 0.0);
}

TEST(Fatigue, SafetyAtTheDesignLifeIsOne) {
    FatigueMaterial m = steel();
    m.se.reset();
    FatigueSettings st = settings();
    const double a = 900e6 * std::pow(2.0 * 1e5, -0.087);  // N = 1e5 exactly
    st.design_cycles = 1e5;
    EXPECT_NEAR(evaluate_point(m, st, {a, 0, 0, 0, 0, 0}).safety, 1.0, 1e-9);
}

TEST(Fatigue, StrainLifeSolvesNeuberAndCoffinManson) {
    const FatigueMaterial m = steel();
    FatigueSettings st = settings();
    st.strain_life = true;
    const double a = 400e6;
    const double n = cycles(m, st, a, 0.0);
    // Check the two equations at the returned life.
    const double target = a * a / m.e;
    // Bisection for the local stress s in Neuber's rule, s * strain(s) = a^2 / E. The bracket
    // holds because at s = a the elastic part alone reaches the target and the plastic part adds
    // to it.
    double lo = 0, hi = a;
    for (int i = 0; i < 200; ++i) {
        const double s = 0.5 * (lo + hi);
        (s * (s / m.e + std::pow(s / m.k_prime, 1 / m.n_prime)) > target ? hi : lo) = s;
    }
    const double eps = lo / m.e + std::pow(lo / m.k_prime, 1 / m.n_prime);
    const double rev = 2.0 * n;
    EXPECT_NEAR((m.sigma_f / m.e * std::pow(rev, m.b) + m.eps_f * std::pow(rev, m.c)) / eps, 1.0, 1e-9);
}

struct CheckCase {
    double load_ratio, design_cycles, strength_factor, scale;
    const char* message;
};

class FatigueChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FatigueChecks, RefuseSettings) {
    const CheckCase& c = GetParam();
    FatigueSettings st;
    st.load_ratio = c.load_ratio;
    st.design_cycles = c.design_cycles;
    st.strength_factor = c.strength_factor;
    st.scale = c.scale;
    const std::vector<StressRow> rows{{1, 0, 0, 0, 0, 0}};
    auto out = evaluate(steel(), st, rows);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), c.message);
}

constexpr const char* kDesign = "fatigue: design life > 0, a finite load factor and 0 < strength factor <= 1";

// NaN compares false with every number, so it is refused only if the check amounts to not (R <= 1)
// rather than R > 1.
INSTANTIATE_TEST_SUITE_P(Cases, FatigueChecks,
                         ::testing::Values(CheckCase{2.0, 1e6, 1.0, 1.0, "load ratio R must be at most 1"},
                                           CheckCase{NAN, 1e6, 1.0, 1.0, "load ratio R must be at most 1"},
                                           CheckCase{-1.0, 0.0, 1.0, 1.0, kDesign},
                                           CheckCase{-1.0, 1e6, 0.0, 1.0, kDesign},
                                           CheckCase{-1.0, 1e6, 1.5, 1.0, kDesign},
                                           CheckCase{-1.0, 1e6, 1.0, INFINITY, kDesign}));
