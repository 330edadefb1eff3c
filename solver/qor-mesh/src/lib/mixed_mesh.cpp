/*
 * Converts a mesh with one cell type into a form where every cell and facet carries its own type,
 * and checks such meshes. Conversion copies the node lists unchanged, so indices keep their
 * meaning, and it does no checking itself. Validation is a separate call that tests each entry
 * against the type stored with it.
 */
#include "qor_mesh/mixed_mesh.hpp"

#include "qor_linalg/error.hpp"

#include <string>

namespace qor_mesh {

MixedMesh MixedMesh::from(const Mesh& mesh) {
    MixedMesh out;
    out.nodes = mesh.nodes;
    out.cells.reserve(mesh.cells.size());
    for (const NodeList& cell : mesh.cells) out.cells.push_back({mesh.cell_type, cell});
    out.dim = mesh.dim;
    for (const auto& [name, set] : mesh.facet_sets) {
        // Indexing creates the entry even when the set has no facets, so empty sets keep their
        // names.
        std::vector<TypedCell>& facets = out.facet_sets[name];
        facets.reserve(set.facets.size());
        for (const NodeList& facet : set.facets) facets.push_back({set.facet_type, facet});
    }
    return out;
}

namespace {
void check_list(const TypedCell& c, std::size_t n_nodes, const std::string& what) {
    QOR_CHECK(c.nodes.size() == nodes_per_cell(c.type),
              what + ": " + std::to_string(c.nodes.size()) + " nodes for " +
                  std::string(name(c.type)));
    for (std::uint64_t i : c.nodes)
        QOR_CHECK(i < n_nodes, what + ": node index " + std::to_string(i) + " out of range (n_nodes = " +
                                   std::to_string(n_nodes) + ")");
}
}  // namespace

// Cells of different types can pass together, since each is held only to its own node count and to
// the shared index range.
void MixedMesh::validate() const {
    for (std::size_t c = 0; c < cells.size(); ++c)
        check_list(cells[c], nodes.size(), "cell " + std::to_string(c));
    for (const auto& [set_name, facets] : facet_sets)
        for (std::size_t f = 0; f < facets.size(); ++f)
            check_list(facets[f], nodes.size(),
                       "facet " + std::to_string(f) + " of set '" + set_name + "'");
}

}  // namespace qor_mesh
