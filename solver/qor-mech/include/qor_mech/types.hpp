// Value types shared by the element routines of qor_mech.
//
// Vec3: a point or vector (x, y, z), or a natural point (xi, eta, zeta); unused
//   coordinates are 0 (z = 0 in 2D, zeta = 0 for 2D cells).
// Matrix: a dense matrix as a list of rows, row-major. Element matrices are
//   ordered node-major (dof = node * dim + component). The caller owns every
//   returned matrix.
#pragma once

#include "qor_linalg/dense.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace qor_mech {

using Vec3 = std::array<double, 3>;
using Matrix = qor_linalg::DenseMatrix;

// rows x cols zeros.
inline Matrix zero_matrix(std::size_t rows, std::size_t cols) {
    return Matrix(rows, std::vector<double>(cols, 0.0));
}

}  // namespace qor_mech
