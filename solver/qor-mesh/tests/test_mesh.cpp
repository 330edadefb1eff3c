/*
 * Exercises the mesh types on tiny hand-built meshes: orientation repair, set lookup and naming,
 * validation, error texts and conversion to a mixed mesh. Orientation cases are rows of a table,
 * each turned into a one-cell mesh and compared with its expected node order. The set, validation
 * and conversion tests mostly start from one small quad mesh carrying facet and node sets, which
 * is built afresh on each call, so a test can damage its own copy without affecting another.
 */
#include "qor_mesh/mesh.hpp"
#include "qor_mesh/mesh_error.hpp"
#include "qor_mesh/mixed_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qor_mesh;

namespace {

// Nothing is checked here, so a test can pass a cell with too few nodes or an index past the end.
// The dimension is derived from the cell type, which keeps the two consistent.
Mesh single_cell(CellType type, std::vector<Point> nodes, NodeList cell) {
    Mesh m;
    m.cell_type = type;
    m.dim = cell_dim(type);
    m.nodes = std::move(nodes);
    m.cells = {std::move(cell)};
    return m;
}

// The label also becomes the generated test's name, so it must be unique within the table and use
// only characters that GoogleTest accepts in names.
struct OrientCase {
    const char* label;
    CellType type;
    std::vector<Point> nodes;
    NodeList before;
    NodeList after;  // equal to before when nothing changes
};

std::ostream& operator<<(std::ostream& os, const OrientCase& c) { return os << c.label; }

class FixOrientation : public ::testing::TestWithParam<OrientCase> {};

// The expected count comes from the row itself: 1 if the node order should change, otherwise 0.
// The second call proves that a repair yields a non-negative measure; a wrong permutation could
// flip the cell back and forth.
TEST_P(FixOrientation, RepairsOnlyNegativeMeasures) {
    const OrientCase& c = GetParam();
    Mesh m = single_cell(c.type, c.nodes, c.before);
    const bool changes = c.before != c.after;
    EXPECT_EQ(m.fix_orientation(), changes ? 1u : 0u);
    EXPECT_EQ(m.cells[0], c.after);
    EXPECT_EQ(m.fix_orientation(), 0u) << "a repaired cell stays repaired";
    EXPECT_EQ(m.cells[0], c.after);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Unit square corners, counter-clockwise order 0, 1, 2, 3.
const std::vector<Point> kSquare{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// The edges from node 0 run along x, y and z, so order 0, 1, 2, 3 has triple product +1, and
// swapping nodes 1 and 2 makes it -1.
const std::vector<Point> kTet{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Tet10 with its mid-edge nodes 4..9 somewhere (only corners count).
std::vector<Point> tet10_nodes() {
    std::vector<Point> p = kTet;
    for (int k = 0; k < 6; ++k) p.push_back({0.1 * k, 7.0, -3.0});
    return p;
}
std::vector<Point> hex_nodes() {
    return {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
}
// With the mid nodes this far out, a measure that included them would not match the one from the
// corners alone.
std::vector<Point> quad9_nodes() {  // mid nodes far off the edges
    std::vector<Point> p = kSquare;
    for (int k = 0; k < 5; ++k) p.push_back({5.0 + k, -9.0, 0});
    return p;
}

// Repair keeps the first node and reverses the winding, and higher-order nodes must follow their
// edges. In tet10_negative, slots 1 and 2 swap, so the mid nodes in slots 4 and 6 swap, as do
// those in 8 and 9. Zero measures (collinear, flat) and NaN are left alone, since neither is less
// than zero. Quads are judged in x and y only, so z may vary. The prism row has a negative corner
// frame, yet its order is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, FixOrientation,
    ::testing::Values(
        OrientCase{"tri3_ccw", CellType::Tri3, kSquare, {0, 1, 2}, {0, 1, 2}},
        OrientCase{"tri3_cw", CellType::Tri3, kSquare, {0, 2, 1}, {0, 1, 2}},
        OrientCase{"tri6_cw", CellType::Tri6,
                   {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0, 0}},
                   {0, 1, 2, 3, 4, 5}, {0, 2, 1, 5, 4, 3}},
        OrientCase{"quad4_cw", CellType::Quad4, {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}},
                   {0, 1, 2, 3}, {0, 3, 2, 1}},
        OrientCase{"quad4_ccw_in_plane_z5", CellType::Quad4,
                   {{0, 0, 5}, {1, 0, 5}, {1, 1, 5}, {0, 1, 5}}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        OrientCase{"quad4_cw_varying_z", CellType::Quad4,
                   {{0, 0, 1}, {0, 1, -4}, {1, 1, 2}, {1, 0, 9}}, {0, 1, 2, 3}, {0, 3, 2, 1}},
        OrientCase{"quad9_cw_judged_by_corners", CellType::Quad9, quad9_nodes(),
                   {0, 3, 2, 1, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 7, 6, 5, 4, 8}},
        OrientCase{"tri3_collinear", CellType::Tri3, {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}, {0, 1, 2}, {0, 1, 2}},
        OrientCase{"tri3_nan", CellType::Tri3, {{0, 0, 0}, {kNaN, 1, 0}, {1, 0, 0}}, {0, 1, 2}, {0, 1, 2}},
        OrientCase{"tet4_positive", CellType::Tet4, kTet, {0, 1, 2, 3}, {0, 1, 2, 3}},
        OrientCase{"tet4_negative", CellType::Tet4, kTet, {0, 2, 1, 3}, {0, 1, 2, 3}},
        OrientCase{"tet4_flat", CellType::Tet4, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 3},
                   {0, 1, 2, 3}},
        OrientCase{"tet10_negative", CellType::Tet10, tet10_nodes(), {0, 2, 1, 3, 4, 5, 6, 7, 8, 9},
                   {0, 1, 2, 3, 6, 5, 4, 7, 9, 8}},
        OrientCase{"hex8_positive", CellType::Hex8, hex_nodes(), {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        OrientCase{"hex8_negative", CellType::Hex8, hex_nodes(), {0, 3, 2, 1, 4, 7, 6, 5}, {0, 1, 2, 3, 4, 5, 6, 7}},
        // Nodes 2, 5, 6, 7 do not enter the test: a positive 0-1-3-4 frame is kept
        // whatever they are.
        OrientCase{"hex8_judged_by_0_1_3_4", CellType::Hex8, hex_nodes(), {0, 1, 4, 3, 4, 2, 0, 1},
                   {0, 1, 4, 3, 4, 2, 0, 1}},
        OrientCase{"prism6_never", CellType::Prism6,
                   {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}}, {0, 1, 2, 3, 4, 5},
                   {0, 1, 2, 3, 4, 5}},
        OrientCase{"line2_never", CellType::Line2, {{1, 0, 0}, {0, 0, 0}}, {0, 1}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.label); });

// The square has nodes 0 to 3, so index 4 is the first one out of range. The second cell has two
// nodes where a Tri3 needs three.
TEST(FixOrientationInvariant, BadCellIsAnInternalError) {
    Mesh m = single_cell(CellType::Tri3, kSquare, {0, 1, 4});
    EXPECT_THROW(m.fix_orientation(), qor::InternalError);
    m = single_cell(CellType::Tri3, kSquare, {0, 1});
    EXPECT_THROW(m.fix_orientation(), qor::InternalError);
}

// "bottom" names both a facet set and a node set with different contents, so a lookup shows which
// one was used. Its facets hold the same edge in both directions, which makes their order and node
// order visible after a copy.
Mesh with_sets() {
    Mesh m = single_cell(CellType::Quad4, kSquare, {0, 1, 2, 3});
    m.facet_sets["top"] = {{{2, 3}}, CellType::Line2};
    m.facet_sets["bottom"] = {{{1, 0}, {0, 1}}, CellType::Line2};
    m.facet_sets["empty"] = {{}, CellType::Line2};
    m.node_sets["bottom"] = {3};
    m.node_sets["a"] = {0, 2};
    m.node_sets["Z"] = {1};
    return m;
}

TEST(NodeSet, FacetSetNodesSortedOnce) {
    Mesh m = with_sets();
    m.facet_sets["shared"] = {{{3, 2}, {2, 1}, {1, 0}}, CellType::Line2};
    EXPECT_EQ(m.node_set("shared"), (NodeList{0, 1, 2, 3}));
    EXPECT_EQ(m.node_set("top"), (NodeList{2, 3}));
    // An existing but empty set gives an empty list, which differs from the missing value returned
    // for an unknown name.
    EXPECT_EQ(m.node_set("empty"), NodeList{});
}

TEST(NodeSet, NodeSetWinsOverFacetSetOfSameName) {
    EXPECT_EQ(with_sets().node_set("bottom"), (NodeList{3}));
}

TEST(NodeSet, MissingNameGivesNothingAndCreatesNothing) {
    Mesh m = with_sets();
    EXPECT_FALSE(m.node_set("nope").has_value());
    // Guards against a lookup through the map's operator[], which would insert an empty set under
    // the requested name.
    EXPECT_EQ(m.facet_sets.count("nope") + m.node_sets.count("nope"), 0u);
}

TEST(SetNames, SortedByteWiseEachOnce) {
    // Uppercase letters have lower byte values than lowercase ones, so "Z" comes before "a".
    // "bottom" is listed once although two sets carry it.
    EXPECT_EQ(with_sets().set_names(), (std::vector<std::string>{"Z", "a", "bottom", "empty", "top"}));
    EXPECT_TRUE(Mesh{}.set_names().empty());
}

TEST(Validate, CatchesBrokenInvariants) {
    Mesh m = with_sets();
    EXPECT_NO_THROW(m.validate());
    // Node sets must be in ascending order; both indices here are valid, so only their order
    // breaks the rule.
    m.node_sets["a"] = {2, 0};
    EXPECT_THROW(m.validate(), qor::InternalError);
    m = with_sets();
    // A Line2 facet needs two nodes, and this one has a single node.
    m.facet_sets["top"].facets.push_back({2});
    EXPECT_THROW(m.validate(), qor::InternalError);
}

TEST(MeshError, TextIsPrefixAndMessage) {
    EXPECT_STREQ(MeshError::parse("bad version").what(), "parse error: bad version");
    EXPECT_STREQ(MeshError::unsupported("x").what(), "unsupported: x");
    // Error number 2 is ENOENT. The message holds the system text and the number, while what()
    // puts the kind's prefix in front.
    MeshError io = MeshError::from_errno(2);
    EXPECT_EQ(io.kind(), MeshError::Kind::Io);
    EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(std::string(io.what()), "I/O error: No such file or directory (os error 2)");
}

TEST(MixedMeshFrom, CopiesCellsFacetsButNotNodeSets) {
    MixedMesh mm;
    {
        Mesh m = with_sets();
        mm = MixedMesh::from(m);
        ASSERT_EQ(mm.cells.size(), 1u);
        EXPECT_EQ(mm.nodes, m.nodes);
        EXPECT_EQ(mm.dim, m.dim);
    }  // the source is gone: the copy stands alone
    EXPECT_EQ(mm.cells[0].type, CellType::Quad4);
    EXPECT_EQ(mm.cells[0].nodes, (NodeList{0, 1, 2, 3}));
    std::vector<std::string> names;
    for (const auto& kv : mm.facet_sets) names.push_back(kv.first);
    // "Z" and "a" exist only as node sets, so they are absent; "bottom" is present because of its
    // facet set.
    EXPECT_EQ(names, (std::vector<std::string>{"bottom", "empty", "top"}));
    ASSERT_EQ(mm.facet_sets.at("bottom").size(), 2u);
    EXPECT_EQ(mm.facet_sets.at("bottom")[1].type, CellType::Line2);
    EXPECT_EQ(mm.facet_sets.at("bottom")[1].nodes, (NodeList{0, 1}));
    EXPECT_TRUE(mm.facet_sets.at("empty").empty());
    mm.validate();
}

// With no cells to convert, the nodes must still be carried over, and a node set must not turn up
// as a facet set.
TEST(MixedMeshFrom, NoCellsKeepsNodes) {
    Mesh m;
    m.nodes = kSquare;
    m.node_sets["only"] = {1};
    MixedMesh mm = MixedMesh::from(m);
    EXPECT_TRUE(mm.cells.empty());
    EXPECT_TRUE(mm.facet_sets.empty());
    EXPECT_EQ(mm.nodes.size(), 4u);
}

}  // namespace
