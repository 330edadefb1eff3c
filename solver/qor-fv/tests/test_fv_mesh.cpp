#include "fv_fixtures.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

using namespace fvtest;
using qor_mesh::TypedCell;

namespace {

// Two unit cubes side by side along x.
MixedMesh two_hexes() {
    MixedMesh m;
    m.dim = 3;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) m.nodes.push_back({double(i), double(j), double(k)});
    auto id = [](int i, int j, int k) { return std::uint64_t(i + 3 * j + 6 * k); };
    for (int i = 0; i < 2; ++i)
        m.cells.push_back({CellType::Hex8,
                           {id(i, 0, 0), id(i + 1, 0, 0), id(i + 1, 1, 0), id(i, 1, 0), id(i, 0, 1), id(i + 1, 0, 1),
                            id(i + 1, 1, 1), id(i, 1, 1)}});
    return m;
}

Vec3 sum_out(const FvMesh& m, std::uint64_t c) {
    Vec3 s{0, 0, 0};
    for (auto f : m.cell_faces[c]) {
        if (m.owner[f] == c) s += m.face_area_vectors[f];
        if (f < m.n_internal && m.neighbour[f] == c) s -= m.face_area_vectors[f];
    }
    return s;
}

std::string error_of(const MixedMesh& m, std::vector<std::pair<std::string, std::string>> periodic = {}) {
    auto r = FvMesh::build(m, periodic);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

}  // namespace

TEST(FvMesh, TwoHexesShareOneFace) {
    FvMesh m = fv(two_hexes());
    EXPECT_EQ(m.n_faces(), 11u);
    EXPECT_EQ(m.n_internal, 1u);
    EXPECT_EQ(m.owner[0], 0u);
    EXPECT_EQ(m.neighbour[0], 1u);
    EXPECT_GT(m.face_area_vectors[0][0], 0.0);
    ASSERT_EQ(m.patches.size(), 1u);
    EXPECT_EQ(m.patches[0].name, "unassigned");
    EXPECT_EQ(m.patches[0].start, 1u);
    EXPECT_EQ(m.patches[0].count, 10u);
    EXPECT_DOUBLE_EQ(m.cell_volumes[0], 1.0);
    EXPECT_NEAR(m.cell_centres[1][0], 1.5, 1e-15);
    EXPECT_DOUBLE_EQ(m.face_weights[0], 0.5);
    EXPECT_EQ(m.cell_faces[0].front(), 0u);
}

TEST(FvMesh, TwoTrianglesInTwoD) {
    FvMesh m = fv(rect(1, 1, 1, 1, CellType::Tri3));
    EXPECT_EQ(m.n_faces(), 5u);
    EXPECT_EQ(m.n_internal, 1u);
    for (double v : m.cell_volumes) EXPECT_DOUBLE_EQ(v, 0.5);
    for (std::uint64_t f = 0; f < m.n_faces(); ++f) {
        EXPECT_EQ(m.face_area_vectors[f][2], 0.0);
        EXPECT_EQ(m.face_centres[f][2], 0.0);
    }
    EXPECT_NEAR(m.face_areas[0], std::sqrt(2.0), 1e-15);
    for (std::uint64_t f = 1; f < 5; ++f) EXPECT_DOUBLE_EQ(m.face_areas[f], 1.0);
}

TEST(FvMesh, FaceInTwoSetsTakesTheLastNameAndInternalSetsGiveNoPatch) {
    MixedMesh mm = two_hexes();
    // x = 0 face of cell 0 in "inlet" and "wall"; the shared face in "inner".
    TypedCell left{CellType::Quad4, {0, 3, 9, 6}};
    mm.facet_sets["inlet"] = {left};
    mm.facet_sets["wall"] = {left};
    mm.facet_sets["inner"] = {{CellType::Quad4, {1, 4, 10, 7}}};
    FvMesh m = fv(mm);
    ASSERT_EQ(m.patches.size(), 2u);
    EXPECT_EQ(m.patches[0].name, "unassigned");
    EXPECT_EQ(m.patches[1].name, "wall");
    EXPECT_EQ(m.patches[1].count, 1u);
    EXPECT_EQ(m.patch("inlet"), nullptr);
    EXPECT_EQ(m.patch("inner"), nullptr);
    EXPECT_LT(m.face_area_vectors[m.patches[1].start][0], 0.0);
}

