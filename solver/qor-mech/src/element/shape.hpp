// Shape functions of the finite-element cell types, on their reference cells.
//
// Reference cells: lines, quadrilaterals and hexahedra span -1..1 in each used
// natural coordinate; the triangle is xi, eta >= 0, xi + eta <= 1; the
// tetrahedron xi, eta, zeta >= 0, xi + eta + zeta <= 1. Node orders are those
// of the mesh connectivity (Gmsh MSH 2.2), corners first:
//   Tri6   corners, then edges 0-1, 1-2, 0-2
//   Quad9  corners, then edges 0-1, 1-2, 2-3, 3-0, then the centre
//   Tet10  corners, then edges 0-1, 1-2, 0-2, 0-3, 2-3, 1-3
// Handled types: Point1, Line2, Line3, Tri3, Tri6, Quad4, Quad9, Tet4, Tet10,
// Hex8. Prism6 and Pyramid5 belong to the finite-volume solver; `shape`
// refuses them with a qor::UserError, which is how a single-type mesh of them
// reaches the user. All functions are pure and thread-safe.
#pragma once

#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <array>
#include <span>
#include <vector>

namespace qor_mech::element {

// Shape values N_i in node order and their natural derivatives
// (dN_i/dxi, dN_i/deta, dN_i/dzeta); unused components are 0.
struct ShapeEval {
    std::vector<double> values;
    std::vector<Vec3> derivatives;
};

// Throws qor::UserError "{type} elements are supported by the finite-volume
// solver only" for Prism6 and Pyramid5; returns for every other type. The
// element kernels call it before anything else so that such a mesh gets this
// sentence rather than a rule error.
void require_element_type(qor_mesh::CellType type);

// Values and natural derivatives at the natural point xi.
ShapeEval shape(qor_mesh::CellType type, const Vec3& xi);

// Natural coordinates of the nodes in node order, for Tri3, Tri6, Quad4,
// Quad9, Tet4, Tet10 and Hex8; any other type is a qor::InternalError
// "node_natural_coords: {type} unsupported".
std::vector<Vec3> node_natural_coords(qor_mesh::CellType type);

// Quadratic simplex from barycentric values lambda (k values) with constant
// natural gradients: N_i = (2 lambda_i - 1) lambda_i for each vertex, then
// N = 4 lambda_i lambda_j for each edge (i, j) in the order given.
ShapeEval quadratic_simplex(std::span<const double> lambda, std::span<const Vec3> gradients,
                            std::span<const std::array<unsigned, 2>> edges);

}  // namespace qor_mech::element
