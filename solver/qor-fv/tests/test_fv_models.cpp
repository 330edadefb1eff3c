// Edge cases of turbulence, energy and solids, time stepping, forces and probes.
#include "cavity.hpp"
#include "fv_fixtures.hpp"

#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

namespace {

Fluid fluid(double rho = 1.2, double mu = 1e-3) {
    Fluid f;
    f.density = rho;
    f.viscosity = mu;
    f.conductivity = 0.5;
    f.specific_heat = 2.0;
    return f;
}

PatchBc with_kind(std::variant<Wall, Inlet, Outlet, Symmetry> k) {
    PatchBc b;
    b.kind = std::move(k);
    return b;
}

// A periodic box: no patches, no walls.
FvSolver periodic_box() {
    return make_solver(fv(rect(1, 1, 4, 4), {{"left", "right"}, {"bottom", "top"}}), fluid(), {});
}

}  // namespace

// Turbulence ----------------------------------------------------------------

TEST(Sst, NoWallsMeansOuterCoefficientsAndKOverOmega) {
    auto s = periodic_box();
    s.enable_sst();
    const double k0 = 1.5 * 0.05 * 0.05;  // U_ref = 1
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        EXPECT_EQ(s.sst->wall_distance[c], 1e30);
        EXPECT_DOUBLE_EQ(s.sst->k[c], k0);
        EXPECT_DOUBLE_EQ(s.sst->omega[c], 1.2 * k0 / (10 * 1e-3));
        EXPECT_NEAR(s.eddy_viscosity[c], 1.2 * s.sst->k[c] / s.sst->omega[c], 1e-15);
    }
    EXPECT_DOUBLE_EQ(k0, 0.00375);
}

TEST(Sst, ReferenceVelocityAndInletValues) {
    FlowSettings st;
    st.reference_velocity = 5;
    PatchBc in = with_kind(Inlet{Vec3{10, 0, 0}});
    auto s = make_solver(fv(rect(2, 1, 4, 2)), fluid(), {{"left", in}, {"right", with_kind(Outlet{})}}, st);
    s.enable_sst();
    EXPECT_DOUBLE_EQ(s.sst->k[0], 0.09375);
    auto kb = s.turbulence_bcs(0), wb = s.turbulence_bcs(1);
    const auto& left = *s.mesh.patch("left");
    const std::uint64_t i = left.start - s.mesh.n_internal;
    ASSERT_EQ(kb[i].kind, FaceBc::Kind::FixedValue);
    EXPECT_DOUBLE_EQ(kb[i].value, 0.375);
    EXPECT_DOUBLE_EQ(wb[i].value, 1.2 * 0.375 / (10 * 1e-3));
    // Walls: k fixed at 0 and omega 60 nu / (0.075 y^2), y the half cell height.
    const std::uint64_t w = s.mesh.patch("bottom")->start - s.mesh.n_internal;
    EXPECT_EQ(kb[w].value, 0.0);
    EXPECT_NEAR(wb[w].value, 60 * (1e-3 / 1.2) / (0.075 * 0.25 * 0.25), 1e-9);
}

TEST(Sst, StepKeepsFloorsSolidCellsAndWallOmega) {
    PatchBc lid = with_kind(Wall{{1, 0, 0}});
    auto s = make_solver(fv(rect(1, 1, 6, 6)), fluid(1, 1e-4), {{"top", lid}});
    ASSERT_FALSE(s.set_solid({0, 1}, {1.0, 1.0, 1.0}).has_value());
    s.enable_sst();
    for (int i = 0; i < 3; ++i) s.iterate();
    const double k_min = 1e-14;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        EXPECT_GE(s.sst->k[c], k_min);
        EXPECT_GE(s.sst->omega[c], 1e-12);
    }
    for (std::uint64_t c : {0u, 1u}) {
        EXPECT_DOUBLE_EQ(s.sst->k[c], k_min);
        EXPECT_EQ(s.eddy_viscosity[c], 0.0);
    }
    // Across the solid-fluid face between cell 1 and cell 2 (x direction) the
    // solid cell gets 1e6 times the fluid cell's wall value.
    const double nu = 1e-4;
    const double d2 = s.sst->wall_distance[2];
    EXPECT_NEAR(s.sst->omega[2] / (6 * nu / (0.075 * d2 * d2)), 1.0, 1e-3);
}

// Energy and solids -----------------------------------------------------------

struct SolidError {
    const char* name;
    std::vector<std::uint64_t> cells;
    Solid solid;
    std::string error;
};

