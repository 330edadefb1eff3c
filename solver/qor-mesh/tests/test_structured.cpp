/*
 * Builds grids with rectangle, rectangle_graded and cuboid and checks them in two ways. One-cell
 * grids are compared id by id, which pins the numbering, while the parameterized suites test
 * properties of larger grids: positive area or volume, no unused node, boundary facets in place.
 * The remaining tests cover refused arguments and sizes, the memory limit, stop requests, and
 * grid_nodes, which has to recognise the builders' own grids. The memory figure and the stop
 * request outlast a single call, so the tests that set them also end them before building a normal
 * grid.
 */
#include "qor_mesh/structured.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/memory.hpp"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <set>
#include <stdexcept>

using namespace qor_mesh;

namespace {

using Facets = std::vector<NodeList>;

// Shoelace sum over the first k nodes: twice the signed area, positive when the corners run
// counter-clockwise. k must be the corner count, because the mid nodes that follow in a quadratic
// cell are not in ring order. For (0,0), (1,0), (1,1) the terms are 0, 1 and 0, so the result 1
// stands for an area of 0.5.
double twice_area(const Mesh& m, const NodeList& c, unsigned k) {
    double s = 0;
    for (unsigned i = 0; i < k; ++i) {
        const Point &a = m.nodes[c[i]], &b = m.nodes[c[(i + 1) % k]];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return s;
}

// Determinant of the three edges leaving node i0, six times the signed volume of the tetrahedron.
// The cube corners (0,0,0), (1,0,0), (1,1,0), (1,1,1) give 1, a volume of 1/6.
double triple(const Mesh& m, std::uint64_t i0, std::uint64_t i1, std::uint64_t i2, std::uint64_t i3) {
    const Point &p0 = m.nodes[i0], &p1 = m.nodes[i1], &p2 = m.nodes[i2], &p3 = m.nodes[i3];
    double a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) a[k] = p1[k] - p0[k], b[k] = p2[k] - p0[k], c[k] = p3[k] - p0[k];
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Nodes are numbered along x first, so node (i, j) is i + 2 * j here, and both triangles share the
// diagonal 0-3. The edges go round counter-clockwise, which is why top is {3, 2} and left is {2,
// 0}.
TEST(Rectangle, Tri3UnitSquare) {
    Mesh m = rectangle(1, 1, 1, 1, CellType::Tri3);
    EXPECT_EQ(m.dim, 2u);
    EXPECT_EQ(m.nodes, (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(m.cells, (Facets{{0, 1, 3}, {0, 3, 2}}));
    EXPECT_EQ(m.facet_sets.at("bottom").facets, (Facets{{0, 1}}));
    EXPECT_EQ(m.facet_sets.at("right").facets, (Facets{{1, 3}}));
    EXPECT_EQ(m.facet_sets.at("top").facets, (Facets{{3, 2}}));
    EXPECT_EQ(m.facet_sets.at("left").facets, (Facets{{2, 0}}));
    EXPECT_EQ(m.facet_sets.at("left").facet_type, CellType::Line2);
    EXPECT_TRUE(m.node_sets.empty());
    EXPECT_EQ(m.set_names(), (std::vector<std::string>{"bottom", "left", "right", "top"}));
}

TEST(Rectangle, Quad9AndTri6Connectivity) {
    // Quadratic cells use a lattice of 2 * nx + 1 by 2 * ny + 1 nodes, here 5 by 3. Cell 0 lists
    // the corners 0, 2, 12, 10, then the side mid nodes 1, 7, 11, 5, then the centre 6.
    Mesh q = rectangle(2, 1, 2, 1, CellType::Quad9);
    EXPECT_EQ(q.nodes.size(), 15u);
    EXPECT_EQ(q.cells[0], (NodeList{0, 2, 12, 10, 1, 7, 11, 5, 6}));
    // A three-node facet lists its two ends first and its mid node last.
    EXPECT_EQ(q.facet_sets.at("bottom").facets, (Facets{{0, 2, 1}, {2, 4, 3}}));
    EXPECT_EQ(q.facet_sets.at("bottom").facet_type, CellType::Line3);
    Mesh t = rectangle(1, 1, 1, 1, CellType::Tri6);
    EXPECT_EQ(t.cells, (Facets{{0, 2, 8, 1, 5, 4}, {0, 8, 6, 4, 7, 3}}));
}

class RectangleType : public ::testing::TestWithParam<CellType> {};

TEST_P(RectangleType, CounterClockwiseAllNodesUsedBoundaryOutward) {
    const CellType type = GetParam();
    // The cells are unit squares and the centre is (1.5, 1.0), the point used in the boundary
    // check below.
    Mesh m = rectangle(3, 2, 3, 2, type);
    m.validate();
    const unsigned k = corner_nodes(type);
    std::set<std::uint64_t> used;
    for (const NodeList& c : m.cells) {
        EXPECT_GT(twice_area(m, c, k), 0.0);
        used.insert(c.begin(), c.end());
    }
    // Equal counts mean that no node is left without a cell.
    EXPECT_EQ(used.size(), m.nodes.size());
    EXPECT_EQ(m.fix_orientation(), 0u);
    // Every boundary facet runs counter-clockwise: the centre lies on its left.
    for (const auto& [name, set] : m.facet_sets) {
        EXPECT_EQ(set.facets.size(), name == "left" || name == "right" ? 2u : 3u);
        for (const NodeList& f : set.facets) {
            const Point &a = m.nodes[f[0]], &b = m.nodes[f[1]];
            // Cross product of the facet direction with the vector from its start to the centre.
            // The bottom facet (0,0) to (1,0) gives 1 * 1.0 - 0 * 1.5 = 1; reversed, it would give
            // -1.
            EXPECT_GT((b[0] - a[0]) * (1.0 - a[1]) - (b[1] - a[1]) * (1.5 - a[0]), 0.0) << name;
            if (f.size() == 3) {
                const Point& mid = m.nodes[f[2]];
                EXPECT_DOUBLE_EQ(mid[0], (a[0] + b[0]) / 2);
                EXPECT_DOUBLE_EQ(mid[1], (a[1] + b[1]) / 2);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RectangleType,
                         ::testing::Values(CellType::Tri3, CellType::Tri6, CellType::Quad4, CellType::Quad9));

TEST(Rectangle, InternalErrors) {
    // FAIL() returns from the test, so the later cases do not run when an expected throw is
    // absent.
    try {
        rectangle(1, 1, 0, 1, CellType::Quad4);
        FAIL();
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "assertion failed: nx > 0 && ny > 0");
    }
    try {
        rectangle(1, 1, 1, 1, CellType::Hex8);
        FAIL();
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "rectangle(): unsupported cell type Hex8");
    }
    try {
        cuboid(1, 1, 1, 1, 1, 1, CellType::Quad4);
        FAIL();
    } catch (const qor::InternalError& e) {
        EXPECT_STREQ(e.what(), "cuboid(): Hex8, Tet4 or Tet10 only");
    }
    EXPECT_THROW(cuboid(1, 1, 1, 1, 0, 1, CellType::Hex8), qor::InternalError);
}

TEST(Structured, GridTooLargeFailsAtOnce) {
    // The counts fit in 32 bits, but the Quad9 lattice would need about 8e9 squared = 6.4e19
    // nodes, more than a 64-bit count can hold. The size must be refused, not wrap round to a
    // small one.
    EXPECT_THROW(rectangle(1, 1, 4000000000u, 4000000000u, CellType::Quad9), std::length_error);
    EXPECT_THROW(cuboid(1, 1, 1, 4000000000u, 4000000000u, 4000000000u, CellType::Tet10), std::length_error);
}

TEST(RectangleGraded, UniformForTinyGradingSymmetricInSign) {
    Mesh base = rectangle(2, 3, 4, 4, CellType::Quad4);
    Mesh g0 = rectangle_graded(2, 3, 4, 4, CellType::Quad4, 0.0);
    Mesh tiny = rectangle_graded(2, 3, 4, 4, CellType::Quad4, 1e-13);
    Mesh plus = rectangle_graded(2, 3, 4, 4, CellType::Quad4, 2.0);
    Mesh minus = rectangle_graded(2, 3, 4, 4, CellType::Quad4, -2.0);
    for (std::size_t i = 0; i < base.nodes.size(); ++i) {
        EXPECT_NEAR(g0.nodes[i][0], base.nodes[i][0], 1e-15);
        EXPECT_NEAR(tiny.nodes[i][1], base.nodes[i][1], 1e-15);
        // Compared without a tolerance: the sign of the grading must not change even the rounding.
        EXPECT_EQ(plus.nodes[i], minus.nodes[i]);
    }
    EXPECT_EQ(plus.cells, base.cells);
    // Node (2, 2) sits at the centre; the first step is packed towards the edge.
    const std::size_t centre = 2 + 2 * 5;
    EXPECT_DOUBLE_EQ(plus.nodes[centre][0], 1.0);
    EXPECT_DOUBLE_EQ(plus.nodes[centre][1], 1.5);
    EXPECT_LT(plus.nodes[1][0], base.nodes[1][0]);
    EXPECT_DOUBLE_EQ(plus.nodes[4][0], 2.0);
}

TEST(Cuboid, Hex8UnitCube) {
    // Numbering runs along x, then y, then z: node (i, j, k) is i + 2 * j + 4 * k here. The cell
    // takes the ring 0, 1, 3, 2 at z = 0, then the ring above it.
    Mesh m = cuboid(1, 1, 1, 1, 1, 1, CellType::Hex8);
    EXPECT_EQ(m.dim, 3u);
    EXPECT_EQ(m.nodes.size(), 8u);
    EXPECT_EQ(m.cells, (Facets{{0, 1, 3, 2, 4, 5, 7, 6}}));
    // Opposite faces turn the same way: front is back with 4 added to its ids. Unlike the edges of
    // a rectangle, the node order of a facet does not tell which side is outward.
    EXPECT_EQ(m.facet_sets.at("left").facets, (Facets{{0, 2, 6, 4}}));
    EXPECT_EQ(m.facet_sets.at("right").facets, (Facets{{1, 3, 7, 5}}));
    EXPECT_EQ(m.facet_sets.at("bottom").facets, (Facets{{0, 1, 5, 4}}));
    EXPECT_EQ(m.facet_sets.at("top").facets, (Facets{{2, 3, 7, 6}}));
    EXPECT_EQ(m.facet_sets.at("back").facets, (Facets{{0, 1, 3, 2}}));
    EXPECT_EQ(m.facet_sets.at("front").facets, (Facets{{4, 5, 7, 6}}));
    // Ascending ids, though the facet itself runs 0, 2, 6, 4.
    EXPECT_EQ(m.node_set("left"), (NodeList{0, 2, 4, 6}));
    EXPECT_TRUE(m.node_sets.empty());
}

TEST(Cuboid, Tet4UnitCube) {
    Mesh m = cuboid(1, 1, 1, 1, 1, 1, CellType::Tet4);
    // Fatal, because the next lines index the cells. Both listed tetrahedra run from 0 to 7, the
    // space diagonal of the cube; the second has 5 before 1 to keep its volume positive.
    ASSERT_EQ(m.cells.size(), 6u);
    EXPECT_EQ(m.cells[0], (NodeList{0, 1, 3, 7}));
    EXPECT_EQ(m.cells[1], (NodeList{0, 5, 1, 7}));
    for (const NodeList& c : m.cells) EXPECT_GT(triple(m, c[0], c[1], c[2], c[3]), 0.0);
    for (const auto& [name, set] : m.facet_sets) {
        EXPECT_EQ(set.facet_type, CellType::Tri3);
        EXPECT_EQ(set.facets.size(), 2u) << name;
    }
}

TEST(Cuboid, Tet10UnitCube) {
    Mesh m = cuboid(1, 1, 1, 1, 1, 1, CellType::Tet10);
    // Three nodes along each axis make 27, and the centre is 1 + 3 + 9 = 13. The six cells share
    // it because they share the diagonal through it.
    EXPECT_EQ(m.nodes.size(), 27u);
    ASSERT_EQ(m.cells.size(), 6u);
    for (const NodeList& c : m.cells) {
        EXPECT_EQ(c.size(), 10u);
        EXPECT_EQ(c[7], 13u) << "the cube centre is the mid node of P0-P3";
    }
    EXPECT_EQ(m.facet_sets.at("back").facet_type, CellType::Tri6);
}

class CuboidType : public ::testing::TestWithParam<CellType> {};

TEST_P(CuboidType, PositiveVolumesMidNodesAndFacesOnTheirPlanes) {
    const CellType type = GetParam();
    // Cell counts 2, 3, 2 make 12 boxes of 1 by 1/3 by 1.5; unequal sizes let a mix-up of axes
    // show.
    Mesh m = cuboid(2, 1, 3, 2, 3, 2, type);
    m.validate();
    EXPECT_EQ(m.fix_orientation(), 0u);
    const std::size_t per_cube = type == CellType::Hex8 ? 1 : 6;
    EXPECT_EQ(m.cells.size(), per_cube * 12);
    std::set<std::uint64_t> used;
    // Corner pairs of the mid nodes 4 to 9, in that order: entry 3, {0, 3}, belongs to node 7.
    static const int kEdges[6][2] = {{0, 1}, {1, 2}, {0, 2}, {0, 3}, {2, 3}, {1, 3}};
    for (const NodeList& c : m.cells) {
        used.insert(c.begin(), c.end());
        // Corners 1, 3 and 4 are the neighbours of corner 0 in a hexahedron, so this product is
        // the volume of the box, here 0.5.
        if (type == CellType::Hex8) EXPECT_GT(triple(m, c[0], c[1], c[3], c[4]), 0.0);
        else EXPECT_GT(triple(m, c[0], c[1], c[2], c[3]), 0.0);
        if (type != CellType::Tet10) continue;
        for (int e = 0; e < 6; ++e) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_DOUBLE_EQ(m.nodes[c[4 + e]][k],
                                 (m.nodes[c[kEdges[e][0]]][k] + m.nodes[c[kEdges[e][1]]][k]) / 2);
            }
        }
    }
    EXPECT_EQ(used.size(), m.nodes.size());
    // squares counts the boxes touching the face: left has 3 * 2 = 6 across y and z, bottom 2 * 2
    // = 4 across x and z. With tetrahedra a square becomes two triangles.
    struct Face { const char* name; int axis; double value; std::size_t squares; };
    for (const Face& f : {Face{"left", 0, 0.0, 6}, Face{"right", 0, 2.0, 6}, Face{"bottom", 1, 0.0, 4},
                          Face{"top", 1, 1.0, 4}, Face{"back", 2, 0.0, 6}, Face{"front", 2, 3.0, 6}}) {
        const FacetSet& set = m.facet_sets.at(f.name);
        EXPECT_EQ(set.facets.size(), f.squares * (type == CellType::Hex8 ? 1 : 2)) << f.name;
        for (const NodeList& facet : set.facets)
            for (std::uint64_t n : facet) EXPECT_NEAR(m.nodes[n][f.axis], f.value, 1e-12) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, CuboidType, ::testing::Values(CellType::Tet4, CellType::Tet10, CellType::Hex8));

}  // namespace

// grid_nodes finds the grid of the structured hexahedra and quadrilaterals
// and nothing else: other cell types, a cell out of place, a node more.
TEST(GridNodes, FindsTheGridOfStructuredHexahedraAndQuadrilaterals) {
    using Nodes = std::optional<std::array<std::size_t, 3>>;
    // The result counts nodes, one more than the cells along an axis: 6, 4, 2 cells give 7, 5, 3.
    // A flat grid reports 1 for the third axis.
    EXPECT_EQ(qor_mesh::grid_nodes(cuboid(3, 2, 1, 6, 4, 2, CellType::Hex8)), (Nodes{{7, 5, 3}}));
    EXPECT_EQ(qor_mesh::grid_nodes(cuboid(1, 1, 1, 1, 1, 1, CellType::Hex8)), (Nodes{{2, 2, 2}}));
    EXPECT_EQ(qor_mesh::grid_nodes(qor_mesh::rectangle(2, 1, 8, 3, CellType::Quad4)), (Nodes{{9, 4, 1}}));
    EXPECT_EQ(qor_mesh::grid_nodes(cuboid(1, 1, 1, 3, 3, 3, CellType::Tet4)), std::nullopt);
    EXPECT_EQ(qor_mesh::grid_nodes(qor_mesh::rectangle(1, 1, 3, 3, CellType::Quad9)), std::nullopt);
    // The cells are the same but two have changed places, and the position in the list is part of
    // the grid.
    Mesh swapped = cuboid(1, 1, 1, 4, 3, 2, CellType::Hex8);
    std::swap(swapped.cells[5], swapped.cells[6]);
    EXPECT_EQ(qor_mesh::grid_nodes(swapped), std::nullopt);
    Mesh rewired = cuboid(1, 1, 1, 4, 3, 2, CellType::Hex8);
    rewired.cells.back()[6] = 0;
    EXPECT_EQ(qor_mesh::grid_nodes(rewired), std::nullopt);
    // The cells stay intact, but the node count is no longer 5 * 4 * 3 = 60.
    Mesh extra = cuboid(1, 1, 1, 4, 3, 2, CellType::Hex8);
    extra.nodes.push_back({2.0, 2.0, 2.0});
    EXPECT_EQ(qor_mesh::grid_nodes(extra), std::nullopt);
    EXPECT_EQ(qor_mesh::grid_nodes(Mesh{}), std::nullopt);
}

// A grid that would not fit in the memory left is refused before its arrays
// are built, the way a failed allocation is; one that fits is built.
TEST(Structured, GridBeyondTheMemoryLeftIsRefusedBeforeItIsBuilt) {
    // Stays in force until the reset at the end. The checks between are EXPECT, not ASSERT, so a
    // failed one still reaches that reset.
    qor_linalg::set_available_memory_for_tests(50'000'000);  // 50 MB
    EXPECT_THROW(rectangle(1, 1, 1000, 1000, CellType::Quad4), std::bad_alloc);      // about 96 MB
    EXPECT_THROW(rectangle(1, 1, 500, 500, CellType::Tri6), std::bad_alloc);         // about 60 MB
    EXPECT_THROW(cuboid(1, 1, 1, 100, 100, 100, CellType::Hex8), std::bad_alloc);    // about 120 MB
    EXPECT_THROW(cuboid(1, 1, 1, 40, 40, 40, CellType::Tet10), std::bad_alloc);      // about 70 MB
    EXPECT_NO_THROW(rectangle(1, 1, 200, 200, CellType::Quad9));
    EXPECT_NO_THROW(cuboid(1, 1, 1, 20, 20, 20, CellType::Tet4));
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    EXPECT_EQ(rectangle(1, 1, 1000, 1000, CellType::Quad4).cells.size(), 1000000u);
}

// A computation told to stop leaves every builder at its next row; the same call on a
// thread whose computation goes on builds the whole grid.
TEST(Structured, BuildersEndAtAStopRequest) {
    {
        qor::InterruptScope armed;
        qor::stop_request()->store(true);
        for (CellType t : {CellType::Hex8, CellType::Tet4, CellType::Tet10})
            EXPECT_THROW(cuboid(1, 1, 1, 3, 2, 2, t), qor::Interrupted) << name(t);
        for (CellType t : {CellType::Tri3, CellType::Tri6, CellType::Quad4, CellType::Quad9})
            EXPECT_THROW(rectangle(1, 1, 3, 2, t), qor::Interrupted) << name(t);
        EXPECT_THROW(rectangle_graded(1, 1, 3, 2, CellType::Quad4, 1.5), qor::Interrupted);
    }
    // A new scope starts without the stop request of the one that ended above. The grid has 3 * 2
    // * 2 boxes of six tetrahedra, 72 cells.
    qor::InterruptScope armed;
    EXPECT_EQ(cuboid(1, 1, 1, 3, 2, 2, CellType::Tet4).cells.size(), 72u);
}
