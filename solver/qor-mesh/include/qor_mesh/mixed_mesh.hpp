// qor_mesh::MixedMesh: an unstructured mesh whose cells may be of several
// types (tetrahedra, prisms and pyramids; triangles and quadrilaterals).
//
// Each cell and each facet carries its own type; there are no node sets and
// nothing repairs orientation: node lists stay as given. Facet sets may mix
// facet types. Invariants: every node index is below the node count and every
// node list has its type's node count. Owns all its data; not modified once
// built.
#pragma once

#include "qor_mesh/cell_type.hpp"
#include "qor_mesh/mesh.hpp"

#include <map>
#include <string>
#include <vector>

namespace qor_mesh {

struct TypedCell {
    CellType type = CellType::Point1;
    NodeList nodes;
};

struct MixedMesh {
    std::vector<Point> nodes;
    std::vector<TypedCell> cells;
    unsigned dim = 3;
    std::map<std::string, std::vector<TypedCell>> facet_sets;

    // Copy of a single-type mesh: nodes, cells tagged with the mesh's cell
    // type, dim, facet sets with each facet tagged with its set's facet type.
    // Node sets are not carried over. Nothing is shared with `mesh`.
    static MixedMesh from(const Mesh& mesh);

    // Checks the invariants; throws qor::InternalError on the first violation.
    void validate() const;
};

}  // namespace qor_mesh
