/*
 * Maps, projects onto and integrates over contact facets: lines, triangles and quadrilaterals.
 * facet_map evaluates position and tangents from the shape functions, and project iterates on it
 * to find the facet point closest to a given point. slave_rule cuts a facet into pieces, on lines
 * using project to place cuts, and test_values supplies weighting functions whose kinks fall on
 * those cuts. The rule's weights are in natural coordinates and need FacetMap::scale to become
 * lengths or areas.
 */
#include "qor_mech/contact/facet_ops.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace qor_mech::friction {

namespace {

using qor_mesh::CellType;

// The shape values and natural derivatives of the facet types, in the
// arithmetic of element::shape (bit for bit), into fixed arrays.
constexpr std::array<std::array<double, 2>, 4> kQuadCorners = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
// Corners first, then edge midpoints, then the centre. The node order must match the coordinates
// passed in and the table in test_values.
constexpr std::array<std::array<double, 2>, 9> kQuad9Nodes = {{
    {-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, -1}, {1, 0}, {0, 1}, {-1, 0}, {0, 0},
}};
// Corner pairs of the Tri6 midside nodes: node 3 lies between 0 and 1, node 4 between 1 and 2,
// node 5 between 0 and 2.
constexpr std::array<std::array<unsigned, 2>, 3> kTriEdges = {{{0, 1}, {1, 2}, {0, 2}}};

// Value and derivative at s of the quadratic that is 1 at node c and 0 at the other two of -1, 0,
// 1. The half-way thresholds pick the node without comparing doubles for equality.
std::array<double, 2> lagrange3(double c, double s) {
    if (c < -0.5) return {s * (s - 1.0) / 2.0, s - 0.5};
    if (c > 0.5) return {s * (s + 1.0) / 2.0, s + 0.5};
    return {1.0 - s * s, -2.0 * s};
}

// n, the values and the derivatives (d/dxi, d/deta) of the type's shape functions at xi.
std::size_t facet_shape(CellType type, const Vec3& xi, std::array<double, 9>& v,
                        std::array<std::array<double, 2>, 9>& d) {
    // Only the first n entries of v and d are written, n being the return value, so callers must
    // not read past it. Line types ignore y and have a zero second derivative.
    const double x = xi[0], y = xi[1];
    switch (type) {
        case CellType::Line2:
            v[0] = (1.0 - x) / 2.0, v[1] = (1.0 + x) / 2.0;
            d[0] = {-0.5, 0.0}, d[1] = {0.5, 0.0};
            return 2;
        case CellType::Line3:
            v[0] = x * (x - 1.0) / 2.0, v[1] = x * (x + 1.0) / 2.0, v[2] = 1.0 - x * x;
            d[0] = {x - 0.5, 0.0}, d[1] = {x + 0.5, 0.0}, d[2] = {-2.0 * x, 0.0};
            return 3;
        case CellType::Tri3:
            v[0] = 1.0 - x - y, v[1] = x, v[2] = y;
            d[0] = {-1.0, -1.0}, d[1] = {1.0, 0.0}, d[2] = {0.0, 1.0};
            return 3;
        case CellType::Tri6: {
            // l holds the three area coordinates and g their constant gradients. Midway between
            // corners 0 and 1, l is {0.5, 0.5, 0}: the corner values are all 0 and node 3 gets 4 *
            // 0.5 * 0.5 = 1.
            const std::array<double, 3> l = {1.0 - x - y, x, y};
            const std::array<std::array<double, 2>, 3> g = {{{-1, -1}, {1, 0}, {0, 1}}};
            for (std::size_t i = 0; i < 3; ++i) {
                v[i] = (2.0 * l[i] - 1.0) * l[i];
                const double s = 4.0 * l[i] - 1.0;
                for (int c = 0; c < 2; ++c) d[i][c] = s * g[i][c];
            }
            for (std::size_t m = 0; m < 3; ++m) {
                const unsigned i = kTriEdges[m][0], j = kTriEdges[m][1];
                v[3 + m] = 4.0 * l[i] * l[j];
                for (int c = 0; c < 2; ++c) d[3 + m][c] = 4.0 * (l[j] * g[i][c] + l[i] * g[j][c]);
            }
            return 6;
        }
        case CellType::Quad4:
            for (int i = 0; i < 4; ++i) {
                const double xc = kQuadCorners[i][0], yc = kQuadCorners[i][1];
                v[i] = (1.0 + xc * x) * (1.0 + yc * y) / 4.0;
                d[i] = {xc * (1.0 + yc * y) / 4.0, yc * (1.0 + xc * x) / 4.0};
            }
            return 4;
        case CellType::Quad9:
            for (int i = 0; i < 9; ++i) {
                const auto a = lagrange3(kQuad9Nodes[i][0], x);
                const auto b = lagrange3(kQuad9Nodes[i][1], y);
                v[i] = a[0] * b[0];
                d[i] = {a[1] * b[0], a[0] * b[1]};
            }
            return 9;
        default: QOR_CHECK(false, "facet_map: " + std::string(qor_mesh::name(type)) + " is not a facet type");
    }
    return 0;
}


double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Brings natural coordinates back into the facet. On triangles negatives become 0 first, then a
// sum above 1 is divided out: (0.9, 0.6) becomes (0.6, 0.4).
void clamp(CellType type, Vec3& xi) {
    switch (type) {
        case CellType::Line2:
        case CellType::Line3:
            xi[0] = std::clamp(xi[0], -1.0, 1.0);
            xi[1] = 0.0;
            break;
        case CellType::Quad4:
        case CellType::Quad9:
            xi[0] = std::clamp(xi[0], -1.0, 1.0);
            xi[1] = std::clamp(xi[1], -1.0, 1.0);
            break;
        default: {
            xi[0] = std::max(xi[0], 0.0);
            xi[1] = std::max(xi[1], 0.0);
            const double s = xi[0] + xi[1];
            if (s > 1.0) {
                xi[0] /= s;
                xi[1] /= s;
            }
        }
    }
}

// Piecewise linear functions with nodes at -1, 0 and 1, for s within [-1, 1]. They are never
// negative there and sum to 1: s = 0.25 gives 0, 0.75 and 0.25.
double hat(int which, double s) {
    if (which < 0) return std::max(-s, 0.0);
    if (which > 0) return std::max(s, 0.0);
    return 1.0 - std::abs(s);
}

}  // namespace

