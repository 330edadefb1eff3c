// Input checks and dof layout shared by the element kernels of this directory.
//
// check_cell_nodes: QOR_CHECKs "{who}: dim {dim} is not 2 or 3" and
//   "{who}: {n} node coordinates for a {type}" (n must be the cell's count).
// expand_nodal: the n_dof x n_dof matrix m (x) I_dim of a row-major nn x nn
//   nodal array, dof = node * dim + component.
// avx2_on: whether the hex8 kernels take their AVX2 builds (hex8_avx2).
#pragma once

#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qor_mech::solid {

void check_cell_nodes(std::string_view who, qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim);

Matrix expand_nodal(const std::vector<double>& m, std::size_t nn, unsigned dim);

bool avx2_on();

}  // namespace qor_mech::solid
