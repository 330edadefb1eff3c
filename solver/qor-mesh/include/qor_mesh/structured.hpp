// Structured meshers of a rectangle [0, lx] x [0, ly] and a box
// [0, lx] x [0, ly] x [0, lz].
//
// Nodes lie on a regular grid (twice as fine for quadratic cells, so mid-edge,
// face-centre and centre nodes are grid points), numbered x fastest, then y,
// then z; coordinate i of a grid of n steps over length l is i * l / n. Cells
// come out counter-clockwise (2D) or with positive volume (3D); no
// orientation repair is needed.
//
// rectangle: Tri3, Tri6, Quad4, Quad9; dim 2, z = 0; triangles split each
//   square along the diagonal from lower left to upper right. Facet sets
//   "bottom", "right", "top", "left" (Line2, or Line3 for quadratic cells),
//   each facet running counter-clockwise around the rectangle.
// rectangle_graded: the rectangle with nodes packed towards both edges of
//   each direction, x = (tanh((2 xi - 1) g) / tanh(g) + 1) / 2 lx with
//   xi = x / lx (likewise y); |g| < 1e-12 gives the uniform mesh.
// cuboid: Tet4, Tet10, Hex8; dim 3; six tetrahedra per cube around its main
//   diagonal. Facet sets "left"/"right" (x), "bottom"/"top" (y),
//   "back"/"front" (z) of Quad4, Tri3 or Tri6 facets.
// No node sets. Lengths are not checked (the caller's job). Zero divisions or
// an unsupported cell type throw qor::InternalError; a grid too large to hold
// throws std::length_error or std::bad_alloc before any node is made. The
// builders poll qor::poll_interrupt once per row of nodes, cells or facets: a
// computation told to stop leaves a large grid with qor::Interrupted.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "qor_mesh/cell_type.hpp"
#include "qor_mesh/mesh.hpp"

namespace qor_mesh {

Mesh rectangle(double lx, double ly, unsigned nx, unsigned ny, CellType type);
Mesh rectangle_graded(double lx, double ly, unsigned nx, unsigned ny, CellType type,
                      double grading);
Mesh cuboid(double lx, double ly, double lz, unsigned nx, unsigned ny, unsigned nz,
            CellType type);

// The nodes along x, y and z of a mesh whose cells are exactly the Hex8
// cells of cuboid (or the Quad4 cells of rectangle, z then 1) in its
// numbering, whatever the coordinates; nothing for any other mesh. One pass
// over the cells.
std::optional<std::array<std::size_t, 3>> grid_nodes(const Mesh& mesh);

// The grading map of rectangle_graded applied to the x and y of every node of
// a rectangle of size lx x ly.
void apply_grading(Mesh& mesh, double lx, double ly, double grading);

}  // namespace qor_mesh
