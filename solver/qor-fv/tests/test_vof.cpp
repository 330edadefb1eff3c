#include "fv_fixtures.hpp"

#include "qor_fv/multiphase/vof_solver.hpp"

#include <cmath>
#include <limits>

using namespace fvtest;
using namespace qor_fv::multiphase;

namespace {

const PhaseProperties kWaterAir{1000, 1e-3, 1, 1.8e-5};

VofSolver make(FvMesh m, const PhaseProperties& p, Vec3 g, std::map<std::string, VofBc> bcs = {}) {
    auto r = VofSolver::build(std::move(m), p, g, bcs);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e;
        throw std::runtime_error(*e);
    }
    return std::move(std::get<VofSolver>(r));
}

}  // namespace

TEST(VofSetup, ErrorsAndTimeStepLimit) {
    auto r = VofSolver::build(fv(rect(1, 1, 2, 2)), {1000, 0.001, 0, 1e-5}, {0, -9.81, 0}, {});
    EXPECT_EQ(std::get<std::string>(r), "each phase needs a positive density and a viscosity of zero or more");
    r = VofSolver::build(fv(rect(1, 1, 2, 2)), {1000, -1, 1, 1e-5}, {0, -9.81, 0}, {});
    EXPECT_EQ(std::get<std::string>(r), "each phase needs a positive density and a viscosity of zero or more");
    r = VofSolver::build(fv(rect(1, 1, 2, 2)), kWaterAir, {0, -9.81, 0}, {{"lid", VofBc{}}});
    EXPECT_EQ(std::get<std::string>(r),
              "boundary condition for unknown patch 'lid' (patches: [\"bottom\", \"left\", \"right\", \"top\"])");
    auto s = make(fv(rect(1, 1, 2, 2)), kWaterAir, {0, -9.81, 0});
    EXPECT_EQ(s.stable_dt(), 1.7976931348623157e308);
    s.flux[0] = 0.5;  // out of cell 0 (volume 0.25)
    EXPECT_DOUBLE_EQ(s.stable_dt(), 0.25 * 0.25 / 0.5);
}

TEST(VofStep, RefusesTimeStepsThatAreNotPositive) {
    auto s = make(fv(rect(1, 1, 2, 2)), kWaterAir, {0, -9.81, 0});
    for (double dt : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = s.step(dt);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r).rfind("the time step must be positive and finite", 0), 0u);
    }
    EXPECT_EQ(s.time, 0.0);
}

TEST(VofStep, AFailedSolveRestoresAlphaAndTheClippedVolume) {
    auto s = make(fv(rect(1, 1, 4, 4)), kWaterAir, {0, -9.81, 0});
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) s.alpha[c] = s.mesh.cell_centres[c][1] < 0.5 ? 1.0 : 0.0;
    s.flux[0] = 0.2;  // moves alpha in this step
    s.velocity[3][0] = std::nan("");
    const auto alpha = s.alpha;
    const double clipped = s.clipped_volume;
    auto r = s.step(0.01);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r).rfind("momentum solve failed at t = 0.0000e0 (", 0), 0u) << std::get<std::string>(r);
    EXPECT_EQ(s.alpha, alpha);
    EXPECT_EQ(s.clipped_volume, clipped);
    EXPECT_EQ(s.time, 0.0);
}

TEST(VofStep, FirstFluidAbsentStaysAbsent) {
    auto s = make(fv(rect(1, 1, 4, 4)), kWaterAir, {0, -9.81, 0});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<double>(s.step(0.01)));
    for (double a : s.alpha) EXPECT_EQ(a, 0.0);
    EXPECT_EQ(s.volume_of_first(), 0.0);
    EXPECT_EQ(s.clipped_volume, 0.0);
}

