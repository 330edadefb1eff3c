// Newmark average acceleration: the discrete frequency of one free dof,
// a suddenly applied load, records and snapshots, and the refusals.
#include "analysis_fixtures.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/dynamics/modal_analysis.hpp"
#include "qor_mech/dynamics/newmark.hpp"
#include "solid/mass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace qor_mech;
using namespace qor_mech::dynamics;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

constexpr double kRho = 7800.0;
// The factor is 1 already at t = 0, so a run with this load starts at rest but with a nonzero
// initial acceleration.
const LoadFunction kOne = [](double) { return 1.0; };

// One Quad4 with every dof fixed but ux of node 1, loaded there by 1000 N.
struct OneDof {
    // The mesh stands before problem because members are initialised in declaration order and
    // problem's initialiser uses it.
    qor_mesh::Mesh mesh = qor_mesh::rectangle(1, 1, 1, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem problem{mesh, Material{210e9, 0.3, 0.1, Model::PlaneStress}};
    // With two dofs per node, ux of node 1 is 1 * 2 + 0 = 2. The four nodes give dofs 0 to 7.
    static constexpr std::size_t kDof = 2;
    double k = 0.0, m = 0.0;
    OneDof() {
        // Holding the other seven dofs at zero leaves the scalar equation m a + k u = 1000 L(t),
        // whose Newmark solution has a closed form. Freeing a further dof would couple in terms
        // that k, m, omega() and u_static() do not hold.
        for (std::size_t d = 0; d < problem.fixed.size(); ++d)
            if (d != kDof) problem.fixed[d] = 0.0;
        problem.point_loads.push_back(PointLoad{1, Vec3{1000.0, 0.0, 0.0}});
        // The neighbours stay at zero, so their off-diagonal terms drop out and the diagonal entry
        // is the whole stiffness of the free dof.
        k = stiffness(problem).get(kDof, kDof);
        // The mass goes through the same kind of assembly, cell by cell. The last argument 0.1 has
        // to agree with the 0.1 given to Material above, or omega() no longer belongs to the
        // problem that is run.
        m = assemble(problem, false, [&](std::size_t c) {
                return solid::mass(mesh.cell_type, coords(mesh, c), 2, kRho, 0.1);
            }).get(kDof, kDof);
    }
    double omega() const { return std::sqrt(k / m); }
    // The 1000 repeats the point load set in the constructor, so the two change together.
    double u_static() const { return 1000.0 / k; }
};

// The scheme itself solves the undamped single dof exactly as u_static (1 - cos(n theta)). The
// comparison is therefore with the discrete solution, not the continuous one, and leaves only
// round-off.
TEST(Newmark, SingleDofRotatesByTheDiscreteFrequency) {
    OneDof s;
    const double dt = 1.0 / s.omega();  // omega dt = 1: a long step shows the period error
    const std::vector<std::size_t> mon{OneDof::kDof};
    // After the monitored dofs come the density, the time step, the mass and stiffness damping
    // coefficients and the number of snapshots.
    auto res = newmark_snapshots(s.problem, 40, kOne, mon, kRho, dt, 0.0, 0.0, 0);
    // The result is either the run or an error text. The streamed std::get is evaluated only when
    // the assertion fails, which is when the variant holds the string.
    ASSERT_TRUE(std::holds_alternative<TransientResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<TransientResult>(res);
    // Here theta = 2 atan(0.5) = 0.927 instead of 1, a period about 8 % too long. Step 1 gives
    // cos(theta) = 0.6 and u = 0.4 u_static, the same as 2 f / (k + 4 m / dt^2) = 2 f / (5 k) when
    // m / dt^2 = k.
    const double theta = 2.0 * std::atan(0.5);  // omega_h dt = 2 atan(omega dt / 2)
    // Forty steps leave 41 records because the start at t = 0 is kept as record 0.
    ASSERT_EQ(r.history[0].size(), 41u);
    for (std::size_t n = 0; n <= 40; ++n) {
        EXPECT_NEAR(r.history[0][n], s.u_static() * (1.0 - std::cos(n * theta)), 1e-10 * s.u_static()) << n;
        EXPECT_DOUBLE_EQ(r.times[n], n * dt);
    }
    // The final displacement field and the last record of the monitored dof describe the same
    // instant.
    EXPECT_DOUBLE_EQ(r.u[OneDof::kDof], r.history[0].back());
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.frame_times.empty());
}

// Undamped average acceleration keeps the amplitude, so the response stays between 0 and twice the
// static value however many periods are run. A scheme with numerical damping would show a lower
// crest in the later periods.
TEST(Newmark, SuddenLoadPeaksAtTwiceTheStaticValueWithoutDecay) {
    OneDof s;
    const double period = 2.0 * M_PI / s.omega();
    const std::size_t steps = 400;
    const double dt = 3.0 * period / steps;
    const std::vector<std::size_t> mon{OneDof::kDof};
    const auto r = std::get<TransientResult>(newmark_snapshots(s.problem, steps, kOne, mon, kRho, dt, 0.0, 0.0, 0));
    const auto& h = r.history[0];
    double first = 0.0, last = 0.0;
    // One period is 400 / 3 = 133.3 steps. The first 133 records thus hold the first crest, near n
    // = 67, and the others the crests of periods two and three.
    for (std::size_t n = 0; n < h.size(); ++n) {
        // The exact discrete values touch 0 and 2 u_static, so both bounds need a small allowance
        // for round-off.
        EXPECT_GE(h[n], -1e-12 * s.u_static());
        EXPECT_LE(h[n], 2.0 * s.u_static() * (1.0 + 1e-12));
        (n < steps / 3 ? first : last) = std::max(n < steps / 3 ? first : last, h[n]);
    }
    EXPECT_NEAR(first, 2.0 * s.u_static(), 0.02 * s.u_static());
    EXPECT_NEAR(last, first, 1e-3 * first);  // no numerical damping (sampling of the crest only)
}

TEST(Newmark, CantileverTipOscillatesAboutItsStaticDeflection) {
    auto mesh = qor_mesh::rectangle(1.0, 0.1, 20, 2, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{210e9, 0.3, 0.05, Model::PlaneStress});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
    // Two cells over the height of 0.1 put a row of nodes at mid-height 0.05, so exactly such a
    // tip node exists; at(0) would throw if the mesh no longer had one.
    const auto tip = analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 1.0) && near(x[1], 0.05); });
    p.point_loads.push_back(PointLoad{tip.at(0), Vec3{0.0, -500.0, 0.0}});
    const std::size_t dof = tip[0] * 2 + 1;
    // The static solve uses the same problem and load, and so gives the value about which the
    // transient response under a constant factor 1 swings.
    const double u_static = std::get<ElasticSolution>(p.solve()).u[dof];
    const double period = 2.0 * M_PI / std::get<ModalResult>(modal_analysis(p, 1, kRho)).omega[0];
    const std::vector<std::size_t> mon{dof};
    const auto r = std::get<TransientResult>(newmark_snapshots(p, 200, kOne, mon, kRho, period / 200, 0.0, 0.0, 0));
    // over one period of the first mode the mean is the static value; the
    // higher modes move the crest by a few percent
    double peak = 0.0, mean = 0.0;
    // This is the trapezoidal mean over 201 records: the two ends count half, 0.5 + 199 + 0.5 =
    // 200. The load points down, so the crest is the minimum.
    for (std::size_t n = 0; n < r.history[0].size(); ++n) {
        peak = std::min(peak, r.history[0][n]);
        mean += (n == 0 || n == 200 ? 0.5 : 1.0) * r.history[0][n] / 200.0;
    }
    EXPECT_NEAR(mean, u_static, 0.01 * std::abs(u_static));
    EXPECT_NEAR(peak, 2.0 * u_static, 0.05 * std::abs(2.0 * u_static));
}

