// Material of the creep analysis: isotropic elasticity and the Norton-Bailey
// law with time hardening  d(eps_cr)/dt = A sigma^n t^m,  so that under a
// constant stress  eps_cr = A sigma^n t^(m+1) / (m+1).
#pragma once

#include <optional>
#include <string>

namespace qor_mech::creep {

struct CreepMaterial {
    double youngs_modulus = 0.0;
    double poisson_ratio = 0.0;
    double a = 0.0;  // creep coefficient A
    double n = 1.0;  // stress exponent
    double m = 0.0;  // time exponent

    // The first failed check's message, or nothing.
    std::optional<std::string> validate() const;
};

}  // namespace qor_mech::creep
