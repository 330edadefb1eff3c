// _core::mesh::PyMesh: the content of a Mesh object.
//
// `single` is the single-type mesh (absent when the cells have several
// types, which only Gmsh files give); `mixed()` is always available: for a
// single-type mesh MixedMesh::from(single), made on first use (an analysis
// of a single-type mesh never needs it, and it is a second copy of the
// mesh), once for the object and every copy of it. Both are shared,
// read-only: analysis objects built on a Mesh keep the same meshes alive
// without copying them, and any number of threads may read them at once.
//
// dim, nodes and counts come from `single` when present, else from the
// mixed view; so do element, set_names, node_set, cells by type and facet
// sets. VTK output uses the mixed view.
#pragma once

#include <qor_mesh/mesh.hpp>
#include <qor_mesh/mixed_mesh.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace _core::mesh {

struct PyMesh {
    std::shared_ptr<const qor_mesh::Mesh> single;

    const std::shared_ptr<const qor_mesh::MixedMesh>& mixed() const;
    unsigned dim() const { return single ? single->dim : mixed()->dim; }
    const std::vector<qor_mesh::Point>& nodes() const { return single ? single->nodes : mixed()->nodes; }
    std::size_t cell_count() const { return single ? single->cells.size() : mixed()->cells.size(); }

    static PyMesh from_single(qor_mesh::Mesh mesh);
    static PyMesh from_mixed(qor_mesh::MixedMesh mesh);

    // Element name, or "mixed" when the cells have several types or none.
    std::string element() const;
    std::vector<std::string> set_names() const;
    std::optional<qor_mesh::NodeList> node_set(const std::string& name) const;
    // (min corner, max corner); NaN never replaces a bound.
    std::pair<qor_mesh::Point, qor_mesh::Point> bounds() const;

private:
    struct Lazy {
        std::mutex lock;
        std::shared_ptr<const qor_mesh::MixedMesh> mesh;
    };
    std::shared_ptr<Lazy> mixed_ = std::make_shared<Lazy>();
};

}  // namespace _core::mesh
