/*
 * Solves small heat conduction problems on structured meshes and checks temperatures, reactions
 * and error texts against closed-form values. A typical test builds a mesh, sets fixed
 * temperatures, fluxes, convection or a source on a ConductionProblem, and passes the result of
 * solve() through ok() or err(), which unpack its two alternatives. The second half rebuilds the
 * element matrices point by point and adds them up on one thread. It then requires the threaded
 * assembly to give the same bits for several cell types and worker counts. That comparison depends
 * on the order of additions, so the reference has to visit the cells in the loop's own order.
 */
#include "qor_mech/conduction.hpp"

#include "lib/conduction_cells.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mesh/structured.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <variant>

using qor_mech::ConductionProblem;
using qor_mech::ThermalSolution;
using qor_mech::Vec3;
using qor_mesh::CellType;
using qor_mesh::Mesh;

namespace {

// ADD_FAILURE records the solver's message without stopping the test. std::get then throws
// std::bad_variant_access, so a failed solve ends the test with its reason already in the log.
ThermalSolution ok(std::variant<ThermalSolution, std::string> r) {
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    return std::get<ThermalSolution>(std::move(r));
}

// A solved problem comes back as "(solved)", so a missing error shows up as a readable mismatch
// and a table can list success as an expected text.
std::string err(const std::variant<ThermalSolution, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(solved)");
}

qor_mech::ScalarField constant(double v) {
    return [v](const Vec3&) { return v; };
}

// The coordinate is compared exactly, so x must be a value that the mesh nodes hit without
// rounding. Node i of m is entry i of p.fixed, so p must have been built on the same mesh.
void fix_where(ConductionProblem& p, const Mesh& m, double x, double t) {
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == x) p.fixed[i] = t;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The flux names a set that does not exist, yet the expected error is the singular one. This pins
// the order of checks: whether anything holds the temperature level is decided before set names
// are resolved.
TEST(Conduction, FluxesAloneAreSingularBeforeAnySetLookUp) {
    const Mesh m = qor_mesh::rectangle(2, 1, 2, 1, CellType::Quad4);
    ConductionProblem p(m, 1.0);
    p.fluxes.push_back({"no such set", constant(1.0)});
    p.source = constant(3.0);
    EXPECT_EQ(err(p.solve()), "no temperature or convection condition: the problem is singular");
}

TEST(Conduction, ConvectionWithZeroCoefficientsAloneIsSingular) {
    // Before: the factorisation of the singular matrix gave temperatures of about 1e17.
    const Mesh m = qor_mesh::rectangle(1, 1, 4, 4, CellType::Quad4);
    ConductionProblem p(m, 1.0);
    // Both sets are given, but a coefficient of zero ties the temperature to nothing, so a
    // constant could be added to any solution.
    p.convection.push_back({"right", 0.0, 20.0});
    p.convection.push_back({"left", 0.0, 20.0});
    p.source = constant(100.0);
    EXPECT_EQ(err(p.solve()),
              "no temperature condition and every heat transfer coefficient is zero: the problem is singular "
              "(fix a temperature or give a convection set a coefficient above zero)");
    // Only the left edge cools now. Its temperature is 20 + 100 / 5 = 40, and the profile 40 + 100
    // (x - x^2 / 2) climbs to 90 on the right, so the bounds 20 and 100 hold with room on both
    // sides.
    p.convection[1].h = 5.0;  // one set that takes heat away is enough: T = 20 + 100 / 5 on average
    for (double t : ok(p.solve()).t) EXPECT_TRUE(t > 20.0 && t < 100.0);
}

TEST(Conduction, ConvectionOnlyOnAnEmptySetIsSingular) {
    // Before: T came out near 2e15 everywhere, returned as a solution.
    Mesh m = qor_mesh::rectangle(1, 1, 4, 4, CellType::Quad4);
    // The set exists by name but has no facets, so the look-up succeeds and its coefficient of 10
    // never reaches the matrix.
    m.facet_sets["none"] = qor_mesh::FacetSet{{}, CellType::Line2};
    ConductionProblem p(m, 1.0);
    p.convection.push_back({"none", 10.0, 20.0});
    p.fluxes.push_back({"left", constant(5.0)});
    EXPECT_EQ(err(p.solve()),
              "no temperature condition, and the convection set 'none' with a coefficient above zero holds "
              "no facets: the problem is singular (fix a temperature or give convection to a set that holds "
              "facets)");
    // a set with facets ties the level: 5 W/m2 through a unit slab of k = 1 into h = 10 at 20
    // gives 20.5 on the right and 25.5 on the left
    p.convection.push_back({"right", 10.0, 20.0});
    // The empty set stays in the problem and no longer matters once another set holds the level.
    // The profile is linear in x, so the smallest and largest values are those of the two edges.
    const auto t = ok(p.solve()).t;
    EXPECT_NEAR(*std::min_element(t.begin(), t.end()), 20.5, 1e-9);
    EXPECT_NEAR(*std::max_element(t.begin(), t.end()), 25.5, 1e-9);
}

// One pair of set names with the text expected from err(); "(solved)" stands for a pair that
// resolves.
struct SetCase {
    const char* name;
    const char* flux_set;
    const char* convection_set;
    const char* message;
};

class MissingSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(MissingSet, NamesTheFirstMissingSet) {
    const auto& c = GetParam();
    const Mesh m = qor_mesh::rectangle(2, 1, 2, 1, CellType::Quad4);
    ConductionProblem p(m, 1.0);
    // One fixed node gets the problem past the singularity check, so that the set look-up is
    // reached.
    p.fixed[0] = 0.0;
    p.fluxes.push_back({c.flux_set, constant(1.0)});
    p.convection.push_back({c.convection_set, 1.0, 0.0});
    EXPECT_EQ(err(p.solve()), c.message);
}

// In the first case both names are missing and the flux set is the one reported, so fluxes are
// resolved before convection. The last case shows that the same set-up solves once both names
// exist.
INSTANTIATE_TEST_SUITE_P(Cases, MissingSet,
                         ::testing::Values(SetCase{"flux_first", "inlet", "outlet", "no facet set named 'inlet'"},
                                           SetCase{"convection", "top", "outlet", "no facet set named 'outlet'"},
                                           SetCase{"both_present", "top", "left", "(solved)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Conduction, PointFacetSetsAreRefused) {
    Mesh m = qor_mesh::rectangle(2, 1, 2, 1, CellType::Quad4);
    // The name resolves and the set is not empty, so only its facet type can cause the refusal. A
    // point has no length or area to integrate a flux over.
    m.facet_sets["corner"] = qor_mesh::FacetSet{{{0}}, CellType::Point1};
    ConductionProblem p(m, 1.0);
    p.fixed[0] = 0.0;
    p.fluxes.push_back({"corner", constant(1.0)});
    EXPECT_EQ(err(p.solve()), "facet set 'corner' holds points: fluxes and convection need lines or surfaces");
}

// l = 4, H = 2, k = 3: T linear in x, edge heat flows +-k (Th - Tc) H / l.
TEST(Conduction, LinearProfileBetweenTwoFixedEdges) {
    // Eight cells over a width of 4 give a spacing of 0.5, which is exact in binary, so the
    // comparisons with 0.0 and 4.0 find both edges.
    const Mesh m = qor_mesh::rectangle(4, 2, 8, 3, CellType::Quad4);
    ConductionProblem p(m, 3.0);
    fix_where(p, m, 0.0, 100.0);
    fix_where(p, m, 4.0, 20.0);
    const ThermalSolution s = ok(p.solve());
    double left = 0.0, right = 0.0;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        // The slope is (20 - 100) / 4 = -20 per unit length. Linear cells represent this field
        // exactly, so only rounding and solver error remain.
        EXPECT_NEAR(s.t[i], 100.0 - 20.0 * m.nodes[i][0], 1e-10);
        if (m.nodes[i][0] == 0.0) {
            left += s.reactions[i];
        } else if (m.nodes[i][0] == 4.0) {
            right += s.reactions[i];
        } else {
            // Nodes without a fixed temperature must report exactly zero, not a small residual
            // left by the solver.
            EXPECT_EQ(s.reactions[i], 0.0);
        }
    }
    // 3 x 80 x 2 / 4 = 120. A reaction is positive where heat enters the body, so the hot edge
    // gives +120 and the cold edge -120.
    EXPECT_NEAR(left, 3.0 * 80.0 * 2.0 / 4.0, 1e-9);
    EXPECT_NEAR(right, -3.0 * 80.0 * 2.0 / 4.0, 1e-9);
}

// A bar fixed at T0 on the left and cooled by convection on the right: the
// exact linear profile T = T0 + (t_inf - T0) h x / (k + h l).
TEST(Conduction, ConvectionEndOfABar) {
    const Mesh m = qor_mesh::rectangle(2, 0.5, 6, 2, CellType::Quad9);
    const double k = 4.0, h = 10.0, t_inf = 15.0, t0 = 90.0, l = 2.0;
    ConductionProblem p(m, k);
    fix_where(p, m, 0.0, t0);
    p.convection.push_back({"right", h, t_inf});
    const ThermalSolution s = ok(p.solve());
    double inflow = 0.0;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        // With these numbers k + h l = 24, so the cooled end at x = 2 sits at 90 - 75 x 20 / 24 =
        // 27.5.
        EXPECT_NEAR(s.t[i], t0 + (t_inf - t0) * h * m.nodes[i][0] / (k + h * l), 1e-9);
        inflow += s.reactions[i];
    }
    // The inflow is 10 x 75 / 6 x 0.5 = 62.5, which equals what convection removes at the other
    // end: 10 x (27.5 - 15) x 0.5. Summing over all nodes is fine because the free ones contribute
    // zero.
    EXPECT_NEAR(inflow, h * (t0 - t_inf) / (1.0 + h * l / k) * 0.5, 1e-9);
}

// No node is fixed, so the reactions must be exactly zero. The source adds heat that can leave
// only through the left face, which keeps the whole body above the surrounding 30.
TEST(Conduction, ConvectionAloneHoldsTheProblem) {
    const Mesh m = qor_mesh::cuboid(1, 1, 1, 2, 2, 2, CellType::Tet4);
    ConductionProblem p(m, 2.0);
    p.convection.push_back({"left", 5.0, 30.0});
    p.source = constant(1.0);
    const ThermalSolution s = ok(p.solve());
    for (double r : s.reactions) EXPECT_EQ(r, 0.0);
    for (double t : s.t) EXPECT_GT(t, 30.0);
}

// Every node fixed: the temperatures cannot move, so a flux only lowers the
// reactions of the nodes it reaches, by what they received.
TEST(Conduction, FluxOnFixedNodesLowersTheirReactions) {
    const Mesh m = qor_mesh::rectangle(3, 1, 3, 2, CellType::Quad4);
    ConductionProblem p(m, 1.5);
    // Temperatures that grow with x squared make the reactions non-zero before the flux is added,
    // so the test sees a change to existing values.
    for (std::size_t i = 0; i < m.nodes.size(); ++i) p.fixed[i] = 10.0 + m.nodes[i][0] * m.nodes[i][0];
    const ThermalSolution before = ok(p.solve());
    p.fluxes.push_back({"top", constant(2.0)});
    const ThermalSolution after = ok(p.solve());
    // Exact equality, because fixed values must be passed through and not solved for.
    EXPECT_EQ(after.t, before.t);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        // Each top edge has length 1 and receives 2, split evenly between its two nodes. The two
        // corners belong to one edge and get 1; the nodes between them belong to two and get 2.
        const double received = m.nodes[i][1] == 1.0 ? (m.nodes[i][0] == 0.0 || m.nodes[i][0] == 3.0 ? 1.0 : 2.0) : 0.0;
        EXPECT_NEAR(after.reactions[i], before.reactions[i] - received, 1e-12) << i;
    }
}

