/*
 * Solves small linear elastic problems on generated meshes and compares displacements, reactions,
 * stresses, load vectors and refusals with values known by hand. A test builds a mesh, makes an
 * ElasticityProblem from it, fills in its supports, loads and options, and then calls solve, which
 * returns either a solution or a message. Dofs are numbered node * dim + component throughout, in
 * the supports, the loads and the results alike. Bad input can also surface as an exception from
 * the element routine, and one parameterised test relies on that.
 */
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/elasticity.hpp"

#include "qor_mesh/structured.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <variant>

using qor_mech::ElasticityProblem;
using qor_mech::ElasticSolution;
using qor_mech::Material;
using qor_mech::Model;
using qor_mech::Vec3;
using qor_mesh::CellType;
using qor_mesh::Mesh;

namespace {

// On a refusal the message is recorded as a failure first; std::get then throws, which ends the
// test before it can use a solution that does not exist.
ElasticSolution ok(std::variant<ElasticSolution, std::string> r) {
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    return std::get<ElasticSolution>(std::move(r));
}

// A solved problem yields a placeholder text, so an unexpected success shows up as a plain string
// mismatch.
std::string err(const std::variant<ElasticSolution, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(solved)");
}

// Holds at zero the components whose bits are set in comps, for the nodes at exactly this x: 1 is
// x, 3 is x and y, 7 is all three. The comparison has no tolerance, so an x that no node has fixes
// nothing, without any notice.
void fix_where(ElasticityProblem& p, const Mesh& m, double x, unsigned comps) {
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == x)
            for (unsigned k = 0; k < m.dim; ++k)
                if (comps & (1u << k)) p.fixed[i * m.dim + k] = 0.0;
}

qor_mech::VectorField constant(Vec3 v) {
    // The vector is captured by value because the returned function outlives the call.
    return [v](const Vec3&) { return v; };
}

// The refusal must arrive as a returned string. If the supports were checked after assembly, the
// folded cell would raise an exception instead and the test would fail.
TEST(Elasticity, NoConstraintIsSingularBeforeAnyAssembly) {
    Mesh m = qor_mesh::rectangle(2, 1, 2, 1, CellType::Quad4);
    std::swap(m.cells[0][1], m.cells[0][3]);  // folded: assembly would throw
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    p.tractions.push_back({"right", constant({1, 0, 0})});
    EXPECT_EQ(err(p.solve()), "no displacement constraints: the stiffness matrix is singular");
}

// Supports that leave the part free to move are refused before the solve: held in y alone
// under a load in x, the factor of the singular matrix passed its backward-error test
// with a relative residual of 3e2 and displacements of 1e11 m.
struct UnheldCase {
    unsigned comps;             // the components held along x = 0 (bit 0 x, bit 1 y)
    bool whole_edge;            // the edge, or its lowest node alone
    const char* motions;        // "" where the supports hold the part
};

class UnheldStatic : public ::testing::TestWithParam<UnheldCase> {};

// The load has both an x and a y part, so neither direction can pass merely because nothing pushes
// that way.
TEST_P(UnheldStatic, NamesTheFreeMotions) {
    const UnheldCase c = GetParam();
    const Mesh m = qor_mesh::rectangle(4, 1, 8, 2, CellType::Quad4);
    ElasticityProblem p(m, Material{200.0, 0.3, 1.0, Model::PlaneStress});
    if (c.whole_edge) {
        fix_where(p, m, 0.0, c.comps);
    } else {
        // Node 0 owns dofs 0 and 1, so the component number is the dof number.
        for (unsigned k = 0; k < 2; ++k)
            if (c.comps & (1u << k)) p.fixed[k] = 0.0;  // node 0 at (0, 0)
    }
    p.tractions.push_back({"right", constant({1, -1, 0})});
    const auto solved = p.solve();
    // An empty text marks the supports that do hold the part; that row guards against refusing too
    // much.
    if (*c.motions == 0) {
        EXPECT_TRUE(std::holds_alternative<ElasticSolution>(solved)) << err(solved);
        return;
    }
    EXPECT_EQ(err(solved), std::string("static analysis needs supports that hold the part: they leave ") +
                               c.motions);
}

