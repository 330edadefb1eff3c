/*
 * Builds the mesh content behind a Mesh object and answers queries on it from either of its two
 * forms. The factories fill one form each; queries use the single-type mesh when there is one and
 * otherwise go through mixed().
 */
#include "py_mesh.hpp"

#include <algorithm>
#include <limits>

namespace _core::mesh {

PyMesh PyMesh::from_single(qor_mesh::Mesh mesh) {
    PyMesh m;
    m.single = std::make_shared<const qor_mesh::Mesh>(std::move(mesh));
    return m;
}

PyMesh PyMesh::from_mixed(qor_mesh::MixedMesh mesh) {
    PyMesh m;
    // Written without the lock, since no other thread can see the new object yet.
    m.mixed_->mesh = std::make_shared<const qor_mesh::MixedMesh>(std::move(mesh));
    return m;
}

const std::shared_ptr<const qor_mesh::MixedMesh>& PyMesh::mixed() const {
    // The lock is held through the conversion, so simultaneous first callers wait and share one
    // result. Once set, the pointer is never replaced, so the returned reference can be read after
    // the lock is gone.
    std::lock_guard<std::mutex> hold(mixed_->lock);
    if (!mixed_->mesh) mixed_->mesh = std::make_shared<const qor_mesh::MixedMesh>(qor_mesh::MixedMesh::from(*single));
    return mixed_->mesh;
}

std::string PyMesh::element() const {
    if (single) return std::string(qor_mesh::element_name(single->cell_type));
    const auto& cells = mixed()->cells;
    // Also keeps front() below from being called on an empty list.
    if (cells.empty()) return "mixed";
    for (const auto& c : cells)
        if (c.type != cells.front().type) return "mixed";
    return std::string(qor_mesh::element_name(cells.front().type));
}

std::vector<std::string> PyMesh::set_names() const {
    if (single) return single->set_names();
    std::vector<std::string> names;
    for (const auto& [name, facets] : mixed()->facet_sets) names.push_back(name);
    return names;
}

std::optional<qor_mesh::NodeList> PyMesh::node_set(const std::string& name) const {
    if (single) return single->node_set(name);
    const auto& sets = mixed()->facet_sets;
    auto it = sets.find(name);
    if (it == sets.end()) return std::nullopt;
    qor_mesh::NodeList nodes;
    for (const auto& facet : it->second) nodes.insert(nodes.end(), facet.nodes.begin(), facet.nodes.end());
    // Neighbouring facets share nodes, and unique removes only adjacent repeats, hence the sort:
    // facets (1, 2) and (2, 3) give 1, 2, 3.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
}

std::pair<qor_mesh::Point, qor_mesh::Point> PyMesh::bounds() const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // With no nodes these inverted infinities are returned as they are.
    qor_mesh::Point lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (const auto& p : nodes())
        for (int k = 0; k < 3; ++k) {
            // A NaN compares false and never replaces a bound.
            if (p[k] < lo[k]) lo[k] = p[k];
            // Not an else branch: the first point has to set both bounds.
            if (p[k] > hi[k]) hi[k] = p[k];
        }
    return {lo, hi};
}

}  // namespace _core::mesh
