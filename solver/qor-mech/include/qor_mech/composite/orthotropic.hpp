// qor_mech::composite::Orthotropic: engineering constants of one ply or of an
// orthotropic solid in its material axes (1 along the fibres, 2 across them in
// the ply plane, 3 through the thickness).
//
// Voigt order with engineering shears: (xx, yy, xy) in the plane, (xx, yy, zz,
// yz, xz, xy) in 3D. A positive angle (degrees) turns axis 1 from x towards y
// about z. q_bar, c_bar and alpha_3d assume a ply that passed validate();
// on other constants they return inf/NaN entries, never an error.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

namespace qor_mech::composite {

struct PlyStrengths {
    double Xt, Xc, Yt, Yc, S;
};

using Mat3 = std::array<std::array<double, 3>, 3>;
using Mat6 = std::array<std::array<double, 6>, 6>;

struct Orthotropic {
    std::optional<PlyStrengths> strengths;
    double E1 = 0, E2 = 0, E3 = 0;
    double nu12 = 0, nu13 = 0, nu23 = 0;
    double G12 = 0, G13 = 0, G23 = 0;
    double alpha1 = 0, alpha2 = 0, alpha3 = 0;

    // The first failed check's message, or nothing.
    std::optional<std::string> validate() const;
    // Transformed reduced (plane-stress) stiffness.
    Mat3 q_bar(double angle_deg) const;
    // Transformed three-dimensional stiffness.
    Mat6 c_bar(double angle_deg) const;
    // Thermal strains per unit temperature rise in the model's axes.
    std::array<double, 6> alpha_3d(double angle_deg) const;

    // Reads the constants from a property dictionary: E1, E2, nu12, G12
    // required; E3, nu13, nu23, G13, G23, alpha1..3 and the five strengths
    // optional. Throws qor::UserError with the message for a missing key or a
    // partial set of strengths. Does not validate.
    static Orthotropic from_properties(const std::map<std::string, double>& props);
};

}  // namespace qor_mech::composite
