// Input checks and dof layout shared by the element kernels of this directory.
//
// check_cell_nodes: QOR_CHECKs "{who}: dim {dim} is not 2 or 3" and
//   "{who}: {n} node coordinates for a {type}" (n must be the cell's count).
// expand_nodal: the n_dof x n_dof matrix m (x) I_dim of a row-major nn x nn
//   nodal array, dof = node * dim + component.
// avx2_on: whether the hex8 kernels take their AVX2 builds (hex8_avx2).
// map_fixed: element::map_gradients for a node count known when compiling.
#pragma once

#include "element/jacobian.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace qor_mech::solid {

void check_cell_nodes(std::string_view who, qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim);

Matrix expand_nodal(const std::vector<double>& m, std::size_t nn, unsigned dim);

bool avx2_on();

// element::map_gradients for the cell's node count known when compiling:
// the same operations in the same order (so the same numbers); a Jacobian
// that is not positive goes to it for its error.
template <unsigned Dim, unsigned NN>
[[gnu::always_inline]] inline double map_fixed(qor_mesh::CellType type, std::span<const Vec3> nodes,
                                               const std::vector<Vec3>& derivatives, std::array<Vec3, 3>& inv,
                                               Vec3* gradients) {
    double j[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (unsigned i = 0; i < NN; ++i) {
        const Vec3& x = nodes[i];
        for (unsigned a = 0; a < Dim; ++a)
            for (unsigned b = 0; b < Dim; ++b) j[a][b] += derivatives[i][b] * x[a];
    }
    const double det = element::jacobian_det(j, Dim);
    if (!(det > 0.0)) {
        std::vector<Vec3> g(NN);
        return element::map_gradients(type, nodes, derivatives, Dim, inv, g);
    }
    element::jacobian_inverse(j, det, Dim, inv);
    element::map_with_inverse(derivatives.data(), NN, inv, Dim, gradients);
    return det;
}

}  // namespace qor_mech::solid
