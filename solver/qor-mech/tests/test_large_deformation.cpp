// Total Lagrangian large-deformation solve: the elastica of a cantilever
// under a tip load, the linear first correction, load stepping and the
// limits of the Newton iteration.
#include "analysis_fixtures.hpp"
#include "qor_mech/largedef/large_deformation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qor_mech;
using namespace qor_mech::nonlinear;
using analysis_fixtures::fix;
using analysis_fixtures::near;
using analysis_fixtures::stretch_in_x;

namespace {

// Plane-stress cantilever L = 1, h = 0.01, clamped at x = 0, nu = 0, a
// vertical point load at the middle node of the tip with P L^2 / EI = k.
struct Cantilever {
    static constexpr double kL = 1.0, kH = 0.01, kT = 0.01, kE = 1e7;
    // The mesh is declared before the problem built from it, because members are initialised in
    // declaration order.
    qor_mesh::Mesh mesh = qor_mesh::rectangle(kL, kH, 24, 1, qor_mesh::CellType::Quad9);
    ElasticityProblem problem{mesh, Material{kE, 0.0, kT, Model::PlaneStress}};
    std::size_t tip = 0;  // node at (L, h/2)
    explicit Cantilever(double k) {
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 1);
        // Quad9 has mid-side nodes, so a single row of cells still has a node at half height.
        // at(0) throws if none is found.
        tip = analysis_fixtures::nodes_where(mesh, [](const auto& x) {
                  return near(x[0], kL) && near(x[1], kH / 2);
              }).at(0);
        // P = k EI / L^2. With these constants EI = 1e7 * 0.01 * 1e-6 / 12, about 8.33e-3, and
        // that is also the load for k = 1.
        const double ei = kE * kT * kH * kH * kH / 12.0;
        problem.point_loads.push_back(PointLoad{tip, Vec3{0.0, k * ei / (kL * kL), 0.0}});
        problem.incompatible_modes = false;
    }
};

// Equal load factors that end at exactly 1: ramp(5) gives 0.2, 0.4, 0.6, 0.8, 1.0. The cast keeps
// the division out of integer arithmetic.
std::vector<double> ramp(int n) {
    std::vector<double> f;
    for (int i = 1; i <= n; ++i) f.push_back(static_cast<double>(i) / n);
    return f;
}

TEST(LargeDeformation, CantileverTipLoadFollowsTheElastica) {
    Cantilever c(1.0);
    // Two dofs per node, x then y. The history rows follow the order of this list.
    const std::vector<std::size_t> mon{c.tip * 2, c.tip * 2 + 1};
    auto res = solve_large_deformation(c.problem, ramp(5), mon, 1e-9, 30);
    ASSERT_TRUE(std::holds_alternative<NonlinearResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<NonlinearResult>(res);
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.steps.size(), 5u);
    ASSERT_EQ(r.history.size(), 5u);
    // The tip is drawn back towards the clamp as the beam bends, so its x displacement is
    // negative.
    const double u = -r.history.back()[0] / Cantilever::kL;
    const double v = r.history.back()[1] / Cantilever::kL;
    // Linear beam theory would give k / 3 = 0.333 with no shortening at all, so a one percent band
    // does tell the two theories apart.
    EXPECT_NEAR(v, 0.30172, 0.01 * 0.30172);
    EXPECT_NEAR(u, 0.05643, 0.01 * 0.05643);
    for (const auto& s : r.steps) {
        EXPECT_LT(s.residual, 1e-9);
        EXPECT_GE(s.iterations, 2u);
    }
}

// A stiff material under a small load: strains near 1e-9 must still reach
// the default tolerance (the Green strain may not be formed as F^T F - I).
TEST(LargeDeformation, SmallStrainsOfAStiffMaterialConverge) {
    auto mesh = qor_mesh::rectangle(1.0, 0.1, 20, 4, qor_mesh::CellType::Quad4);
    ElasticityProblem p{mesh, Material{210e9, 0.3, 1.0, Model::PlaneStress}};
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
    // Five tip nodes carry -20 each, -100 in all, for a tip deflection of only about 2e-6. The
    // response is nearly linear, so a few iterations per step have to be enough.
    for (auto n : analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 1.0); }))
        p.point_loads.push_back(PointLoad{n, Vec3{0.0, -20.0, 0.0}});
    auto r = std::get<NonlinearResult>(solve_large_deformation(p, std::vector<double>{0.5, 1.0}, {}, 1e-9, 30));
    EXPECT_TRUE(r.converged);
    for (const auto& s : r.steps) EXPECT_LT(s.iterations, 6u);
}