TEST(Newmark, LoadFunctionScalesTheStartAndEveryStep) {
    // u1 = (M a0 + L(dt) f) / (k + 4 m / dt^2) with m a0 = L(0) f
    OneDof s;
    // This is the effective stiffness of the undamped scheme, k + 4 m / dt^2. It must use the dt
    // passed to the runs below.
    const double dt = 1e-5, f = 1000.0, keff = s.k + 4.0 * s.m / (dt * dt);
    const std::vector<std::size_t> mon{OneDof::kDof};
    // The factor is zero only at the start, so the initial acceleration vanishes and u1 = f /
    // keff, half of what a load present from t = 0 gives.
    const LoadFunction step = [](double t) { return t > 0.0 ? 1.0 : 0.0; };
    const LoadFunction ramp = [](double t) { return 3.0 + t; };
    const auto a = std::get<TransientResult>(newmark_snapshots(s.problem, 1, step, mon, kRho, dt, 0.0, 0.0, 0));
    EXPECT_NEAR(a.history[0][1], f / keff, 1e-12 * f / keff);
    const auto b = std::get<TransientResult>(newmark_snapshots(s.problem, 1, ramp, mon, kRho, dt, 0.0, 0.0, 0));
    // The first 3 is L(0), which enters through the initial acceleration; 3 + dt is L(dt) of the
    // step itself. Using the same factor for both would miss the term dt.
    EXPECT_NEAR(b.history[0][1], (3.0 + 3.0 + dt) * f / keff, 1e-12 * 6.0 * f / keff);
}

