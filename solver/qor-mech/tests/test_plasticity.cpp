// J2 plasticity: the return map and its tangent, the plane-stress driver, the
// incremental solver on a uniaxial bar (hardening slope E H / (E + H)) and a
// thick-walled cylinder at its limit pressure.
#include "analysis_fixtures.hpp"
#include "plasticity/point_update.hpp"
#include "qor_mech/plasticity/return_map.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_mech/plasticity/newton_step.hpp"
#include "qor_mech/plasticity/solve_plastic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qor_mech;
using namespace qor_mech::plasticity;
using analysis_fixtures::fix;
using analysis_fixtures::near;
using analysis_fixtures::stretch_in_x;

namespace {

// The yield strain is 250 / 200e3 = 1.25e-3 and the slope after yield E H / (E + H) = 9524; the
// strains and load factors below are chosen around these two values.
const PlasticMaterial kSteel{200e3, 0.3, 250.0, 10e3};

// Stress derivative by central differences against the engineering strain.
Tangent6 numeric_tangent(const PointLaw& law, const Voigt6& eps, const PointState& s) {
    // Both evaluations of a column start from the same state s, so the result is the derivative of
    // the stress over one finite step, which is what Newton's method needs, and not the rate
    // tangent.
    Tangent6 c{};
    for (int j = 0; j < 6; ++j) {
        Voigt6 a = eps, b = eps;
        // The step is tiny against strains of about 1e-3, so both sides stay on the same branch of
        // the law, yet large enough to keep round-off in the stress difference small.
        const double h = 1e-8;
        a[j] += h;
        b[j] -= h;
        const auto sa = law(a, s).stress, sb = law(b, s).stress;
        for (int i = 0; i < 6; ++i) c[i][j] = (sa[i] - sb[i]) / (2 * h);
    }
    return c;
}

struct TangentCase {
    const char* name;
    Voigt6 strain;
    // The equivalent plastic strain already reached, which raises the yield stress to 250 + 10e3 *
    // alpha0.
    double alpha0;
};

class ReturnMapTangent : public ::testing::TestWithParam<TangentCase> {};

TEST_P(ReturnMapTangent, MatchesDifferencesOfTheStress) {
    const auto& tc = GetParam();
    PointState s;
    s.eq_plastic_strain = tc.alpha0;
    // The normal components sum to zero, as plastic strain from isochoric flow must. A nonzero
    // start shows that the tangent is right away from the virgin state too.
    s.plastic_strain = {1e-4, -5e-5, -5e-5, 2e-5, 0.0, -1e-5};
    const PointLaw law = [](const Voigt6& e, const PointState& st) { return return_map(kSteel, e, st); };
    const auto r = law(tc.strain, s);
    const auto num = numeric_tangent(law, tc.strain, s);
    // The tolerance is tied to the largest entry because many entries are zero and a relative
    // check on them would have no meaning.
    double scale = 0.0;
    for (auto& row : r.tangent)
        for (double v : row) scale = std::max(scale, std::abs(v));
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(r.tangent[i][j], num[i][j], 1e-6 * scale) << i << "," << j;
    // the state carries the stress and keeps strain_zz
    EXPECT_EQ(r.state.stress, r.stress);
}

// The last case would yield in a virgin point, as 1.5e-3 exceeds 1.25e-3, but alpha0 = 0.5 lifts
// the yield stress to 5250 and keeps it elastic. The shear case starts at 350 and still flows.
INSTANTIATE_TEST_SUITE_P(Cases, ReturnMapTangent,
                         ::testing::Values(TangentCase{"elastic", {5e-4, -1e-4, 0.0, 1e-4, 0.0, 0.0}, 0.0},
                                           TangentCase{"plastic_tension", {5e-3, -1e-3, -1e-3, 0.0, 0.0, 0.0}, 0.0},
                                           TangentCase{"plastic_shear", {1e-4, 0.0, 0.0, 4e-3, -2e-3, 6e-3}, 0.01},
                                           TangentCase{"hardened_elastic", {1.5e-3, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReturnMap, PlasticStateLiesOnTheYieldSurface) {
    const Voigt6 eps{4e-3, -1e-3, 5e-4, 1e-3, -2e-3, 3e-3};
    const auto r = return_map(kSteel, eps, PointState{});
    const auto& s = r.stress;
    const double p = (s[0] + s[1] + s[2]) / 3.0;
    // The von Mises stress from the deviator. Each shear component stands for two tensor entries,
    // hence the factor 2.
    const double q = std::sqrt(1.5 * ((s[0] - p) * (s[0] - p) + (s[1] - p) * (s[1] - p) + (s[2] - p) * (s[2] - p) +
                                      2.0 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5])));
    EXPECT_NEAR(q, kSteel.yield_stress + kSteel.hardening * r.state.eq_plastic_strain, 1e-9 * q);
    // The strain must really have caused flow; otherwise the plastic branch was not tested.
    EXPECT_GT(r.state.eq_plastic_strain, 0.0);
    // plastic flow is isochoric
    EXPECT_NEAR(r.state.plastic_strain[0] + r.state.plastic_strain[1] + r.state.plastic_strain[2], 0.0, 1e-15);
}

// A point returned to the surface and evaluated again at the same strain has
// f at round-off level of either sign: it must not take the plastic branch,
// and a smaller strain unloads elastically.
TEST(ReturnMap, APointOnTheSurfaceIsElasticAtTheSameOrASmallerStrain) {
    const PlasticMaterial perfect{200e3, 0.3, 250.0, 0.0};
    // The arguments are the bulk modulus E / (3 (1 - 2 nu)) = 166,667 and the shear modulus E / (2
    // (1 + nu)) = 76,923.
    const Tangent6 elastic = elastic_tangent(200e3 / (3 * 0.4), 200e3 / 2.6);
    for (int n = 1; n <= 20; ++n) {
        Voigt6 eps{};
        // The sines give twenty varied strain states that are the same on each run, so a failure
        // can be repeated.
        for (int i = 0; i < 6; ++i) eps[i] = 4e-3 * std::sin(1.7 * n + 2.3 * i);
        // Without hardening the surface does not move with the flow, so both materials are tried.
        for (const auto& mat : {kSteel, perfect}) {
            const auto on = return_map(mat, eps, PointState{}).state;
            // Factor 1 evaluates the very strain that produced the state, where f is zero up to
            // round-off; 0.999 moves slightly back inside the surface.
            for (const double factor : {1.0, 0.999}) {
                Voigt6 e = eps;
                for (double& v : e) v *= factor;
                const auto again = return_map(mat, e, on);
                // Exact equality, because a false plastic step of round-off size would still
                // change this value and bring in the softer tangent.
                EXPECT_EQ(again.state.eq_plastic_strain, on.eq_plastic_strain);
                for (int i = 0; i < 6; ++i)
                    for (int j = 0; j < 6; ++j) EXPECT_NEAR(again.tangent[i][j], elastic[i][j], 1e-9 * 2e5);
            }
        }
    }
}

TEST(PointUpdate, PlaneStressDrivesSigmaZzToZero) {
    const PointLaw law = [](const Voigt6& e, const PointState& st) { return return_map(kSteel, e, st); };
    // The plane-stress components are the two normal strains and the engineering shear. The strain
    // through the thickness is not given: point_update has to find it.
    const std::vector<double> eps{4e-3, -1e-3, 2e-3};
    auto res = point_update(Model::PlaneStress, law, eps, PointState{});
    ASSERT_TRUE(std::holds_alternative<PointUpdate>(res));
    const auto& pu = std::get<PointUpdate>(res);
    // The solved thickness strain is put back into the 3D law. The in-plane shear is component 5
    // in the six-component order, and components 3 and 4 are zero.
    const auto full = return_map(kSteel, {eps[0], eps[1], pu.state.strain_zz, 0, 0, eps[2]}, PointState{});
    // The 1e-300 keeps the bound above zero even if the in-plane stress were zero.
    EXPECT_LE(std::abs(full.stress[2]), 1e-12 * std::abs(full.stress[0]) + 1e-300);
    EXPECT_EQ(pu.stress.size(), 3u);
    EXPECT_EQ(pu.tangent.size(), 3u);
    // the condensed tangent is the derivative of the plane stress
    for (int j = 0; j < 3; ++j) {
        // Each perturbed call solves the thickness strain anew, so the differences include its
        // change. An uncondensed 3D tangent would not match them.
        auto a = eps, b = eps;
        a[j] += 1e-8;
        b[j] -= 1e-8;
        const auto sa = std::get<PointUpdate>(point_update(Model::PlaneStress, law, a, PointState{})).stress;
        const auto sb = std::get<PointUpdate>(point_update(Model::PlaneStress, law, b, PointState{})).stress;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pu.tangent[i][j], (sa[i] - sb[i]) / 2e-8, 1e-4 * 200e3);
    }
}

// Points elastic at the start of the step and past yield at its end, as on
// the first plastic step of a structure: the model's tangent is the
// derivative of the model's stress, with the committed state kept fixed.
struct YieldingCase {
    const char* name;
    Model model;
    // The length depends on the model: 3 for plane stress, 3 or 4 for plane strain, 6 for a solid.
    std::vector<double> strain;  // the model's components, engineering shears
};

class TangentOfAYieldingPoint : public ::testing::TestWithParam<YieldingCase> {};

TEST_P(TangentOfAYieldingPoint, MatchesDifferencesOfTheModelStress) {
    const auto& tc = GetParam();
    const PlasticMaterial steel{200e3, 0.3, 250.0, 2e3};
    const PointLaw law = [&steel](const Voigt6& e, const PointState& st) { return return_map(steel, e, st); };
    // committed: an elastic state of a previous step (its out-of-plane strain kept)
    PointState committed;
    // Half of the thickness strain of elastic plane stress, -nu / (1 - nu) times the sum of the
    // in-plane strains. For the plane-stress row this is -0.4286 * 1.31e-3 * 0.5 = -2.8e-4. It
    // differs from the final value, so a tangent that depended on the starting guess would show
    // up.
    committed.strain_zz = -0.3 / 0.7 * (tc.strain[0] + tc.strain[1]) * 0.5;
    // Starting from q of about 240, factor 1.06 gives about 254, barely past 250, while 3.0 lies
    // far beyond yield.
    for (const double factor : {1.06, 1.3, 3.0}) {
        std::vector<double> eps = tc.strain;
        for (double& v : eps) v *= factor;
        auto res = point_update(tc.model, law, eps, committed);
        ASSERT_TRUE(std::holds_alternative<PointUpdate>(res)) << std::get<std::string>(res);
        const auto& pu = std::get<PointUpdate>(res);
        // Each strain has to flow, or the comparison would only confirm the elastic tangent.
        ASSERT_GT(pu.state.eq_plastic_strain, 0.0) << factor;
        double scale = 0.0;
        for (const auto& row : pu.tangent)
            for (double v : row) scale = std::max(scale, std::abs(v));
        for (std::size_t j = 0; j < eps.size(); ++j) {
            auto a = eps, b = eps;
            // At factor 1.06 the point is only just past yield; the small step keeps both sides of
            // the difference in the plastic range.
            const double h = 1e-9;
            a[j] += h;
            b[j] -= h;
            const auto sa = std::get<PointUpdate>(point_update(tc.model, law, a, committed)).stress;
            const auto sb = std::get<PointUpdate>(point_update(tc.model, law, b, committed)).stress;
            for (std::size_t i = 0; i < eps.size(); ++i)
                EXPECT_NEAR(pu.tangent[i][j], (sa[i] - sb[i]) / (2 * h), 1e-5 * scale)
                    << "factor " << factor << " at " << i << "," << j;
        }
    }
}

// At factor 1 each strain is just below first yield (q about 240 of 250).
INSTANTIATE_TEST_SUITE_P(
    Models, TangentOfAYieldingPoint,
    ::testing::Values(YieldingCase{"plane_strain", Model::PlaneStrain, {1.4e-3, -2.4e-4, 0.0, 3.5e-4}},
                      YieldingCase{"plane_strain_3", Model::PlaneStrain, {1.4e-3, -2.4e-4, 3.5e-4}},
                      YieldingCase{"plane_stress", Model::PlaneStress, {1.2e-3, 1.1e-4, 3.3e-4}},
                      YieldingCase{"solid", Model::Solid3D, {1.23e-3, -3.4e-4, -2.2e-4, 2.2e-4, -1.1e-4, 3.4e-4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PointUpdate, PlaneStressErrors) {
    // sigma_zz starts at 1 and so needs a correction, but the slope to divide it by is zero. The
    // update has to report this instead of producing an infinite strain.
    const PointLaw no_stiffness = [](const Voigt6& e, const PointState& st) {
        PointResponse r;
        r.state = st;
        r.stress = {e[0], e[1], 1.0 + e[2], 0, 0, 0};
        return r;  // zero tangent
    };
    auto a = point_update(Model::PlaneStress, no_stiffness, std::vector<double>{0.0, 0.0, 0.0}, PointState{});
    ASSERT_TRUE(std::holds_alternative<std::string>(a));
    EXPECT_EQ(std::get<std::string>(a), "plane-stress iteration: no stiffness through the thickness");
    // sigma_zz = 1 + |e_zz| has no root, so the iteration can only end at its limit, which must
    // come back as an error and not as a last guess.
    const PointLaw never = [](const Voigt6& e, const PointState& st) {
        PointResponse r;
        r.state = st;
        r.stress = {1.0, 0, 1.0 + std::abs(e[2]), 0, 0, 0};
        r.tangent[2][2] = 1e6;  // steps too small to ever reach zero
        return r;
    };
    auto b = point_update(Model::PlaneStress, never, std::vector<double>{0.0, 0.0, 0.0}, PointState{});
    ASSERT_TRUE(std::holds_alternative<std::string>(b));
    EXPECT_EQ(std::get<std::string>(b), "plane-stress iteration did not reach sigma_zz = 0");
}

// Unit cube on rollers, ux = 5e-3 lambda on x = 1: uniaxial stress.
struct Bar {
    qor_mesh::Mesh mesh = qor_mesh::cuboid(1, 1, 1, 1, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem problem{mesh, Material{200e3, 0.3, 1.0, Model::Solid3D}};
    std::vector<std::size_t> right;  // ux dofs on x = 1
    Bar() {
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(problem, [](const auto& x) { return near(x[1], 0); }, 1);
        fix(problem, [](const auto& x) { return near(x[2], 0); }, 2);
        // A strain of 5e-3 at load factor 1 is four times the yield strain, so first yield falls
        // at factor 0.25.
        fix(problem, [](const auto& x) { return near(x[0], 1); }, 0, 5e-3);
        // The x face has four nodes with three dofs each; ux of node n is n * 3. The order here is
        // the column order of the histories.
        for (auto n : analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 1); }))
            right.push_back(n * 3);
    }
    // The face has unit area, so the summed reactions equal the axial stress and can be compared
    // with the material curve directly.
    double force(const std::vector<double>& reactions) const {
        double f = 0.0;
        for (double r : reactions) f += r;
        return f;
    }
};

TEST(SolvePlastic, UniaxialBarFollowsTheHardeningSlope) {
    Bar bar;
    // Factors 0.1 and 0.2 stay below first yield at 0.25, 0.4 crosses it, and the others continue
    // on the hardening branch.
    const std::vector<double> factors{0.1, 0.2, 0.4, 0.6, 0.8, 1.0};
    auto res = solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 30);
    ASSERT_TRUE(std::holds_alternative<PlasticResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<PlasticResult>(res);
    ASSERT_TRUE(r.completed);
    const double e = kSteel.youngs_modulus, h = kSteel.hardening, sy = kSteel.yield_stress;
    const double et = e * h / (e + h);
    for (std::size_t s = 0; s < factors.size(); ++s) {
        const double eps = 5e-3 * factors[s];
        // The bilinear curve for monotonic loading. At factor 1 it gives 250 + 9524 * (5e-3 -
        // 1.25e-3) = 285.7.
        const double expect = eps <= sy / e ? e * eps : sy + et * (eps - sy / e);
        EXPECT_NEAR(bar.force(r.reaction_history[s]), expect, 1e-8 * expect) << "step " << s;
        // Column 0 is the prescribed ux of the first monitored dof; on a cube of unit length it
        // equals the strain.
        EXPECT_DOUBLE_EQ(r.displacement_history[s][0], eps);
    }
    // after yield: slope E H / (E + H)
    const double slope = (bar.force(r.reaction_history[5]) - bar.force(r.reaction_history[3])) / (5e-3 * 0.4);
    EXPECT_NEAR(slope, et, 1e-8 * et);
}

TEST(SolvePlastic, BelowYieldEveryStepTakesOneCorrector) {
    Bar bar;
    // The largest strain is 0.2 * 5e-3 = 1e-3, below the yield strain, so the problem stays linear
    // and one iteration per step is enough.
    const std::vector<double> factors{0.05, 0.1, 0.2};
    auto r = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 30));
    ASSERT_TRUE(r.completed);
    for (const auto& s : r.steps) EXPECT_EQ(s.iterations, 1u);
    for (const auto& st : r.states)
        for (const auto& p : st) EXPECT_EQ(p.eq_plastic_strain, 0.0);
    // Doubling the factor from 0.1 to 0.2 must double the force, from 100 to 200.
    EXPECT_NEAR(bar.force(r.reaction_history[2]), 2.0 * bar.force(r.reaction_history[1]), 1e-9);
}

