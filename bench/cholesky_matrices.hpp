// Matrices for the sparse Cholesky benchmark: 3D Poisson, 3D trilinear-hex
// elasticity and Matrix Market files (symmetric, lower triangle stored).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"

namespace chol_bench {

using qor_linalg::CsrMatrix;

// 7-point Laplacian on an n x n x n grid of interior points.
inline CsrMatrix poisson3d(std::size_t n) {
    const std::size_t nn = n * n * n;
    // Numbering runs x fastest, then y, then z, and the pattern callback inverts it. With n = 3,
    // row 14 gives x = 2, y = 1, z = 1, and id(2, 1, 1) = (1 * 3 + 1) * 3 + 2 = 14.
    auto id = [&](std::size_t x, std::size_t y, std::size_t z) { return (z * n + y) * n + x; };
    CsrMatrix a = CsrMatrix::with_pattern(nn, nn, [&](std::size_t i, std::vector<std::size_t>& out) {
        const std::size_t x = i % n, y = (i / n) % n, z = i / (n * n);
        // The pushes go from the lowest index to the highest (i - n*n, i - n, i - 1, i, i + 1, i +
        // n, i + n*n), so each row lists its columns in ascending order. Neighbours outside the
        // grid are left out.
        if (z > 0) out.push_back(id(x, y, z - 1));
        if (y > 0) out.push_back(id(x, y - 1, z));
        if (x > 0) out.push_back(i - 1);
        out.push_back(i);
        if (x + 1 < n) out.push_back(i + 1);
        if (y + 1 < n) out.push_back(id(x, y + 1, z));
        if (z + 1 < n) out.push_back(id(x, y, z + 1));
    });
    // The diagonal stays 6 in rows that lost neighbours at the boundary, which amounts to a zero
    // value just outside the grid and keeps the matrix positive definite. Entries are not divided
    // by the grid spacing squared.
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) a.values[e] = a.col_idx[e] == i ? 6.0 : -1.0;
    return a;
}

// Stiffness of a unit-cube trilinear hexahedron (E = 1, nu = 0.3), 2x2x2 Gauss
// points; local node a = i + 2j + 4k at (i, j, k), dof 3a + component.
inline std::array<double, 576> hex8_stiffness(double h) {
    const double e = 1.0, nu = 0.3;
    // Lamé constants: for nu = 0.3, lam = 0.3 / (1.3 * 0.4) = 0.577 and mu = 1 / 2.6 = 0.385. The
    // formula breaks down at nu = 0.5.
    const double lam = e * nu / ((1 + nu) * (1 - 2 * nu)), mu = e / (2 * (1 + nu));
    double d[6][6] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) d[i][j] = lam;
        d[i][i] = lam + 2 * mu;
        d[i + 3][i + 3] = mu;
    }
    std::array<double, 576> k{};
    const double g = 1.0 / std::sqrt(3.0);
    for (int gp = 0; gp < 8; ++gp) {
        // The three bits of gp pick the sign per axis. Two-point Gauss weights are all 1, so w
        // below holds only the volume factor.
        const double xi[3] = {(gp & 1) ? g : -g, (gp & 2) ? g : -g, (gp & 4) ? g : -g};
        double dn[8][3];
        for (int a = 0; a < 8; ++a) {
            const double s[3] = {(a & 1) ? 1.0 : -1.0, (a & 2) ? 1.0 : -1.0, (a & 4) ? 1.0 : -1.0};
            for (int c = 0; c < 3; ++c) {
                // Derivative along axis c of the shape function (1/8) * product of (1 + s[o] *
                // xi[o]): the factor of c leaves s[c], the other two stay.
                double v = s[c] / 8.0;
                for (int o = 0; o < 3; ++o)
                    if (o != c) v *= 1 + s[o] * xi[o];
                // The factor 2 / h converts from the reference interval [-1, 1] to a cell of edge
                // h.
                dn[a][c] = v * 2.0 / h;
            }
        }
        double b[6][24] = {};
        for (int a = 0; a < 8; ++a) {
            b[0][3 * a] = dn[a][0];
            b[1][3 * a + 1] = dn[a][1];
            b[2][3 * a + 2] = dn[a][2];
            // Rows 3 to 5 are the engineering shear strains yz, xz and xy, each the sum of two
            // derivatives. That is why d carries mu there and not 2 * mu.
            b[3][3 * a + 1] = dn[a][2];
            b[3][3 * a + 2] = dn[a][1];
            b[4][3 * a] = dn[a][2];
            b[4][3 * a + 2] = dn[a][0];
            b[5][3 * a] = dn[a][1];
            b[5][3 * a + 1] = dn[a][0];
        }
        // Jacobian determinant of the map to a cube of edge h; for h = 0.5 it is 0.015625.
        const double w = (h / 2) * (h / 2) * (h / 2);
        for (int p = 0; p < 24; ++p)
            for (int q = 0; q < 24; ++q) {
                double s = 0.0;
                for (int r = 0; r < 6; ++r)
                    for (int t = 0; t < 6; ++t) s += b[r][p] * d[r][t] * b[t][q];
                k[p * 24 + q] += s * w;
            }
    }
    return k;
}

