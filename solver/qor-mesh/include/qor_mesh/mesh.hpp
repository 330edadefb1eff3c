// qor_mesh::Mesh: an unstructured mesh whose cells all have one type, with
// named boundary facet sets and node sets.
//
// Invariants (every constructor establishes them, every reader relies on them):
// cell lists have the cell type's node count and facet lists their facet
// type's; every index is below the node count; node sets are ascending
// without repeats. Once built a mesh is not modified; analyses borrow it
// read-only and may read it from many threads at once. Two-dimensional cells
// are read in x and y only.
//
// Orientation (fix_orientation): the signed measure of a cell is computed
// from its corners only,
//   Tri3/Tri6/Quad4/Quad9  sum over corner edges (a, b) of x_a y_b - x_b y_a
//                          (twice the signed area in the x-y plane, z ignored)
//   Tet4/Tet10             (p1 - p0) . ((p2 - p0) x (p3 - p0))
//   Hex8                   (p1 - p0) . ((p3 - p0) x (p4 - p0))
// and a cell with a measure strictly below zero gets the node permutation that
// reverses its corner cycle keeping node 0 first (mid-edge nodes follow their
// edges). Zero and NaN measures leave the cell alone; Point1, Line2, Line3,
// Prism6 and Pyramid5 are never touched.
#pragma once

#include "qor_mesh/cell_type.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

    // Repairs every inverted cell in place; returns the number of cells changed.
    // Throws qor::InternalError on a cell that breaks the invariants.
    std::uint64_t fix_orientation();

    // The node set of that name as stored, else the sorted distinct nodes of
    // the facet set of that name, else nothing.
    std::optional<NodeList> node_set(std::string_view name) const;

    // Names of all facet and node sets, byte-wise ascending, each once.
    std::vector<std::string> set_names() const;

    // Checks the invariants above; throws qor::InternalError naming the first
    // violation. For tests and debug checks.
    void validate() const;
};

}  // namespace qor_mesh
