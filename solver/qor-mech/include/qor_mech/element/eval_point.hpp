// Evaluation of a cell at a natural point: the isoparametric map
// x(xi) = sum_i N_i(xi) x_i, its Jacobian J[a][b] = dx_a/dxi_b over the first
// dim coordinates, and the physical shape gradients grad N_i = J^-T grad_xi N_i.
//
// In 2D the z coordinates of the nodes enter the position but not J, and the
// third row and column of the inverse and every z gradient are 0.
//
// Failure: det J not strictly positive (zero, negative or NaN) is a
// qor::UserError "non-positive Jacobian ({det:.3e}) in a {type} element: check
// node ordering", e.g. "non-positive Jacobian (-2.500e-1) in a Quad4 element:
// check node ordering". A cell whose own dimension differs from dim has det 0
// and fails so. Prism6 and Pyramid5 fail as in `shape`. Fewer node
// coordinates than the type's node count, or dim other than 2 and 3, is a
// qor::InternalError.
#pragma once

#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <array>
#include <span>
#include <vector>

namespace qor_mech::element {

struct EvalPoint {
    std::vector<double> shape_values;         // N_i in node order
    std::vector<Vec3> shape_gradients;        // (dN_i/dx, dN_i/dy, dN_i/dz); z is 0 in 2D
    std::array<Vec3, 3> jacobian_inverse{};   // [b][a] = dxi_b/dx_a, zero-padded in 2D
    double det_j = 0.0;                       // > 0
    Vec3 position{};                          // sum N_i x_i
};

// Facet evaluation: shape values, position, and `scale`, the physical length
// (lines) or area (surfaces) per unit natural length or area: |t_xi| or
// |t_xi x t_eta| with t = sum dN_i/dxi x_i.
struct FacetPoint {
    std::vector<double> shape_values;
    Vec3 position{};
    double scale = 0.0;
};

// Cell types Tri3, Tri6, Quad4, Quad9 with dim 2; Tet4, Tet10, Hex8 with dim 3.
EvalPoint eval_cell(qor_mesh::CellType type, std::span<const Vec3> nodes, const Vec3& xi, unsigned dim);

// The Jacobian part of eval_cell from the natural shape derivatives at a
// point (one per node): fills inv and the physical gradients, returns det J;
// the same failure. For kernels that keep the derivatives of their rule.
double map_gradients(qor_mesh::CellType type, std::span<const Vec3> nodes, std::span<const Vec3> derivatives,
                     unsigned dim, std::array<Vec3, 3>& inv, std::span<Vec3> gradients);

// Facet types Line2, Line3, Tri3, Tri6, Quad4, Quad9. No normal is returned.
FacetPoint eval_facet(qor_mesh::CellType type, std::span<const Vec3> nodes, const Vec3& xi);

}  // namespace qor_mech::element