TEST(Newmark, RayleighDampingDecaysTheResponse) {
    OneDof s;
    const double period = 2.0 * M_PI / s.omega();
    const std::vector<std::size_t> mon{OneDof::kDof};
    // 5 % of critical through the stiffness term: beta_R = 2 zeta / omega
    const auto r = std::get<TransientResult>(
        newmark_snapshots(s.problem, 600, kOne, mon, kRho, 6.0 * period / 600, 0.0, 0.1 / s.omega(), 0));
    const auto& h = r.history[0];
    double first = 0.0, last_dev = 0.0;
    // There are 100 steps per period, so records 0 to 99 cover the first period. With 5 % damping
    // the first crest is near 1.85 u_static instead of 2.
    for (std::size_t n = 0; n < 100; ++n) first = std::max(first, h[n]);
    // Records from 500 on cover the sixth period. The deviation is taken from the static value
    // because the damped response settles there, not at zero.
    for (std::size_t n = 500; n < h.size(); ++n) last_dev = std::max(last_dev, std::abs(h[n] - s.u_static()));
    EXPECT_LT(first, 2.0 * s.u_static());
    EXPECT_LT(last_dev, 0.3 * s.u_static());  // exp(-zeta omega 5 T) = 0.21
}

struct SnapshotCase {
    // The name becomes part of the test name, for which gtest accepts only letters, digits and
    // underscores; it must also be unique within the table.
    const char* name;
    std::size_t steps, snapshots;
    std::vector<double> frame_steps;  // frame times in steps
};

