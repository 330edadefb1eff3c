// The carbon/epoxy ply of the orthotropic material tests.
#pragma once

#include "qor_mech/composite/orthotropic.hpp"

namespace ply_fixtures {

inline qor_mech::composite::Orthotropic carbon() {
    qor_mech::composite::Orthotropic o;
    o.E1 = 140e9;
    o.E2 = o.E3 = 10e9;
    o.nu12 = o.nu13 = 0.3;
    o.nu23 = 0.4;
    o.G12 = o.G13 = 5e9;
    o.G23 = 3.5e9;
    o.alpha1 = -0.5e-6;
    o.alpha2 = o.alpha3 = 30e-6;
    return o;
}

}  // namespace ply_fixtures