// With x held along the whole edge, a rotation would move some edge nodes in x, so the slide in y
// is the one motion left. Pinning a single node stops both translations but still lets the part
// turn about that node.
INSTANTIATE_TEST_SUITE_P(
    Supports, UnheldStatic,
    ::testing::Values(UnheldCase{3, true, ""},
                      UnheldCase{1, true, "a rigid-body motion free (translation in y); add supports against it"},
                      // rollers on one line: a rotation about a point of it moves them along it
                      UnheldCase{2, true,
                                 "2 rigid-body motions free (translation in x and rotation in the plane); add "
                                 "supports against them"},
                      UnheldCase{3, false, "a rigid-body motion free (rotation in the plane); add supports against it"}));

// A folded cell reports the element routine's own text, whether the cell loop
// computes it on the calling thread (8 cells) or on worker threads (>= 128 cells).
class FoldedCell : public ::testing::TestWithParam<unsigned> {};

TEST_P(FoldedCell, ReportsTheNonPositiveJacobian) {
    const unsigned n = GetParam();
    // The mesh has n * 4 * 4 cells: 16, 128 and 4800 for the three sizes.
    Mesh m = qor_mesh::cuboid(n, 1, 1, n, 4, 4, CellType::Hex8);
    // The bad cell is third from the end, so it is neither the first cell met nor the last.
    // Exchanging its nodes 0 to 3 with 4 to 7 reverses one local axis, which turns the Jacobian
    // negative while the cell keeps its place in the mesh.
    auto& c = m.cells[m.cells.size() - 3];
    std::swap(c[0], c[4]);
    std::swap(c[1], c[5]);
    std::swap(c[2], c[6]);
    std::swap(c[3], c[7]);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::Solid3D});
    fix_where(p, m, 0.0, 7);
    try {
        p.solve();
        FAIL() << "solved a folded mesh";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // The Jacobian's value is left out of the comparison; the text on either side of it is
        // what has to survive the way from the cell loop to the caller.
        EXPECT_NE(what.find("non-positive Jacobian ("), std::string::npos) << what;
        EXPECT_NE(what.find(") in a Hex8 element: check node ordering"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FoldedCell, ::testing::Values(1u, 8u, 300u));

TEST(Elasticity, PrescribedValueIsExactAndReactionsBalance) {
    const Mesh m = qor_mesh::rectangle(4, 1, 8, 2, CellType::Quad4);
    ElasticityProblem p(m, Material{200.0, 0.3, 0.5, Model::PlaneStress});
    // The left edge is held in x alone and one node in y, so the strip can narrow freely and the
    // stress stays uniaxial.
    fix_where(p, m, 0.0, 1);
    p.fixed[1] = 0.0;  // node 0, y
    std::vector<std::size_t> pulled;
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == 4.0) {
            p.fixed[i * 2] = 0.01;
            pulled.push_back(i);
        }
    const ElasticSolution s = ok(p.solve());
    double rx = 0.0;
    for (std::size_t i : pulled) {
        // Prescribed values must come back bit for bit, not merely to solver accuracy.
        EXPECT_EQ(s.u[i * 2], 0.01);
        rx += s.reactions[i * 2];
    }
    // uniform strain 0.01/4: uniaxial stress E eps over the section 1 x 0.5
    EXPECT_NEAR(rx, 200.0 * 0.0025 * 0.5, 1e-9);
    const double total = std::accumulate(s.reactions.begin(), s.reactions.end(), 0.0);
    EXPECT_NEAR(total, 0.0, 1e-10);
    // Free dofs must report exactly zero, not the small residual that the solve leaves there.
    for (std::size_t j = 0; j < s.u.size(); ++j)
        if (!p.fixed[j]) {
            EXPECT_EQ(s.reactions[j], 0.0);
        }
    // exact linear field: u_x = 0.0025 x
    for (std::size_t i = 0; i < m.nodes.size(); ++i) EXPECT_NEAR(s.u[i * 2], 0.0025 * m.nodes[i][0], 1e-12);
}

// Checks global equilibrium: whatever the stress field looks like, the reactions must cancel the
// applied resultant in each direction. One traction is constant and one varies with x, so the face
// integration is tested too.
TEST(Elasticity, ReactionsBalanceTractions) {
    const Mesh m = qor_mesh::cuboid(3, 1, 1, 6, 2, 2, CellType::Hex8);
    ElasticityProblem p(m, Material{1000.0, 0.3, 1.0, Model::Solid3D});
    fix_where(p, m, 0.0, 7);
    p.tractions.push_back({"right", constant({0.5, -2.0, 1.0})});
    p.tractions.push_back({"top", [](const Vec3& x) { return Vec3{0.0, -x[0], 0.0}; }});
    const ElasticSolution s = ok(p.solve());
    // right face area 1; top face: integral of x over [0,3] x [0,1] = 4.5
    const Vec3 applied{0.5, -2.0 - 4.5, 1.0};
    for (unsigned k = 0; k < 3; ++k) {
        double r = 0.0;
        for (std::size_t i = 0; i < m.nodes.size(); ++i) r += s.reactions[i * 3 + k];
        EXPECT_NEAR(r, -applied[k], 1e-9) << k;
    }
    // The same resultants are read from the load vector directly, which tells an error in the
    // loads from one in the solve.
    const auto f = p.external_load();
    for (unsigned k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < m.nodes.size(); ++i) sum += f[i * 3 + k];
        EXPECT_NEAR(sum, applied[k], 1e-12);
    }
}

