/*
 * Evaluates finite elements at a reference point: position, shape values, and for cells the
 * physical shape gradients and Jacobian determinant, for facets a length or area scale. eval_cell
 * gets reference derivatives from shape and passes them to map_gradients, which picks a
 * fixed-dimension version that builds the Jacobian, rejects a non-positive determinant, and only
 * then inverts and maps. eval_facet takes its scale from tangent vectors instead, since a facet
 * has fewer reference directions than space has axes.
 */
#include "qor_mech/element/eval_point.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "element/jacobian.hpp"
#include "element/shape.hpp"

#include <cmath>
#include <string>

namespace qor_mech::element {

using qor_mesh::CellType;

namespace {

// map_gradients for a dimension known when compiling (the loops unroll); the
// same operations in the same order as for any other dimension.
template <unsigned D>
double map_gradients_dim(CellType type, std::span<const Vec3> nodes, std::span<const Vec3> derivatives,
                         std::array<Vec3, 3>& inv, std::span<Vec3> gradients) {
    // Entry j[a][b] is the derivative of coordinate a along reference direction b. A triangle (0,
    // 0), (2, 0), (0, 3) with derivatives (-1, -1), (1, 0), (0, 1) gives the diagonal 2, 3 and
    // determinant 6; swapping its last two nodes gives -6 and throws.
    constexpr unsigned dim = D;
    const std::size_t n = derivatives.size();
    QOR_CHECK(gradients.size() == n, "map_gradients: one gradient per node");
    double j[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& x = nodes[i];
        for (unsigned a = 0; a < dim; ++a)
            for (unsigned b = 0; b < dim; ++b) j[a][b] += derivatives[i][b] * x[a];
    }

    // A cell whose own dimension differs from D gets 0 and so ends in the same error, before a
    // Jacobian that is not square for it can be used.
    const double det = qor_mesh::cell_dim(type) == dim ? jacobian_det(j, dim) : 0.0;
    // The negated test also stops a NaN determinant, which `det <= 0.0` would let through.
    if (!(det > 0.0)) {
        throw qor::UserError("non-positive Jacobian (" + qor::fmt_exp(det, 3) + ") in a " +
                             std::string(qor_mesh::name(type)) + " element: check node ordering");
    }
    jacobian_inverse(j, det, dim, inv);
    map_with_inverse(derivatives.data(), n, inv, dim, gradients.data());
    return det;
}

}  // namespace

// Any dim other than 3 or 2 is treated as 1, so callers have to check the value first, as
// eval_cell does.
double map_gradients(CellType type, std::span<const Vec3> nodes, std::span<const Vec3> derivatives, unsigned dim,
                     std::array<Vec3, 3>& inv, std::span<Vec3> gradients) {
    if (dim == 3) return map_gradients_dim<3>(type, nodes, derivatives, inv, gradients);
    if (dim == 2) return map_gradients_dim<2>(type, nodes, derivatives, inv, gradients);
    return map_gradients_dim<1>(type, nodes, derivatives, inv, gradients);
}

EvalPoint eval_cell(CellType type, std::span<const Vec3> nodes, const Vec3& xi, unsigned dim) {
    ShapeEval s = shape(type, xi);
    const std::size_t n = s.values.size();
    QOR_CHECK(dim == 2 || dim == 3, "eval_cell: dim " + std::to_string(dim) + " is not 2 or 3");
    QOR_CHECK(nodes.size() >= n, "eval_cell: " + std::to_string(nodes.size()) + " node coordinates for a " +
                                     std::string(qor_mesh::name(type)) + " of " + std::to_string(n) +
                                     " nodes");

    EvalPoint ep;
    ep.position = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) ep.position[a] += s.values[i] * nodes[i][a];
    // map_gradients requires one gradient slot per node and does not resize, so the space must
    // exist before the call.
    ep.shape_gradients.resize(n);
    ep.det_j = map_gradients(type, nodes, s.derivatives, dim, ep.jacobian_inverse, ep.shape_gradients);
    // Moved last, because the position sum above still reads the values.
    ep.shape_values = std::move(s.values);
    return ep;
}

FacetPoint eval_facet(CellType type, std::span<const Vec3> nodes, const Vec3& xi) {
    const bool line = type == CellType::Line2 || type == CellType::Line3;
    const bool surface = type == CellType::Tri3 || type == CellType::Tri6 || type == CellType::Quad4 ||
                         type == CellType::Quad9;
    QOR_CHECK(line || surface, "eval_facet: " + std::string(qor_mesh::name(type)) + " is not a facet type");
    ShapeEval s = shape(type, xi);
    const std::size_t n = s.values.size();
    QOR_CHECK(nodes.size() >= n, "eval_facet: " + std::to_string(nodes.size()) + " node coordinates for a " +
                                     std::string(qor_mesh::name(type)) + " of " + std::to_string(n) +
                                     " nodes");
    FacetPoint fp;
    Vec3 t0{0, 0, 0}, t1{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            fp.position[a] += s.values[i] * nodes[i][a];
            t0[a] += s.derivatives[i][0] * nodes[i][a];
            t1[a] += s.derivatives[i][1] * nodes[i][a];
        }
    }
    if (line) {
        // A tangent (3, 4, 0) gives 5, the length covered per unit of the reference coordinate.
        fp.scale = std::sqrt(t0[0] * t0[0] + t0[1] * t0[1] + t0[2] * t0[2]);
    } else {
        const Vec3 c = {t0[1] * t1[2] - t0[2] * t1[1], t0[2] * t1[0] - t0[0] * t1[2], t0[0] * t1[1] - t0[1] * t1[0]};
        // Tangents (2, 0, 0) and (0, 3, 0) give c = (0, 0, 6) and a scale of 6. The norm drops the
        // sign, so reversing the node order does not change it.
        fp.scale = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    }
    fp.shape_values = std::move(s.values);
    return fp;
}

}  // namespace qor_mech::element
