// Gauss rules on the reference cells and facets.
//
// A rule is a list of points (xi, eta, zeta, w); coordinates a type does not
// use are 0. Exactness: the n-point line rule integrates polynomials of degree
// 2n - 1; the tensor rules of quadrilaterals and hexahedra degree 2n - 1 in
// each coordinate; the collapsed triangle rule (n^2 points) total degree
// 2n - 2; the collapsed tetrahedron rule (n^3 points) total degree 2n - 3 for
// n >= 2. The collapsed rules use Gauss-Legendre points in every direction.
//
// Errors (qor::InternalError, exact texts; they guard the callers' choices):
//   "gauss_legendre: n must be 1..=5"
//   "gauss_cell_rule: {type} is not a cell type"
//   "facet_rule: {type} is not a facet type"
#pragma once

#include "qor_mesh/cell_type.hpp"

#include <array>
#include <optional>
#include <vector>

namespace qor_mech::element {

using RulePoint = std::array<double, 4>;  // xi, eta, zeta, weight
using Rule = std::vector<RulePoint>;

// n-point Gauss-Legendre rule on -1..1 as (x, w) pairs, x ascending; n = 1..5.
std::vector<std::array<double, 2>> gauss_legendre(unsigned n);

// Rule over the reference cell of Tri3, Tri6, Quad4, Quad9, Tet4, Tet10 or
// Hex8 with n points per direction; without n the type's default
// (2 for Tri3, Quad4, Tet4, Hex8; 3 for Tri6, Quad9, Tet10).
// Quadrilaterals: eta fastest; hexahedra: zeta fastest.
Rule gauss_cell_rule(qor_mesh::CellType type, std::optional<unsigned> n = std::nullopt);

// Rule over a facet: 4-point Gauss-Legendre for Line2 and Line3; the cell rule
// with 4 points per direction (16 points) for Tri3, Tri6, Quad4 and Quad9.
Rule facet_rule(qor_mesh::CellType type);

}  // namespace qor_mech::element
