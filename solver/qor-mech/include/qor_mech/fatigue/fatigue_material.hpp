// Material of the fatigue evaluation: strengths and the strain-life and
// cyclic stress-strain constants.
#pragma once

#include <optional>
#include <string>

namespace qor_mech::fatigue {

struct FatigueMaterial {
    double e = 0.0;        // elastic modulus E
    double su = 0.0;       // tensile strength S_u
    double sy = 0.0;       // yield strength S_y
    double sigma_f = 0.0;  // fatigue strength coefficient sigma_f'
    double b = 0.0;        // fatigue strength exponent
    double eps_f = 0.0;    // fatigue ductility coefficient eps_f'
    double c = 0.0;        // fatigue ductility exponent
    double k_prime = 0.0;  // cyclic strength coefficient K'
    double n_prime = 0.0;  // cyclic strain-hardening exponent n'
    std::optional<double> se;  // endurance limit S_e; none: the S-N curve never flattens

    std::optional<std::string> validate() const;
};

}  // namespace qor_mech::fatigue
