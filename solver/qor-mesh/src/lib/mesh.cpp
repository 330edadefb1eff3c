/*
 * Turns inverted cells round, looks up named sets of nodes and checks that a mesh is consistent.
 * Cells and facets are lists of indices into the shared node array, so the index checks must pass
 * before coordinates are read through them. Reorientation runs those checks itself, cell by cell,
 * while the set lookups take the stored lists as they are. Only reorientation changes the mesh,
 * and it permutes indices within a cell without renumbering nodes, so facet and node sets stay
 * valid.
 */
#include "qor_mesh/mesh.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace qor_mesh {

namespace {

// Shoelace sum over the first two coordinates: positive for counter-clockwise corners, negative
// for clockwise ones. Corners (0,0), (1,0), (0,1) give 1, twice the area of 0.5. Only the leading
// corner entries of the cell are read, so mid-side nodes have no influence.
double twice_area(const std::vector<Point>& nodes, const NodeList& cell, unsigned corners) {
    double sum = 0.0;
    for (unsigned k = 0; k < corners; ++k) {
        const Point& a = nodes[cell[k]];
        const Point& b = nodes[cell[(k + 1) % corners]];
        sum += a[0] * b[1] - b[0] * a[1];
    }
    return sum;
}

// Determinant of the three edge vectors leaving p0, which is six times the signed volume of the
// tetrahedron. It turns negative when two of the points are swapped.
double triple(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
    double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
    double bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
    double cx = p3[0] - p0[0], cy = p3[1] - p0[1], cz = p3[2] - p0[2];
    return ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
}

// New node order of an inverted cell as positions in the old list; empty for
// types that are never reordered.
std::span<const unsigned> reversal(CellType t) {
    // The tables are static because the returned span only points at them and must outlive this
    // call.
    static constexpr unsigned tri3[] = {0, 2, 1};
    // Swapping corners 1 and 2 also swaps the edges they end, so mid-side nodes 3 and 5 trade
    // places while 4 stays on the edge between them.
    static constexpr unsigned tri6[] = {0, 2, 1, 5, 4, 3};
    static constexpr unsigned quad4[] = {0, 3, 2, 1};
    static constexpr unsigned quad9[] = {0, 3, 2, 1, 7, 6, 5, 4, 8};
    static constexpr unsigned tet4[] = {0, 2, 1, 3};
    static constexpr unsigned tet10[] = {0, 2, 1, 3, 6, 5, 4, 7, 9, 8};
    static constexpr unsigned hex8[] = {0, 3, 2, 1, 4, 7, 6, 5};
    switch (t) {
        case CellType::Tri3: return tri3;
        case CellType::Tri6: return tri6;
        case CellType::Quad4: return quad4;
        case CellType::Quad9: return quad9;
        case CellType::Tet4: return tet4;
        case CellType::Tet10: return tet10;
        case CellType::Hex8: return hex8;
        default: return {};
    }
}

void check_list(const NodeList& list, CellType type, std::size_t n_nodes, const std::string& what) {
    QOR_CHECK(list.size() == nodes_per_cell(type),
              what + ": " + std::to_string(list.size()) + " nodes for " + std::string(name(type)));
    // Indices are unsigned, so the upper bound is the only one to test.
    for (std::uint64_t i : list)
        QOR_CHECK(i < n_nodes, what + ": node index " + std::to_string(i) +
                                   " out of range (n_nodes = " + std::to_string(n_nodes) + ")");
}

}  // namespace

std::uint64_t Mesh::fix_orientation() {
    std::span<const unsigned> perm = reversal(cell_type);
    if (perm.empty()) return 0;
    std::uint64_t changed = 0;
    NodeList old;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // Polls on the first cell and then once every 4096, which keeps long loops interruptible
        // at little cost.
        if (c % 4096 == 0) qor::poll_interrupt();
        NodeList& cell = cells[c];
        // Must come before the measure, which indexes both the cell and the node array without
        // bounds checks.
        check_list(cell, cell_type, nodes.size(), "cell " + std::to_string(c));
        double measure = 0.0;
        switch (cell_type) {
            case CellType::Tri3:
            case CellType::Tri6: measure = twice_area(nodes, cell, 3); break;
            case CellType::Quad4:
            case CellType::Quad9: measure = twice_area(nodes, cell, 4); break;
            case CellType::Tet4:
            case CellType::Tet10:
                measure = triple(nodes[cell[0]], nodes[cell[1]], nodes[cell[2]], nodes[cell[3]]);
                break;
            case CellType::Hex8:
                // Corners 1, 3 and 4 are the neighbours of corner 0, so the sign is judged at that
                // one corner. The reordering swaps 1 and 3, which flips it.
                measure = triple(nodes[cell[0]], nodes[cell[1]], nodes[cell[3]], nodes[cell[4]]);
                break;
            default: break;
        }
        if (!(measure < 0.0)) continue;  // zero and NaN stay as they are
        // The copy is needed because writing in place would overwrite entries still to be read:
        // for a triangle, position 1 is replaced before position 2 asks for its old value.
        old = cell;
        for (std::size_t k = 0; k < perm.size(); ++k) cell[k] = old[perm[k]];
        ++changed;
    }
    return changed;
}

// A node set takes precedence over a facet set of the same name and is returned as stored. A facet
// set yields the sorted union of its facets' nodes, so {1,2} and {2,3} give 1, 2, 3. An unknown
// name gives nullopt, an empty set an empty list.
std::optional<NodeList> Mesh::node_set(std::string_view set_name) const {
    const std::string key(set_name);
    if (auto it = node_sets.find(key); it != node_sets.end()) return it->second;
    auto it = facet_sets.find(key);
    if (it == facet_sets.end()) return std::nullopt;
    NodeList out;
    for (const NodeList& facet : it->second.facets) out.insert(out.end(), facet.begin(), facet.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> Mesh::set_names() const {
    std::vector<std::string> out;
    out.reserve(facet_sets.size() + node_sets.size());
    for (const auto& kv : facet_sets) out.push_back(kv.first);
    for (const auto& kv : node_sets) out.push_back(kv.first);
    std::stable_sort(out.begin(), out.end());
    // A name used by both a facet set and a node set is listed once; sorting has made the
    // duplicates adjacent, as unique requires.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void Mesh::validate() const {
    // The dimension only has to match the cell type when there are cells.
    QOR_CHECK(dim == cell_dim(cell_type) || cells.empty(),
              "mesh dim " + std::to_string(dim) + " with " + std::string(name(cell_type)) + " cells");
    for (std::size_t c = 0; c < cells.size(); ++c)
        check_list(cells[c], cell_type, nodes.size(), "cell " + std::to_string(c));
    for (const auto& [set_name, set] : facet_sets)
        for (std::size_t f = 0; f < set.facets.size(); ++f)
            check_list(set.facets[f], set.facet_type, nodes.size(),
                       "facet " + std::to_string(f) + " of set '" + set_name + "'");
    for (const auto& [set_name, list] : node_sets) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            QOR_CHECK(list[k] < nodes.size(), "node set '" + set_name + "': index " +
                                                  std::to_string(list[k]) + " out of range");
            // Testing k == 0 first keeps list[k - 1] in range. The strict comparison rejects
            // repeats too: 2, 5, 5 fails at k = 2.
            QOR_CHECK(k == 0 || list[k - 1] < list[k],
                      "node set '" + set_name + "' is not ascending without repeats");
        }
    }
}

}  // namespace qor_mesh
