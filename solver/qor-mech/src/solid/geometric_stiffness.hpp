// Geometric (initial-stress) stiffness of a solid element
//
//   K_g[a*dim + c][b*dim + c] = sum_points w |J| t  grad N_a . sigma . grad N_b
//
// over the default Gauss rule of the type, with j, k of sigma_jk over the
// first dim coordinates. Symmetric when sigma is. Errors as
// `element::eval_cell`. Pure; the stress function is shared read-only by
// concurrent callers.
#pragma once

#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <array>
#include <functional>
#include <span>

namespace qor_mech::solid {

// Cauchy stress at a natural point of the rule, 3 x 3 row-major
// (sxx, sxy, sxz, syx, syy, syz, szx, szy, szz). Called at the points of the
// default rule of the type, in the rule's order.
using StressFunction = std::function<std::array<double, 9>(const Vec3& xi)>;

Matrix geometric_stiffness(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                           const StressFunction& stress, double t);

}  // namespace qor_mech::solid
