/*
 * Evaluates shape functions and their natural derivatives at one point of a reference cell, and
 * lists where the nodes sit. shape turns away the types it does not serve, then either writes the
 * formulas out, loops over a table of node signs, or hands barycentric values to
 * quadratic_simplex. The node and edge tables fix the node order for values, derivatives and
 * coordinates alike, so a change to one of them must be carried through to the others.
 */
#include "element/shape.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <algorithm>
#include <string>

namespace qor_mech::element {

using qor_mesh::CellType;

namespace {

// The signs of each corner, which shape multiplies into the point's coordinates. The order must
// stay that of the first four rows of kQuad9Nodes, since node_natural_coords reads the Quad4
// corners from there.
constexpr std::array<std::array<double, 2>, 4> kQuadCorners = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};

// The loop of four corners at zeta = -1, then the same loop at zeta = +1.
constexpr std::array<std::array<double, 3>, 8> kHexCorners = {{
    {-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
    {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1},
}};

constexpr std::array<std::array<double, 2>, 9> kQuad9Nodes = {{
    {-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, -1}, {1, 0}, {0, 1}, {-1, 0}, {0, 0},
}};

constexpr std::array<std::array<unsigned, 2>, 3> kTriEdges = {{{0, 1}, {1, 2}, {0, 2}}};
// Edge m belongs to node 4 + m of a Tet10. The last two are 2-3 and then 1-3, and the midpoints in
// node_natural_coords follow the same order.
constexpr std::array<std::array<unsigned, 2>, 6> kTetEdges = {{{0, 1}, {1, 2}, {0, 2}, {0, 3}, {2, 3}, {1, 3}}};

// One-dimensional quadratic Lagrange function on -1, 0, +1 selected by the
// node coordinate c, with its derivative.
std::array<double, 2> lagrange3(double c, double s) {
    // c is one of the table values -1, 0 or +1, so thresholds halfway between them pick the branch
    // without comparing doubles for equality. For c = -1 the function is 1 at s = -1 and 0 at s =
    // 0 and s = 1.
    if (c < -0.5) return {s * (s - 1.0) / 2.0, s - 0.5};
    if (c > 0.5) return {s * (s + 1.0) / 2.0, s + 0.5};
    return {1.0 - s * s, -2.0 * s};
}

// Everything starts at zero, so the line and point cases need to set only the components they use.
ShapeEval sized(std::size_t n) {
    ShapeEval e;
    e.values.assign(n, 0.0);
    e.derivatives.assign(n, Vec3{0.0, 0.0, 0.0});
    return e;
}

}  // namespace

void require_element_type(CellType type) {
    if (type == CellType::Prism6 || type == CellType::Pyramid5) {
        throw qor::UserError(std::string(qor_mesh::name(type)) +
                             " elements are supported by the finite-volume solver only");
    }
}

ShapeEval quadratic_simplex(std::span<const double> lambda, std::span<const Vec3> gradients,
                            std::span<const std::array<unsigned, 2>> edges) {
    const std::size_t k = lambda.size();
    QOR_CHECK(gradients.size() == k, "quadratic_simplex: one gradient per barycentric value");
    ShapeEval e = sized(k + edges.size());
    for (std::size_t i = 0; i < k; ++i) {
        e.values[i] = (2.0 * lambda[i] - 1.0) * lambda[i];
        // Derivative of 2 lambda^2 - lambda with respect to lambda; the chain rule then multiplies
        // it by the constant gradient of lambda.
        const double s = 4.0 * lambda[i] - 1.0;
        for (int c = 0; c < 3; ++c) e.derivatives[i][c] = s * gradients[i][c];
    }
    for (std::size_t m = 0; m < edges.size(); ++m) {
        const unsigned i = edges[m][0], j = edges[m][1];
        // Checked before i and j index the spans, which do no bounds check of their own.
        QOR_CHECK(i < k && j < k, "quadratic_simplex: edge vertex " + std::to_string(std::max(i, j)) +
                                      " outside 0.." + std::to_string(k));
        e.values[k + m] = 4.0 * lambda[i] * lambda[j];
        for (int c = 0; c < 3; ++c) {
            e.derivatives[k + m][c] = 4.0 * (lambda[j] * gradients[i][c] + lambda[i] * gradients[j][c]);
        }
    }
    return e;
}

ShapeEval shape(CellType type, const Vec3& p) {
    require_element_type(type);
    const double x = p[0], y = p[1], z = p[2];
    switch (type) {
        case CellType::Point1: {
            ShapeEval e = sized(1);
            e.values[0] = 1.0;
            return e;
        }
        case CellType::Line2: {
            ShapeEval e = sized(2);
            e.values = {(1.0 - x) / 2.0, (1.0 + x) / 2.0};
            e.derivatives[0][0] = -0.5;
            e.derivatives[1][0] = 0.5;
            return e;
        }
        case CellType::Line3: {
            ShapeEval e = sized(3);
            // The two end nodes come first and the middle node last, which differs from the order
            // along the line.
            e.values = {x * (x - 1.0) / 2.0, x * (x + 1.0) / 2.0, 1.0 - x * x};
            e.derivatives[0][0] = x - 0.5;
            e.derivatives[1][0] = x + 0.5;
            e.derivatives[2][0] = -2.0 * x;
            return e;
        }
        case CellType::Tri3: {
            ShapeEval e = sized(3);
            e.values = {1.0 - x - y, x, y};
            e.derivatives = {Vec3{-1, -1, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
            return e;
        }
        case CellType::Tri6: {
            const std::array<double, 3> l = {1.0 - x - y, x, y};
            const std::array<Vec3, 3> g = {Vec3{-1, -1, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
            return quadratic_simplex(l, g, kTriEdges);
        }
        case CellType::Quad4: {
            ShapeEval e = sized(4);
            // Each factor is 2 at the node's own side and 0 at the opposite one, hence the
            // division by 4: corner 2 at (1, 1) gives 2 * 2 / 4 = 1.
            for (int i = 0; i < 4; ++i) {
                const double xi = kQuadCorners[i][0], yi = kQuadCorners[i][1];
                e.values[i] = (1.0 + xi * x) * (1.0 + yi * y) / 4.0;
                e.derivatives[i] = {xi * (1.0 + yi * y) / 4.0, yi * (1.0 + xi * x) / 4.0, 0.0};
            }
            return e;
        }
        case CellType::Quad9: {
            ShapeEval e = sized(9);
            // Product of one quadratic per direction. Node 4 at (0, -1) takes 1 - x^2 in x and y
            // (y - 1) / 2 in y, which is 1 * 1 at the node itself.
            for (int i = 0; i < 9; ++i) {
                const auto a = lagrange3(kQuad9Nodes[i][0], x);
                const auto b = lagrange3(kQuad9Nodes[i][1], y);
                e.values[i] = a[0] * b[0];
                e.derivatives[i] = {a[1] * b[0], a[0] * b[1], 0.0};
            }
            return e;
        }
        case CellType::Tet4: {
            ShapeEval e = sized(4);
            e.values = {1.0 - x - y - z, x, y, z};
            e.derivatives = {Vec3{-1, -1, -1}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
            return e;
        }
        case CellType::Tet10: {
            const std::array<double, 4> l = {1.0 - x - y - z, x, y, z};
            const std::array<Vec3, 4> g = {Vec3{-1, -1, -1}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
            return quadratic_simplex(l, g, kTetEdges);
        }
        case CellType::Hex8: {
            ShapeEval e = sized(8);
            for (int i = 0; i < 8; ++i) {
                const double xi = kHexCorners[i][0], yi = kHexCorners[i][1], zi = kHexCorners[i][2];
                const double a = 1.0 + xi * x, b = 1.0 + yi * y, c = 1.0 + zi * z;
                e.values[i] = a * b * c / 8.0;
                e.derivatives[i] = {xi * b * c / 8.0, yi * a * c / 8.0, zi * a * b / 8.0};
            }
            return e;
        }
        // require_element_type has already thrown for these two; the check below is for a value
        // outside the listed types.
        case CellType::Prism6:
        case CellType::Pyramid5:
            break;
    }
    QOR_CHECK(false, "shape: cell type out of range");
    return {};
}

std::vector<Vec3> node_natural_coords(CellType type) {
    switch (type) {
        case CellType::Tri3:
            return {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
        case CellType::Tri6:
            // The midpoints follow kTriEdges: 0-1, 1-2, 0-2. With another order, a field sampled
            // at these points would land on the wrong nodes.
            return {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0},
                    Vec3{0.5, 0, 0}, Vec3{0.5, 0.5, 0}, Vec3{0, 0.5, 0}};
        case CellType::Quad4:
        case CellType::Quad9: {
            const std::size_t n = type == CellType::Quad4 ? 4 : 9;
            std::vector<Vec3> out;
            for (std::size_t i = 0; i < n; ++i) out.push_back({kQuad9Nodes[i][0], kQuad9Nodes[i][1], 0.0});
            return out;
        }
        case CellType::Tet4:
            return {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
        case CellType::Tet10:
            return {Vec3{0, 0, 0},     Vec3{1, 0, 0},     Vec3{0, 1, 0},   Vec3{0, 0, 1},
                    Vec3{0.5, 0, 0},   Vec3{0.5, 0.5, 0}, Vec3{0, 0.5, 0}, Vec3{0, 0, 0.5},
                    Vec3{0, 0.5, 0.5}, Vec3{0.5, 0, 0.5}};
        case CellType::Hex8: {
            std::vector<Vec3> out;
            for (const auto& c : kHexCorners) out.push_back({c[0], c[1], c[2]});
            return out;
        }
        default:
            throw qor::InternalError("node_natural_coords: " + std::string(qor_mesh::name(type)) +
                                     " unsupported");
    }
}

}  // namespace qor_mech::element