// Body force is integrated over the volume, thickness included, while a point load enters as it
// is: in y, -8 * 2 * 0.25 = -4 plus 2 gives -2, and in x just the 1 of the point load.
TEST(Elasticity, BodyForceAndPointLoadsEnterTheLoadVector) {
    const Mesh m = qor_mesh::rectangle(2, 1, 4, 2, CellType::Quad9);
    ElasticityProblem p(m, Material{1.0, 0.3, 0.25, Model::PlaneStrain});
    p.body_force = constant({0.0, -8.0, 5.0});
    p.point_loads.push_back({3, {1.0, 2.0, 3.0}});
    const auto f = p.external_load();
    double fx = 0.0, fy = 0.0;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        fx += f[i * 2];
        fy += f[i * 2 + 1];
    }
    EXPECT_NEAR(fx, 1.0, 1e-12);
    EXPECT_NEAR(fy, -8.0 * 2.0 * 0.25 + 2.0, 1e-12);  // thickness 0.25; z components ignored
    EXPECT_EQ(p.load_vector(), f);  // no temperature, no bubble
}

// The last flag is the expected outcome: whether element loads should appear for this cell type
// and these options.
struct BubbleCase {
    const char* name;
    CellType type;
    bool bubble, body_force, element_loads;
};

class BubbleLoads : public ::testing::TestWithParam<BubbleCase> {};

// Element loads of the body force exist only for bubble-enriched cells.
TEST_P(BubbleLoads, LoadVectorAddsThemToTheExternalLoad) {
    const auto& c = GetParam();
    const Mesh m = qor_mesh::rectangle(2, 1, 2, 1, c.type);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    p.bubble = c.bubble;
    // Incompatible modes are switched off so that the bubble is the one enrichment under test.
    p.incompatible_modes = false;
    // The y part runs from -1 to -3 over the mesh, so the force vanishes nowhere.
    if (c.body_force) p.body_force = [](const Vec3& x) { return Vec3{x[1], -1.0 - x[0], 0.0}; };
    const auto ext = p.external_load();
    const auto full = p.load_vector();
    ASSERT_EQ(full.size(), ext.size());
    double diff = 0.0;
    // external_load leaves the element loads out and load_vector adds them, so the largest
    // difference between the two isolates them.
    for (std::size_t i = 0; i < ext.size(); ++i) diff = std::max(diff, std::abs(full[i] - ext[i]));
    EXPECT_EQ(diff > 1e-12, c.element_loads) << diff;
}

