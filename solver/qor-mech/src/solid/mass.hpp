// Consistent element mass matrix
//
//   M[a*dim + c][b*dim + c] = sum_points w |J| rho t N_a N_b
//
// block-diagonal in the components, not lumped. Rule: 2 points per direction
// for Tri3, Quad4, Tet4, Hex8; 3 for Tri6, Quad9, Tet10. For tetrahedra the
// rule is not exact for N_a N_b and M is what the rule gives; the sum of all
// entries of one component is rho t V exactly for every type.
// Errors as `element::eval_cell`. Pure; cells may be computed concurrently.
#pragma once

#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <span>

namespace qor_mech::solid {

Matrix mass(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t);

}  // namespace qor_mech::solid
