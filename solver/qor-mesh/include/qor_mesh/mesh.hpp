// qor_mesh::Mesh: an unstructured mesh whose cells all have one type, with
// named boundary facet sets and node sets.
//
// Invariants (every constructor establishes them, every reader relies on them):
// cell lists have the cell type's node count and facet lists their facet
// type's; every index is below the node count; node sets are ascending
// without repeats. Once built a mesh is not modified; analyses borrow it
// read-only. Two-dimensional cells are read in x and y only.
#pragma once

#include "qor_mesh/cell_type.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor_mesh {

using Point = std::array<double, 3>;
using NodeList = std::vector<std::uint64_t>;

struct FacetSet {
    std::vector<NodeList> facets;  // node lists in the facet type's local order
    CellType facet_type = CellType::Point1;
};

struct Mesh {
    std::vector<Point> nodes;
    std::vector<NodeList> cells;
    unsigned dim = 3;
    CellType cell_type = CellType::Tet4;
    std::map<std::string, FacetSet> facet_sets;
    std::map<std::string, NodeList> node_sets;
};

}  // namespace qor_mesh
