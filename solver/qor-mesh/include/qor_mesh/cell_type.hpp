// Cell types of every mesh in the solver library.
//
// The enumeration order is the order wherever cell types are sorted or used as
// keys. `name` is the variant's diagnostic text ("Hex8"); `element_name` is the
// word scripts use ("hex8").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace qor_mesh {

enum class CellType : std::uint8_t {
    Point1,
    Line2,
    Line3,
    Tri3,
    Tri6,
    Quad4,
    Quad9,
    Tet4,
    Tet10,
    Hex8,
    Prism6,
    Pyramid5,
};

inline constexpr std::size_t kCellTypeCount = 12;

struct CellTypeInfo {
    std::string_view name;          // variant name, printed in diagnostics
    std::string_view element_name;  // lower-case scripting name
    unsigned dim;                   // dimension of the cell
    unsigned nodes;                 // nodes per cell
    unsigned corners;               // corner nodes
    unsigned vtk;                   // legacy VTK cell type
    bool quadratic;
};

inline constexpr std::array<CellTypeInfo, kCellTypeCount> kCellTypes = {{
    {"Point1", "point1", 0, 1, 1, 1, false},
    {"Line2", "line2", 1, 2, 2, 3, false},
    {"Line3", "line3", 1, 3, 2, 21, true},
    {"Tri3", "tri3", 2, 3, 3, 5, false},
    {"Tri6", "tri6", 2, 6, 3, 22, true},
    {"Quad4", "quad4", 2, 4, 4, 9, false},
    {"Quad9", "quad9", 2, 9, 4, 28, true},
    {"Tet4", "tet4", 3, 4, 4, 10, false},
    {"Tet10", "tet10", 3, 10, 4, 24, true},
    {"Hex8", "hex8", 3, 8, 8, 12, false},
    {"Prism6", "prism6", 3, 6, 6, 13, false},
    {"Pyramid5", "pyramid5", 3, 5, 5, 14, false},
}};

constexpr const CellTypeInfo& info(CellType t) { return kCellTypes[static_cast<std::size_t>(t)]; }
constexpr std::string_view name(CellType t) { return info(t).name; }
constexpr std::string_view element_name(CellType t) { return info(t).element_name; }
constexpr unsigned cell_dim(CellType t) { return info(t).dim; }
constexpr unsigned nodes_per_cell(CellType t) { return info(t).nodes; }
constexpr unsigned corner_nodes(CellType t) { return info(t).corners; }
constexpr unsigned vtk_type(CellType t) { return info(t).vtk; }
constexpr bool is_quadratic(CellType t) { return info(t).quadratic; }

// Diagnostics print the variant name ("Hex8").
inline std::ostream& operator<<(std::ostream& os, CellType t) { return os << name(t); }

}  // namespace qor_mesh
