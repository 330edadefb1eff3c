/*
 * Checks the elastic and creep constants and returns the first violated bound as a sentence.
 */
#include "qor_mech/creep/creep_material.hpp"

#include <cmath>

namespace qor_mech::creep {

std::optional<std::string> CreepMaterial::validate() const {
    if (!(youngs_modulus > 0.0 && poisson_ratio > -1.0 && poisson_ratio < 0.5))
        return std::string("creep material: need E > 0 and -1 < nu < 0.5");
    if (!(a == 0.0 || (std::isfinite(a) && a > 0.0)))
        return std::string("creep coefficient A must be zero or positive");
    if (!(std::isfinite(n) && n >= 1.0)) return std::string("creep exponent n must be 1 or more");
    // With m > -1 the exponent m + 1 is positive, so solve_creep can divide by it and start at t =
    // 0.
    if (!(m > -1.0 && m <= 0.0)) return std::string("time exponent m must satisfy -1 < m <= 0");
    return std::nullopt;
}

}  // namespace qor_mech::creep
