// Condensed path of stiffness_with_loads (the element with its internal modes
// integrated and condensed out, see element_stiffness.hpp) and helpers shared
// with the plain path.
#pragma once

#include "qor_mech/solid/element_stiffness.hpp"

namespace qor_mech::solid {

// s0[r] = sum_k D[r][k] e0[k] for the v rows of D, over the shorter of the row and e0.
void initial_stress(const Matrix& d, std::size_t v, const std::vector<double>& e0, std::vector<double>& s0);

// The full symmetric matrix from the upper triangle of a row-major n x n array.
Matrix mirror_upper(const std::vector<double>& k_up, std::size_t n);

ElementStiffness condensed_stiffness(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                                     const Matrix& d, std::size_t v, double t, bool incompatible,
                                     bool bubble, const ElementLoads& loads);

}  // namespace qor_mech::solid
