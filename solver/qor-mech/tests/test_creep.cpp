// Norton-Bailey creep: the point law, the constant-stress creep curve
// eps = sigma / E + A sigma^n t^(m+1) / (m+1), relaxation, and the refusals.
#include "analysis_fixtures.hpp"
#include "creep/creep_update.hpp"
#include "qor_linalg/format.hpp"
#include "qor_mech/creep/solve_creep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qor_mech;
using namespace qor_mech::creep;
using analysis_fixtures::fix;
using analysis_fixtures::near;
using analysis_fixtures::stretch_in_x;
using plasticity::PointState;
using plasticity::Voigt6;

namespace {

// The values are E, nu, A, n and m in that order. At a stress of 100, A sigma^n is 1e-12 * 1e6 =
// 1e-6, and m = -0.5 gives t^0.5 / 0.5, so by t = 1e4 the creep strain is 2e-4 beside an elastic
// strain of 5e-4. Both parts are large enough to show in a total that is checked to 1e-9.
const CreepMaterial kMat{200e3, 0.3, 1e-12, 3.0, -0.5};

// Newton convergence in the solver rests on the tangent being the true derivative of the updated
// stress, so it is compared with central differences, one strain component at a time. The start
// state already holds creep strain, so that the derivative is not tested from a virgin point
// alone.
TEST(CreepUpdate, TangentMatchesDifferencesOfTheStress) {
    PointState s;
    // The normal components sum to zero (1e-4 - 5e-5 - 5e-5), as creep strain must keep the
    // volume.
    s.plastic_strain = {1e-4, -5e-5, -5e-5, 0.0, 1e-5, 0.0};
    const Voigt6 eps{2e-3, -4e-4, -3e-4, 5e-4, -2e-4, 1e-3};
    const double di = 1e-9;
    const auto r = creep_update(kMat, eps, s, di);
    // A positive equivalent strain shows that the creep branch ran; on the elastic branch the
    // differences would test nothing but Hooke's law.
    EXPECT_GT(r.state.eq_plastic_strain, 0.0);
    for (int j = 0; j < 6; ++j) {
        Voigt6 a = eps, b = eps;
        a[j] += 1e-9;
        b[j] -= 1e-9;
        // Both perturbed updates start from the same old state s, not from r.state, because the
        // tangent belongs to one step taken from s.
        const auto sa = creep_update(kMat, a, s, di).stress, sb = creep_update(kMat, b, s, di).stress;
        // The two strains lie 2e-9 apart, hence the divisor. The allowed error is 1e-5 of E, that
        // is 2 in units of stress per strain.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.tangent[i][j], (sa[i] - sb[i]) / 2e-9, 1e-5 * 200e3) << i << j;
    }
}

// With n = 1 the scalar equation for the stress is linear and has a closed solution, so the update
// can be checked almost to rounding. The zero-increment call supplies the elastic trial stress to
// compare with.
TEST(CreepUpdate, LinearSteadyCreepIsExact) {
    // n = 1: q = q_tr / (1 + 3 G dI)
    const CreepMaterial lin{200e3, 0.25, 1e-6, 1.0, 0.0};
    // The increment di already contains the coefficient A and the time part: lin's 1e-6 does not
    // appear in the expected factor. Here g = 200e3 / (2 * 1.25) = 80000, so 1 + 3 * 80000 * 2e-6
    // = 1.48, and the deviatoric stress drops to about 0.676 of its trial value.
    const double g = 200e3 / 2.5, di = 2e-6;
    const Voigt6 eps{1e-3, 0.0, 0.0, 0.0, 0.0, 0.0};
    const auto el = creep_update(lin, eps, PointState{}, 0.0);
    const auto cr = creep_update(lin, eps, PointState{}, di);
    const double mean_el = (el.stress[0] + el.stress[1] + el.stress[2]) / 3.0;
    const double mean_cr = (cr.stress[0] + cr.stress[1] + cr.stress[2]) / 3.0;
    // Creep keeps the volume, so the mean stress must stay at its elastic value while the deviator
    // shrinks.
    EXPECT_NEAR(mean_cr, mean_el, 1e-12 * std::abs(mean_el));
    EXPECT_NEAR(cr.stress[0] - mean_cr, (el.stress[0] - mean_el) / (1.0 + 3.0 * g * di), 1e-12 * el.stress[0]);
}

// Equal normal strains leave no deviatoric stress and so no flow direction, which would otherwise
// need a division by a zero equivalent stress. The update must then return the elastic result even
// for the huge increment of 1.0.
TEST(CreepUpdate, HydrostaticStrainTakesTheElasticBranch) {
    const Voigt6 eps{1e-3, 1e-3, 1e-3, 0.0, 0.0, 0.0};
    PointState s;
    // The thickness strain is a marker value: the elastic branch has to hand the old state on, not
    // start a fresh one.
    s.strain_zz = 0.25;
    const auto r = creep_update(kMat, eps, s, 1.0);
    const auto el = creep_update(kMat, eps, s, 0.0);
    // Equality is exact here because both calls are expected to run the same arithmetic.
    EXPECT_EQ(r.stress, el.stress);
    EXPECT_EQ(r.tangent, el.tangent);
    EXPECT_EQ(r.state.eq_plastic_strain, 0.0);
    EXPECT_EQ(r.state.strain_zz, 0.25);
    // Bulk and shear moduli for nu = 0.3: k = E / (3 (1 - 2 nu)) is about 166667 and g = E / (2 (1
    // + nu)) about 76923. The shear diagonal is g and not 2 g, so the shear strains are
    // engineering strains.
    const double k = 200e3 / (3.0 * 0.4), g = 200e3 / 2.6;
    EXPECT_NEAR(r.tangent[0][0], k + 4.0 * g / 3.0, 1e-9);
    EXPECT_NEAR(r.tangent[0][1], k - 2.0 * g / 3.0, 1e-9);
    EXPECT_NEAR(r.tangent[5][5], g, 1e-9);
}

// Unit cube on rollers with a traction sigma on x = 1.
struct Bar {
    // The mesh must stay declared before problem, since members are initialised in declaration
    // order and problem is built from it.
    qor_mesh::Mesh mesh = qor_mesh::cuboid(1, 1, 1, 1, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem problem{mesh, Material{200e3, 0.3, 1.0, Model::Solid3D}};
    std::size_t tip = 0;  // ux of node 1 (x = 1, y = z = 0)
    // Each roller face holds its own normal component, so the cube is free to contract sideways
    // and the stress is uniaxial and uniform. The face has area 1, which makes the traction equal
    // to the axial stress.
    explicit Bar(double sigma) {
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(problem, [](const auto& x) { return near(x[1], 0); }, 1);
        fix(problem, [](const auto& x) { return near(x[2], 0); }, 2);
        // The callback captures sigma by value because the problem keeps it after the
        // constructor's parameter is gone.
        problem.tractions.push_back(Traction{"right", [sigma](const Vec3&) { return Vec3{sigma, 0.0, 0.0}; }});
        // Dofs are numbered node * 3 + component, so node 1 in x is dof 3.
        tip = 1 * 3;
    }
};

// Since the stress does not change during the run, the creep strain depends only on the time
// integral of the law. Steps that grow tenfold must therefore still match the closed formula to
// 1e-9, with no time-step error.
TEST(SolveCreep, ConstantStressFollowsTheCreepLaw) {
    const double sigma = 100.0;
    Bar bar(sigma);
    const std::vector<double> times{10.0, 100.0, 1000.0, 1e4};
    const std::vector<std::size_t> mon{bar.tip, 0};  // free ux at the tip, fixed ux at the origin
    auto res = solve_creep(bar.problem, kMat, times, mon, 1e-12, 30);
    // The streamed std::get is evaluated only when the assertion fails, that is when the variant
    // does hold the message; otherwise it would throw.
    ASSERT_TRUE(std::holds_alternative<CreepResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<CreepResult>(res);
    ASSERT_TRUE(r.converged);
    // The four requested times are preceded by the elastic solution at time 0, where the creep
    // term vanishes and the displacement is 100 / 200e3 = 5e-4.
    ASSERT_EQ(r.times.size(), 5u);
    EXPECT_EQ(r.times[0], 0.0);
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        const double t = r.times[i];
        const double creep = kMat.a * std::pow(sigma, kMat.n) * std::pow(t, kMat.m + 1.0) / (kMat.m + 1.0);
        const double expect = sigma / 200e3 + creep;
        EXPECT_NEAR(r.displacement_history[i][0], expect, 1e-9 * expect) << "t = " << t;
        EXPECT_NEAR(r.reaction_history[i][0], 0.0, 1e-9 * sigma);
        // A tolerance of zero demands the prescribed value itself at the fixed dof, not a solved
        // approximation.
        EXPECT_NEAR(r.displacement_history[i][1], 0.0, 0.0);
    }
    // 1e-12 * 1e6 * 100 / 0.5 = 2e-4. The lateral strain is minus half of it, which keeps the
    // creep strain free of volume change.
    const double creep_end = kMat.a * std::pow(sigma, 3.0) * std::pow(1e4, 0.5) / 0.5;
    for (const auto& cell : r.states)
        for (const auto& s : cell) {
            EXPECT_NEAR(s.eq_plastic_strain, creep_end, 1e-9 * creep_end);
            EXPECT_NEAR(s.plastic_strain[0], creep_end, 1e-9 * creep_end);
            EXPECT_NEAR(s.plastic_strain[1], -0.5 * creep_end, 1e-9 * creep_end);
        }
    // The step records count the elastic solve as well as the four time steps; the load is fully
    // on from the first of them.
    EXPECT_EQ(r.steps.size(), 5u);
    for (const auto& s : r.steps) EXPECT_EQ(s.load_factor, 1.0);
    EXPECT_DOUBLE_EQ(r.u[bar.tip], r.displacement_history.back()[0]);
}

// A = 0 is accepted and must give no creep at all, even over a step of nearly 1e6. The tip stays
// at 100 / 200e3 = 5e-4.
TEST(SolveCreep, ZeroCoefficientStaysElastic) {
    Bar bar(100.0);
    CreepMaterial m = kMat;
    m.a = 0.0;
    auto r = std::get<CreepResult>(solve_creep(bar.problem, m, std::vector<double>{1.0, 1e6}, {}, 1e-12, 30));
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.u[bar.tip], 100.0 / 200e3, 1e-15);
    for (const auto& cell : r.states)
        for (const auto& s : cell) EXPECT_EQ(s.eq_plastic_strain, 0.0);
    // empty monitor: one empty list per time
    ASSERT_EQ(r.displacement_history.size(), 3u);
    for (const auto& h : r.displacement_history) EXPECT_TRUE(h.empty());
    for (const auto& h : r.reaction_history) EXPECT_TRUE(h.empty());
}

// The reaction is compared with the time-stepping recurrence and not with the exact exponential
// decay, so agreement to 1e-8 holds even for these coarse steps.
TEST(SolveCreep, PlaneStressRelaxationFollowsBackwardEuler) {
    // Held strain, n = 1, m = 0: sigma_(k+1) = sigma_k / (1 + E A dt) in uniaxial stress.
    auto mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{200e3, 0.3, 0.1, Model::PlaneStress});
    stretch_in_x(p, 1, 1e-3);
    const CreepMaterial lin{200e3, 0.3, 1e-9, 1.0, 0.0};
    const std::vector<double> times{1000.0, 2000.0, 4000.0};
    // Nodes 1 and 3 are the two ends of the stretched edge, with two dofs per node; their
    // reactions add up to the whole axial force.
    const std::vector<std::size_t> mon{1 * 2, 3 * 2};  // ux on x = 1
    auto res = solve_creep(p, lin, times, mon, 1e-12, 30);
    ASSERT_TRUE(std::holds_alternative<CreepResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<CreepResult>(res);
    ASSERT_TRUE(r.converged);
    double sigma = 200e3 * 1e-3;
    double prev = 0.0;
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        // At time 0 the divisor is 1 and sigma stays 200. The next steps divide by 1.2, 1.2 and
        // 1.4, giving about 166.7, 138.9 and 99.2; over the section 1 x 0.1 the last force is
        // about 9.92.
        sigma /= 1.0 + 200e3 * 1e-9 * (r.times[i] - prev);
        prev = r.times[i];
        const double force = r.reaction_history[i][0] + r.reaction_history[i][1];
        EXPECT_NEAR(force, sigma * 0.1, 1e-8 * sigma) << i;
    }
    // Plane stress must hold after the creep strain has changed the thickness, so the out-of-plane
    // stress is checked at the stored points.
    for (const auto& cell : r.states)
        for (const auto& s : cell) EXPECT_LE(std::abs(s.stress[2]), 1e-12 * std::abs(s.stress[0]));
}

