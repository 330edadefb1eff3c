// Small model problems shared by the linear-algebra tests.
#pragma once

#include "qor_linalg/csr_matrix.hpp"

#include <cstddef>
#include <vector>

namespace qor_linalg::testing {

// 5-point Laplacian on an nx x ny grid with Dirichlet borders (4 on the diagonal).
inline CsrMatrix poisson2d(std::size_t nx, std::size_t ny) {
    auto t = Triplets::with_capacity(nx * ny, nx * ny, 5 * nx * ny);
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t r = j * nx + i;
            t.push(r, r, 4.0);
            if (i > 0) t.push(r, r - 1, -1.0);
            if (i + 1 < nx) t.push(r, r + 1, -1.0);
            if (j > 0) t.push(r, r - nx, -1.0);
            if (j + 1 < ny) t.push(r, r + nx, -1.0);
        }
    return t.to_csr();
}

// 7-point Laplacian on an n^3 grid with Dirichlet borders (6 on the diagonal).
inline CsrMatrix poisson3d(std::size_t n) {
    const std::size_t m = n * n * n;
    auto t = Triplets::with_capacity(m, m, 7 * m);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = (k * n + j) * n + i;
                t.push(r, r, 6.0);
                if (i > 0) t.push(r, r - 1, -1.0);
                if (i + 1 < n) t.push(r, r + 1, -1.0);
                if (j > 0) t.push(r, r - n, -1.0);
                if (j + 1 < n) t.push(r, r + n, -1.0);
                if (k > 0) t.push(r, r - n * n, -1.0);
                if (k + 1 < n) t.push(r, r + n * n, -1.0);
            }
    return t.to_csr();
}

// Upwind convection-diffusion -lap u + (vx, vy) . grad u on an n x n grid
// (mesh size h = 1/(n+1)), scaled by h^2: strongly non-symmetric for large
// cell Peclet numbers.
inline CsrMatrix convection_diffusion2d(std::size_t n, double vx, double vy) {
    const double h = 1.0 / static_cast<double>(n + 1);
    const double cx = vx * h, cy = vy * h;  // upwind, vx, vy >= 0
    auto t = Triplets::with_capacity(n * n, n * n, 5 * n * n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = j * n + i;
            t.push(r, r, 4.0 + cx + cy);
            if (i > 0) t.push(r, r - 1, -1.0 - cx);
            if (i + 1 < n) t.push(r, r + 1, -1.0);
            if (j > 0) t.push(r, r - n, -1.0 - cy);
            if (j + 1 < n) t.push(r, r + n, -1.0);
        }
    return t.to_csr();
}

inline CsrMatrix from_dense(const std::vector<std::vector<double>>& d) {
    auto t = Triplets::with_capacity(d.size(), d.empty() ? 0 : d[0].size(), 0);
    for (std::size_t i = 0; i < d.size(); ++i)
        for (std::size_t j = 0; j < d[i].size(); ++j)
            if (d[i][j] != 0.0) t.push(i, j, d[i][j]);
    return t.to_csr();
}

inline std::vector<double> residual(const CsrMatrix& a, const std::vector<double>& b, const std::vector<double>& x) {
    std::vector<double> r = a.matvec(x);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
    return r;
}

}  // namespace qor_linalg::testing