FacetMap facet_map(CellType type, std::span<const Vec3> coords, const Vec3& xi) {
    FacetMap m;
    std::array<std::array<double, 2>, 9> d;
    // The shape call comes first because it yields the node count that coords is checked against
    // before being read.
    m.n = facet_shape(type, xi, m.values, d);
    QOR_CHECK(coords.size() >= m.n, "facet_map: " + std::to_string(coords.size()) + " node coordinates for a " +
                                        std::string(qor_mesh::name(type)) + " of " + std::to_string(m.n) + " nodes");
    for (std::size_t i = 0; i < m.n; ++i)
        for (int c = 0; c < 3; ++c) {
            m.x[c] += m.values[i] * coords[i][c];
            m.a1[c] += d[i][0] * coords[i][c];
            m.a2[c] += d[i][1] * coords[i][c];
        }
    return m;
}

// Length or area per unit of natural coordinates. A flat 2 by 3 Quad4 has tangents of length 1 and
// 1.5, so the scale is 1.5; times the natural area 4 that gives 6.
double FacetMap::scale(bool line) const {
    if (line) return std::sqrt(a1[0] * a1[0] + a1[1] * a1[1] + a1[2] * a1[2]);
    const Vec3 c = {a1[1] * a2[2] - a1[2] * a2[1], a1[2] * a2[0] - a1[0] * a2[2], a1[0] * a2[1] - a1[1] * a2[0]};
    return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

bool is_line_facet(CellType type) { return type == CellType::Line2 || type == CellType::Line3; }

// Gauss-Newton search for the closest point, which uses the tangents but no curvature term. For a
// Line2 from (0,0) to (4,0) and p = (3,1), the first step is 2 * 1 / 4 = 0.5 and lands on (3,0).
// The tangents must be nonzero and, on surfaces, not parallel.
FacetProjection project(CellType type, std::span<const Vec3> coords, const Vec3& p) {
    Vec3 xi = (type == CellType::Tri3 || type == CellType::Tri6) ? Vec3{1.0 / 3.0, 1.0 / 3.0, 0.0} : Vec3{};
    const bool line = is_line_facet(type);
    for (int it = 0; it < 30; ++it) {
        const FacetMap m = facet_map(type, coords, xi);
        const Vec3 r{p[0] - m.x[0], p[1] - m.x[1], p[2] - m.x[2]};
        Vec3 next = xi;
        if (line) {
            next[0] += dot(m.a1, r) / dot(m.a1, m.a1);
        } else {
            const double g11 = dot(m.a1, m.a1), g12 = dot(m.a1, m.a2), g22 = dot(m.a2, m.a2);
            const double r1 = dot(m.a1, r), r2 = dot(m.a2, r);
            const double det = g11 * g22 - g12 * g12;
            next[0] += (g22 * r1 - g12 * r2) / det;
            next[1] += (g11 * r2 - g12 * r1) / det;
        }
        // Clamping inside the loop keeps each iterate on the facet. If the search ends on the
        // boundary, p - x need not be perpendicular to the facet.
        clamp(type, next);
        const double step = std::abs(next[0] - xi[0]) + std::abs(next[1] - xi[1]);
        xi = next;
        if (step < 1e-13) break;
    }
    // The map in the loop belongs to the iterate before the last step, so it is evaluated again at
    // the final xi.
    const FacetMap m = facet_map(type, coords, xi);
    return FacetProjection{xi, m.x, m.a1, m.a2};
}

// Integrates the scale to a length or an area, and takes the root of an area so that both are
// lengths: an area of 36 gives 6.
double facet_size(CellType type, std::span<const Vec3> coords) {
    double s = 0.0;
    for (const auto& rp : element::facet_rule(type))
        s += rp[3] * element::eval_facet(type, coords, Vec3{rp[0], rp[1], rp[2]}).scale;
    return is_line_facet(type) ? s : std::sqrt(s);
}

element::Rule slave_rule(CellType type, std::span<const Vec3> coords, std::span<const Vec3> points) {
    element::Rule rule;
    if (is_line_facet(type)) {
        std::vector<double> bp{-1.0, 1.0};
        // The Line3 functions of test_values have a kink at 0, so a cut is placed there.
        if (type == CellType::Line3) bp.push_back(0.0);
        for (const Vec3& p : points) {
            const double xi = project(type, coords, p).natural[0];
            // A projection at an end would add an empty segment, and both ends are already in bp.
            if (std::abs(xi) < 0.999999999999) bp.push_back(xi);
        }
        std::sort(bp.begin(), bp.end());
        std::vector<double> kept;
        // Sorted order lets one comparison with the last kept value drop near-duplicates.
        for (double v : bp)
            if (kept.empty() || !(std::abs(v - kept.back()) < 1e-12)) kept.push_back(v);
        static constexpr double kX[5] = {-0.906179845938664, -0.5384693101056831, 0.0, 0.5384693101056831,
                                         0.906179845938664};
        static constexpr double kW[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                         0.4786286704993665, 0.2369268850561891};
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
            const double m = 0.5 * (kept[i] + kept[i + 1]), h = 0.5 * (kept[i + 1] - kept[i]);
            // Each segment gets its own five points, scaled by its half length h. A cut at 0.5
            // gives h = 0.75 and 0.25, and weights summing to 1.5 + 0.5 = 2, the natural length.
            for (int g = 0; g < 5; ++g) rule.push_back({m + h * kX[g], 0.0, 0.0, h * kW[g]});
        }
        return rule;
    }
    if (type == CellType::Quad4 || type == CellType::Quad9) {
        static constexpr double kG[3] = {-0.7745966692414834, 0.0, 0.7745966692414834};
        static constexpr double kW[3] = {5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0};
        // Surfaces use a fixed subdivision and ignore points. Here 4 x 4 cells of half width 0.25
        // take 3 x 3 points each, 144 in all; the factor 0.0625 is 0.25 squared, so the weights
        // sum to 4.
        for (int ia = 0; ia < 4; ++ia)
            for (int ib = 0; ib < 4; ++ib) {
                const double a = -1.0 + 0.5 * ia, b = -1.0 + 0.5 * ib;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        rule.push_back({a + (kG[i] + 1.0) * 0.25, b + (kG[j] + 1.0) * 0.25, 0.0,
                                        kW[i] * kW[j] * 0.0625});
            }
        return rule;
    }
    const element::Rule tri = element::gauss_cell_rule(CellType::Tri3, 3);
    auto add = [&](const Vec3& v0, const Vec3& v1, const Vec3& v2) {
        for (const auto& rp : tri)
            rule.push_back({v0[0] + rp[0] * (v1[0] - v0[0]) + rp[1] * (v2[0] - v0[0]),
                            v0[1] + rp[0] * (v1[1] - v0[1]) + rp[1] * (v2[1] - v0[1]), 0.0, rp[3] / 16.0});
    };
    // Splits the triangle into 16 equal ones, 10 upright and 6 inverted, hence the division by 16.
    // The inverted one exists only where h + l <= 2, as it would otherwise cross the slanted edge.
    for (int h = 0; h <= 3; ++h)
        for (int l = 0; l <= 3 - h; ++l) {
            add({h / 4.0, l / 4.0, 0.0}, {(h + 1) / 4.0, l / 4.0, 0.0}, {h / 4.0, (l + 1) / 4.0, 0.0});
            if (h + l <= 2)
                add({(h + 1) / 4.0, (l + 1) / 4.0, 0.0}, {h / 4.0, (l + 1) / 4.0, 0.0},
                    {(h + 1) / 4.0, l / 4.0, 0.0});
        }
    return rule;
}

