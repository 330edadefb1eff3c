// Condensed path of stiffness_with_loads: the element with its internal modes
// integrated and condensed out (see element_stiffness.hpp).
#pragma once

#include "qor_mech/solid/element_stiffness.hpp"

namespace qor_mech::solid {

ElementStiffness condensed_stiffness(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                                     const Matrix& d, std::size_t v, double t, bool incompatible,
                                     bool bubble, const ElementLoads& loads);

}  // namespace qor_mech::solid