TEST(FvMesh, PatchesInByteOrder) {
    FvMesh m = fv([] {
        MixedMesh mm = rect(2, 1, 2, 1);
        // Rename "left" to "Inlet", "right" to "inlet", "top" to "outlet"; "bottom" is dropped -> unassigned.
        auto& s = mm.facet_sets;
        s["Inlet"] = s["left"];
        s["inlet"] = s["right"];
        s["outlet"] = s["top"];
        s.erase("left"), s.erase("right"), s.erase("top"), s.erase("bottom");
        return mm;
    }());
    std::vector<std::string> names;
    for (const auto& p : m.patches) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Inlet", "inlet", "outlet", "unassigned"}));
    std::uint64_t next = m.n_internal;
    for (const auto& p : m.patches) {
        EXPECT_EQ(p.start, next);
        next += p.count;
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) EXPECT_EQ(&m.patch_of_face(f), &p);
    }
    EXPECT_EQ(next, m.n_faces());
    EXPECT_THROW(m.patch_of_face(0), qor::InternalError);
}

TEST(FvMesh, PeriodicChannel) {
    FvMesh m = fv(rect(2, 1, 4, 3), {{"left", "right"}});
    for (const auto& p : m.patches) EXPECT_TRUE(p.name != "left" && p.name != "right");
    // 4x3 cells: 3*3 + 4*2 cell-to-cell faces, then 3 periodic faces.
    const std::uint64_t inner = 9 + 8;
    EXPECT_EQ(m.n_internal, inner + 3);
    for (std::uint64_t f = inner; f < m.n_internal; ++f) {
        EXPECT_NEAR(m.cell_centres[m.owner[f]][0], 0.25, 1e-14);
        EXPECT_NEAR(m.cell_centres[m.neighbour[f]][0], 1.75, 1e-14);
        EXPECT_NEAR(m.face_shifts[f][0], -2.0, 1e-14);
        EXPECT_NEAR(m.delta(f)[0], -0.5, 1e-14);  // the true spacing, towards -x
        EXPECT_NEAR(m.delta(f)[1], 0.0, 1e-14);
        EXPECT_NEAR(m.face_weights[f], 0.5, 1e-14);
    }
}

struct ErrorCase {
    const char* name;
    std::function<MixedMesh()> mesh;
    std::vector<std::pair<std::string, std::string>> periodic;
    std::string error;
};

class FvMeshErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FvMeshErrors, Text) { EXPECT_EQ(error_of(GetParam().mesh(), GetParam().periodic), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FvMeshErrors,
    ::testing::Values(
        ErrorCase{"missing", [] { return rect(1, 1, 2, 2); }, {{"left", "nowhere"}},
                  "periodic patch 'nowhere' not found"},
        ErrorCase{"same_twice", [] { return rect(1, 1, 2, 2); }, {{"left", "left"}},
                  "periodic patch 'left' not found"},
        ErrorCase{"sizes", [] { return rect(1, 1, 5, 4); }, {{"left", "bottom"}},
                  "periodic patches 'left' (4) and 'bottom' (5) differ in size"},
        ErrorCase{"no_partner",
                  [] {
                      // Inner nodes of the right edge moved: same mean, other layout.
                      MixedMesh m = rect(1, 1, 2, 3);
                      m.nodes[5][1] = 0.3;
                      m.nodes[8][1] = 0.7;
                      return m;
                  },
                  {{"left", "right"}},
                  "periodic face of 'left' at [0.0, 0.16666666666666666, 0.0] has no partner in 'right'"},
        ErrorCase{"line_cell",
                  [] {
                      MixedMesh m = rect(1, 1, 1, 1);
                      m.cells.push_back({CellType::Line2, {0, 1}});
                      return m;
                  },
                  {}, "Line2 is not a cell type"}),
    [](const auto& info) { return info.param.name; });

TEST(FvMesh, FormatPoint) {
    EXPECT_EQ(qor_fv::mesh::format_point({0.0, 0.5, 1.0}), "[0.0, 0.5, 1.0]");
    EXPECT_EQ(qor_fv::mesh::format_point({1e-5, 2.5e16, -3.25}), "[1e-5, 2.5e16, -3.25]");
    EXPECT_EQ(qor_fv::mesh::format_point({0.1 + 0.2, 1e-4, 123456.0}), "[0.30000000000000004, 0.0001, 123456.0]");
}

// Shared faces between cells of different types.
TEST(FvMesh, TetAndPyramidShareTriangleHexAndPyramidShareQuad) {
    MixedMesh m;
    m.dim = 3;
    // Unit cube 0..7, apex 8 above it at z = 1.5, tet on a pyramid triangle.
    m.nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
               {0.5, 0.5, 1.5}, {0.5, -0.5, 1.5}};
    m.cells.push_back({CellType::Hex8, {0, 1, 2, 3, 4, 5, 6, 7}});
    m.cells.push_back({CellType::Pyramid5, {4, 5, 6, 7, 8}});
    m.cells.push_back({CellType::Tet4, {4, 5, 8, 9}});
    FvMesh fm = fv(m);
    EXPECT_EQ(fm.n_internal, 2u);
    EXPECT_EQ(fm.owner[0], 0u);
    EXPECT_EQ(fm.neighbour[0], 1u);
    EXPECT_EQ(fm.owner[1], 1u);
    EXPECT_EQ(fm.neighbour[1], 2u);
    EXPECT_NEAR(fm.cell_volumes[1], 0.5 / 3, 1e-15);
    EXPECT_NEAR(fm.cell_centres[1][2], 1.125, 1e-15);
}