// At zero displacement the tangent is the linear stiffness, so the first Newton correction equals
// the linear solution. The single iteration allowed ends before the new state is checked, hence
// not converged.
TEST(LargeDeformation, FirstCorrectionIsTheLinearSolution) {
    Cantilever c(1.0);
    auto lin = std::get<ElasticSolution>(c.problem.solve());
    auto r = std::get<NonlinearResult>(solve_large_deformation(c.problem, std::vector<double>{1.0}, {}, 1e-9, 1));
    EXPECT_FALSE(r.converged);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].iterations, 1u);
    EXPECT_DOUBLE_EQ(r.steps[0].residual, 1.0);  // f_int = 0 at u = 0
    double big = 0.0;
    for (double x : lin.u) big = std::max(big, std::abs(x));
    // The bound is taken from the largest displacement, since a relative check would fail on dofs
    // that hardly move.
    for (std::size_t i = 0; i < lin.u.size(); ++i) EXPECT_NEAR(r.u[i], lin.u[i], 1e-7 * big);
    // The unfinished step is listed in steps but adds no row to the history.
    EXPECT_TRUE(r.history.empty());
}

// With no iterations allowed nothing is assembled, so the residual keeps the largest double as its
// mark for never computed.
TEST(LargeDeformation, MaxNewtonZeroAppliesOnlyThePrescribedValues) {
    auto mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{1e3, 0.3, 1.0, Model::PlaneStrain});
    stretch_in_x(p, 1, 0.1);
    auto r = std::get<NonlinearResult>(solve_large_deformation(p, std::vector<double>{0.5}, {}, 1e-9, 0));
    EXPECT_FALSE(r.converged);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].load_factor, 0.5);
    EXPECT_EQ(r.steps[0].iterations, 0u);
    EXPECT_EQ(r.steps[0].residual, std::numeric_limits<double>::max());
    // Prescribed dofs carry their value times the load factor, so 0.1 would appear as 0.05, and
    // free dofs stay at zero.
    for (std::size_t d = 0; d < r.u.size(); ++d) EXPECT_EQ(r.u[d], p.fixed[d] ? 0.5 * *p.fixed[d] : 0.0);
}

TEST(LargeDeformation, StretchedBlockMatchesSaintVenantKirchhoff) {
    // Uniaxial stretch with nu = 0 on rollers: S = E (lambda^2 - 1) / 2 and the
    // nominal force per unit area is lambda S.
    auto mesh = qor_mesh::cuboid(1, 1, 1, 1, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{1e3, 0.0, 1.0, Model::Solid3D});
    // Each roller plane blocks motion along its own normal. Together they stop rigid motion and
    // leave the sides free to move.
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[1], 0); }, 1);
    fix(p, [](const auto& x) { return near(x[2], 0); }, 2);
    const double stretch = 1.3;
    // For a stretch of 1.3, S = 1e3 * 0.69 / 2 = 345 and the nominal force is 1.3 * 345 = 448.5.
    const double force = 1e3 * (stretch * stretch - 1.0) / 2.0 * stretch;
    p.tractions.push_back(Traction{"right", [force](const Vec3&) { return Vec3{force, 0.0, 0.0}; }});
    // Three dofs per node, so this is the x displacement of node 1, which should end at 0.3.
    const std::vector<std::size_t> mon{1 * 3};
    auto r = std::get<NonlinearResult>(solve_large_deformation(p, ramp(3), mon, 1e-12, 30));
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.history.back()[0], stretch - 1.0, 1e-10);
}

// The start is already in balance, yet the first assembly is not accepted as converged, so two
// iterations are reported. Without monitored dofs the converged step still adds a row to the
// history, an empty one.
TEST(LargeDeformation, ZeroLoadStepConvergesAtTheSecondAssembly) {
    Cantilever c(1.0);
    auto r = std::get<NonlinearResult>(solve_large_deformation(c.problem, std::vector<double>{0.0}, {}, 1e-9, 30));
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].iterations, 2u);
    EXPECT_EQ(r.steps[0].residual, 0.0);
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_TRUE(r.history[0].empty());
}