class SolidErrors : public ::testing::TestWithParam<SolidError> {};

TEST_P(SolidErrors, Text) {
    auto s = make_solver(fv(rect(1, 1, 10, 10)), fluid(),
                         {{"left", with_kind(Inlet{Vec3{1, 0, 0}})}, {"right", with_kind(Outlet{})}});
    auto e = s.set_solid(GetParam().cells, GetParam().solid);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolidErrors,
    ::testing::Values(
        SolidError{"zero_conductivity", {5}, {0, 1, 1}, "solid conductivity, density and specific heat must be positive"},
        SolidError{"negative_density", {5}, {1, -1, 1}, "solid conductivity, density and specific heat must be positive"},
        SolidError{"nan_heat", {5}, {1, 1, std::nan("")}, "solid conductivity, density and specific heat must be positive"},
        SolidError{"cell_range", {5, 100}, {1, 1, 1}, "cell 100 does not exist (100 cells)"},
        SolidError{"inlet", {10}, {1, 1, 1}, "the inlet or outlet 'left' touches a solid region"}),
    [](const auto& info) { return info.param.name; });

TEST(Solids, WallNextToASolidIsAcceptedAndFillSolidTakesTheFluidMean) {
    auto s = make_solver(fv(rect(3, 3, 3, 3)), fluid(), {});
    ASSERT_FALSE(s.set_solid({4}, {1, 1, 1}).has_value());  // centre cell: four fluid neighbours
    std::vector<double> v(9, 0.0);
    v[1] = 1, v[3] = 2, v[5] = 6, v[7] = 3;
    s.fill_solid(v);
    EXPECT_DOUBLE_EQ(v[4], 3.0);
    EXPECT_EQ(v[0], 0.0);
}

TEST(Solids, HarmonicMeanAcrossASolidFace) {
    auto s = make_solver(fv(rect(2, 1, 2, 1)), fluid(), {});
    s.specific_heat = 1;
    s.conductivity = 0.5;
    ASSERT_FALSE(s.set_solid({0}, {2, 1, 1}).has_value());
    EXPECT_NEAR(s.energy_diffusivity()[0], 0.8, 1e-15);
    s.mesh.face_weights[0] = 0.25;
    EXPECT_NEAR(s.energy_diffusivity()[0], 1 / (0.125 + 1.5), 1e-15);
    EXPECT_EQ(make_solver(fv(rect(2, 1, 2, 1)), fluid(), {}).solid_to_fluid_heat_flow(), 0.0);
    s.temperature = {3, 1};
    EXPECT_GT(s.solid_to_fluid_heat_flow(), 0.0);
}

TEST(Energy, NormalisationWithoutFixedTemperatureUsesOne) {
    // A heat-flux wall only: residual / (L rho U_ref 1) with L = 1 in 2D.
    PatchBc heated;
    heated.thermal = HeatFlux{4.0};
    auto s = make_solver(fv(rect(1, 1, 2, 2)), fluid(1.0), {{"left", heated}});
    // Residual of the first step: |q / c_p| |S| summed over the two left faces = 2 * 0.5.
    EXPECT_NEAR(s.energy_step_relaxed(1.0), 4.0 / 2.0, 1e-12);
}

// Time stepping ---------------------------------------------------------------