TEST(FvMesh, QuadraticCellsGiveTheLinearGeometry) {
    for (auto [lin, quad] : {std::pair{CellType::Quad4, CellType::Quad9}, std::pair{CellType::Tri3, CellType::Tri6}}) {
        FvMesh a = fv(rect(1, 2, 3, 2, lin)), b = fv(rect(1, 2, 3, 2, quad));
        ASSERT_EQ(a.n_faces(), b.n_faces());
        for (std::uint64_t c = 0; c < a.n_cells; ++c) {
            EXPECT_NEAR(a.cell_volumes[c], b.cell_volumes[c], 1e-15);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.cell_centres[c][k], b.cell_centres[c][k], 1e-15);
        }
    }
    FvMesh a = fv(box(1, 1, 1, 2, 1, 1, CellType::Tet4)), b = fv(box(1, 1, 1, 2, 1, 1, CellType::Tet10));
    ASSERT_EQ(a.n_faces(), b.n_faces());
    for (std::uint64_t f = 0; f < a.n_faces(); ++f)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.face_centres[f][k], b.face_centres[f][k], 1e-15);
}

// Closed cells: outward area vectors sum to zero; volumes fill the domain;
// every S points out of its owner.
TEST(FvMesh, ClosedCellsAndTotalVolume) {
    struct Case {
        MixedMesh m;
        double volume;
    };
    std::vector<Case> cases = {{rect(2, 1, 5, 3, CellType::Tri3), 2.0},
                               {rect(2, 1, 5, 3, CellType::Quad4), 2.0},
                               {box(1, 2, 3, 2, 3, 2, CellType::Tet4), 6.0},
                               {box(1, 2, 3, 2, 3, 2, CellType::Hex8), 6.0}};
    for (auto& c : cases) {
        FvMesh m = fv(c.m);
        double total = std::accumulate(m.cell_volumes.begin(), m.cell_volumes.end(), 0.0);
        EXPECT_NEAR(total, c.volume, 1e-12);
        for (std::uint64_t i = 0; i < m.n_cells; ++i) {
            Vec3 s = sum_out(m, i);
            EXPECT_LT(norm(s), 1e-13);
        }
        for (std::uint64_t f = 0; f < m.n_faces(); ++f)
            EXPECT_GE(dot(m.face_centres[f] - m.cell_centres[m.owner[f]], m.face_area_vectors[f]), 0.0);
    }
}

