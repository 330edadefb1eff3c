// Ply failure indices and strength ratios.
#include "qor_mech/composite/failure.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qor_mech::composite;

namespace {
// Compressive strengths are stored as positive magnitudes, so the tests negate Xc to build a
// compressive stress.
const PlyStrengths kS{1500e6, 1200e6, 40e6, 246e6, 68e6};
constexpr Stress12 kZero{0, 0, 0};
}  // namespace

TEST(PlyFailure, ZeroStress) {
    // With no proportional stress, no multiplier can bring the ply to failure, so the ratios are
    // infinite while the indices are zero.
    const PlyFailure f = failure(kS, kZero, kZero, kZero);
    EXPECT_EQ(f.max_stress, 0.0);
    EXPECT_EQ(f.tsai_hill, 0.0);
    EXPECT_EQ(f.tsai_wu, 0.0);
    EXPECT_TRUE(std::isinf(f.ratio_max_stress));
    EXPECT_TRUE(std::isinf(f.ratio_tsai_hill));
    EXPECT_TRUE(std::isinf(f.ratio_tsai_wu));
}

TEST(PlyFailure, UniaxialAtTheStrength) {
    const Stress12 t{kS.Xt, 0, 0};
    // The arguments after the strengths are the total, fixed and proportional stresses, with total
    // = fixed + proportional. The ratio scales only the last.
    const PlyFailure f = failure(kS, t, kZero, t);
    EXPECT_DOUBLE_EQ(f.max_stress, 1.0);
    EXPECT_DOUBLE_EQ(f.tsai_hill, 1.0);
    EXPECT_DOUBLE_EQ(f.ratio_max_stress, 1.0);
    EXPECT_NEAR(f.ratio_tsai_hill, 1.0, 1e-13);
    EXPECT_NEAR(f.ratio_tsai_wu, 1.0, 1e-13);
    const Stress12 c{-kS.Xc, 0, 0};
    const PlyFailure g = failure(kS, c, kZero, c);
    EXPECT_DOUBLE_EQ(g.max_stress, 1.0);
    EXPECT_DOUBLE_EQ(g.tsai_hill, 1.0);
}

TEST(PlyFailure, ThermalStressBeyondTsaiHillGivesZero) {
    // The fixed part alone gives a Tsai-Hill index of (80/40)^2 = 4, already past 1 before any
    // load is applied, hence a ratio of exactly 0.
    const Stress12 fixed{0, 2.0 * kS.Yt, 0}, prop{1e6, 0, 0};
    const Stress12 total{1e6, 2.0 * kS.Yt, 0};
    EXPECT_EQ(failure(kS, total, fixed, prop).ratio_tsai_hill, 0.0);
}

TEST(PlyFailure, UnloadingComponentReachesTheCompressionStrength) {
    // The proportional part reverses the fixed tension: 100e6 - 200e6 R = -1200e6 gives R = 6.5.
    // Choosing the limit by the sign of the fixed stress would miss this.
    const Stress12 fixed{100e6, 0, 0}, prop{-200e6, 0, 0};
    const Stress12 total{-100e6, 0, 0};
    EXPECT_DOUBLE_EQ(failure(kS, total, fixed, prop).ratio_max_stress, (-kS.Xc - 100e6) / -200e6);
}

TEST(PlyFailure, EqualStrengthsGiveInverseRootOfTheIndex) {
    // Equal tensile and compressive strengths cancel the linear Tsai-Wu terms, leaving an index
    // that grows with R squared.
    const PlyStrengths s{1000e6, 1000e6, 50e6, 50e6, 60e6};
    const Stress12 p{300e6, 20e6, 10e6};
    const PlyFailure f = failure(s, p, kZero, p);
    EXPECT_NEAR(f.ratio_tsai_wu, 1.0 / std::sqrt(f.tsai_wu), 1e-12);
}
