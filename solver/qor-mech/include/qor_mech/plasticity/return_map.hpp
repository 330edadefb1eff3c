// Von Mises (J2) plasticity with linear isotropic hardening: radial return
// and its consistent tangent, with G = E / (2 (1 + nu)), K = E / (3 (1 - 2 nu)).
//
//   s = 2G dev(eps - eps_p),  R = sqrt(2/3) (sigma_y + H alpha),  f = |s| - R
//   f <= 1e-10 R: elastic predictor (a point on the yield surface unloads
//           elastically whatever the round-off sign of f)
//   else:   dgamma = f / (2G + 2H/3),  n = s / |s|,
//           sigma = K tr I + s - 2G dgamma n,  eps_p += dgamma n,
//           alpha += sqrt(2/3) dgamma
//   C = K 1 1^T + 2G theta I_dev - 2G theta_bar n n^T,
//   theta = 1 - 2G dgamma / |s|,  theta_bar = 1 / (1 + H / (3G)) - (1 - theta)
//
// In uniaxial tension the stress-strain slope after yield is E H / (E + H).
// Never fails.
#pragma once

#include "qor_mech/plasticity/point_state.hpp"

namespace qor_mech::plasticity {

struct PlasticMaterial {
    double youngs_modulus = 0.0;
    double poisson_ratio = 0.0;
    double yield_stress = 0.0;
    double hardening = 0.0;  // slope of the yield stress against alpha
};

PointResponse return_map(const PlasticMaterial& material, const Voigt6& strain, const PointState& committed);

}  // namespace qor_mech::plasticity