std::array<double, 9> test_values(CellType type, const Vec3& xi) {
    std::array<double, 9> v{};
    switch (type) {
        case CellType::Line3:
            v[0] = std::max(-xi[0], 0.0), v[1] = std::max(xi[0], 0.0), v[2] = 1.0 - std::abs(xi[0]);
            return v;
        case CellType::Tri6: {
            // The midside nodes split the triangle into four, and doubled coordinates tell which
            // one holds xi. At (0.3, 0.4), b = 0.6 and c = 0.8 fall in the middle one, giving 0.2,
            // 0.4 and 0.4 for nodes 3, 4 and 5. The branches agree on shared edges.
            const double b = 2.0 * xi[0], c = 2.0 * xi[1];
            if (b + c <= 1.0) {
                v[0] = 1.0 - b - c, v[3] = b, v[5] = c;
            } else if (b >= 1.0) {
                v[1] = b - 1.0, v[3] = 2.0 - b - c, v[4] = c;
            } else if (c >= 1.0) {
                v[2] = c - 1.0, v[5] = 2.0 - b - c, v[4] = b;
            } else {
                v[3] = 1.0 - c, v[4] = b + c - 1.0, v[5] = 1.0 - b;
            }
            return v;
        }
        case CellType::Quad9: {
            static constexpr int kA[9][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, -1},
                                             {1, 0},   {0, 1},  {-1, 0}, {0, 0}};
            for (int k = 0; k < 9; ++k) v[k] = hat(kA[k][0], xi[0]) * hat(kA[k][1], xi[1]);
            return v;
        }
        // The remaining facet types use their ordinary shape functions; the derivatives are
        // discarded.
        default: {
            std::array<std::array<double, 2>, 9> d;
            facet_shape(type, xi, v, d);
            return v;
        }
    }
}

std::vector<double> test_functions(CellType type, const Vec3& xi) {
    const auto v = test_values(type, xi);
    // test_values pads with zeros to nine entries; the copy is cut to the type's node count.
    return std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(qor_mesh::info(type).nodes));
}

}  // namespace qor_mech::friction
