#include "qor_mech/fatigue/fatigue_material.hpp"

#include <cmath>

namespace qor_mech::fatigue {

std::optional<std::string> FatigueMaterial::validate() const {
    for (double v : {e, su, sy, sigma_f, eps_f, k_prime, n_prime})
        if (!(std::isfinite(v) && v > 0.0))
            return std::string("fatigue data: E, S_u, S_y, sigma_f', eps_f', K' and n' must be positive");
    if (!(b < 0.0 && c < 0.0)) return std::string("fatigue exponents b and c must be negative");
    // A NaN or negative limit never compared true and so dropped the endurance limit unsaid.
    if (se && !(std::isfinite(*se) && *se > 0.0))
        return std::string("the endurance limit S_e must be a positive number, or absent for none");
    if (!(sy <= su * 1.000000000001)) return std::string("the yield strength cannot exceed the tensile strength");
    return std::nullopt;
}

}  // namespace qor_mech::fatigue
