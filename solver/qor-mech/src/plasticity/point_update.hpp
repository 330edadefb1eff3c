// A point law evaluated for the strain vector of an element model.
//
//   Solid3D      6 components, passed unchanged; 6-vector and 6 x 6 tangent.
//   PlaneStrain  4 components (xx, yy, zz, xy) or 3 (xx, yy, xy); the law
//                gets the missing places as 0 and the result keeps the
//                model's places of stress and tangent.
//   PlaneStress  3 components (xx, yy, xy): Newton iteration on the
//                out-of-plane strain e (start: the state's strain_zz, at most
//                50 law evaluations) until sigma_zz vanishes, i.e.
//                |sigma_zz| < 1e-300 or <= 1e-12 max|sigma_i|; after the 50th
//                evaluation 1e-8 max|sigma_i| still passes. The tangent is
//                condensed: C'_ij = C_ij - C_i,zz C_zz,j / C_zz.
//
// Errors (plane stress only): "plane-stress iteration: no stiffness through
// the thickness" (C_zz not positive) and "plane-stress iteration did not reach
// sigma_zz = 0".
#pragma once

#include "qor_mech/material.hpp"
#include "qor_mech/plasticity/point_state.hpp"

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::plasticity {

struct PointUpdate {
    std::vector<double> stress;               // the model's components
    Matrix tangent;                           // square, the model's components
    PointState state;
};

// Strain components per point of an element model: 3, 4 or 6.
std::size_t model_strain_size(Model model);

std::variant<PointUpdate, std::string> point_update(Model model, const PointLaw& law,
                                                    std::span<const double> strain, const PointState& committed);

}  // namespace qor_mech::plasticity
