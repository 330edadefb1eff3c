// Elements of frame structures, six unknowns per node in the order ux, uy,
// uz, rx, ry, rz (right-handed rotations): the two-node Timoshenko beam and
// the flat four-node shell (quad4 membrane with incompatible modes, the MITC4
// plate and a small drilling stiffness; isotropic or a symmetric laminate).
//
// Element matrices are ordered node by node in the element's node order
// (beam 12 x 12, shell 24 x 24), dense by rows, in the element's local axes.
// A rotation matrix whose rows are the local axes turns model-axis vectors
// into local ones. All routines are pure; failures are message strings.
//
// Beam axes: x from n1 to n2; y is `up` made perpendicular to x (model z, or
// model y for a member within 25.8 degrees of z, when `up` is along the
// member or zero); z = x cross y. `iz` resists bending in the x-y plane.
// Shell axes: e1 along the xi direction (X2 + X3) - (X1 + X4), e3 along the
// normal (xi direction cross eta direction), e2 = e3 cross e1; a warped
// element is projected on the plane through its centre.
#pragma once

#include "qor_mech/composite/laminate.hpp"
#include "qor_mech/types.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qor_mech::structural {

using Axes = std::array<Vec3, 3>;  // rows ex, ey, ez

struct Beam {
    unsigned n1 = 0, n2 = 0;
    double area = 0.0, iy = 0.0, iz = 0.0, j = 0.0;
    double ky = 0.0, kz = 0.0;  // shear area factors; 0 ignores shear deformation
    double e = 0.0, nu = 0.0;
    double density = 0.0;
    Vec3 up{0.0, 0.0, 1.0};
    Vec3 load{0.0, 0.0, 0.0};  // uniform load per unit length, model axes

    struct Frame {
        Axes axes;
        double length;
    };
    std::variant<Frame, std::string> frame(std::span<const Vec3> coords) const;
    Matrix local_stiffness(double length) const;
    // Consistent mass without shear deformation or rotary inertia of bending.
    Matrix local_mass(double length) const;
};

struct Shell {
    std::optional<composite::Laminate> layup;
    Vec3 reference{1.0, 0.0, 0.0};
    std::array<unsigned, 4> nodes{};
    double thickness = 0.0;
    double e = 0.0, nu = 0.0;
    double density = 0.0;
    double pressure = 0.0;  // along the normal

    struct Frame {
        std::array<std::array<double, 2>, 4> corners;  // local x, y in node order
        Axes axes;
        Vec3 centre;
    };
    std::variant<Frame, std::string> frame(std::span<const Vec3> coords) const;
    // Degrees from the projected reference to e1 (0 without a lay-up).
    double reference_angle(const Axes& axes) const;
    std::variant<Matrix, std::string> local_stiffness_in(const Frame& frame) const;
    // Lumped diagonal mass in element axes.
    Matrix local_mass(const Frame& frame) const;
    // Area of the projected element: half the cross product of the diagonals.
    static double area(const Frame& frame);
};

// The 3 x 3 rotation of an element's axes (rows).
Matrix rotation(const Axes& axes);

}  // namespace qor_mech::structural
