// Norton-Bailey creep at one integration point, backward Euler over a time
// step whose time integral of A t^m is dI (dI = 0: elastic response).
//
//   q + 3G dI q^n = q_tr  (q_tr: von Mises stress of the trial deviator s)
//   sigma = K tr I + (q / q_tr) s,  eps_c += sqrt(3/2) dp s/|s|,  dp = (q_tr - q) / (3G)
//
// q is found by Newton's method from q_tr (|d| <= 1e-15 q_tr, at most 200
// corrections, never an error). Consistent tangent:
//   K 1 1^T + 2G theta I_dev - 2G (beta / (1 + beta) - (1 - theta)) N N^T,
//   theta = q / q_tr, beta = 3G dI n q^(n-1).
// The state layout is the plasticity point law's: creep strain in
// plastic_strain (tensor shears), equivalent creep strain in
// eq_plastic_strain; strain_zz is copied through.
#pragma once

#include "qor_mech/creep/creep_material.hpp"
#include "qor_mech/plasticity/point_state.hpp"

namespace qor_mech::creep {

plasticity::PointResponse creep_update(const CreepMaterial& material, const plasticity::Voigt6& strain,
                                       const plasticity::PointState& committed, double d_integral);

}  // namespace qor_mech::creep
