// Fixtures shared by the element tests: distorted cells, small distorted
// patches of every cell type, isotropic D matrices and a dense solver.
#pragma once

#include "element/shape.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fe_support {

using qor_mech::Matrix;
using qor_mech::Vec3;
using qor_mesh::CellType;

inline const std::vector<CellType> kCells2d = {CellType::Tri3, CellType::Tri6, CellType::Quad4, CellType::Quad9};
inline const std::vector<CellType> kCells3d = {CellType::Tet4, CellType::Tet10, CellType::Hex8};
// Holds kCells2d followed by kCells3d, written out by hand: a type added to one of those lists has
// to be added here as well.
inline const std::vector<CellType> kCells = {CellType::Tri3, CellType::Tri6,  CellType::Quad4, CellType::Quad9,
                                             CellType::Tet4, CellType::Tet10, CellType::Hex8};

// Test-name generator for suites over cell types.
struct TypeName {
    // Templated on the info object, so this header needs no GoogleTest include; it only requires a
    // `param` member that is a CellType.
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(qor_mesh::name(info.param));
    }
};

inline unsigned dim_of(CellType t) { return qor_mesh::cell_dim(t); }

// Deterministic values in [-1, 1].
inline double wobble(std::uint64_t i, std::uint64_t salt) {
    // The offsets keep index 0 and salt 0 from cancelling their multipliers. Unsigned arithmetic
    // wraps modulo 2^64, so the same pair gives the same value on every run.
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (salt + 7) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // The remainder lies in 0..2000000, so both ends of the interval can occur: 0 maps to -1,
    // 1000000 to 0 and 2000000 to 1.
    return static_cast<double>(x % 2000001) / 1000000.0 - 1.0;
}

// The reference cell mapped by a general affine map with positive
// determinant, every node then moved by up to `amount` (corners too): a
// non-parallelogram cell with curved edges for the quadratic types.
inline std::vector<Vec3> distorted_cell(CellType type, double amount = 0.08) {
    const unsigned d = dim_of(type);
    // Determinants are 1.3 * 0.9 + 0.25 * 0.15 = 1.2075 here and 1.3455 for a3, so the affine part
    // keeps the orientation of the reference cell.
    const double a2[2][2] = {{1.3, 0.25}, {-0.15, 0.9}};
    const double a3[3][3] = {{1.2, 0.2, -0.1}, {-0.15, 0.95, 0.2}, {0.1, -0.2, 1.1}};
    std::vector<Vec3> out;
    const auto nat = qor_mech::element::node_natural_coords(type);
    for (std::size_t i = 0; i < nat.size(); ++i) {
        Vec3 x{0.0, 0.0, 0.0};
        for (unsigned r = 0; r < d; ++r) {
            for (unsigned c = 0; c < d; ++c) x[r] += (d == 2 ? a2[r][c] : a3[r][c]) * nat[i][c];
            // The shift is 0 in x, 0.4 in y and 0.8 in z. The salt separates directions and cell
            // types, since r stays below 10; in 2D the z coordinate is left at 0.
            x[r] += 0.4 * r + amount * wobble(i, r + 10 * static_cast<unsigned>(type));
        }
        out.push_back(x);
    }
    return out;
}

// The reference cell shifted and sheared but affine (parallelogram,
// parallelepiped, straight-sided simplex).
inline std::vector<Vec3> affine_cell(CellType type) { return distorted_cell(type, 0.0); }

// Isotropic D: plane stress in 2D, full 3D otherwise.
inline Matrix d_matrix(unsigned dim, double e = 1.0, double nu = 0.3) {
    // Needs nu different from 1 and -1. With the defaults c = 1 / 0.91 = 1.0989, and the shear
    // entry c * 0.35 = 0.3846 equals e / (2 (1 + nu)).
    if (dim == 2) {
        const double c = e / (1 - nu * nu);
        return {{c, c * nu, 0}, {c * nu, c, 0}, {0, 0, c * (1 - nu) / 2}};
    }
    // Lamé constants; nu = 0.5 would divide by zero. With the defaults l = 0.5769 and m = 0.3846,
    // so the normal diagonal is 1.3462. The shear diagonal is m, not 2m, because it multiplies
    // engineering shear strains.
    const double l = e * nu / ((1 + nu) * (1 - 2 * nu)), m = e / (2 * (1 + nu));
    return {{l + 2 * m, l, l, 0, 0, 0}, {l, l + 2 * m, l, 0, 0, 0}, {l, l, l + 2 * m, 0, 0, 0},
            {0, 0, 0, m, 0, 0},         {0, 0, 0, 0, m, 0},         {0, 0, 0, 0, 0, m}};
}