TEST(Advance, Bdf2StartsWithEulerAndKeepsItsCoefficientsAcrossCalls) {
    auto s = make_solver(fv(rect(1, 1, 4, 4)), fluid(1, 0.01), {{"top", with_kind(Wall{{1, 0, 0}})}});
    std::vector<std::array<double, 3>> seen;
    for (double dt : {0.1, 0.1, 0.1, 0.05, 0.2}) {
        s.advance(1, true, 2, dt);
        seen.push_back({s.time_scheme.a0, s.time_scheme.a1, s.time_scheme.a2});
        EXPECT_EQ(s.time_scheme.dt, dt);
    }
    EXPECT_EQ(seen[0], (std::array<double, 3>{1, 1, 0}));
    EXPECT_EQ(seen[1], (std::array<double, 3>{1.5, 2, -0.5}));
    EXPECT_EQ(seen[2], (std::array<double, 3>{1.5, 2, -0.5}));
    // A changed step: the differences on levels dt_old apart, r = dt / dt_old, a0 = (1 + 2r) / (1 + r),
    // a1 = 1 + r, a2 = -r^2 / (1 + r) (r = 1/2, then r = 4)
    for (std::size_t i : {3, 4}) {
        const double r = i == 3 ? 0.5 : 4.0;
        EXPECT_DOUBLE_EQ(seen[i][0], (1 + 2 * r) / (1 + r));
        EXPECT_DOUBLE_EQ(seen[i][1], 1 + r);
        EXPECT_DOUBLE_EQ(seen[i][2], -r * r / (1 + r));
    }
    EXPECT_NEAR(s.time, 0.55, 1e-15);
    // After a steady solve its answer is the only level: the next step is an Euler step.
    s.settings.max_iter = 1;
    s.solve_steady_monitored([](const Residuals&) { return true; });
    s.advance(2, true, 2, 0.1);
    EXPECT_EQ(s.time_scheme.a0, 1.5);
    s.solve_steady_monitored([](const Residuals&) { return true; });
    s.advance(1, true, 2, 0.1);
    EXPECT_EQ(s.time_scheme.a0, 1.0);
    // Euler throughout; then the steady driver drops the time terms.
    auto e = make_solver(fv(rect(1, 1, 4, 4)), fluid(1, 0.01), {{"top", with_kind(Wall{{1, 0, 0}})}});
    e.advance(3, false, 2, 0.1);
    EXPECT_EQ(e.time_scheme.a0, 1.0);
    EXPECT_NEAR(e.time, 0.3, 1e-15);
    e.settings.max_iter = 1;
    e.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_FALSE(e.time_scheme.transient);
}

TEST(Advance, OuterIterationLimits) {
    auto s = make_solver(fv(rect(1, 1, 4, 4)), fluid(1, 0.01), {{"top", with_kind(Wall{{1, 0, 0}})}});
    auto r = s.advance(2, true, 1, 0.1);
    EXPECT_EQ(s.history.size(), 2u);
    r = s.advance(1, true, 0, 0.1);
    EXPECT_EQ(s.history.size(), 2u);
    EXPECT_EQ(r[0].iteration, 0u);
    EXPECT_NEAR(s.time, 0.3, 1e-15);
}

TEST(Advance, ExtrapolatedStartReachesTheSameStepsInFewerOuterIterations) {
    // The cavity spinning up from rest: every step converged to the tolerance, from the last
    // level or from the last two extrapolated, is the same step to within about the tolerance.
    auto spin_up = [](bool extrapolated) {
        auto s = cavity::solver(16, 100, 1e-7);
        s.settings.extrapolated_start = extrapolated;
        s.advance(40, true, 50, 0.05);
        return s;
    };
    const FvSolver plain = spin_up(false), extrapolated = spin_up(true);
    double speed = 0, level = 0;
    for (std::uint64_t c = 0; c < plain.mesh.n_cells; ++c) {
        speed = std::max(speed, norm(extrapolated.velocity[c] - plain.velocity[c]));
        level = std::max(level, norm(plain.velocity[c]));
    }
    EXPECT_GT(level, 0.1);
    EXPECT_LT(speed, 1e-5);
    double pressure = 0;
    for (std::uint64_t c = 0; c < plain.mesh.n_cells; ++c)
        pressure = std::max(pressure, std::fabs(extrapolated.pressure[c] - plain.pressure[c]));
    EXPECT_LT(pressure, 1e-5);
    EXPECT_LT(extrapolated.history.size(), 0.9 * plain.history.size())
        << plain.history.size() << " outer iterations from the last level";
    // A step without outer iterations leaves the flow where it was (no extrapolated state).
    FvSolver idle = extrapolated;
    idle.advance(1, true, 0, 0.05);
    EXPECT_EQ(idle.velocity, extrapolated.velocity);
    EXPECT_EQ(idle.pressure, extrapolated.pressure);
    EXPECT_EQ(idle.mass_flux, extrapolated.mass_flux);
}

