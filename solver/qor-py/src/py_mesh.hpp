// _core::mesh::PyMesh: the content of a Mesh object.
//
// `single` is the single-type mesh (absent when the cells have several
// types, which only Gmsh files give); `mixed` is always present, for a
// single-type mesh MixedMesh::from(single) made once. Both are shared,
// read-only: analysis objects built on a Mesh keep the same meshes alive
// without copying them, and any number of threads may read them at once.
//
// Queries answered from the mixed view for every object: dim, nodes, cells,
// bounds, cells by type, facet sets. From `single` when present, else from the
// mixed view: element, set_names, node_set.
#pragma once

#include <qor_mesh/mesh.hpp>
#include <qor_mesh/mixed_mesh.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace _core::mesh {

struct PyMesh {
    std::shared_ptr<const qor_mesh::Mesh> single;
    std::shared_ptr<const qor_mesh::MixedMesh> mixed;

    static PyMesh from_single(qor_mesh::Mesh mesh);
    static PyMesh from_mixed(qor_mesh::MixedMesh mesh);

    // Element name, or "mixed" when the cells have several types or none.
    std::string element() const;
    std::vector<std::string> set_names() const;
    std::optional<qor_mesh::NodeList> node_set(const std::string& name) const;
    // (min corner, max corner); NaN never replaces a bound.
    std::pair<qor_mesh::Point, qor_mesh::Point> bounds() const;
};

}  // namespace _core::mesh
