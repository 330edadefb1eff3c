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

#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <span>
#include <vector>

namespace qor_mech::solid {

Matrix mass(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t);

// What mass_into keeps from cell to cell on one thread: the type's rule with
// its shape values and natural derivatives, and the nodal sums.
struct MassWork {
    bool ready = false;
    qor_mesh::CellType type{};
    element::Rule rule;
    std::vector<double> values;     // per rule point, per node
    std::vector<Vec3> derivatives;  // per rule point, per node
    std::vector<double> nodal;      // nodes x nodes
};

// The matrix of mass written into m (n_dof x n_dof): the same numbers bit for
// bit, without allocating once the workspace has served a cell of the type.
// Same errors.
void mass_into(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t,
               MassWork& work, SmallMatrix& m);

}  // namespace qor_mech::solid