TEST(Conduction, FluxOfZeroChangesNothingAndUniformFluxAddsQTimesLength) {
    const Mesh m = qor_mesh::rectangle(3, 1, 6, 2, CellType::Tri6);
    ConductionProblem p(m, 1.0);
    fix_where(p, m, 0.0, 0.0);
    const ThermalSolution base = ok(p.solve());
    p.fluxes.push_back({"top", constant(0.0)});
    const ThermalSolution zero = ok(p.solve());
    // A flux of zero still runs through the integration over the set, and it must leave both
    // results exactly as they were.
    EXPECT_EQ(zero.t, base.t);
    EXPECT_EQ(zero.reactions, base.reactions);
    p.fluxes[0].q = constant(0.5);
    const ThermalSolution heated = ok(p.solve());
    // everything that enters through the top (0.5 x 3) leaves through the fixed edge
    EXPECT_NEAR(sum(heated.reactions), -1.5, 1e-10);
}

TEST(Conduction, FixedNodeOutsideEveryCell) {
    Mesh m = qor_mesh::rectangle(1, 1, 2, 2, CellType::Quad4);
    // The extra node is added before the problem is built, so that p.fixed has an entry for it;
    // that entry is the last one.
    m.nodes.push_back({7.0, 7.0, 0.0});
    ConductionProblem p(m, 1.0);
    fix_where(p, m, 0.0, 5.0);
    p.fixed.back() = 42.0;
    p.source = constant(1.0);
    const ThermalSolution s = ok(p.solve());
    // No cell contributes to this node, so its matrix row would be empty if it were an unknown.
    // Its fixed temperature must come back unchanged, with a reaction of exactly zero.
    EXPECT_EQ(s.t.back(), 42.0);
    EXPECT_EQ(s.reactions.back(), 0.0);
}