// With no Newton iterations allowed, even time 0 does not count as converged. Its step is recorded
// with the largest double as residual, but no time or history entry is written.
TEST(SolveCreep, MaxNewtonZeroStopsAtTheElasticSolve) {
    Bar bar(100.0);
    auto r = std::get<CreepResult>(solve_creep(bar.problem, kMat, std::vector<double>{1.0}, {}, 1e-12, 0));
    EXPECT_FALSE(r.converged);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].load_factor, 1.0);
    EXPECT_EQ(r.steps[0].iterations, 0u);
    EXPECT_EQ(r.steps[0].residual, std::numeric_limits<double>::max());
    EXPECT_TRUE(r.times.empty());
    EXPECT_TRUE(r.displacement_history.empty());
}

TEST(SolveCreep, AStepTooLargeForThePointLawStopsTheRunNotConverged) {
    // Creep strains of thousands on a geometric grid of times: the plane-stress point
    // iteration fails at a step's start (as the solid's Newton iterations fail): the run
    // keeps its converged steps and says to give smaller time steps.
    auto square = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem plane(square, Material{200e3, 0.3, 1.0, Model::PlaneStress});
    fix(plane, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(plane, [](const auto& x) { return near(x[1], 0); }, 1);
    plane.tractions.push_back(Traction{"right", [](const Vec3&) { return Vec3{100.0, 0.0, 0.0}; }});
    const CreepMaterial fast{200e3, 0.3, 1e-2, 3.0, 0.0};
    std::vector<double> times;
    // Seventeen times from 0.01 to 1, eight to a decade. With A sigma^n = 1e-2 * 1e6 = 1e4, the
    // uniaxial creep strain is already 100 at the first time.
    for (int k = 0; k <= 16; ++k) times.push_back(0.01 * std::pow(10.0, k / 8.0));
    auto res = solve_creep(plane, fast, times, {}, 1e-9, 30);
    ASSERT_TRUE(std::holds_alternative<CreepResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<CreepResult>(res);
    EXPECT_FALSE(r.converged);
    ASSERT_GE(r.times.size(), 2u);
    // The failed step has a step record but no time entry, hence one more step than times.
    EXPECT_EQ(r.times.size() + 1, r.steps.size());
    // r.times starts with the added time 0, so its size minus one is the number of requested times
    // that converged, and also the index of the one that failed. With 0 and three converged times,
    // the size is 4 and times[3] failed.
    const std::string at = "the creep solve at time " + qor::fmt_shortest(times[r.times.size() - 1]);
    EXPECT_EQ(r.message, at + " did not converge in 1 Newton iterations (relative residual inf); the creep "
                              "strain of the time step is likely too large; give more, smaller time steps; "
                              "the converged steps before it are kept");
}

// One bad input per row, or two where the order of the checks matters. A null setup leaves the bar
// as built.
struct RefusalCase {
    const char* name;
    CreepMaterial material;
    std::vector<double> times;
    std::function<void(ElasticityProblem&)> setup;
    std::vector<std::size_t> monitor;
    const char* message;
};

class CreepRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CreepRefusals, Table) {
    Bar bar(100.0);
    const auto& c = GetParam();
    // An empty std::function throws when called, so rows without a setup must be skipped here.
    if (c.setup) c.setup(bar.problem);
    auto res = solve_creep(bar.problem, c.material, c.times, c.monitor, 1e-12, 30);
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    // The whole text is compared, so a change of wording in the solver has to be repeated in the
    // table.
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

const std::vector<double> kTimes{1.0};
const char* kMatMsg = "creep material: need E > 0 and -1 < nu < 0.5";
const char* kTimesMsg = "creep times must be positive and increasing";
const char* kThermal = "thermal strain is available in linear static and buckling analyses, not in creep analysis";
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The limits themselves are refused: nu = -1 and 0.5, m = -1, time 0 and a repeated time. NaN rows
// need checks that reject a false comparison, because every ordering test with NaN is false. Rows
// with two faults fix the order: material before times, temperature before orthotropy. The cube
// has 8 nodes and 24 dofs, so 24 is the first index out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreepRefusals,
    ::testing::Values(
        RefusalCase{"zero_modulus", {0.0, 0.3, 1e-12, 3.0, 0.0}, kTimes, nullptr, {}, kMatMsg},
        RefusalCase{"nu_minus_one", {200e3, -1.0, 1e-12, 3.0, 0.0}, kTimes, nullptr, {}, kMatMsg},
        RefusalCase{"nu_half", {200e3, 0.5, 1e-12, 3.0, 0.0}, kTimes, nullptr, {}, kMatMsg},
        RefusalCase{"negative_a", {200e3, 0.3, -1e-12, 3.0, 0.0}, kTimes, nullptr, {},
                    "creep coefficient A must be zero or positive"},
        RefusalCase{"infinite_a", {200e3, 0.3, kInf, 3.0, 0.0}, kTimes, nullptr, {},
                    "creep coefficient A must be zero or positive"},
        RefusalCase{"n_below_one", {200e3, 0.3, 1e-12, 0.5, 0.0}, kTimes, nullptr, {},
                    "creep exponent n must be 1 or more"},
        RefusalCase{"n_nan", {200e3, 0.3, 1e-12, kNan, 0.0}, kTimes, nullptr, {},
                    "creep exponent n must be 1 or more"},
        RefusalCase{"m_minus_one", {200e3, 0.3, 1e-12, 3.0, -1.0}, kTimes, nullptr, {},
                    "time exponent m must satisfy -1 < m <= 0"},
        RefusalCase{"m_positive", {200e3, 0.3, 1e-12, 3.0, 0.1}, kTimes, nullptr, {},
                    "time exponent m must satisfy -1 < m <= 0"},
        RefusalCase{"material_before_times", {0.0, 0.3, 1e-12, 3.0, 0.0}, {}, nullptr, {}, kMatMsg},
        RefusalCase{"no_times", kMat, {}, nullptr, {}, kTimesMsg},
        RefusalCase{"time_zero", kMat, {0.0}, nullptr, {}, kTimesMsg},
        RefusalCase{"negative_start", kMat, {-1.0, 1.0}, nullptr, {}, kTimesMsg},
        RefusalCase{"repeated", kMat, {1.0, 1.0}, nullptr, {}, kTimesMsg},
        RefusalCase{"decreasing", kMat, {2.0, 1.0}, nullptr, {}, kTimesMsg},
        RefusalCase{"nan_time", kMat, {1.0, kNan}, nullptr, {}, kTimesMsg},
        RefusalCase{"thermal", kMat, kTimes,
                    [](auto& p) { (void)p.set_temperature(std::vector<double>(8, 5.0), 1e-5); }, {}, kThermal},
        RefusalCase{"orthotropic", kMat, kTimes, [](auto& p) { p.orthotropic = OrthotropicLaw{}; }, {},
                    "creep analysis needs an isotropic material"},
        RefusalCase{"thermal_before_orthotropic", kMat, kTimes,
                    [](auto& p) {
                        p.orthotropic = OrthotropicLaw{};
                        p.temperature = TemperatureChange{std::vector<double>(8, 1.0), 0.0};
                    },
                    {}, kThermal},
        RefusalCase{"monitor_out_of_range", kMat, kTimes, nullptr, {24}, "monitored dof 24 out of range (24 dofs)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