TEST(Advance, MarchedSteadyStateDoesNotDependOnTheTimeStepOrTheRelaxation) {
    // The face fluxes carry their own old levels and last iterate through the momentum
    // interpolation, so a run marched to a steady state ends on the same flow whatever the
    // time step and the velocity relaxation.
    auto march = [](double dt, double alpha) {
        auto s = cavity::solver(16, 10, 1e-10);
        s.settings.alpha_u_transient = alpha;
        s.advance(static_cast<std::uint64_t>(std::lround(6.0 / dt)), true, 40, dt);
        return s;
    };
    const FvSolver ref = march(0.2, 0.8);
    double scale = 0;
    for (double v : ref.mass_flux) scale = std::max(scale, std::fabs(v));
    for (auto [dt, alpha] : {std::pair{0.02, 0.8}, std::pair{0.2, 0.5}, std::pair{0.05, 1.0}}) {
        const FvSolver s = march(dt, alpha);
        double flux = 0, speed = 0;
        for (std::size_t f = 0; f < s.mass_flux.size(); ++f)
            flux = std::max(flux, std::fabs(s.mass_flux[f] - ref.mass_flux[f]));
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) speed = std::max(speed, norm(s.velocity[c] - ref.velocity[c]));
        EXPECT_LT(flux, 5e-4 * scale) << "dt " << dt << ", alpha_u_transient " << alpha;
        EXPECT_LT(speed, 5e-4) << "dt " << dt << ", alpha_u_transient " << alpha;
    }
}

// Forces, flows, probes -----------------------------------------------------------

TEST(Forces, UniformPressureOnAFlatPatchAndAMovingWall) {
    auto s = make_solver(fv(rect(2, 1, 4, 2)), fluid(1, 0.1), {{"top", with_kind(Wall{{2, 0, 0}})}});
    s.pressure.assign(s.mesh.n_cells, 3.0);
    auto f = s.patch_force("right");
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->pressure[0], 3.0 * 1.0, 1e-14);
    EXPECT_NEAR(f->pressure[1], 0.0, 1e-14);
    // Fluid at rest under the moving lid: mu |S| (-U_w) / y per face, y = 0.25.
    auto t = s.patch_force("top");
    EXPECT_NEAR(t->viscous[0], 0.1 * 2.0 * (-2.0) / 0.25, 1e-12);
    EXPECT_FALSE(s.patch_force("nowhere").has_value());
}

TEST(Forces, HeatAndMassFlows) {
    PatchBc hot;
    hot.thermal = FixedTemperature{0.0};
    auto s = make_solver(fv(rect(1, 1, 2, 2)), fluid(), {{"left", hot}});
    EXPECT_EQ(*s.patch_heat_flow("left"), 0.0);  // T_b = T_P = reference temperature 0
    EXPECT_FALSE(s.patch_heat_flow("right").has_value());
    auto m = s.patch_mass_flow();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].first, "bottom");
}

TEST(Probes, AtACentreAndBetweenEquidistantCells) {
    auto s = make_solver(fv(rect(2, 1, 2, 1)), fluid(), {});
    s.pressure = {1.0, 5.0};
    EXPECT_DOUBLE_EQ(s.probe_pressure(s.mesh.cell_centres[1]), 5.0);
    // (1, 0.5) is equally far from both centres: cell 0 and its gradient.
    auto pb = s.pressure_boundary(s.pressure, false);
    auto g = s.mesh.gradient(s.pressure, pb);
    EXPECT_DOUBLE_EQ(s.probe_pressure({1, 0.5, 0}), 1.0 + g[0][0] * 0.5);
    s.velocity = {{1, 0, 0}, {1, 0, 0}};
    EXPECT_NEAR(s.probe_velocity(1, {0.5, 0.5, 0}), 0.0, 1e-15);
}

// With wall functions a wall cell takes the log-layer production once
// u_tau d / nu exceeds 11, and keeps the limited production below.
TEST(Sst, LogLayerProductionSwitch) {
    auto k_after = [](double ratio) {
        FlowSettings st;
        st.wall_functions = true;
        auto s = make_solver(fv(rect(1, 1, 3, 3)), fluid(1, 1e-3), {{"top", with_kind(Wall{{1, 0, 0}})}}, st);
        s.enable_sst();
        s.velocity[4] = {0.3, 0, 0};
        const double nu = 1e-3, d = s.sst->wall_distance[1];  // cell 1: bottom row centre
        s.wall_friction_velocity.assign(s.mesh.n_boundary(), 0.0);
        s.wall_normal_distance.assign(s.mesh.n_boundary(), 0.0);
        const auto& bottom = *s.mesh.patch("bottom");
        for (std::uint64_t f = bottom.start; f < bottom.start + bottom.count; ++f)
            if (s.mesh.owner[f] == 1) s.wall_friction_velocity[f - s.mesh.n_internal] = ratio * nu / d;
        s.sst_step();
        return s.sst->k[1];
    };
    const double none = k_after(0.0), below = k_after(10.0), above = k_after(12.0);
    EXPECT_EQ(below, none);
    EXPECT_GT(above, 1.5 * none);
}
