// Integration-point state and point laws of the incremental solver.
//
// Strains handed to a point law have six components xx, yy, zz, yz, xz, xy
// with engineering shears (gamma = 2 eps); the inelastic strain kept in a
// state has tensor shears; stresses are physical. A point law maps a total
// strain and the committed state of the point (start of the increment) to the
// tangent (6 x 6, columns against engineering shears), the stress and the
// trial state. The J2 return map and the creep law share this layout: the
// creep law keeps its creep strain in `plastic_strain` and its equivalent
// creep strain in `eq_plastic_strain`. Laws copy `strain_zz` through; only
// the plane-stress driver of point_update changes it.
#pragma once

#include <array>
#include <functional>

namespace qor_mech::plasticity {

using Voigt6 = std::array<double, 6>;
using Tangent6 = std::array<std::array<double, 6>, 6>;

struct PointState {
    Voigt6 plastic_strain{};         // tensor shears
    Voigt6 stress{};                 // stress of the last update
    double eq_plastic_strain = 0.0;  // accumulated equivalent inelastic strain
    double strain_zz = 0.0;          // out-of-plane strain of the plane-stress driver
};

struct PointResponse {
    Tangent6 tangent{};
    Voigt6 stress{};
    PointState state;
};

using PointLaw = std::function<PointResponse(const Voigt6& strain, const PointState& committed)>;

// The isotropic elastic tangent: K + 4G/3 on the normal diagonal, K - 2G/3
// between normal places, G on the shear diagonal.
Tangent6 elastic_tangent(double bulk, double shear);

// The elastic trial of a point law: the trace and the deviator
// s = 2G dev(eps - eps_p) of the elastic strain (tensor shears).
struct ElasticTrial {
    double trace = 0.0;
    Voigt6 deviator{};
};

ElasticTrial elastic_trial(const Voigt6& strain, const PointState& committed, double shear);

// |s| of a deviator with tensor shears (shear products counted twice).
double deviator_norm(const Voigt6& s);

// The purely elastic response to a trial: sigma = K tr I + s, the elastic
// tangent, the committed state with the new stress.
PointResponse elastic_response(const ElasticTrial& trial, const PointState& committed, double bulk, double shear);

}  // namespace qor_mech::plasticity
