// Cell numbering of the finite-volume mesh: reverse Cuthill-McKee order for a
// mesh whose numbering scatters neighbours, the input order for any other.
#include "fv_fixtures.hpp"

#include <cmath>
#include <random>

using namespace fvtest;
using qor_fv::mesh::numbering_spread;
using qor_fv::mesh::reverse_cuthill_mckee;

namespace {

// `m` with its cells shuffled: cell i of the result is cell perm[i] of `m`.
MixedMesh scrambled(const MixedMesh& m, std::vector<std::uint64_t>& perm) {
    perm.resize(m.cells.size());
    for (std::uint64_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::mt19937_64 rng(12345);
    for (std::uint64_t i = perm.size(); i > 1; --i) std::swap(perm[i - 1], perm[rng() % i]);
    MixedMesh out = m;
    for (std::uint64_t i = 0; i < perm.size(); ++i) out.cells[i] = m.cells[perm[i]];
    return out;
}

// The share of far internal faces, in the mesh's numbering or in the input's.
double far_share(const FvMesh& m, bool input = false) {
    std::vector<std::uint64_t> a(m.n_internal), b(m.n_internal);
    for (std::uint64_t f = 0; f < m.n_internal; ++f) {
        a[f] = input ? m.input_of(m.owner[f]) : m.owner[f];
        b[f] = input ? m.input_of(m.neighbour[f]) : m.neighbour[f];
    }
    return numbering_spread(a, b).far;
}

struct MeshCase {
    const char* name;
    MixedMesh (*make)();
};

}  // namespace

TEST(ReverseCuthillMcKee, OrdersSmallGraphs) {
    struct Case {
        const char* what;
        std::uint64_t n;
        std::vector<std::uint64_t> a, b, order;
    };
    const Case cases[] = {
        // The path 3-0-4-1-2: from its end of least index found from cell 0.
        {"path", 5, {3, 0, 4, 1}, {0, 4, 1, 2}, {3, 0, 4, 1, 2}},
        // Parts by their lowest cells, a cell without neighbours on its own.
        {"parts", 6, {0, 1, 3}, {2, 3, 4}, {5, 4, 3, 1, 2, 0}},
        // Cell 0's neighbours taken by degree (2 before 1) before index.
        {"degree first", 6, {0, 1, 0, 0, 3}, {1, 5, 2, 3, 4}, {5, 1, 2, 0, 3, 4}},
        {"empty", 0, {}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(reverse_cuthill_mckee(c.n, c.a, c.b), c.order) << c.what;
}

TEST(NumberingSpread, SharesOfFarAndScatteredPairs) {
    // Gaps 1, 600 (four times), 700, 900: the most common ones are regular.
    std::vector<std::uint64_t> a = {0, 0, 1, 2, 3, 0, 0}, b = {1, 600, 601, 602, 603, 700, 900};
    auto s = numbering_spread(a, b);
    EXPECT_DOUBLE_EQ(s.far, 6.0 / 7.0);
    EXPECT_DOUBLE_EQ(s.scattered, 0.0);
    // Ranks bring the pairs together.
    std::vector<std::uint64_t> rank(901, 0);
    for (std::uint64_t i = 0; i < rank.size(); ++i) rank[i] = i < 600 ? i : i - 590;
    EXPECT_DOUBLE_EQ(numbering_spread(a, b, &rank).far, 0.0);
    EXPECT_EQ(numbering_spread({}, {}).far, 0.0);
    // Ten far gaps, 600 twice: the eight most common (ties by the smaller gap) are regular.
    a.assign(11, 0);
    b = {600, 600, 601, 602, 603, 604, 605, 606, 607, 608, 609};
    s = numbering_spread(a, b);
    EXPECT_DOUBLE_EQ(s.far, 1.0);
    EXPECT_DOUBLE_EQ(s.scattered, 2.0 / 11.0);
}

class NaturalOrder : public ::testing::TestWithParam<MeshCase> {};

TEST_P(NaturalOrder, GridsKeepTheirNumbering) {
    const MixedMesh mm = GetParam().make();
    const FvMesh m = fv(mm);
    EXPECT_FALSE(m.renumbered());
    EXPECT_TRUE(m.cell_of_input.empty());
    EXPECT_EQ(m.input_of(7), 7u);
    EXPECT_EQ(m.cell_of(7), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, NaturalOrder,
    ::testing::Values(MeshCase{"quad_128x128", [] { return rect(1, 1, 128, 128); }},
                      // Rows longer than a chunk: every vertical neighbour far, at one gap.
                      MeshCase{"quad_1200x8", [] { return rect(20, 1, 1200, 8); }},
                      MeshCase{"tri_60x40", [] { return rect(1.5, 1, 60, 40, CellType::Tri3); }},
                      MeshCase{"hex_30x30x8", [] { return box(1, 1, 0.3, 30, 30, 8); }},
                      MeshCase{"tet_10x10x10", [] { return box(1, 1, 1, 10, 10, 10, CellType::Tet4); }},
                      // Below a chunk nothing is far.
                      MeshCase{"small_scrambled", [] {
                                   std::vector<std::uint64_t> perm;
                                   return scrambled(rect(1, 1, 16, 16, CellType::Tri3), perm);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

class Scrambled : public ::testing::TestWithParam<MeshCase> {};

TEST_P(Scrambled, IsRenumberedWithTheMapsAndTheBoundaryOfTheInput) {
    const MixedMesh natural = GetParam().make();
    std::vector<std::uint64_t> perm;
    const MixedMesh mm = scrambled(natural, perm);
    const FvMesh m = fv(mm), ref = fv(natural);
    ASSERT_TRUE(m.renumbered());
    ASSERT_FALSE(ref.renumbered());
    ASSERT_EQ(m.n_cells, ref.n_cells);
    ASSERT_EQ(m.input_cell.size(), m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) {
        ASSERT_EQ(m.cell_of(m.input_of(c)), c);
        // Cell c is input cell input_of(c), the natural grid's cell perm[input_of(c)].
        const std::uint64_t g = perm[m.input_of(c)];
        EXPECT_EQ(m.cell_centres[c], ref.cell_centres[g]) << c;
        EXPECT_EQ(m.cell_volumes[c], ref.cell_volumes[g]) << c;
    }
    EXPECT_GT(far_share(m, true), 0.3);
    EXPECT_LT(far_share(m), 0.05);
    // Owner before neighbour, every cell's faces closing.
    for (std::uint64_t f = 0; f < m.n_internal; ++f) EXPECT_LT(m.owner[f], m.neighbour[f]);
    // The boundary faces of every patch in the same order at the same places.
    ASSERT_EQ(m.n_internal, ref.n_internal);
    ASSERT_EQ(m.patches.size(), ref.patches.size());
    for (std::size_t p = 0; p < m.patches.size(); ++p) {
        EXPECT_EQ(m.patches[p].name, ref.patches[p].name);
        EXPECT_EQ(m.patches[p].start, ref.patches[p].start);
        ASSERT_EQ(m.patches[p].count, ref.patches[p].count);
    }
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f) {
        EXPECT_EQ(m.face_centres[f], ref.face_centres[f]) << f;
        EXPECT_EQ(m.face_area_vectors[f], ref.face_area_vectors[f]) << f;
        EXPECT_EQ(perm[m.input_of(m.owner[f])], ref.owner[f]) << f;
    }
    // A field handed back in the input order.
    std::vector<double> x(m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) x[c] = m.cell_centres[c][0] + 10 * m.cell_centres[c][1];
    const std::vector<double> in = m.to_input_order(x);
    for (std::uint64_t i = 0; i < m.n_cells; ++i)
        EXPECT_EQ(in[i], ref.cell_centres[perm[i]][0] + 10 * ref.cell_centres[perm[i]][1]);
    EXPECT_EQ(m.from_input_order(in), x);
}

TEST_P(Scrambled, GivenInTheNewOrderItIsTheSameMesh) {
    std::vector<std::uint64_t> perm;
    const MixedMesh mm = scrambled(GetParam().make(), perm);
    const FvMesh m = fv(mm);
    MixedMesh ordered = mm;
    for (std::uint64_t c = 0; c < m.n_cells; ++c) ordered.cells[c] = mm.cells[m.input_of(c)];
    const FvMesh o = fv(ordered);
    EXPECT_FALSE(o.renumbered());
    EXPECT_EQ(o.owner, m.owner);
    EXPECT_EQ(o.neighbour, m.neighbour);
    EXPECT_EQ(o.cell_centres, m.cell_centres);
    EXPECT_EQ(o.cell_volumes, m.cell_volumes);
    EXPECT_EQ(o.face_centres, m.face_centres);
    EXPECT_EQ(o.face_area_vectors, m.face_area_vectors);
    EXPECT_EQ(o.face_weights, m.face_weights);
    EXPECT_EQ(o.cell_faces, m.cell_faces);
    EXPECT_EQ(o.lsq_matrices, m.lsq_matrices);
}

INSTANTIATE_TEST_SUITE_P(Meshes, Scrambled,
                         ::testing::Values(MeshCase{"tri_30x30", [] { return rect(1, 1, 30, 30, CellType::Tri3); }},
                                           MeshCase{"tet_8x8x8",
                                                    [] { return box(1, 1, 1, 8, 8, 8, CellType::Tet4); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scrambled, SolvesTheCavityAsTheMeshGivenInTheNewOrder) {
    using namespace qor_fv::solver;
    std::vector<std::uint64_t> perm;
    const MixedMesh mm = scrambled(rect(1, 1, 30, 30, CellType::Tri3), perm);
    auto run = [](const MixedMesh& mesh) {
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 0.01;
        PatchBc lid;
        lid.kind = Wall{{1, 0, 0}};
        FvSolver s = make_solver(fv(mesh), fl, {{"top", lid}});
        for (int i = 0; i < 20; ++i) s.iterate();
        return s;
    };
    const FvSolver a = run(mm);
    ASSERT_TRUE(a.mesh.renumbered());
    MixedMesh ordered = mm;
    for (std::uint64_t c = 0; c < a.mesh.n_cells; ++c) ordered.cells[c] = mm.cells[a.mesh.input_of(c)];
    const FvSolver b = run(ordered);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.pressure, b.pressure);
    EXPECT_EQ(a.mass_flux, b.mass_flux);
    double top = 0;
    for (const auto& u : a.velocity) top = std::max(top, u[0]);
    EXPECT_GT(top, 0.1);
}
