// Element names of scripts: the lower-case names of qor_mesh::CellType.
//
// cell_type lowers ASCII capitals A-Z (nothing else changes, no white space is
// removed) and compares with the twelve names; "Quad4" and "QUAD4" are quad4,
// " quad4" is unknown. An unknown name throws ValueErr
// "unknown element '{lowered}' (tri3, tri6, quad4, quad9, tet4, tet10, hex8,
// prism6, pyramid5, line2, line3)": a fixed list, point1 left out although
// it is accepted.
#pragma once

#include <qor_mesh/cell_type.hpp>

#include <string_view>

namespace _core {

qor_mesh::CellType cell_type(std::string_view name);

}  // namespace _core