// A linear displacement field u = u0 + A x and its constant engineering strain.
struct LinearField {
    unsigned dim;
    // Deliberately unsymmetric values give the field a rotation as well as a strain; strain()
    // keeps only the symmetric part. In 2D the last row and column are ignored.
    double a[3][3] = {{0.3, -0.2, 0.15}, {0.1, 0.25, -0.3}, {-0.05, 0.2, 0.4}};
    double u0[3] = {0.5, -0.7, 0.2};
    Vec3 at(const Vec3& x) const {
        Vec3 u{0, 0, 0};
        for (unsigned i = 0; i < dim; ++i) {
            u[i] = u0[i];
            for (unsigned j = 0; j < dim; ++j) u[i] += a[i][j] * x[j];
        }
        return u;
    }
    // Component order is xx, yy, xy in 2D and xx, yy, zz, yz, xz, xy in 3D, with shears as the sum
    // of both gradients. The default field gives {0.3, 0.25, -0.1} in 2D and {0.3, 0.25, 0.4,
    // -0.1, 0.1, -0.1} in 3D.
    std::vector<double> strain() const {
        if (dim == 2) return {a[0][0], a[1][1], a[0][1] + a[1][0]};
        return {a[0][0], a[1][1], a[2][2], a[1][2] + a[2][1], a[0][2] + a[2][0], a[0][1] + a[1][0]};
    }
    // Values are interleaved by node, component c of node i at i * dim + c, the same layout
    // rigid_modes uses.
    std::vector<double> nodal(const std::vector<Vec3>& nodes) const {
        std::vector<double> u;
        for (const auto& x : nodes) {
            const Vec3 v = at(x);
            for (unsigned c = 0; c < dim; ++c) u.push_back(v[c]);
        }
        return u;
    }
};

// Rigid-body motions at the nodes: dim translations and dim*(dim-1)/2 rotations.
inline std::vector<std::vector<double>> rigid_modes(const std::vector<Vec3>& nodes, unsigned dim) {
    std::vector<std::vector<double>> modes;
    for (unsigned c = 0; c < dim; ++c) {
        std::vector<double> u(nodes.size() * dim, 0.0);
        for (std::size_t i = 0; i < nodes.size(); ++i) u[i * dim + c] = 1.0;
        modes.push_back(u);
    }
    // 2D has one in-plane rotation, giving 3 modes in total; 3D has three, giving 6. Rotations are
    // linearised and taken about the origin, and the modes are neither normalised nor mutually
    // orthogonal.
    const unsigned axes = dim == 2 ? 1 : 3;
    for (unsigned r = 0; r < axes; ++r) {
        // rotation about axis r (2D: about z): u = e_r x x
        std::vector<double> u(nodes.size() * dim, 0.0);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const Vec3& x = nodes[i];
            Vec3 w{0, 0, 0};
            const unsigned axis = dim == 2 ? 2 : r;
            if (axis == 0) w = {0, -x[2], x[1]};
            if (axis == 1) w = {x[2], 0, -x[0]};
            if (axis == 2) w = {-x[1], x[0], 0};
            for (unsigned c = 0; c < dim; ++c) u[i * dim + c] = w[c];
        }
        modes.push_back(u);
    }
    return modes;
}

// The result has one entry per row of k; each row must hold at least u.size() entries.
inline std::vector<double> matvec(const Matrix& k, const std::vector<double>& u) {
    std::vector<double> y(k.size(), 0.0);
    for (std::size_t i = 0; i < k.size(); ++i)
        for (std::size_t j = 0; j < u.size(); ++j) y[i] += k[i][j] * u[j];
    return y;
}

// Gives 0 for an empty matrix.
inline double max_abs(const Matrix& k) {
    double m = 0.0;
    for (const auto& r : k)
        for (double v : r) m = std::max(m, std::abs(v));
    return m;
}