TEST(SolvePlastic, StepsCountTheirLinearSolves) {
    // A step's solves: its predictor, the loading-tangent predictor's second
    // solve where the step loads points already on the yield surface, and
    // every correction (the last residual check needs none).
    Bar bar;
    const std::vector<double> factors{0.1, 0.2, 0.4, 0.6};
    auto r = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 30));
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.steps.size(), 4u);
    // Steps 0 and 1 reach strains of 5e-4 and 1e-3. No point is on the yield surface, so the
    // second predictor solve does not occur.
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(r.steps[s].iterations, 1u) << "elastic step " << s;
        EXPECT_EQ(r.steps[s].solves, 1u) << "elastic step " << s;
    }
    // Step 3 starts from points that yielded in step 2, so it makes the extra predictor solve.
    // Step 2 itself starts elastic and crosses yield on the way; its count is not fixed here.
    EXPECT_EQ(r.steps[3].solves, r.steps[3].iterations + 1) << "a step that goes on yielding";
}

TEST(SolvePlastic, UnloadingKeepsThePlasticStrain) {
    Bar bar;
    const std::vector<double> factors{0.3, 0.5, 0.0};  // strain 2.5e-3, then 0 (no reverse yield)
    auto r = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 30));
    ASSERT_TRUE(r.completed);
    const double e = kSteel.youngs_modulus, h = kSteel.hardening, sy = kSteel.yield_stress;
    // At strain 2.5e-3 the stress is 250 + 9524 * 1.25e-3 = 261.9. Taking off the elastic part
    // 1.31e-3 leaves a plastic strain of 1.19e-3.
    const double sigma = sy + e * h / (e + h) * (2.5e-3 - sy / e);
    const double eps_p = 2.5e-3 - sigma / e;
    for (const auto& st : r.states)
        for (const auto& p : st) {
            // In uniaxial tension the axial plastic strain and the equivalent one are the same
            // number, so both are checked against eps_p. Unloading must leave both as they were.
            EXPECT_NEAR(p.plastic_strain[0], eps_p, 1e-9);
            EXPECT_NEAR(p.eq_plastic_strain, eps_p, 1e-9);
        }
    // at zero displacement the bar is in compression: sigma = -E eps_p
    EXPECT_NEAR(bar.force(r.reaction_history[2]), -e * eps_p, 1e-6);
}