class NewmarkSnapshots : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(NewmarkSnapshots, Table) {
    OneDof s;
    const auto& c = GetParam();
    const double dt = 1e-5;
    // The histories follow the order of this list: history[0] is the free dof and history[1] the
    // fixed dof 0.
    const std::vector<std::size_t> mon{OneDof::kDof, 0};
    const auto r = std::get<TransientResult>(newmark_snapshots(s.problem, c.steps, kOne, mon, kRho, dt, 0.0, 0.0, c.snapshots));
    const std::size_t ndof = s.problem.fixed.size();
    ASSERT_EQ(r.times.size(), c.steps + 1);
    ASSERT_EQ(r.history.size(), 2u);
    for (const auto& h : r.history) {
        ASSERT_EQ(h.size(), c.steps + 1);
        EXPECT_EQ(h[0], 0.0);
    }
    ASSERT_EQ(r.frame_times.size(), c.frame_steps.size());
    for (std::size_t i = 0; i < c.frame_steps.size(); ++i) EXPECT_DOUBLE_EQ(r.frame_times[i], c.frame_steps[i] * dt);
    // Frames lie one after another in a flat array, ndof values each, so dof d of frame i is at i
    // * ndof + d.
    ASSERT_EQ(r.frames.size(), ndof * c.frame_steps.size());
    for (std::size_t i = 0; i < c.frame_steps.size(); ++i) {
        const auto n = static_cast<std::size_t>(c.frame_steps[i]);
        // Equality is exact because the frame and the history must record the same computed
        // displacement, not two evaluations of it.
        EXPECT_EQ(r.frames[i * ndof + OneDof::kDof], r.history[0][n]);
        for (std::size_t d = 0; d < ndof; ++d)
            if (d != OneDof::kDof) {
                EXPECT_EQ(r.frames[i * ndof + d], 0.0);
            }
    }
    ASSERT_EQ(r.u.size(), ndof);
    ASSERT_EQ(r.v.size(), ndof);
    // Without a step the run returns the state of rest, still in full-length vectors.
    if (c.steps == 0) {
        for (double x : r.u) EXPECT_EQ(x, 0.0);
        for (double x : r.v) EXPECT_EQ(x, 0.0);
    }
}

// The expected frames have an interval of steps / snapshots rounded up, plus the last step: 10
// steps with 3 snapshots give 4, hence 0, 4, 8 and 10. Asking for more snapshots than steps keeps
// every step, and asking for none also leaves out the start frame.
INSTANTIATE_TEST_SUITE_P(Cases, NewmarkSnapshots,
                         ::testing::Values(SnapshotCase{"no_steps", 0, 0, {}},
                                           SnapshotCase{"no_steps_one_frame", 0, 5, {0}},
                                           SnapshotCase{"interval_four", 10, 3, {0, 4, 8, 10}},
                                           SnapshotCase{"every_step", 4, 9, {0, 1, 2, 3, 4}},
                                           SnapshotCase{"exact_division", 6, 3, {0, 2, 4, 6}},
                                           SnapshotCase{"no_frames", 5, 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Newmark, ConstrainedDofsStayAtZeroWhateverTheirValue) {
    auto mesh = qor_mesh::rectangle(1, 0.2, 5, 1, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{210e9, 0.3, 0.1, Model::PlaneStress});
    // Nonzero prescribed values are used on purpose: the transient run treats the dof as held at
    // zero and does not apply 1e-3 or -2e-3.
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0, 1e-3);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1, -2e-3);
    p.point_loads.push_back(PointLoad{5, Vec3{0.0, -100.0, 0.0}});
    const auto r = std::get<TransientResult>(newmark_snapshots(p, 20, kOne, {}, kRho, 1e-5, 0.0, 0.0, 4));
    const std::size_t ndof = p.fixed.size();
    for (std::size_t d = 0; d < ndof; ++d) {
        if (!p.fixed[d]) continue;
        EXPECT_EQ(r.u[d], 0.0);
        EXPECT_EQ(r.v[d], 0.0);
        for (std::size_t f = 0; f < r.frame_times.size(); ++f) EXPECT_EQ(r.frames[f * ndof + d], 0.0);
    }
    // The loaded dof has to move; otherwise a run that returned only zeros would satisfy the
    // checks above.
    EXPECT_NE(r.u[5 * 2 + 1], 0.0);
}

struct RefusalCase {
    const char* name;
    double alpha;
    double delta_t;
    std::vector<std::size_t> monitor;
    const char* message;
};

class NewmarkRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NewmarkRefusals, Table) {
    OneDof s;
    const auto& c = GetParam();
    // One temperature change per node, four here. set_temperature returns an error text on
    // refusal, so an empty optional shows that the setup itself was accepted.
    ASSERT_FALSE(s.problem.set_temperature(std::vector<double>(4, c.delta_t), c.alpha).has_value());
    auto res = newmark_snapshots(s.problem, 3, kOne, c.monitor, kRho, 1e-5, 0.0, 0.0, 0);
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(std::holds_alternative<TransientResult>(res)) << std::get<std::string>(res);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

// Thermal strain is refused only where it would act: with either the coefficient or the
// temperatures at zero the run goes ahead. The monitor case pairs the valid dof 2 with 8, the
// first index past 0 to 7, and the message names the offending one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewmarkRefusals,
    ::testing::Values(RefusalCase{"thermal", 1e-5, 20.0, {},
                                  "thermal strain is available in linear static and buckling analyses, not in transient analysis"},
                      RefusalCase{"zero_alpha", 0.0, 20.0, {}, ""},
                      RefusalCase{"zero_temperature", 1e-5, 0.0, {}, ""},
                      RefusalCase{"monitor_out_of_range", 0.0, 0.0, {2, 8}, "monitored dof 8 out of range (8 dofs)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputRefusal {
    const char* name;
    double alpha, beta;
    LoadFunction load;
    const char* message;
    // The default stands last so that rows not concerned with the step can leave it out of their
    // initialiser.
    double dt = 1e-5;
};

class NewmarkInputRefusals : public ::testing::TestWithParam<InputRefusal> {};

TEST_P(NewmarkInputRefusals, Table) {
    OneDof s;
    const auto& c = GetParam();
    const std::vector<std::size_t> mon{OneDof::kDof};
    auto res = newmark_snapshots(s.problem, 3, c.load, mon, kRho, c.dt, c.alpha, c.beta, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

// Each row spoils one input. The late infinite load is 1 at t = 0 and 1e-5 and fails at 2e-5,
// which shows that later steps are checked too. The step 1e-200 is positive and finite, but its
// square underflows to zero, so 4 / dt^2 is infinite.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewmarkInputRefusals,
    ::testing::Values(
        InputRefusal{"negative_mass_damping", -100.0, 0.0, kOne,
                     "the Rayleigh damping coefficients (a, b) must be zero or positive and finite, not (-100, 0)"},
        InputRefusal{"nan_stiffness_damping", 0.0, NAN, kOne,
                     "the Rayleigh damping coefficients (a, b) must be zero or positive and finite, not (0, NaN)"},
        InputRefusal{"infinite_damping", INFINITY, 0.0, kOne,
                     "the Rayleigh damping coefficients (a, b) must be zero or positive and finite, not (inf, 0)"},
        InputRefusal{"nan_load_at_start", 0.0, 0.0, [](double) { return NAN; },
                     "the load factor load(t) is NaN at t = 0: it must be a finite number"},
        InputRefusal{"infinite_load_later", 0.0, 0.0, [](double t) { return t > 1.5e-5 ? -INFINITY : 1.0; },
                     "the load factor load(t) is -inf at t = 0.00002: it must be a finite number"},
        InputRefusal{"infinite_step", 0.0, 0.0, kOne, "the time step dt must be a positive finite number, not inf",
                     INFINITY},
        InputRefusal{"negative_step", 0.0, 0.0, kOne, "the time step dt must be a positive finite number, not -0.001",
                     -1e-3},
        InputRefusal{"zero_step", 0.0, 0.0, kOne, "the time step dt must be a positive finite number, not 0", 0.0},
        InputRefusal{"step_below_range", 0.0, 0.0, kOne,
                     "the time step dt = 1e-200 is too small for the transient analysis: 4 / dt^2 is beyond the "
                     "range of a double",
                     1e-200}),
    [](const auto& info) { return std::string(info.param.name); });

// An iterative solve cut off at its limit ends the run with its figures, at the
// start or at the step where it happens, instead of stepping on from a wrong
// displacement; with room to converge the same run goes ahead.
TEST(Newmark, SolveAtItsIterationLimitIsRefused) {
    auto mesh = qor_mesh::rectangle(1.0, 0.1, 20, 2, qor_mesh::CellType::Quad4);
    ElasticityProblem p(mesh, Material{210e9, 0.3, 0.05, Model::PlaneStress});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
    const auto tip = analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 1.0); });
    p.point_loads.push_back(PointLoad{tip.at(0), Vec3{0.0, -500.0, 0.0}});
    p.solver.method = SolveMethod::Iterative;
    // Two iterations are too few for this mesh, which forces the failure at the first solve with a
    // nonzero right-hand side.
    p.solver.max_iter = 2;
    // With no load at t = 0 the initial acceleration is solved from a zero right-hand side and
    // passes, so the failure moves on to step 1.
    const LoadFunction later = [](double t) { return t > 0.0 ? 1.0 : 0.0; };
    const std::vector<std::size_t> mon;
    const struct {
        const LoadFunction& load;
        const char* where;
    } cases[] = {{kOne, "linear solver failed for the initial acceleration of the transient analysis (2 iterations, "},
                 {later, "linear solver failed at step 1 (t = 0.0001) of the transient analysis (2 iterations, "}};
    for (const auto& c : cases) {
        auto res = newmark_snapshots(p, 5, c.load, mon, kRho, 1e-4, 0.0, 0.0, 0);
        ASSERT_TRUE(std::holds_alternative<std::string>(res)) << c.where;
        const std::string& text = std::get<std::string>(res);
        // Finding the text at position 0 means it starts with the expected words. The figure
        // printed between the two checked pieces is left open because it is a computed number.
        EXPECT_EQ(text.rfind(c.where, 0), 0u) << text;
        EXPECT_NE(text.find("(NOT converged)); allow more iterations or solve directly"), std::string::npos) << text;
    }
    p.solver.max_iter = 50000;
    auto ok = newmark_snapshots(p, 5, kOne, mon, kRho, 1e-4, 0.0, 0.0, 0);
    EXPECT_TRUE(std::holds_alternative<TransientResult>(ok)) << std::get<std::string>(ok);
}