inline double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// A small mesh of one cell type on the unit square or cube, m cells per side
// (simplices split from them), with every interior node moved off the grid.
struct Patch {
    CellType type;
    unsigned dim;
    // Grid corners come first, x running fastest, then the mid-edge and centre nodes in the order
    // the cells create them.
    std::vector<Vec3> nodes;
    // Each cell lists its corners, then its mid-edge nodes, then the centre node for Quad9.
    std::vector<std::vector<std::size_t>> cells;
    std::vector<bool> boundary;  // per node

    std::vector<Vec3> cell_nodes(std::size_t c) const {
        std::vector<Vec3> out;
        for (std::size_t n : cells[c]) out.push_back(nodes[n]);
        return out;
    }
};

namespace detail {

// Twice the area of a triangle or six times the volume of a tetrahedron, taken from the first
// three or four nodes. Only the sign is used: negative means reversed orientation.
inline double signed_measure(const std::vector<Vec3>& x, unsigned dim) {
    if (dim == 2) return (x[1][0] - x[0][0]) * (x[2][1] - x[0][1]) - (x[2][0] - x[0][0]) * (x[1][1] - x[0][1]);
    const double a[3] = {x[1][0] - x[0][0], x[1][1] - x[0][1], x[1][2] - x[0][2]};
    const double b[3] = {x[2][0] - x[0][0], x[2][1] - x[0][1], x[2][2] - x[0][2]};
    const double c[3] = {x[3][0] - x[0][0], x[3][1] - x[0][1], x[3][2] - x[0][2]};
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

}  // namespace detail

// Needs m >= 1, since coordinates are divided by m. Steps depend on each other: corners are moved
// first, simplices are then oriented on the moved positions, and only after that are higher-order
// nodes placed between them.
inline Patch make_patch(CellType type, unsigned m) {
    Patch p;
    p.type = type;
    p.dim = dim_of(type);
    const unsigned d = p.dim;
    const unsigned side = m + 1;
    // Position of grid point (i, j, k) in p.nodes, matching the loop order below. For m = 2, side
    // is 3 and point (1, 1, 0) is node 4.
    auto grid_id = [&](unsigned i, unsigned j, unsigned k) { return (k * side + j) * side + i; };
    const unsigned kmax = d == 3 ? side : 1;
    for (unsigned k = 0; k < kmax; ++k)
        for (unsigned j = 0; j < side; ++j)
            for (unsigned i = 0; i < side; ++i)
                p.nodes.push_back({double(i) / m, double(j) / m, d == 3 ? double(k) / m : 0.0});

    // Corner cells.
    std::vector<std::vector<std::size_t>> corners;
    const unsigned kc = d == 3 ? m : 1;
    for (unsigned k = 0; k < kc; ++k) {
        for (unsigned j = 0; j < m; ++j) {
            for (unsigned i = 0; i < m; ++i) {
                if (d == 2) {
                    const std::size_t q[4] = {grid_id(i, j, 0), grid_id(i + 1, j, 0), grid_id(i + 1, j + 1, 0),
                                              grid_id(i, j + 1, 0)};
                    if (type == CellType::Quad4 || type == CellType::Quad9) {
                        corners.push_back({q[0], q[1], q[2], q[3]});
                    } else {
                        // Both triangles share the diagonal q[0]-q[2].
                        corners.push_back({q[0], q[1], q[2]});
                        corners.push_back({q[0], q[2], q[3]});
                    }
                } else {
                    const std::size_t h[8] = {grid_id(i, j, k),         grid_id(i + 1, j, k),
                                              grid_id(i + 1, j + 1, k), grid_id(i, j + 1, k),
                                              grid_id(i, j, k + 1),     grid_id(i + 1, j, k + 1),
                                              grid_id(i + 1, j + 1, k + 1), grid_id(i, j + 1, k + 1)};
                    if (type == CellType::Hex8) {
                        corners.push_back(std::vector<std::size_t>(h, h + 8));
                    } else {
                        // Six tetrahedra around the diagonal h[0]-h[6]. Splitting each cube alike
                        // puts matching diagonals on opposite faces, such as 0-7 and 1-6, so
                        // neighbouring cubes meet without mismatched faces.
                        const int tets[6][4] = {{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6},
                                                {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}};
                        for (const auto& t : tets) corners.push_back({h[t[0]], h[t[1]], h[t[2]], h[t[3]]});
                    }
                }
            }
        }
    }
    // Move the interior corner nodes; boundary nodes stay on the boundary.
    const double h = 1.0 / m;
    std::vector<Vec3> grid = p.nodes;  // unperturbed, for the boundary test
    // Exact comparison works because 0 / m and m / m are exactly 0 and 1, and so is the midpoint
    // of two equal such coordinates.
    auto on_boundary = [&](const Vec3& x) {
        bool on = false;
        for (unsigned a = 0; a < d; ++a) on = on || x[a] == 0.0 || x[a] == 1.0;
        return on;
    };
    // With m = 1 no corner moves; with m = 2 in 2D only node 4 does, by at most 0.06 per axis.
    for (std::size_t n = 0; n < p.nodes.size(); ++n)
        if (!on_boundary(grid[n]))
            for (unsigned a = 0; a < d; ++a) p.nodes[n][a] += 0.12 * h * wobble(n, a);
    // Orient simplices positively.
    for (auto& c : corners) {
        // A size of 4 also fits quadrilaterals, hence the dimension test. Swapping two corners
        // flips the sign, and must precede the edge loop, which addresses corners by local
        // position.
        if (c.size() == 3 || (c.size() == 4 && d == 3)) {
            std::vector<Vec3> x;
            for (auto n : c) x.push_back(p.nodes[n]);
            if (detail::signed_measure(x, d) < 0) std::swap(c[1], c[2]);
        }
    }
    // Higher-order nodes: shared edge midpoints, the Quad9 centre.
    std::vector<std::array<unsigned, 2>> edges;
    // Local corner pairs, in the order their midpoints are appended to the cell. The list stays
    // empty for linear types, which then gain no nodes.
    if (type == CellType::Tri6) edges = {{0, 1}, {1, 2}, {0, 2}};
    if (type == CellType::Quad9) edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    if (type == CellType::Tet10) edges = {{0, 1}, {1, 2}, {0, 2}, {0, 3}, {2, 3}, {1, 3}};
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> mid;
    for (auto& c : corners) {
        std::vector<std::size_t> cell = c;
        for (const auto& e : edges) {
            // Sorting the ends gives both neighbours the same key, so a shared edge gets one node.
            // The key holds references into c, which outlives it.
            auto key = std::minmax(c[e[0]], c[e[1]]);
            auto it = mid.find(key);
            if (it == mid.end()) {
                // These references may dangle once push_back reallocates; the new point is
                // computed from them beforehand, and they are not used afterwards.
                const Vec3 &a = p.nodes[key.first], &b = p.nodes[key.second];
                const Vec3 &ga = grid[key.first], &gb = grid[key.second];
                p.nodes.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2});
                grid.push_back({(ga[0] + gb[0]) / 2, (ga[1] + gb[1]) / 2, (ga[2] + gb[2]) / 2});
                it = mid.emplace(key, p.nodes.size() - 1).first;
            }
            cell.push_back(it->second);
        }
        if (type == CellType::Quad9) {
            Vec3 x{0, 0, 0};
            for (int i = 0; i < 4; ++i)
                for (int a = 0; a < 3; ++a) x[a] += p.nodes[c[i]][a] / 4;
            p.nodes.push_back(x);
            // Keeps grid index-aligned with p.nodes. The moved centre serves here because it lies
            // inside the patch either way.
            grid.push_back(x);
            cell.push_back(p.nodes.size() - 1);
        }
        p.cells.push_back(cell);
    }
    // Higher-order interior nodes move less: curved edges, positive Jacobians.
    const std::size_t n_corner = std::size_t(side) * side * (d == 3 ? side : 1);
    // Moving a shared mid-edge node bends the edge identically for both neighbours, so no gap
    // opens. Boundary midpoints stay put and the outer edges remain straight. Salts 3 to 5 differ
    // from those used for the corners.
    for (std::size_t n = 0; n < p.nodes.size(); ++n) {
        const bool on = on_boundary(grid[n]);
        p.boundary.push_back(on);
        if (!on && n >= n_corner)
            for (unsigned a = 0; a < d; ++a) p.nodes[n][a] += 0.04 * h * wobble(n, a + 3);
    }
    return p;
}

}  // namespace fe_support
