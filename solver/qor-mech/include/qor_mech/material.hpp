// Elastic laws of the continuum elements.
//
// Material: isotropic E, nu, thickness and the model (plane stress, plane
// strain, 3D solid). Constitutive: either an isotropic material with a thermal
// expansion coefficient alpha, or an orthotropic ply turned by an angle (degrees)
// about z. For each law: the elasticity matrix D (3x3 in the plane, 6x6 in 3D),
// the stress-free strain of a temperature change dT, and the full six-component
// stress of a strain, including sigma_zz of plane strain.
//
// Voigt order with engineering shears: (xx, yy, xy) in the plane; (xx, yy, zz,
// yz, xz, xy) in 3D and for every full stress. The law operations do not check
// their inputs (nu = 0.5 gives infinite entries; plies must have passed
// Orthotropic::validate).
#pragma once

#include "qor_mech/composite/orthotropic.hpp"
#include "qor_mech/types.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qor_mech {

enum class Model : std::uint8_t { PlaneStress = 0, PlaneStrain = 1, Solid3D = 2 };

constexpr std::string_view model_name(Model m) {
    switch (m) {
        case Model::PlaneStress: return "PlaneStress";
        case Model::PlaneStrain: return "PlaneStrain";
        case Model::Solid3D: return "Solid3D";
    }
    return "?";
}
constexpr unsigned model_dim(Model m) { return m == Model::Solid3D ? 3 : 2; }
constexpr unsigned strain_size(Model m) { return m == Model::Solid3D ? 6 : 3; }

struct Material {
    double youngs_modulus = 0.0;
    double poisson_ratio = 0.0;
    double thickness = 1.0;
    Model model = Model::Solid3D;

    Matrix d_matrix() const;
    std::vector<double> thermal_strain(double alpha, double dt) const;
    std::array<double, 6> stress_full(const Matrix& d, const std::vector<double>& strain,
                                      double alpha, double dt) const;
    // Thickness factor of the element integrals: the thickness in 2D, 1 in 3D.
    double thickness_factor() const { return model == Model::Solid3D ? 1.0 : thickness; }
};

struct Constitutive {
    enum class Kind : std::uint8_t { Isotropic, Orthotropic };
    Kind kind = Kind::Isotropic;
    // Isotropic
    double alpha = 0.0;
    Material material;
    // Orthotropic
    composite::Orthotropic ply;
    double angle = 0.0;
    Model ortho_model = Model::Solid3D;

    static Constitutive isotropic(const Material& m, double alpha) {
        Constitutive c;
        c.kind = Kind::Isotropic;
        c.material = m;
        c.alpha = alpha;
        return c;
    }
    static Constitutive orthotropic(const composite::Orthotropic& ply, double angle, Model model) {
        Constitutive c;
        c.kind = Kind::Orthotropic;
        c.ply = ply;
        c.angle = angle;
        c.ortho_model = model;
        return c;
    }

    Model model() const { return kind == Kind::Isotropic ? material.model : ortho_model; }
    Matrix d_matrix() const;
    std::vector<double> eps0(double dt) const;
    std::array<double, 6> stress_full(const Matrix& d, const std::vector<double>& strain, double dt) const;
};

}  // namespace qor_mech
