// The Jacobian of a cell's map, its determinant and inverse, and the
// gradients it maps, for dimension 2 or 3: one set of expressions, so every
// caller (the general map and the kernels with the node count fixed) gets
// the same numbers.
#pragma once

#include "qor_mech/types.hpp"

#include <array>

namespace qor_mech::element {

inline double jacobian_det(const double (&j)[3][3], unsigned dim) {
    if (dim == 2) return j[0][0] * j[1][1] - j[0][1] * j[1][0];
    return j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
           j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
}

// inv = j^-1 given det = jacobian_det(j, dim); the third row and column stay 0 in 2D.
inline void jacobian_inverse(const double (&j)[3][3], double det, unsigned dim, std::array<Vec3, 3>& inv) {
    if (dim == 2) {
        inv[0] = {j[1][1] / det, -j[0][1] / det, 0.0};
        inv[1] = {-j[1][0] / det, j[0][0] / det, 0.0};
        inv[2] = {0.0, 0.0, 0.0};
    } else {
        inv[0] = {(j[1][1] * j[2][2] - j[1][2] * j[2][1]) / det, (j[0][2] * j[2][1] - j[0][1] * j[2][2]) / det,
                  (j[0][1] * j[1][2] - j[0][2] * j[1][1]) / det};
        inv[1] = {(j[1][2] * j[2][0] - j[1][0] * j[2][2]) / det, (j[0][0] * j[2][2] - j[0][2] * j[2][0]) / det,
                  (j[0][2] * j[1][0] - j[0][0] * j[1][2]) / det};
        inv[2] = {(j[1][0] * j[2][1] - j[1][1] * j[2][0]) / det, (j[0][1] * j[2][0] - j[0][0] * j[2][1]) / det,
                  (j[0][0] * j[1][1] - j[0][1] * j[1][0]) / det};
    }
}

// gradients[i][a] = sum_b derivatives[i][b] inv[b][a] for the n nodes.
inline void map_with_inverse(const Vec3* derivatives, std::size_t n, const std::array<Vec3, 3>& inv, unsigned dim,
                             Vec3* gradients) {
    for (std::size_t i = 0; i < n; ++i) {
        gradients[i] = Vec3{0.0, 0.0, 0.0};
        for (unsigned a = 0; a < dim; ++a) {
            double g = 0.0;
            for (unsigned b = 0; b < dim; ++b) g += derivatives[i][b] * inv[b][a];
            gradients[i][a] = g;
        }
    }
}

}  // namespace qor_mech::element
