// qor_fv::turbulence::SstState: the fields of Menter's k-omega SST model held
// by an incompressible solver while the flow is turbulent.
#pragma once

#include <vector>

namespace qor_fv::turbulence {

struct SstState {
    std::vector<double> k;              // turbulent kinetic energy per cell, m^2/s^2
    std::vector<double> omega;          // specific dissipation rate per cell, 1/s
    std::vector<double> wall_distance;  // fixed when the model is switched on, m
    double relaxation = 0.9;            // under-relaxation of the k and omega equations
};

// The old time levels of k and omega (transient runs).
struct SstOld {
    std::vector<double> k_old, k_old2, omega_old, omega_old2;
};

}  // namespace qor_fv::turbulence