namespace {

// `m` with its nodes renumbered at random (the same points and cells).
MixedMesh nodes_shuffled(MixedMesh m, unsigned seed) {
    std::vector<std::uint64_t> to(m.nodes.size());
    std::iota(to.begin(), to.end(), 0);
    std::mt19937_64 rng(seed);
    for (std::uint64_t i = to.size(); i > 1; --i) std::swap(to[i - 1], to[rng() % i]);
    std::vector<qor_mesh::Point> nodes(m.nodes.size());
    for (std::uint64_t i = 0; i < to.size(); ++i) nodes[to[i]] = m.nodes[i];
    m.nodes = std::move(nodes);
    for (auto& c : m.cells)
        for (auto& n : c.nodes) n = to[n];
    return m;
}

// Two hexes side by side and a third on the second's nodes: the face between the first two is
// met three times, every other face of the second twice.
MixedMesh three_hexes() {
    MixedMesh m = two_hexes();
    m.cells.push_back(m.cells[1]);
    return m;
}

// Owner and neighbour of every face as the cells matched one after another through an ordered
// table of open faces give them: the internal faces as their second cell meets them, then the
// open faces in the order of their sorted corner nodes.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> matched_one_by_one(const MixedMesh& m) {
    std::map<std::vector<std::uint64_t>, std::uint64_t> open;
    std::vector<std::uint64_t> owner, neighbour;
    for (std::uint64_t i = 0; i < m.cells.size(); ++i) {
        const auto& cell = m.cells[i];
        const unsigned corners = qor_mesh::corner_nodes(cell.type);
        const unsigned dim = m.dim;
        std::vector<std::vector<unsigned>> faces;
        if (dim == 2) {
            for (unsigned k = 0; k < corners; ++k) faces.push_back({k, (k + 1) % corners});
        } else if (cell.type == CellType::Hex8) {
            faces = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
        } else {
            faces = {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 2, 3}};
        }
        for (const auto& local : faces) {
            std::vector<std::uint64_t> key;
            for (unsigned k : local) key.push_back(cell.nodes[k]);
            std::sort(key.begin(), key.end());
            auto it = open.find(key);
            if (it != open.end()) {
                owner.push_back(it->second);
                neighbour.push_back(i);
                open.erase(it);
            } else {
                open.emplace(key, i);
            }
        }
    }
    for (const auto& [key, cell] : open) owner.push_back(cell);
    return {owner, neighbour};
}

}  // namespace

// Meshes of several thousand cells, their faces dealt into many buckets and chunks, and the
// faces of three cells on one key; without facet sets, so that the boundary is one patch.
TEST(FvMesh, FacesComeInTheOrderOfMatchingTheCellsOneAfterAnother) {
    const std::pair<const char*, MixedMesh> cases[] = {
        {"hexahedra, nodes shuffled", nodes_shuffled(box(1, 1, 1, 20, 20, 20), 3)},
        {"tetrahedra", box(1, 1, 1, 10, 10, 10, CellType::Tet4)},
        {"triangles, nodes shuffled", nodes_shuffled(rect(1, 1, 60, 60, CellType::Tri3), 5)},
        {"three hexes on one face", three_hexes()},
    };
    for (auto [name, mesh] : cases) {
        mesh.facet_sets.clear();  // one patch: the boundary faces in key order
        FvMesh m = fv(mesh);
        ASSERT_FALSE(m.renumbered()) << name;
        const auto [owner, neighbour] = matched_one_by_one(mesh);
        ASSERT_EQ(m.n_faces(), owner.size()) << name;
        ASSERT_EQ(m.n_internal, neighbour.size()) << name;
        EXPECT_TRUE(std::equal(owner.begin(), owner.end(), m.owner.begin())) << name;
        EXPECT_TRUE(std::equal(neighbour.begin(), neighbour.end(), m.neighbour.begin())) << name;
    }
}

// The build runs its loops on the worker team: the calling thread does a small part of the
// work (all of it when the build was serial).
TEST(FvMesh, BuildIsSharedWithTheWorkers) {
    if (qor_linalg::par::n_threads() < 4) GTEST_SKIP() << "fewer than four worker threads";
    const MixedMesh mesh = box(1, 1, 1, 40, 40, 40);
    auto cpu = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    fv(box(1, 1, 1, 16, 16, 16));  // the workers started
    const double caller0 = cpu(CLOCK_THREAD_CPUTIME_ID), all0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
    FvMesh m = fv(mesh);
    const double caller = cpu(CLOCK_THREAD_CPUTIME_ID) - caller0, all = cpu(CLOCK_PROCESS_CPUTIME_ID) - all0;
    EXPECT_EQ(m.n_cells, 64000u);
    EXPECT_LT(caller, 0.8 * all) << caller << " s of " << all << " s on the calling thread";
}