TEST(Conduction, UnconvergedSolve) {
    const Mesh m = qor_mesh::rectangle(4, 1, 8, 2, CellType::Quad4);
    ConductionProblem p(m, 1.0);
    fix_where(p, m, 0.0, 0.0);
    p.source = constant(1.0);
    p.solver.method = qor_mech::SolveMethod::Iterative;
    // One iteration cannot reach the tolerance here, so the solve has to report an error instead
    // of returning the unfinished temperatures.
    p.solver.max_iter = 1;
    const std::string e = err(p.solve());
    // The start and the end of the message are checked separately, since the residual between them
    // depends on rounding. 17 is the length of the expected ending.
    EXPECT_EQ(e.rfind("linear solver failed (1 iterations, relative residual ", 0), 0u) << e;
    EXPECT_EQ(e.substr(e.size() - 17), " (NOT converged))") << e;
}

TEST(Conduction, FoldedCellReportsTheJacobian) {
    Mesh m = qor_mesh::rectangle(2, 1, 2, 1, CellType::Quad4);
    // Swapping two opposite corners reverses the order in which the cell's nodes run around it,
    // which makes the Jacobian negative.
    std::swap(m.cells[1][1], m.cells[1][3]);
    ConductionProblem p(m, 1.0);
    p.fixed[0] = 0.0;
    // This failure arrives as an exception and not as the string alternative of the result, so
    // err() cannot be used.
    try {
        p.solve();
        FAIL() << "solved a folded mesh";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("non-positive Jacobian"), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {

// The element matrix and source vector as eval_cell gives them point by
// point, summed in the rule's order: the arithmetic cell_matrix must keep.
qor_mech::Matrix reference_cell(const ConductionProblem& p, std::size_t cell, std::vector<double>& fe) {
    const Mesh& mesh = p.mesh();
    const std::vector<Vec3> xs = qor_mech::cell_coords(mesh, cell);
    const std::size_t n = xs.size();
    qor_mech::Matrix ke = qor_mech::zero_matrix(n, n);
    fe.assign(n, 0.0);
    for (const auto& q : qor_mech::element::gauss_cell_rule(mesh.cell_type)) {
        const auto ep = qor_mech::element::eval_cell(mesh.cell_type, xs, {q[0], q[1], q[2]}, mesh.dim);
        const double omega = q[3] * ep.det_j;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                // Negative zero is the start that leaves any first term unchanged: -0.0 + -0.0
                // stays -0.0, while 0.0 + -0.0 gives 0.0. The bitwise comparison would see that
                // difference in sign.
                double g = -0.0;
                for (unsigned c = 0; c < mesh.dim; ++c) g += ep.shape_gradients[a][c] * ep.shape_gradients[b][c];
                // Keep this order of factors. Floating-point products are not associative, so
                // multiplying the conductivity by omega first could change the last bit.
                ke[a][b] += g * p.conductivity * omega;
            }
        if (p.source) {
            const double s = (*p.source)(ep.position);
            for (std::size_t a = 0; a < n; ++a) fe[a] += ep.shape_values[a] * s * omega;
        }
    }
    return ke;
}

// One mesh type and worker count, with the loop path that the mesh is expected to take.
struct AssemblyCase {
    CellType type;
    std::size_t workers;
    bool tiles = true;  // the mesh in its own order (coloured tiles), else its cells shuffled (groups)
};

class ConductionAssembly : public ::testing::TestWithParam<AssemblyCase> {};

// Enough cells for eight parts and two colouring blocks; fixed nodes at a
// non-zero temperature and a source that varies, so that every term counts.
Mesh assembly_mesh(CellType type) {
    if (type == CellType::Hex8) return qor_mesh::cuboid(1.2, 1.0, 0.9, 12, 10, 9, type);
    if (type == CellType::Tet10) return qor_mesh::cuboid(1.0, 0.8, 0.6, 6, 5, 4, type);
    return qor_mesh::rectangle(1.0, 0.7, 40, 30, type);
}

TEST_P(ConductionAssembly, IsTheColouringOrderSumOfTheEvalCellMatricesBitForBit) {
    Mesh m = assembly_mesh(GetParam().type);
    if (!GetParam().tiles) {
        // Shuffled, more tiles than colours can share out.
        m = qor_mesh::cuboid(2.0, 1.0, 1.0, 24, 12, 12, GetParam().type);
        // The fixed seed makes the shuffle repeatable with a given standard library.
        std::mt19937 shuffle_order(7);
        std::shuffle(m.cells.begin(), m.cells.end(), shuffle_order);
    }
    ConductionProblem p(m, 2.5);
    fix_where(p, m, 0.0, 3.0);
    p.source = [](const Vec3& x) { return 1.0 + x[0] * x[1] - 0.3 * x[2]; };
    const std::size_t n = m.nodes.size();
    std::vector<char> fixed(n);
    for (std::size_t j = 0; j < n; ++j) fixed[j] = p.fixed[j] ? 1 : 0;

    // The reference: one thread, the loop's order (tile by tile in colour
    // order where the tiles suit, else group by group), each entry found.
    qor_linalg::CsrMatrix want = qor_mech::dof_pattern(m, 1, fixed, true);
    std::vector<double> want_f(n, 0.0), want_lift(n, 0.0), fe;
    std::vector<char> want_touches(m.cells.size(), 0);
    const qor_mech::TileColouring tiles = qor_mech::TileColouring::of(m);
    // Pins the path each case is meant to cover. If the criterion or the meshes change, the case
    // fails here instead of quietly testing the other path.
    ASSERT_EQ(qor_mech::tiles_suit(tiles), GetParam().tiles);
    std::vector<std::uint32_t> order;
    if (qor_mech::tiles_suit(tiles)) {
        // tiles.tiles gives the order of the tiles, and tile_start marks where each one's run of
        // cells begins and ends.
        for (std::uint32_t t : tiles.tiles)
            for (std::size_t i = tiles.tile_start[t]; i < tiles.tile_start[t + 1]; ++i) order.push_back(tiles.cells[i]);
    } else {
        order = qor_mech::CellColouring::of(m).cells;
    }
    // Rounding makes a sum depend on the order of its terms, so cells that share a node must add
    // to it in exactly this order.
    for (std::uint32_t c : order) {
        const qor_mech::Matrix ke = reference_cell(p, c, fe);
        const auto& nodes = m.cells[c];
        for (std::size_t a = 0; a < nodes.size(); ++a) {
            want_f[nodes[a]] += fe[a];
            if (fixed[nodes[a]]) want_touches[c] = 1;
        }
        for (std::size_t a = 0; a < nodes.size(); ++a) {
            if (fixed[nodes[a]]) continue;
            for (std::size_t b = 0; b < nodes.size(); ++b) {
                if (fixed[nodes[b]]) {
                    // A fixed column moves to the right-hand side with its known temperature: at
                    // 3.0, an entry of -0.5 adds 1.5 to the lift. Fixed rows are skipped
                    // altogether.
                    want_lift[nodes[a]] -= ke[a][b] * *p.fixed[nodes[b]];
                    continue;
                }
                auto at = want.find(nodes[a], nodes[b]);
                ASSERT_TRUE(at.has_value());
                want.values[*at] += ke[a][b];
            }
        }
    }

    qor_linalg::CsrMatrix k = qor_mech::dof_pattern(m, 1, fixed, true);
    std::vector<double> f(n, 0.0), lift(n, 0.0);
    // The start value 7 is neither of the two valid flags, so a cell that the call never writes
    // shows up in the comparison.
    std::vector<char> touches(m.cells.size(), 7);
    qor_mech::add_conduction_cells(p, k, fixed, f, lift, touches, GetParam().workers);
    // Both matrices come from the same pattern arguments, so equal positions mean equal entries.
    // The sizes are asserted first because memcmp would otherwise read past the shorter array.
    ASSERT_EQ(k.values.size(), want.values.size());
    // memcmp is stricter than ==, since it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(k.values.data(), want.values.data(), k.values.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(f.data(), want_f.data(), n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(lift.data(), want_lift.data(), n * sizeof(double)), 0);
    EXPECT_EQ(touches, want_touches);
    // Guards the test itself: at least one cell must touch a fixed node, or the lift would go
    // untested.
    EXPECT_NE(std::count(touches.begin(), touches.end(), 1), 0);

    // The element matrices of the public call are those of the loop.
    for (std::size_t c : {std::size_t{0}, m.cells.size() / 2, m.cells.size() - 1}) {
        std::vector<double> got_fe;
        const qor_mech::Matrix got = p.cell_matrix(c, got_fe);
        const qor_mech::Matrix ke = reference_cell(p, c, fe);
        ASSERT_EQ(got.size(), ke.size());
        for (std::size_t a = 0; a < ke.size(); ++a)
            EXPECT_EQ(std::memcmp(got[a].data(), ke[a].data(), ke.size() * sizeof(double)), 0) << "row " << a;
        EXPECT_EQ(std::memcmp(got_fe.data(), fe.data(), fe.size() * sizeof(double)), 0);
    }
}

// Four cell types with five worker counts, plus three shuffled Hex8 cases, make 23 in all.
std::vector<AssemblyCase> assembly_cases() {
    std::vector<AssemblyCase> out;
    for (CellType t : {CellType::Hex8, CellType::Tet10, CellType::Quad4, CellType::Tri6})
        for (std::size_t w : {1, 2, 3, 4, 8}) out.push_back({t, w});
    for (std::size_t w : {1, 3, 8}) out.push_back({CellType::Hex8, w, false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConductionAssembly, ::testing::ValuesIn(assembly_cases()),
                         [](const ::testing::TestParamInfo<AssemblyCase>& i) {
                             // Ordered and shuffled Hex8 cases share type and worker count, so the
                             // middle part keeps their names distinct, as GoogleTest requires.
                             return std::string(qor_mesh::name(i.param.type)) + (i.param.tiles ? "_" : "_shuffled_") +
                                    std::to_string(i.param.workers) + "_workers";
                         });

}  // namespace
