// Strain-displacement matrix and the triple product of element matrices.
//
// Strains use engineering shears, ordered xx, yy, xy in 2D and
// xx, yy, zz, yz, xz, xy in 3D; columns are node-major (node * dim + comp).
#pragma once

#include "qor_mech/types.hpp"

#include <cstddef>
#include <span>

namespace qor_mech::solid {

// Number of strain components: 3 for dim 2, 6 otherwise.
constexpr std::size_t strain_size(unsigned dim) { return dim == 2 ? 3 : 6; }

// B with strain_size(dim) rows and gradients.size() * dim columns, from the
// physical shape gradients (one triple per node). Layout by dim == 2 against
// anything else.
Matrix b_matrix(std::span<const Vec3> gradients, unsigned dim);

// out[i][j] += f * sum_k A[k][i] (D C)[k][j]: A^T D C with A (strain rows x a),
// D (rows; each at least as long as C has rows) and C (strain rows x c). Zero
// entries of D are skipped. out must be a x c. A and C must be non-empty.
void atdc(const Matrix& a, const Matrix& d, const Matrix& c, double f, Matrix& out);

}  // namespace qor_mech::solid