// n x n x n hexahedra on the unit cube, nodes of the face z = 0 fixed (left out).
inline CsrMatrix elasticity3d(std::size_t n) {
    const std::size_t np = n + 1;
    const std::size_t nodes = np * np * n;  // z = 1 .. n
    // Needs z >= 1, since z - 1 would wrap at the fixed face. With n = 2, node(0, 0, 1) = 0 and
    // node(2, 2, 2) = 17, the last of 18 nodes.
    auto node = [&](std::size_t x, std::size_t y, std::size_t z) { return ((z - 1) * np + y) * np + x; };
    auto neighbours = [&](std::size_t id, std::vector<std::size_t>& out) {
        const std::size_t x = id % np, y = (id / np) % np, z = id / (np * np) + 1;
        // With dz outermost and dx innermost, the ids come out ascending. The assembly looks up
        // positions in this same list, so the order fixes where values land.
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Signed arithmetic, so that a step to -1 can be tested instead of wrapping.
                    const long zz = long(z) + dz, yy = long(y) + dy, xx = long(x) + dx;
                    if (zz < 1 || zz > long(n) || yy < 0 || yy >= long(np) || xx < 0 || xx >= long(np)) continue;
                    out.push_back(node(std::size_t(xx), std::size_t(yy), std::size_t(zz)));
                }
    };
    // The three rows of a node share one neighbour list, and each neighbour gives three
    // consecutive columns.
    CsrMatrix a = CsrMatrix::with_pattern(3 * nodes, 3 * nodes, [&](std::size_t row, std::vector<std::size_t>& out) {
        std::vector<std::size_t> nb;
        neighbours(row / 3, nb);
        for (std::size_t b : nb)
            for (std::size_t c = 0; c < 3; ++c) out.push_back(3 * b + c);
    });
    // All cells are congruent, so one element matrix serves the whole mesh.
    const auto ke = hex8_stiffness(1.0 / double(n));
    std::vector<std::size_t> nb;
    for (std::size_t ez = 0; ez < n; ++ez)
        for (std::size_t ey = 0; ey < n; ++ey)
            for (std::size_t ex = 0; ex < n; ++ex) {
                long ids[8];
                for (int a = 0; a < 8; ++a) {
                    const std::size_t z = ez + ((a >> 2) & 1);
                    // -1 marks a node on the fixed face, which has no unknowns. Skipping it as row
                    // and as column imposes zero displacement there.
                    ids[a] = z == 0 ? -1 : long(node(ex + (a & 1), ey + ((a >> 1) & 1), z));
                }
                for (int p = 0; p < 8; ++p) {
                    if (ids[p] < 0) continue;
                    nb.clear();
                    neighbours(std::size_t(ids[p]), nb);
                    for (int q = 0; q < 8; ++q) {
                        if (ids[q] < 0) continue;
                        // The search ends because two nodes of one cell differ by at most 1 along
                        // each axis, so ids[q] is in the list of ids[p].
                        std::size_t rank = 0;
                        while (nb[rank] != std::size_t(ids[q])) ++rank;
                        for (int ci = 0; ci < 3; ++ci) {
                            const std::size_t row = 3 * std::size_t(ids[p]) + ci;
                            // Each neighbour takes three entries in the row, so rank 2 starts 6
                            // entries after row_ptr[row].
                            double* vals = a.values.data() + a.row_ptr[row] + 3 * rank;
                            // Adds rather than assigns, because up to eight cells share a node.
                            for (int cj = 0; cj < 3; ++cj) vals[cj] += ke[(3 * p + ci) * 24 + 3 * q + cj];
                        }
                    }
                }
            }
    return a;
}

// The node coordinates of elasticity3d(n), 3 per node in its numbering (the
// unit cube, the clamped face z = 0 left out), for the elastic multigrid.
inline std::vector<double> elasticity3d_coords(std::size_t n) {
    const std::size_t np = n + 1;
    const double h = 1.0 / double(n);
    std::vector<double> xyz;
    xyz.reserve(3 * np * np * n);
    // The loop order must match node() in elasticity3d, or coordinates would be attached to the
    // wrong unknowns.
    for (std::size_t z = 1; z <= n; ++z)
        for (std::size_t y = 0; y < np; ++y)
            for (std::size_t x = 0; x < np; ++x) {
                xyz.push_back(double(x) * h);
                xyz.push_back(double(y) * h);
                xyz.push_back(double(z) * h);
            }
    return xyz;
}

// Matrix Market coordinate file, real or integer, symmetric (lower triangle) or general.
inline CsrMatrix read_matrix_market(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    std::getline(in, line);
    const bool symmetric = line.find("symmetric") != std::string::npos;
    // Leaves the first line that is not a comment in line; it holds the sizes parsed next.
    while (std::getline(in, line) && !line.empty() && line[0] == '%') {
    }
    std::istringstream head(line);
    std::size_t nr = 0, nc = 0, nnz = 0;
    head >> nr >> nc >> nnz;
    // Twice nnz is an upper bound for symmetric files, since diagonal entries are not mirrored: 10
    // entries with 4 on the diagonal give 16.
    auto t = qor_linalg::Triplets::with_capacity(nr, nc, symmetric ? 2 * nnz : nnz);
    for (std::size_t k = 0; k < nnz; ++k) {
        std::size_t i = 0, j = 0;
        double v = 0.0;
        in >> i >> j >> v;
        // File indices start at 1, matrix indices at 0.
        t.push(i - 1, j - 1, v);
        if (symmetric && i != j) t.push(j - 1, i - 1, v);
    }
    return t.to_csr();
}

}  // namespace chol_bench
