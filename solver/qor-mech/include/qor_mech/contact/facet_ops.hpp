// Operations on one contact facet (Line2, Line3, Tri3, Tri6, Quad4, Quad9,
// coordinates in the type's node order) for the surface pairing.
//
// facet_map: the shape values at a natural point, x = sum N_i X_i and the
//   unnormalised tangents a1, a2 (a2 = 0 on lines) in fixed storage, the same
//   bits as element::shape and element::eval_facet (scale: eval_facet's);
//   for the searches that evaluate it at every point.
// project: closest point of p on the facet by Gauss-Newton in natural
//   coordinates (no curvature term), at most 30 steps, each clamped into the
//   reference facet; stops when |d xi| + |d eta| < 1e-13. Returns the natural
//   point, x = sum N_i X_i and the unnormalised tangents a1, a2 (a2 = 0 on
//   lines). Always inside the facet; degenerate facets give NaN.
// facet_size: length of a line facet, sqrt(area) of a surface facet.
// slave_rule: natural points and natural weights for integrating a slave
//   facet: lines cut at the projections of `points` (and at the mid node of
//   Line3), 5-point Gauss-Legendre per piece; quadrilaterals 4 x 4 sub-squares
//   and triangles 16 sub-triangles with 9 points each (144 points).
// test_functions: non-negative weights per facet node that sum to 1 (the
//   shape values of linear facets, the hats of the sub-facets of quadratic
//   ones).
#pragma once

#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <array>
#include <span>
#include <vector>

namespace qor_mech::friction {

struct FacetProjection {
    Vec3 natural{};
    Vec3 position{};
    Vec3 tangent_xi{};
    Vec3 tangent_eta{};
};

struct FacetMap {
    std::array<double, 9> values{};  // the first n are the shape values
    std::size_t n = 0;
    Vec3 x{}, a1{}, a2{};
    // |a1| on lines, |a1 x a2| on surfaces.
    double scale(bool line) const;
};

FacetMap facet_map(qor_mesh::CellType type, std::span<const Vec3> coords, const Vec3& xi);
FacetProjection project(qor_mesh::CellType type, std::span<const Vec3> coords, const Vec3& p);
double facet_size(qor_mesh::CellType type, std::span<const Vec3> coords);
element::Rule slave_rule(qor_mesh::CellType type, std::span<const Vec3> coords, std::span<const Vec3> points);
std::vector<double> test_functions(qor_mesh::CellType type, const Vec3& xi);
// test_functions in fixed storage (the first n values; the rest 0).
std::array<double, 9> test_values(qor_mesh::CellType type, const Vec3& xi);

// Whether the type is a line facet (Line2, Line3).
bool is_line_facet(qor_mesh::CellType type);

}  // namespace qor_mech::friction
