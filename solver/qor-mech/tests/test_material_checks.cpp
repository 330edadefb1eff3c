/*
 * Runs the validation of creep and fatigue material data and compares the exact refusal sentence,
 * where an empty result means accepted. Creep data goes through a table of cases, while the
 * fatigue test starts from an accepted set and alters one value at a time.
 */
#include "qor_mech/creep/creep_material.hpp"
#include "qor_mech/fatigue/fatigue_material.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using qor_mech::creep::CreepMaterial;
using qor_mech::fatigue::FatigueMaterial;

struct CreepCase {
    CreepMaterial m;
    const char* message;
};

class CreepValidate : public ::testing::TestWithParam<CreepCase> {};

TEST_P(CreepValidate, FirstFailure) {
    auto r = GetParam().m.validate();
    // A null message means acceptance, so it is tested before the comparison, which needs a real
    // string.
    if (!GetParam().message) EXPECT_FALSE(r.has_value()) << *r;
    else EXPECT_EQ(r.value_or("(none)"), GetParam().message);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The limits are probed from both sides: nu = -1 and m = -1 are refused as open ends, m = 0 is
// accepted, and A passes as either signed zero but not as infinity.
INSTANTIATE_TEST_SUITE_P(Cases, CreepValidate, ::testing::Values(
    CreepCase{{200e9, 0.3, 1e-20, 3, -0.5}, nullptr},
    CreepCase{{200e9, -1.0, 1e-20, 3, 0}, "creep material: need E > 0 and -1 < nu < 0.5"},
    CreepCase{{kNaN, 0.3, 1e-20, 3, 0}, "creep material: need E > 0 and -1 < nu < 0.5"},
    CreepCase{{200e9, 0.3, 0.0, 3, 0}, nullptr},
    CreepCase{{200e9, 0.3, -0.0, 3, 0}, nullptr},
    CreepCase{{200e9, 0.3, kInf, 3, 0}, "creep coefficient A must be zero or positive"},
    CreepCase{{200e9, 0.3, -1e-20, 3, 0}, "creep coefficient A must be zero or positive"},
    CreepCase{{200e9, 0.3, 1e-20, 0.5, 0}, "creep exponent n must be 1 or more"},
    CreepCase{{200e9, 0.3, 1e-20, 3, -1.0}, "time exponent m must satisfy -1 < m <= 0"},
    CreepCase{{200e9, 0.3, 1e-20, 3, 0.1}, "time exponent m must satisfy -1 < m <= 0"}));

FatigueMaterial steel() { return {200e9, 500e6, 300e6, 900e6, -0.1, 0.5, -0.6, 800e6, 0.15, std::nullopt}; }

TEST(FatigueValidate, Checks) {
    EXPECT_FALSE(steel().validate().has_value());
    auto m = steel();
    m.sy = m.su;
    EXPECT_FALSE(m.validate().has_value());
    // Equality passed just above; a relative excess of 1e-11 is far beyond double rounding, so it
    // must be refused.
    m.sy = m.su * (1 + 1e-11);
    EXPECT_EQ(m.validate().value_or(""), "the yield strength cannot exceed the tensile strength");
    m = steel();
    m.k_prime = kNaN;
    EXPECT_EQ(m.validate().value_or(""),
              "fatigue data: E, S_u, S_y, sigma_f', eps_f', K' and n' must be positive");
    m = steel();
    m.c = 0.0;
    EXPECT_EQ(m.validate().value_or(""), "fatigue exponents b and c must be negative");
}

}  // namespace