// The converged state depends on the final load and not on the path taken to it, so one step and
// two must agree.
TEST(LargeDeformation, StepsReachTheSameStateAsOneStep) {
    Cantilever c(0.5);
    const std::vector<std::size_t> mon{c.tip * 2 + 1};
    auto one = std::get<NonlinearResult>(solve_large_deformation(c.problem, std::vector<double>{1.0}, mon, 1e-9, 30));
    auto two =
        std::get<NonlinearResult>(solve_large_deformation(c.problem, std::vector<double>{0.5, 1.0}, mon, 1e-9, 30));
    ASSERT_TRUE(one.converged);
    ASSERT_TRUE(two.converged);
    EXPECT_EQ(two.steps.size(), 2u);
    EXPECT_NEAR(one.history.back()[0], two.history.back()[0], 1e-7 * std::abs(one.history.back()[0]));
    // An empty list of load factors counts as converged, with no steps and zero displacements.
    auto none = std::get<NonlinearResult>(solve_large_deformation(c.problem, {}, mon, 1e-9, 30));
    EXPECT_TRUE(none.converged);
    EXPECT_TRUE(none.steps.empty());
    for (double x : none.u) EXPECT_EQ(x, 0.0);
}

// One row of the refusal table. setup may be null, and an empty message marks a problem that must
// be solved instead of refused.
struct RefusalCase {
    const char* name;
    std::function<void(ElasticityProblem&)> setup;
    std::vector<std::size_t> monitor;
    const char* message;
};

class LargeDeformationRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LargeDeformationRefusals, Table) {
    auto mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{1e3, 0.3, 1.0, Model::PlaneStress});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
    const auto& c = GetParam();
    // Calling an empty std::function throws, so rows without a setup skip it.
    if (c.setup) c.setup(p);
    auto res = solve_large_deformation(p, std::vector<double>{1.0}, c.monitor, 1e-9, 30);
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(std::holds_alternative<NonlinearResult>(res)) << std::get<std::string>(res);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

const char* kThermal =
    "thermal strain is available in linear static and buckling analyses, not in large-deformation analysis";

// The mesh is one Quad4 cell with four nodes and therefore eight dofs. Temperatures need four
// entries, and the monitor row pairs the last valid dof, 7, with the first invalid one, 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeDeformationRefusals,
    ::testing::Values(
        RefusalCase{"thermal", [](auto& p) { (void)p.set_temperature(std::vector<double>(4, 5.0), 1e-5); }, {},
                    kThermal},
        RefusalCase{"thermal_zero_alpha", [](auto& p) { (void)p.set_temperature(std::vector<double>(4, 5.0), 0.0); },
                    {}, ""},
        RefusalCase{"orthotropic", [](auto& p) { p.orthotropic = OrthotropicLaw{}; }, {},
                    "large-deflection analysis needs an isotropic material"},
        RefusalCase{"thermal_before_orthotropic",
                    [](auto& p) {
                        // Both reasons for refusal are present, and the thermal sentence has to
                        // win. The temperature is assigned directly here, without going through
                        // set_temperature.
                        p.orthotropic = OrthotropicLaw{};
                        p.temperature = TemperatureChange{std::vector<double>(4, 1.0), 0.0};
                    },
                    {}, kThermal},
        RefusalCase{"monitor_out_of_range", nullptr, {7, 8}, "monitored dof 8 out of range (8 dofs)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LargeDeformation, NonFiniteLoadFactorIsRefusedBeforeTheFirstStep) {
    auto mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{1e3, 0.3, 1.0, Model::PlaneStress});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
    for (const auto& [factor, message] : {std::pair{INFINITY, "every load factor must be a finite number, not inf"},
                                          std::pair{NAN, "every load factor must be a finite number, not NaN"}}) {
        // The valid factor 0.5 comes first, so the list must be checked as a whole: the result is
        // the message and not one solved step.
        auto res = solve_large_deformation(p, std::vector<double>{0.5, factor}, {}, 1e-9, 30);
        ASSERT_TRUE(std::holds_alternative<std::string>(res));
        EXPECT_EQ(std::get<std::string>(res), message);
    }
}

TEST(LargeDeformation, InvertedCellGivesTheJacobianSentence) {
    auto mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    // Swapping two opposite corners reverses the node order from anticlockwise to clockwise and
    // makes the Jacobian determinant negative.
    std::swap(mesh.cells[0][1], mesh.cells[0][3]);
    ElasticityProblem p(mesh, Material{1e3, 0.3, 1.0, Model::PlaneStress});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    auto res = solve_large_deformation(p, std::vector<double>{1.0}, {}, 1e-9, 30);
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    // Only part of the sentence is matched, so the wording around it may change freely.
    EXPECT_NE(std::get<std::string>(res).find("non-positive Jacobian"), std::string::npos);
}

}  // namespace
