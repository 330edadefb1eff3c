// MITC4 Reissner-Mindlin plate: bending of the bilinear quadrilateral with
// assumed covariant transverse shear tied at the edge midpoints, which keeps
// thin plates free of shear locking.
//
// Plate dofs, node-major, 3 per node: (w, beta_x, beta_y): deflection and
// the rotations of the normal as slopes (a point at height z moves in-plane
// by (z beta_x, z beta_y)). Curvatures kxx = dbx/dx, kyy = dby/dy,
// kxy = dbx/dy + dby/dx; shear strains gxz = dw/dx + bx, gyz = dw/dy + by.
// Nodes: the four local (x, y) corners in Quad4 order. D_b (3 x 3, moments per
// curvature xx, yy, xy) and C_s (2 x 2, shear forces per strain xz, yz).
//
// Integration: 2 x 2 Gauss with weights |det J|, so the node sense does not
// matter; a degenerate element (det J = 0) gives non-finite entries. No
// membrane and no drilling terms. Pure; reports no errors (sizes are
// checked as preconditions).
#pragma once

#include "qor_mech/types.hpp"

#include <array>
#include <span>

namespace qor_mech::structural {

using Point2 = std::array<double, 2>;

// 2 x 12: covariant shear strains e_xi_z (row 0) and e_eta_z (row 1) per plate
// dof at the natural point (xi, eta).
Matrix covariant_shear(double xi, double eta, std::span<const Point2> nodes);

// 12 x 12 plate stiffness: bending B_b^T D_b B_b plus assumed shear
// B_s^T C_s B_s.
Matrix mitc4_plate_section(std::span<const Point2> nodes, const Matrix& d_b, const Matrix& c_s);

}  // namespace qor_mech::structural