// The same cube pulled by four corner forces instead: past the limit load
// (sigma_y over the unit section) perfect plasticity leaves a singular tangent.
TEST(SolvePlastic, PastTheLimitLoadTheConvergedStepsAreKept) {
    Bar bar;
    for (auto n : analysis_fixtures::nodes_where(bar.mesh, [](const auto& x) { return near(x[0], 1); })) {
        // The prescribed displacement has to go, or the bar would stay displacement-driven and
        // have no limit load.
        bar.problem.fixed[n * 3] = std::nullopt;
        // The four forces add up to 250 on a unit section, so the load factor is the fraction of
        // the limit load.
        bar.problem.point_loads.push_back({n, {250.0 / 4, 0.0, 0.0}});
    }
    const PlasticMaterial perfect{200e3, 0.3, 250.0, 0.0};
    // Steps 0.5 and 0.9 can converge, 1.2 has no equilibrium, and 1.5 must not be tried after that
    // failure.
    const std::vector<double> factors{0.5, 0.9, 1.2, 1.5};
    auto res = solve_plastic(bar.problem, perfect, factors, bar.right, 1e-10, 30);
    ASSERT_TRUE(std::holds_alternative<PlasticResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<PlasticResult>(res);
    EXPECT_FALSE(r.completed);
    // The failed step is recorded as well, for its iterations, residual and cuts, while the
    // histories hold only the two converged steps. The two lists therefore differ in length after
    // a failure.
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.reaction_history.size(), 2u);
    EXPECT_NE(r.message.find("load step 3 (load factor 1.2)"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("the load likely exceeds the limit load"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("nor in sub-steps of 1/16 of its increment"), std::string::npos) << r.message;
    EXPECT_EQ(r.steps[2].cuts, kMaxLoadStepCuts);
    for (const auto& st : r.states)
        for (const auto& p : st) EXPECT_EQ(p.eq_plastic_strain, 0.0);  // 0.9 sigma_y stays elastic
    // the displacements are those of the converged step 2, not of a failed try
    EXPECT_EQ(r.u[bar.right[0]], r.displacement_history[1][0]);
    EXPECT_NEAR(r.u[bar.right[0]], 0.9 * 250.0 / 200e3, 1e-12);
}

TEST(SolvePlastic, MaxNewtonZeroAndOne) {
    Bar bar;
    const std::vector<double> factors{1.0};
    // With no iteration allowed the step fails before a residual is known, so the record keeps the
    // largest double and no history entry is made.
    auto r0 = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 0));
    EXPECT_FALSE(r0.completed);
    ASSERT_EQ(r0.steps.size(), 1u);
    EXPECT_EQ(r0.steps[0].iterations, 0u);
    EXPECT_EQ(r0.steps[0].residual, std::numeric_limits<double>::max());
    EXPECT_TRUE(r0.reaction_history.empty());
    // One corrector cannot cross first yield, but cut steps get there: the
    // bar up to the yield strain, then on from the surface, where the loading
    // predictor of linear hardening is exact.
    auto r1 = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, factors, bar.right, 1e-10, 1));
    ASSERT_TRUE(r1.completed) << r1.message;
    ASSERT_EQ(r1.steps.size(), 1u);
    // Two cuts bring the increment to a quarter, and 0.25 * 5e-3 = 1.25e-3 is exactly the yield
    // strain, so the first sub-step ends on the surface.
    EXPECT_EQ(r1.steps[0].cuts, 2u);
    EXPECT_GT(r1.steps[0].iterations, 2u);  // the failed tries count
    const double e = kSteel.youngs_modulus, h = kSteel.hardening, sy = kSteel.yield_stress;
    const double expect = sy + e * h / (e + h) * (5e-3 - sy / e);
    // Reaching the load in sub-steps must not change the answer: it is the same 285.7 as on the
    // monotonic curve.
    EXPECT_NEAR(bar.force(r1.reaction_history[0]), expect, 1e-8 * expect);
    // No load factor means nothing to do, which counts as completed and not as an error.
    auto empty = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, {}, {}, 1e-10, 30));
    EXPECT_TRUE(empty.completed);
    EXPECT_TRUE(empty.steps.empty());
}