// A closed box with water under air at rest stays at rest; the pressure jumps
// by rho_f g . d across every face.
TEST(VofStep, LayersAtRestStayAtRest) {
    const unsigned n = 8;
    auto s = make(fv(rect(1, 1, n, n)), kWaterAir, {0, -9.81, 0});
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) s.alpha[c] = s.mesh.cell_centres[c][1] < 0.5 ? 1.0 : 0.0;
    const double first = s.volume_of_first();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(std::holds_alternative<double>(s.step(0.002)));
    EXPECT_NEAR((s.volume_of_first() + s.clipped_volume - first) / first, 0.0, 1e-12);
    double worst_u = 0;
    for (const auto& u : s.velocity) worst_u = std::max(worst_u, norm(u));
    EXPECT_LT(worst_u, 1e-8);
    for (std::uint64_t f = 0; f < s.mesh.n_internal; ++f) {
        const std::uint64_t p = s.mesh.owner[f], q = s.mesh.neighbour[f];
        const double w = s.mesh.face_weights[f];
        const double rf = s.rho(w * s.alpha[q] + (1 - w) * s.alpha[p]);
        EXPECT_NEAR(s.pressure[q] - s.pressure[p], rf * dot(s.gravity, s.mesh.delta(f)), 1e-6 * 1000 * 9.81);
        EXPECT_LT(std::fabs(s.flux[f]), 1e-9);
    }
    for (const auto& u : s.velocity) EXPECT_EQ(u[2], 0.0);
    double mean = 0;
    for (double p : s.pressure) mean += p;
    EXPECT_NEAR(mean / s.mesh.n_cells, 0.0, 1e-6);
}

TEST(VofStep, InflowThroughAPressurePatchBringsTheFirstFluid) {
    VofBc top{VofBc::Kind::Pressure, 0.0, 1.0};
    auto s = make(fv(rect(1, 1, 4, 4)), kWaterAir, {0, -9.81, 0}, {{"top", top}});
    const auto& p = *s.mesh.patch("top");
    for (std::uint64_t f = p.start; f < p.start + p.count; ++f) s.flux[f] = -0.01;  // entering
    s.step(0.01);
    for (std::uint64_t f = p.start; f < p.start + p.count; ++f) EXPECT_GT(s.alpha[s.mesh.owner[f]], 0.0);
}

// Dam break of a water column of width a and height 2a (Martin and Moyce
// 1952): the surge front x / a against T = t sqrt(2 g / a). The comparison
// starts once the surge is established (T about 2): before that the
// experiment lags behind any simulation by the opening of its gate (interFoam
// is 11.5% ahead of it at T = 1.98, 10.1% at 2.51, 9.3% at 2.83 on this mesh).
// interFoam (OpenFOAM v1912, the schemes and solvers of its damBreak tutorial,
// maxCo 0.25, steps of at most 1 ms; bench/bench_flow.py interfoam_dambreak)
// on the same 80 x 40 cells puts the front at 2.5986, 3.3024 and 3.7589 a.
TEST(DamBreak, SurgeFrontAgainstMartinAndMoyceAndInterFoam) {
    const double a = 0.1, g = 9.81;
    const unsigned nx = 80, ny = 40;
    auto s = make(fv(rect(5 * a, 2.5 * a, nx, ny)), kWaterAir, {0, -g, 0});
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const Vec3& x = s.mesh.cell_centres[c];
        s.alpha[c] = x[0] < a && x[1] < 2 * a ? 1.0 : 0.0;
    }
    s.max_dt = 1e-3;
    struct Point {
        double t, experiment, within, interfoam;
    };
    const std::vector<Point> data = {{1.98, 2.33, 0.12, 2.5986}, {2.51, 3.00, 0.12, 3.3024}, {2.83, 3.44, 0.12, 3.7589}};
    std::size_t next = 0;
    const double scale = std::sqrt(2 * g / a);
    while (next < data.size()) {
        double t_target = data[next].t / scale;
        double dt = std::min(s.stable_dt(), t_target - s.time);
        ASSERT_TRUE(std::holds_alternative<double>(s.step(dt)));
        if (s.time < 0.999999999999 * t_target) continue;
        // Where alpha falls through 0.5 along the bottom row of cells (numbered x fastest).
        double front = 0;
        for (unsigned i = 0; i + 1 < nx; ++i)
            if (s.alpha[i] >= 0.5 && s.alpha[i + 1] < 0.5) {
                const double x0 = s.mesh.cell_centres[i][0], x1 = s.mesh.cell_centres[i + 1][0];
                front = x0 + (s.alpha[i] - 0.5) / (s.alpha[i] - s.alpha[i + 1]) * (x1 - x0);
            }
        EXPECT_NEAR(front / a / data[next].experiment, 1.0, data[next].within) << "T " << data[next].t;
        EXPECT_NEAR(front / a, data[next].interfoam, 0.03) << "T " << data[next].t;
        ++next;
    }
}