INSTANTIATE_TEST_SUITE_P(Cases, BubbleLoads,
                         ::testing::Values(BubbleCase{"quad4_bubble", CellType::Quad4, true, true, true},
                                           BubbleCase{"tri6_bubble", CellType::Tri6, true, true, true},
                                           BubbleCase{"quad4_no_bubble", CellType::Quad4, false, true, false},
                                           BubbleCase{"quad9_bubble_ignored", CellType::Quad9, true, true, false},
                                           BubbleCase{"no_body_force", CellType::Quad4, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last flag is the expected outcome. The alpha column is the value passed with the
// temperatures, which an orthotropic law does not depend on.
struct ThermalCase {
    const char* name;
    std::vector<double> dt;  // per node of a single quad4 (4 nodes)
    double alpha;
    bool orthotropic;
    bool loads;
};

class ThermalLoads : public ::testing::TestWithParam<ThermalCase> {};

// The same answer is asked for in three ways: from the problem, from one element and from the
// assembled vector. They must agree, or a thermal load could be announced and not assembled, or
// the reverse.
TEST_P(ThermalLoads, OnlyWhenSomethingExpands) {
    const auto& c = GetParam();
    const Mesh m = qor_mesh::rectangle(1, 1, 1, 1, CellType::Quad4);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    if (c.orthotropic) {
        qor_mech::composite::Orthotropic o;
        o.E1 = 10;
        o.E2 = o.E3 = 2;
        o.nu12 = o.nu13 = o.nu23 = 0.25;
        o.G12 = o.G13 = o.G23 = 1;
        // The ply carries its own expansion coefficients, which is why its row expects loads
        // although the alpha passed in is 0.
        o.alpha1 = 1e-6;
        o.alpha2 = o.alpha3 = 2e-5;
        p.orthotropic = qor_mech::OrthotropicLaw{o, 30.0};
    }
    ASSERT_FALSE(p.set_temperature(c.dt, c.alpha).has_value());
    EXPECT_EQ(p.has_thermal_loads(), c.loads);
    const auto e = p.element_with(0, p.d_matrix(), 1.0);
    EXPECT_EQ(e.loads.empty(), !c.loads);
    // Without expansion the two vectors must be identical, not just close.
    EXPECT_EQ(p.load_vector() == p.external_load(), !c.loads);
}

// One warm node out of four is enough for loads, so the test for zero change has to look at every
// node and not at the first alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThermalLoads,
    ::testing::Values(ThermalCase{"zero_change", {0, 0, 0, 0}, 1e-5, false, false},
                      ThermalCase{"zero_alpha", {10, 10, 10, 10}, 0.0, false, false},
                      ThermalCase{"one_node_warm", {0, 0, 5, 0}, 1e-5, false, true},
                      ThermalCase{"orthotropic_own_alpha", {10, 10, 10, 10}, 0.0, true, true},
                      ThermalCase{"orthotropic_zero_change", {0, 0, 0, 0}, 0.0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TemperatureError {
    const char* name;
    std::size_t values;
    double alpha, value;
    const char* message;
};

class SetTemperature : public ::testing::TestWithParam<TemperatureError> {};

// A valid field is set first, so that a refused call can be seen to change nothing. Both the
// temperatures and alpha are read back, which rules out a half-finished update.
TEST_P(SetTemperature, RefusesAndKeepsThePreviousField) {
    const auto& c = GetParam();
    const Mesh m = qor_mesh::rectangle(1, 1, 1, 1, CellType::Quad4);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    ASSERT_FALSE(p.set_temperature({1, 2, 3, 4}, 1e-5).has_value());
    // Parentheses matter here: they build c.values copies of c.value, where braces would make a
    // list of two numbers.
    auto e = p.set_temperature(std::vector<double>(c.values, c.value), c.alpha);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, c.message);
    ASSERT_TRUE(p.temperature.has_value());
    EXPECT_EQ(p.temperature->delta_t, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(p.temperature->alpha, 1e-5);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, SetTemperature,
    ::testing::Values(TemperatureError{"too_few", 3, 1e-5, 1.0, "temperature field has 3 values for 4 nodes"},
                      TemperatureError{"too_many", 5, 1e-5, 1.0, "temperature field has 5 values for 4 nodes"},
                      TemperatureError{"nan_value", 4, 1e-5, kNaN, "thermal expansion and temperatures must be finite"},
                      TemperatureError{"infinite_alpha", 4, kInf, 1.0,
                                       "thermal expansion and temperatures must be finite"}),
    [](const auto& info) { return std::string(info.param.name); });

// A free cube on 3-2-1 supports, uniformly warmed: u = alpha dT x, no stress.
TEST(Elasticity, FreeThermalExpansionIsStressFree) {
    const Mesh m = qor_mesh::cuboid(1, 2, 1, 2, 2, 2, CellType::Hex8);
    ElasticityProblem p(m, Material{1000.0, 0.3, 1.0, Model::Solid3D});
    // Finds a node by exact coordinates and returns SIZE_MAX when none matches. That value must
    // not be used as an index, so the points asked for have to be nodes of the mesh.
    auto node_at = [&](double x, double y, double z) {
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (m.nodes[i] == qor_mesh::Point{x, y, z}) return i;
        return SIZE_MAX;
    };
    const std::size_t a = node_at(0, 0, 0), b = node_at(1, 0, 0), c = node_at(0, 2, 0);
    // Node a stops the three translations. Holding b, on the x axis, in y and z stops the turns
    // about z and y, and holding c, on the y axis, in z stops the turn about x. Expansion from the
    // origin moves b along x and c along y, so no support resists it.
    p.fixed[a * 3] = p.fixed[a * 3 + 1] = p.fixed[a * 3 + 2] = 0.0;
    p.fixed[b * 3 + 1] = p.fixed[b * 3 + 2] = 0.0;
    p.fixed[c * 3 + 2] = 0.0;
    ASSERT_FALSE(p.set_temperature(std::vector<double>(m.nodes.size(), 50.0), 2e-5).has_value());
    const ElasticSolution s = ok(p.solve());
    // alpha dT is 2e-5 * 50 = 1e-3, so a node at y = 2 moves by 2e-3 in y.
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(s.u[i * 3 + k], 1e-3 * m.nodes[i][k], 1e-13);
    for (const auto& sig : s.nodal_stress(m))
        for (double v : sig) EXPECT_NEAR(v, 0.0, 1e-10);
    // The six supports are just enough to hold the part, so with no outside load they must carry
    // nothing.
    for (double r : s.reactions) EXPECT_NEAR(r, 0.0, 1e-10);
}

TEST(Elasticity, NodalStressIsTheMeanOverCellsAndZeroAwayFromCells) {
    Mesh m = qor_mesh::rectangle(2, 2, 2, 2, CellType::Quad4);
    m.nodes.push_back({5.0, 5.0, 0.0});  // a node of no cell
    const std::size_t lone = m.nodes.size() - 1;
    ElasticityProblem p(m, Material{100.0, 0.25, 1.0, Model::PlaneStrain});
    fix_where(p, m, 0.0, 3);
    // No cell gives this node any stiffness, so its two dofs have to be prescribed or the system
    // would be singular.
    p.fixed[lone * 2] = p.fixed[lone * 2 + 1] = 0.0;
    p.point_loads.push_back({8, {1.0, -3.0, 0.0}});
    const ElasticSolution s = ok(p.solve());
    const auto stress = s.nodal_stress(m);
    // Two by two cells have nine nodes numbered row by row; node 4 is the interior one, shared by
    // all four cells.
    const std::size_t centre = 4;
    const auto d = s.law.d_matrix();
    std::array<double, 6> mean{};
    int count = 0;
    for (std::size_t c = 0; c < m.cells.size(); ++c)
        for (std::size_t j = 0; j < 4; ++j)
            if (m.cells[c][j] == centre) {
                // Local corner positions in the cell's node order, so that index j gives both the
                // node and the point at which its strain is taken.
                const Vec3 corners[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
                const auto cs = s.cell_strain(m, c, corners[j]);
                const auto sig = s.law.stress_full(d, cs.strain, 0.0);
                for (int q = 0; q < 6; ++q) mean[q] += sig[q] / 4.0;
                ++count;
            }
    ASSERT_EQ(count, 4);
    for (int q = 0; q < 6; ++q) EXPECT_NEAR(stress[centre][q], mean[q], 1e-12 * (1 + std::abs(mean[q]))) << q;
    // In plane strain the stress through the thickness follows from the in-plane ones and is not
    // zero, so it must not be dropped from the nodal result.
    EXPECT_NE(stress[centre][2], 0.0);  // plane strain sigma_zz
    for (double v : stress[lone]) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(s.modes.size(), m.cells.size());
}

// With nu = 0 there is no sideways contraction, so clamping the left edge fully leaves the field
// uniform. Cell 2 spans x from 2 to 3; its centre is at 2.5 and moves by 0.01 * 2.5 = 0.025.
TEST(Elasticity, CellStrainGivesDisplacementAndPosition) {
    const Mesh m = qor_mesh::rectangle(4, 1, 4, 1, CellType::Quad4);
    ElasticityProblem p(m, Material{200.0, 0.0, 1.0, Model::PlaneStress});
    fix_where(p, m, 0.0, 3);
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == 4.0) p.fixed[i * 2] = 0.04;
    const ElasticSolution s = ok(p.solve());
    const auto cs = s.cell_strain(m, 2, {0.0, 0.0, 0.0});
    EXPECT_NEAR(cs.position[0], 2.5, 1e-14);
    EXPECT_NEAR(cs.position[1], 0.5, 1e-14);
    EXPECT_NEAR(cs.displacement[0], 0.025, 1e-13);
    EXPECT_NEAR(cs.strain[0], 0.01, 1e-12);
}

// The residual in the message is not fixed, so the text is matched in two pieces around it.
TEST(Elasticity, SolveStoppedAtTheIterationLimitNamesIt) {
    const Mesh m = qor_mesh::rectangle(4, 1, 8, 2, CellType::Quad4);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    fix_where(p, m, 0.0, 3);
    p.point_loads.push_back({8, {0.0, -1.0, 0.0}});
    p.solver.method = qor_mech::SolveMethod::Iterative;
    p.solver.max_iter = 1;
    const std::string e = err(p.solve());
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(e.rfind("linear solver failed (1 iterations, relative residual ", 0), 0u) << e;
    EXPECT_NE(e.find(" (NOT converged)): the iterative solver stopped at its limit of 1 iterations; raise max_iter "
                     "or choose the direct solver"),
              std::string::npos)
        << e;
    // The supports are sufficient here, so the message must not blame them for a solve that merely
    // ran out of iterations.
    EXPECT_EQ(e.find("rigid-body"), std::string::npos) << e;
}

TEST(Elasticity, InvalidPlyIsReported) {
    const Mesh m = qor_mesh::rectangle(1, 1, 1, 1, CellType::Quad4);
    ElasticityProblem p(m, Material{1.0, 0.3, 1.0, Model::PlaneStress});
    // One held dof gets past the check for no constraints but still leaves rigid motions. The
    // expected text therefore also shows that the moduli are checked before the supports.
    p.fixed[0] = 0.0;
    p.orthotropic = qor_mech::OrthotropicLaw{};  // zero moduli
    EXPECT_EQ(err(p.solve()), "orthotropic moduli must be positive");
}

// Exact equality of the two results asks for more than unchanged input: the solve itself must give
// the same bits when repeated.
TEST(Elasticity, SolveLeavesTheProblemUnchanged) {
    const Mesh m = qor_mesh::cuboid(2, 1, 1, 4, 2, 2, CellType::Tet4);
    ElasticityProblem p(m, Material{10.0, 0.2, 1.0, Model::Solid3D});
    fix_where(p, m, 0.0, 7);
    p.body_force = constant({0, 0, -1});
    const auto a = ok(p.solve()).u;
    const auto b = ok(p.solve()).u;
    EXPECT_EQ(a, b);
}

// Cook's membrane: a tapered panel clamped on its left edge, a unit total
// shear on its right edge, plane stress with E = 1 and nu = 1/3. The converged
// vertical displacement of the midpoint (48, 52) of the loaded edge is 23.96.
double cook_tip(unsigned n, bool modes) {
    // Starts from a unit square, whose coordinates serve as xi and eta for the mapping below. The
    // edge name "right" is still used after the nodes have moved.
    Mesh m = qor_mesh::rectangle(1, 1, n, n, CellType::Quad4);
    for (auto& p : m.nodes) {
        const double xi = p[0], eta = p[1];
        // At xi = 0 the edge runs from y = 0 to 44, and at xi = 1 from 44 to 60. The loaded edge
        // is thus 16 long, which is why a traction of 1/16 adds up to 1.
        p = {48.0 * xi, 44.0 * xi + eta * (44.0 - 28.0 * xi), 0.0};
    }
    ElasticityProblem prob(m, Material{1.0, 1.0 / 3.0, 1.0, Model::PlaneStress});
    prob.incompatible_modes = modes;
    fix_where(prob, m, 0.0, 3);
    prob.tractions.push_back({"right", constant({0.0, 1.0 / 16.0, 0.0})});
    const ElasticSolution s = ok(prob.solve());
    std::size_t tip = SIZE_MAX;
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == 48.0 && m.nodes[i][1] == 52.0) tip = i;
    EXPECT_NE(tip, SIZE_MAX);
    return s.u[tip * 2 + 1];
}

// A solved cell keeps the amplitudes of its internal modes alone, and they are
// those its full condensation data (the element's coupling and load offset)
// give: the same strain at any point. Hex8 and Quad4 with the kernel that
// keeps no coupling, and a thermal load on the path that keeps it until the
// solve.
struct KeptModes {
    CellType type;
    bool thermal;
};

class KeptAmplitudes : public ::testing::TestWithParam<KeptModes> {};

TEST_P(KeptAmplitudes, RecoverTheStrainOfTheFullCondensation) {
    const KeptModes c = GetParam();
    const bool solid = c.type == CellType::Hex8;
    Mesh m = solid ? qor_mesh::cuboid(3.0, 1.0, 1.0, 6, 2, 2, CellType::Hex8)
                   : qor_mesh::rectangle(3.0, 1.0, 6, 2, CellType::Quad4);
    for (auto& x : m.nodes) x[1] += 0.07 * x[0] * x[0];  // not parallelepipeds
    ElasticityProblem p(m, Material{210000.0, 0.3, 0.5, solid ? Model::Solid3D : Model::PlaneStress});
    fix_where(p, m, 0.0, solid ? 7 : 3);
    p.point_loads.push_back({m.nodes.size() - 1, {0.0, -1.0, 0.0}});
    if (c.thermal) {
        ASSERT_FALSE(p.set_temperature(std::vector<double>(m.nodes.size(), 25.0), 1.2e-5).has_value());
    }
    const ElasticSolution s = ok(p.solve());
    ASSERT_EQ(s.modes.size(), m.cells.size());
    const unsigned d = m.dim;
    const auto dm = p.d_matrix();
    for (std::size_t cell = 0; cell < m.cells.size(); ++cell) {
        ASSERT_TRUE(s.modes[cell].has_value());
        const auto& kept = *s.modes[cell];
        // Zero rows mean that the coupling matrix is gone after the solve; what remains in
        // load_offset is the final amplitudes.
        EXPECT_EQ(kept.coupling.rows(), 0u);
        // Rebuilds the cell's condensation data from the problem, coupling included, to serve as
        // the reference.
        const auto e = p.element_with(cell, dm, p.thickness_factor());
        ASSERT_TRUE(e.internal.has_value());
        const auto& full = *e.internal;
        // Collects the cell's displacements node by node in cell order, which is the column order
        // of the coupling matrix.
        std::vector<double> ue;
        for (auto node : m.cells[cell])
            for (unsigned q = 0; q < d; ++q) ue.push_back(s.u[node * d + q]);
        ASSERT_EQ(kept.load_offset.size(), full.load_offset.size());
        for (std::size_t i = 0; i < full.load_offset.size(); ++i) {
            double a = 0.0;
            for (std::size_t j = 0; j < ue.size(); ++j) a += full.coupling(i, j) * ue[j];
            // An amplitude is the load offset minus the coupling times the cell's displacements.
            // Exact equality means that the solver has to form this sum in the same order as this
            // loop.
            EXPECT_EQ(kept.load_offset[i], full.load_offset[i] - a) << "cell " << cell << ", mode dof " << i;
        }
        // A point away from the centre and off the axes, so that mode shapes which vanish there
        // still contribute. In 2D the third coordinate is 0.
        const Vec3 xi{0.3, -0.6, solid ? 0.8 : 0.0};
        const auto xs = qor_mech::cell_coords(m, cell);
        // The left side uses the kept amplitudes and the right side the full data with the
        // displacements; both must give the same bits.
        EXPECT_EQ(s.cell_strain(m, cell, xi).strain, qor_mech::solid::strain(m.cell_type, xs, d, ue, xi, &full).strain);
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, KeptAmplitudes,
                         ::testing::Values(KeptModes{CellType::Hex8, false}, KeptModes{CellType::Quad4, false},
                                           KeptModes{CellType::Hex8, true}),
                         [](const auto& info) {
                             // Two rows share Hex8, and parameter names have to be unique within a
                             // suite, hence the suffix.
                             return std::string(qor_mesh::name(info.param.type)) +
                                    (info.param.thermal ? "_Thermal" : "");
                         });

// The enriched result may differ from 23.96 by about 0.24, while the plain one must stay below
// 0.985 * 23.96 = 23.60. The upper bound on the plain result shows that switching the modes off
// has an effect; without it, a flag that did nothing could be missed.
TEST(Elasticity, CooksMembrane) {
    const double enriched = cook_tip(16, true);
    const double plain = cook_tip(16, false);
    EXPECT_NEAR(enriched, 23.96, 0.01 * 23.96);  // 23.88
    EXPECT_LT(plain, 0.985 * 23.96);             // 23.43
    EXPECT_LT(plain, enriched);
}

}  // namespace

TEST(ElasticityAssembly, CellOrderThatDoesNotFollowSpaceGivesTheSameAnswer) {
    // Plain hex8 cells in mesh order (coloured tiles) and scattered (more
    // tile colours than share the work out: groups of cells that share no
    // node): the same cantilever, the same displacements up to rounding.
    const Mesh ordered = qor_mesh::cuboid(2.0, 1.0, 1.0, 24, 12, 12, CellType::Hex8);
    Mesh scattered = ordered;
    // Only the cell order is shuffled. The nodes keep their numbers, so dof j means the same
    // displacement in both solutions. The seed is fixed to make the run repeatable.
    std::mt19937 shuffle_order(7);
    std::shuffle(scattered.cells.begin(), scattered.cells.end(), shuffle_order);
    // These two assertions protect the purpose of the test: if both meshes fell on the same side
    // of the colour limit, the two solves would share one assembly path and their agreement would
    // prove nothing.
    ASSERT_GT(qor_mech::TileColouring::of(scattered).colours(), qor_mech::kTileColoursAtMost);
    ASSERT_LE(qor_mech::TileColouring::of(ordered).colours(), qor_mech::kTileColoursAtMost);
    auto solve = [](const Mesh& m) {
        ElasticityProblem p(m, Material{210000.0, 0.3, 1.0, Model::Solid3D});
        // Turned off because the comparison is about plain cells, without internal modes.
        p.incompatible_modes = false;
        fix_where(p, m, 0.0, 7);
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (m.nodes[i][0] == 2.0) p.fixed[i * 3 + 2] = -0.01;
        return ok(p.solve());
    };
    const ElasticSolution a = solve(ordered), b = solve(scattered);
    double umax = 0.0;
    for (double v : a.u) umax = std::max(umax, std::abs(v));
    ASSERT_GT(umax, 0.0);
    // Adding the cells in another order changes the rounding, so equality is asked for only to
    // 1e-9 of the largest displacement.
    for (std::size_t j = 0; j < a.u.size(); ++j) EXPECT_NEAR(a.u[j], b.u[j], 1e-9 * umax) << "dof " << j;
}