TEST(SolvePlastic, PlaneStressPlateStaysFreeThroughTheThickness) {
    auto mesh = qor_mesh::rectangle(2, 1, 2, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{200e3, 0.3, 0.1, Model::PlaneStress});
    stretch_in_x(p, 2, 1e-2);
    auto r = std::get<PlasticResult>(solve_plastic(p, kSteel, std::vector<double>{0.5, 1.0}, {}, 1e-10, 30));
    ASSERT_TRUE(r.completed);
    for (const auto& st : r.states)
        for (const auto& s : st) {
            // The largest stress component of the point sets the scale for the thickness stress,
            // which the local iteration brings to zero only up to round-off.
            double w = 0.0;
            for (double v : s.stress) w = std::max(w, std::abs(v));
            EXPECT_LE(std::abs(s.stress[2]), 1e-12 * w);
            EXPECT_GT(s.eq_plastic_strain, 0.0);
            EXPECT_NEAR(s.stress[0], 250.0 + 10e3 * s.eq_plastic_strain, 1e-6);  // uniaxial: sigma_y + H alpha
        }
}

TEST(SolvePlastic, MonitoredFreeDofHasNoReaction) {
    Bar bar;
    const std::vector<std::size_t> mon{bar.right[0], 1 * 3 + 1};  // prescribed ux, free uy of node 1 (x = 1, y = 0)
    auto r = std::get<PlasticResult>(solve_plastic(bar.problem, kSteel, std::vector<double>{1.0}, mon, 1e-10, 30));
    ASSERT_TRUE(r.completed);
    EXPECT_GT(r.reaction_history[0][0], 1.0);
    // At a free dof the internal force balances the load, and no load is applied here, so only the
    // convergence error remains.
    EXPECT_NEAR(r.reaction_history[0][1], 0.0, 1e-8);
    // The cube has 8 nodes with 3 dofs each, so 23 is the last valid index and 24 the first one
    // refused.
    const std::vector<std::size_t> outside{0, 24};
    auto bad = solve_plastic(bar.problem, kSteel, std::vector<double>{1.0}, outside, 1e-10, 30);
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_EQ(std::get<std::string>(bad), "monitored dof 24 out of range (24 dofs)");
}