// What a run keeps grows with its steps: one that cannot keep it in the memory
// left is refused before the first step; the same run with room goes ahead.
TEST(Newmark, RecordsBeyondTheMemoryLeftAreRefusedAtTheStart) {
    OneDof s;
    const std::vector<std::size_t> mon{OneDof::kDof};
    // The memory refusal arrives as an exception, unlike the input refusals, which come back as a
    // string. The helper turns it into its text and gives "run" when the call returns.
    auto refusal = [&](std::size_t steps, const std::vector<std::size_t>& m, std::size_t snapshots) {
        try {
            newmark_snapshots(s.problem, steps, kOne, m, kRho, 1e-5, 0.0, 0.0, snapshots);
        } catch (const qor::OutOfMemory& e) {
            return std::string(e.what());
        }
        return std::string("run");
    };
    qor_linalg::set_available_memory_for_tests(1'000'000);  // 1 MB
    // 100,000 steps: 1.6 MB of times and one history
    const std::string many_steps = refusal(100000, mon, 0);
    // every step kept: 100,002 frames of 8 dofs and the time, 7.2 MB more
    const std::string many_frames = refusal(100000, {}, 100000);
    const std::string few = refusal(1000, mon, 10);
    // The real measurement is restored before the checks, so that the tests after this one do not
    // run under the 1 MB limit.
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    EXPECT_EQ(many_steps,
              "the transient run keeps about 2 MB of times, histories and snapshots but only 1 MB of memory "
              "are available (ask for fewer steps or snapshots, or free memory)");
    EXPECT_EQ(many_frames,
              "the transient run keeps about 9 MB of times, histories and snapshots but only 1 MB of memory "
              "are available (ask for fewer steps or snapshots, or free memory)");
    EXPECT_EQ(few, "run");
}

}  // namespace
