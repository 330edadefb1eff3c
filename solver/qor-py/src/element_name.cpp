/*
 * Turns an element name from a script into its cell type by a linear search of the library's
 * table.
 */
#include "element_name.hpp"

#include "errors.hpp"

#include <string>

namespace _core {

qor_mesh::CellType cell_type(std::string_view name) {
    std::string lowered(name);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The table index is cast to the enum, so both must keep the same order.
    for (std::size_t i = 0; i < qor_mesh::kCellTypeCount; ++i)
        if (qor_mesh::kCellTypes[i].element_name == lowered) return static_cast<qor_mesh::CellType>(i);
    throw ValueErr("unknown element '" + lowered +
                         "' (tri3, tri6, quad4, quad9, tet4, tet10, hex8, prism6, pyramid5, line2, line3)");
}

}  // namespace _core