struct RefusalCase {
    const char* name;
    // The edit is applied to a fresh Bar, so a row states only what differs from an accepted
    // problem.
    std::function<void(ElasticityProblem&)> setup;
    const char* message;  // empty: accepted
};

class PlasticRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PlasticRefusals, Table) {
    Bar bar;
    GetParam().setup(bar.problem);
    // Factor 0.1 stays elastic; the rows concern acceptance of the input, not the plastic
    // response.
    auto res = solve_plastic(bar.problem, kSteel, std::vector<double>{0.1}, {}, 1e-10, 30);
    if (std::string(GetParam().message).empty()) {
        ASSERT_TRUE(std::holds_alternative<PlasticResult>(res)) << std::get<std::string>(res);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(res));
        EXPECT_EQ(std::get<std::string>(res), GetParam().message);
    }
}

const char* kThermal = "thermal strain is available in linear static and buckling analyses, not in plastic analysis";

// The thermal check looks at whether strain would arise: a zero coefficient or zero temperatures
// pass for the isotropic bar. The last row shows two things: the thermal refusal comes before the
// orthotropic one, and with an orthotropic law a zero scalar coefficient does not lift it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlasticRefusals,
    ::testing::Values(
        RefusalCase{"thermal", [](auto& p) { (void)p.set_temperature(std::vector<double>(8, 10.0), 1e-5); }, kThermal},
        RefusalCase{"thermal_nan", [](auto& p) {
                        std::vector<double> dt(8, 0.0);
                        // One NaN among zeros must count as a temperature change. It is written to
                        // the problem directly, without going through set_temperature.
                        dt[3] = std::nan("");
                        p.temperature = TemperatureChange{dt, 1e-5};
                    }, kThermal},
        RefusalCase{"zero_alpha", [](auto& p) { (void)p.set_temperature(std::vector<double>(8, 10.0), 0.0); }, ""},
        RefusalCase{"zero_temperatures", [](auto& p) { (void)p.set_temperature(std::vector<double>(8, 0.0), 1e-5); },
                    ""},
        RefusalCase{"orthotropic", [](auto& p) { p.orthotropic = OrthotropicLaw{}; },
                    "plastic analysis needs an isotropic material"},
        RefusalCase{"orthotropic_thermal_first", [](auto& p) {
                        p.orthotropic = OrthotropicLaw{};
                        p.temperature = TemperatureChange{std::vector<double>(8, 1.0), 0.0};
                    }, kThermal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SolvePlastic, RefusesAYieldStressOfZeroOrLessAndNonFiniteLoadFactors) {
    struct Case {
        double yield_stress, load_factor;
        const char* message;
    };
    // Each row has one bad value and keeps the other in range, so the message can come from only
    // one check.
    const Case cases[] = {
        {0.0, 0.1, "the yield stress must be positive, not 0"},
        {-250.0, 0.1, "the yield stress must be positive, not -250"},
        {250.0, NAN, "every load factor must be a finite number, not NaN"},
        {250.0, -INFINITY, "every load factor must be a finite number, not -inf"},
    };
    for (const Case& c : cases) {
        Bar bar;
        PlasticMaterial material = kSteel;
        material.yield_stress = c.yield_stress;
        // The bad factor stands second, after a valid 0.05. The refusal must cover the whole list
        // and not return a result with one finished step.
        auto res = solve_plastic(bar.problem, material, std::vector<double>{0.05, c.load_factor}, {}, 1e-10, 30);
        ASSERT_TRUE(std::holds_alternative<std::string>(res));
        EXPECT_EQ(std::get<std::string>(res), c.message);
    }
}

// Thick-walled cylinder a = 1, b = 2 in plane strain, perfectly plastic, the
// inner radius pushed out: the pressure tends to (2 / sqrt 3) sigma_y ln(b/a).
struct CylinderCase {
    const char* name;
    qor_mesh::CellType type;
    // Quad9 has a middle node in each cell, so 5 cells give the same 11 node layers through the
    // wall as 10 cells of Quad4.
    unsigned radial;
};

class ThickCylinder : public ::testing::TestWithParam<CylinderCase> {};

TEST_P(ThickCylinder, ReachesTheLimitPressure) {
    const double a = 1.0, b = 2.0, sy = 240.0;
    constexpr unsigned kArcs = 6;
    auto mesh = analysis_fixtures::quarter_annulus(a, b, GetParam().radial, kArcs, GetParam().type);
    ElasticityProblem p(mesh, Material{210e3, 0.3, 1.0, Model::PlaneStrain});
    // The bore is driven by displacement, not by pressure: near the limit a small rise in pressure
    // needs a large displacement, and beyond it no equilibrium exists.
    const double delta = 1e-2;
    std::vector<std::size_t> inner_dofs;
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n) {
        const auto& x = mesh.nodes[n];
        const double r = std::hypot(x[0], x[1]);
        // The two straight sides of the quarter are symmetry planes: no uy on y = 0 and no ux on x
        // = 0.
        if (near(x[1], 0)) p.fixed[n * 2 + 1] = 0.0;
        if (near(x[0], 0)) p.fixed[n * 2] = 0.0;
        // This follows the symmetry conditions and replaces them at the two corner nodes of the
        // bore. The values agree, as delta * x[0] / r is zero up to round-off on x = 0, and
        // likewise for y.
        if (std::abs(r - a) < 1e-9) {
            p.fixed[n * 2] = delta * x[0] / r;
            p.fixed[n * 2 + 1] = delta * x[1] / r;
            // The dofs are stored as x, y pairs; pressure() walks them two at a time and depends
            // on this order.
            inner_dofs.push_back(n * 2);
            inner_dofs.push_back(n * 2 + 1);
        }
    }
    std::vector<double> factors;
    for (int i = 1; i <= 10; ++i) factors.push_back(0.1 * i);
    auto res = solve_plastic(p, PlasticMaterial{210e3, 0.3, sy, 0.0}, factors, inner_dofs, 1e-9, 40);
    ASSERT_TRUE(std::holds_alternative<PlasticResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<PlasticResult>(res);
    ASSERT_TRUE(r.completed);
    auto pressure = [&](const std::vector<double>& reac) {
        double f = 0.0;
        for (std::size_t k = 0; k < inner_dofs.size(); k += 2) {
            const auto& x = mesh.nodes[inner_dofs[k] / 2];
            // The reaction is projected on the radial direction x / a, so the sum is the total
            // radial push on the quarter bore.
            f += (reac[k] * x[0] + reac[k + 1] * x[1]) / a;
        }
        // consistent nodal forces of a pressure on the polygonal bore of
        // straight edges, or on the (nearly circular) curved edges of Quad9
        if (GetParam().type == qor_mesh::CellType::Quad9) return f / (M_PI * a / 2.0);
        // Each of the kArcs edges spans t = 15 degrees and has the length 2 a sin(t / 2). Its
        // force makes the angle t / 2 with the radius at its end nodes, so it contributes a
        // sin(t). Six edges give 1.553 a, slightly less than the arc length 1.571 a.
        return f / (kArcs * a * std::sin(M_PI / (2.0 * kArcs)));
    };
    // For b / a = 2 this is 1.1547 * 240 * 0.6931 = 192.1.
    const double limit = 2.0 / std::sqrt(3.0) * sy * std::log(b / a);
    double last = 0.0;
    for (const auto& reac : r.reaction_history) {
        const double pr = pressure(reac);
        // In a perfectly plastic cylinder the pressure rises towards its limit and levels off, so
        // it must not drop as the bore is pushed further.
        EXPECT_GE(pr, last);
        last = pr;
    }
    EXPECT_NEAR(last, limit, 0.02 * limit);
}

// Quad9 projects the volumetric strain on (1, xi, eta).
INSTANTIATE_TEST_SUITE_P(Cells, ThickCylinder,
                         ::testing::Values(CylinderCase{"quad4", qor_mesh::CellType::Quad4, 10},
                                           CylinderCase{"quad9", qor_mesh::CellType::Quad9, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The assembled tangent against differences of the internal force, at a
// displacement that yields part of a distorted tri6 strip, from a virgin state
// and from the states of 0.8 of that displacement (points that yielded
// before and points that yield now).
class AssembledTangent : public ::testing::TestWithParam<Model> {};

TEST_P(AssembledTangent, MatchesDifferencesOfTheInternalForce) {
    auto mesh = qor_mesh::rectangle(2, 1, 4, 2, qor_mesh::CellType::Tri6);
    // The shift grows with x and y and is zero on y = 0. It gives cells of differing shape, so
    // that the tangent is tested with a varying Jacobian.
    for (auto& x : mesh.nodes) x[1] += 0.1 * x[0] * x[1];
    const Model model = GetParam();
    const std::size_t ndof = mesh.nodes.size() * 2;
    const PlasticMaterial steel{200e3, 0.3, 250.0, 2e3};
    const PointLaw law = [&steel](const Voigt6& e, const PointState& st) { return return_map(steel, e, st); };
    const auto rule = element::gauss_cell_rule(mesh.cell_type);
    // No dof is fixed, so all columns of the matrix can be compared and none is altered by a
    // constraint.
    const std::vector<std::optional<double>> free(ndof);
    std::vector<double> u(ndof);
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n) {
        const auto& x = mesh.nodes[n];
        // The strain along x is 5e-3 * x, from 0 at the left end to 1e-2 at x = 2, so the left end
        // stays elastic while the right end yields.
        u[2 * n] = 2.5e-3 * x[0] * x[0] + 4e-4 * x[1];
        u[2 * n + 1] = -6e-4 * x[1] * (1 + x[0]);
    }
    auto states_at = [&](const std::vector<double>& uu, const CellStates& committed) {
        // A separate system takes the matrix of these calls. Writing into the tangent under test
        // would replace its values halfway through the comparison.
        TangentSystem t(mesh, free);
        return std::get<Assembly>(assemble(model, mesh, law, rule, 1.0, uu, committed, free, nullptr, t));
    };
    // One state for each quadrature point of each cell, in the order that assemble reads and
    // returns.
    const CellStates virgin(mesh.cells.size(), std::vector<PointState>(rule.size()));
    std::vector<double> u0 = u;
    for (double& v : u0) v *= 0.8;
    for (const CellStates& committed : {virgin, states_at(u0, virgin).states}) {
        TangentSystem tangent(mesh, free);
        auto made = assemble(model, mesh, law, rule, 1.0, u, committed, free, nullptr, tangent);
        ASSERT_TRUE(std::holds_alternative<Assembly>(made)) << std::get<std::string>(made);
        std::size_t flowing = 0;
        const auto& trial = std::get<Assembly>(made).states;
        for (std::size_t c = 0; c < trial.size(); ++c)
            for (std::size_t q = 0; q < rule.size(); ++q)
                flowing += trial[c][q].eq_plastic_strain > committed[c][q].eq_plastic_strain;
        // Some points have to flow and some must not, so the matrix mixes plastic and elastic
        // contributions.
        ASSERT_GT(flowing, 0u);
        ASSERT_LT(flowing, mesh.cells.size() * rule.size());
        const qor_linalg::CsrMatrix& k = tangent.system.matrix();
        double scale = 0.0;
        for (double v : tangent.system.values()) scale = std::max(scale, std::abs(v));
        for (std::size_t j = 0; j < ndof; ++j) {
            auto a = u, b = u;
            const double h = 1e-9;
            a[j] += h;
            b[j] -= h;
            const auto fa = states_at(a, committed).internal_force, fb = states_at(b, committed).internal_force;
            std::vector<double> ej(ndof, 0.0);
            // The product with a unit vector extracts column j, which is the change of the
            // internal force when only dof j moves.
            ej[j] = 1.0;
            const auto kj = k.matvec(ej);
            for (std::size_t i = 0; i < ndof; ++i)
                EXPECT_NEAR(kj[i], (fa[i] - fb[i]) / (2 * h), 1e-5 * scale) << i << "," << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, AssembledTangent, ::testing::Values(Model::PlaneStrain, Model::PlaneStress));

}  // namespace

namespace {

// The tangent of the 2 x 2 x 2 bar at rest (the elastic one) and a load on
// the free dofs.
struct PredictorCase {
    qor_mesh::Mesh mesh = qor_mesh::cuboid(1, 1, 1, 2, 2, 2, qor_mesh::CellType::Hex8);
    ElasticityProblem problem{mesh, Material{200e3, 0.3, 1.0, Model::Solid3D}};
    element::Rule rule = element::gauss_cell_rule(mesh.cell_type);
    PointLaw law = [](const Voigt6& e, const PointState& s) { return return_map(kSteel, e, s); };
    std::vector<double> r;
    PredictorCase() {
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(problem, [](const auto& x) { return near(x[1], 0); }, 1);
        fix(problem, [](const auto& x) { return near(x[2], 0); }, 2);
        r.assign(problem.fixed.size(), 0.0);
        for (std::size_t d = 0; d < r.size(); ++d)
            if (!problem.fixed[d]) r[d] = std::sin(0.7 * double(d) + 0.3);
    }
    // Zero displacement and virgin states give the same numbers on each call, which the tests of
    // the kept factor rely on.
    void assemble_at_rest(TangentSystem& t) const {
        const std::vector<double> u(problem.fixed.size(), 0.0);
        const CellStates virgin(mesh.cells.size(), std::vector<PointState>(rule.size()));
        ASSERT_TRUE(std::holds_alternative<Assembly>(
            assemble(Model::Solid3D, mesh, law, rule, 1.0, u, virgin, problem.fixed, nullptr, t)));
    }
};

// The direct method is requested by name because these tests count factorisations, and the choice
// must not be left to Auto.
SolverSettings direct() {
    SolverSettings s;
    s.method = SolveMethod::Direct;
    return s;
}

}  // namespace

TEST(PredictorSolve, TheSameValuesReuseTheKeptFactor) {
    PredictorCase pc;
    TangentSystem t(pc.mesh, pc.problem.fixed);
    pc.assemble_at_rest(t);
    const auto first = std::get<std::vector<double>>(predictor_solve(t, pc.r, direct()));
    // This count is the baseline: one factorisation after the first solve, and the checks below
    // tell reuse from new work by whether it rises.
    EXPECT_EQ(t.system.factorisations(), 1u);
    ASSERT_TRUE(t.kept_factor.has_value());
    pc.assemble_at_rest(t);  // the values written again, bit for bit the same
    const auto again = std::get<std::vector<double>>(predictor_solve(t, pc.r, direct()));
    EXPECT_EQ(t.system.factorisations(), 1u);
    // Equality is exact since the same factor is applied to the same right-hand side.
    EXPECT_EQ(again, first);
    // Other values: factorised afresh, that factor kept in turn.
    for (double& v : t.system.values()) v *= 2.0;
    const auto stiffer = std::get<std::vector<double>>(predictor_solve(t, pc.r, direct()));
    EXPECT_EQ(t.system.factorisations(), 2u);
    for (std::size_t d = 0; d < first.size(); ++d) EXPECT_NEAR(stiffer[d], 0.5 * first[d], 1e-12 * std::abs(first[d]));
    // The values are written but come out bit for bit the same. Reuse has to depend on comparing
    // the numbers, not on whether they were written to.
    for (double& v : t.system.values()) v *= 1.0;
    EXPECT_EQ(std::get<std::vector<double>>(predictor_solve(t, pc.r, direct())), stiffer);
    EXPECT_EQ(t.system.factorisations(), 2u);
}

TEST(PredictorSolve, NoFactorIsKeptWithoutRoomForAnother) {
    PredictorCase pc;
    TangentSystem t(pc.mesh, pc.problem.fixed);
    pc.assemble_at_rest(t);
    // The memory left is set to the size of one resident factor, so the solve itself has room but
    // keeping its factor beside another does not.
    qor_linalg::set_available_memory_for_tests(
        qor_linalg::sparse_chol::SparseCholesky::memory(t.system.analysis(), 1).resident);
    const auto first = predictor_solve(t, pc.r, direct());
    // The limit is lifted before the first ASSERT, which would otherwise leave the test early with
    // the limit still in force for those that follow.
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::vector<double>>(first));
    EXPECT_FALSE(t.kept_factor.has_value());
    pc.assemble_at_rest(t);
    EXPECT_EQ(std::get<std::vector<double>>(predictor_solve(t, pc.r, direct())), std::get<std::vector<double>>(first));
    // Nothing was kept, so the second solve factorises again. Doing without the kept factor costs
    // time but gives the identical result.
    EXPECT_EQ(t.system.factorisations(), 2u);
}
