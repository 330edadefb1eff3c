// Heat transfer validations: conjugate conduction through solid slabs and
// natural convection in a square cavity (de Vahl Davis 1983).
#include "fv_fixtures.hpp"

#include <algorithm>
#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

namespace {

PatchBc wall_at(double t) {
    PatchBc b;
    b.thermal = FixedTemperature{t};
    return b;
}

// Water with energy, buoyant about ``reference`` (expansion 0: not buoyant).
Fluid water(double reference, double expansion = 2e-4) {
    Fluid fl;
    fl.density = 1000;
    fl.viscosity = 1e-3;
    fl.conductivity = 0.6;
    fl.specific_heat = 4000;
    fl.expansion = expansion;
    fl.reference_temperature = reference;
    return fl;
}

}  // namespace

// Solid [0, 1] | fluid at rest [1, 2.5] | solid [2.5, 3], outer faces held at
// 1 and 0: the heat flow is the series value (T1 - T2) / sum of L_i / k_i per
// unit area; the fluid passes on all that it receives.
TEST(ConjugateHeat, SeriesResistance) {
    const unsigned nx = 30;
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1e-3;
    fl.conductivity = 0.6;
    fl.specific_heat = 4.0;
    FlowSettings st;
    st.energy = true;
    st.tol = 1e-10;
    auto s = make_solver(fv(rect(3, 0.5, nx, 2)), fl, {{"left", wall_at(1)}, {"right", wall_at(0)}}, st);
    std::vector<std::uint64_t> a, b;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        double x = s.mesh.cell_centres[c][0];
        if (x < 1) a.push_back(c);
        if (x > 2.5) b.push_back(c);
    }
    ASSERT_FALSE(s.set_solid(a, {2.0, 1000, 500}).has_value());
    ASSERT_FALSE(s.set_solid(b, {15.0, 8000, 400}).has_value());
    s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged);
    const double q = 0.5 * 1.0 / (1.0 / 2.0 + 1.5 / 0.6 + 0.5 / 15.0);
    EXPECT_NEAR(*s.patch_heat_flow("left") / q, 1.0, 1e-6);
    EXPECT_NEAR(*s.patch_heat_flow("right") / -q, 1.0, 1e-6);
    EXPECT_NEAR(s.solid_to_fluid_heat_flow() / q, 0.0, 1e-6);
    for (const auto& u : s.velocity) EXPECT_EQ(norm(u), 0.0);
}

// Water at rest in a closed box with a solid wall or floor, under its weight or 60 K above its
// reference temperature, gravity along y, x or tilted: nothing drives it, steady or in long
// steps. The run did not start at the pressure that holds the force where a solid was, and the
// solid cells took their fluid neighbours' plain mean, so that the fluid beside a solid across
// the force felt half of it: the runs diverged (iterations 8 to 172), or came to 0.14 m/s.
TEST(ConjugateHeat, FluidBesideASolidStaysAtRestUnderAForce) {
    struct Case {
        const char* name;
        bool floor;  // the solid below y = 0.2, else beyond x = 0.8
        Vec3 g;
        double warm;  // above the reference; 0: the weight as a body force, without energy
    };
    const Case cases[] = {
        {"weight, solid floor", true, {0, -9.81, 0}, 0},    {"weight along x, solid wall", false, {-9.81, 0, 0}, 0},
        {"warm, solid floor", true, {0, -9.81, 0}, 60},     {"warm, solid wall", false, {0, -9.81, 0}, 60},
        {"warm along x, solid wall", false, {-9.81, 0, 0}, 60}, {"warm tilted, solid floor", true, {-5, -8, 0}, 60},
    };
    for (const Case& c : cases) {
        for (bool steps : {false, true}) {
            const Fluid fl = water(20, c.warm != 0 ? 2e-4 : 0.0);
            FlowSettings st;
            st.max_iter = 1000;
            if (c.warm != 0) {
                st.energy = true;
                st.gravity = c.g;
            } else {
                st.body_force = 1000.0 * c.g;
            }
            auto s = make_solver(fv(rect(1, 1, 20, 20)), fl, {}, st);
            std::vector<std::uint64_t> cells;
            for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) {
                const Vec3& x = s.mesh.cell_centres[i];
                if (c.floor ? x[1] < 0.2 : x[0] > 0.8) cells.push_back(i);
            }
            ASSERT_FALSE(s.set_solid(cells, {10.0, 2000, 500}).has_value());
            std::fill(s.temperature.begin(), s.temperature.end(), 20 + c.warm);
            if (steps) {
                for (const Residuals& r : s.advance(3, true, 30, 1000.0))
                    EXPECT_TRUE(s.step_converged(r)) << c.name << ": " << r.display();
            } else {
                s.solve_steady_monitored([](const Residuals&) { return true; });
                EXPECT_TRUE(s.converged) << c.name;
            }
            double most = 0;
            for (const Vec3& u : s.velocity) most = std::max(most, norm(u));
            EXPECT_LT(most, 1e-6) << c.name << (steps ? ", in steps" : ", steady");
        }
    }
}

// A channel driven through its periodic ends with a solid rib on its floor flows alike wherever
// the rib lies along it. A rib touching an end took its fluid neighbour across the pair at its
// plain centre, not moved by the pair's shift, under the force: f . L for f . d, and the channel
// ran 20 % faster than with the rib inside.
TEST(ConjugateHeat, ARibTouchingAPeriodicEndFlowsAsInside) {
    auto run = [](double at) {
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 0.01;
        fl.conductivity = 0.1;
        FlowSettings st;
        st.energy = true;
        st.body_force = {1, 0, 0};
        auto s = make_solver(fv(rect(1, 0.2, 20, 10), {{"left", "right"}}), fl, {}, st);
        std::vector<std::uint64_t> cells;
        for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) {
            const Vec3& x = s.mesh.cell_centres[i];
            if (x[0] > at && x[0] < at + 0.1 && x[1] < 0.08) cells.push_back(i);
        }
        EXPECT_EQ(cells.size(), 8u);
        EXPECT_FALSE(s.set_solid(cells, {1.0, 1, 1}).has_value());
        s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged) << "rib at " << at;
        return s;
    };
    const FvSolver inside = run(0.5);
    double size = 0;
    for (const Vec3& u : inside.velocity) size = std::max(size, norm(u));
    ASSERT_GT(size, 0.1);
    // the cell of `inside` at x moved by `by` along the channel (cells 0.05 long)
    auto moved = [&](const Vec3& x, double by) {
        const double xm = std::fmod(x[0] + by + 1.0, 1.0);
        for (std::uint64_t c = 0; c < inside.mesh.n_cells; ++c) {
            const Vec3& y = inside.mesh.cell_centres[c];
            if (std::fabs(y[0] - xm) < 1e-6 && std::fabs(y[1] - x[1]) < 1e-6) return c;
        }
        ADD_FAILURE() << "no cell at " << xm;
        return std::uint64_t{0};
    };
    for (double at : {0.0, 0.9, 0.25}) {
        const FvSolver s = run(at);
        double most = 0;
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
            most = std::max(most, norm(s.velocity[c] - inside.velocity[moved(s.mesh.cell_centres[c], 0.5 - at)]));
        EXPECT_LE(most, 1e-5 * size) << "rib at " << at;
    }
}

// A closed box of fluid at one temperature, away from the reference, under gravity: the
// buoyancy is a uniform force that the pressure holds, the fluid at rest. Its momentum balance
// was round-off over round-off (5000 iterations at 1e-18 m/s, not converged); the buoyancy's
// size now counts in it as a body force's does.
// Water at rest at its reference temperature, buoyant, in a closed box: nothing drives it, at
// any level of temperature. Long time steps took the conservative form's source T times the
// fluxes' imbalance within a step for heat, and from there the buoyancy grew (300 K: 0.11 m/s
// and 2.6 K apart after four steps of 300 s; 1 K stayed at rest).
TEST(Buoyancy, FluidAtItsReferenceStaysAtRestUnderLongSteps) {
    for (double level : {1.0, 60.0, 300.0}) {
        const Fluid fl = water(level);
        FlowSettings st;
        st.energy = true;
        st.gravity = {0, -9.81, 0};
        auto s = make_solver(fv(rect(2, 1, 20, 10)), fl, {}, st);
        std::fill(s.temperature.begin(), s.temperature.end(), level);
        for (const Residuals& r : s.advance(4, true, 20, 300.0)) EXPECT_TRUE(s.step_converged(r)) << r.display();
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
            EXPECT_LT(norm(s.velocity[c]), 1e-9) << level;
            EXPECT_NEAR(s.temperature[c], level, 1e-9 * level) << level;
        }
    }
}

// Water heated throughout in a closed box: its temperature rises as one and it stays at rest.
// With steps of 1000 s (2.5 K each) the buoyancy each step's heat added went into cells with
// little more than their viscous diagonal: 50 outer iterations short of converging, and the
// fifth step diverged; the pressure now takes each change of the mean buoyancy.
TEST(Buoyancy, WaterHeatedThroughoutStaysAtRestUnderLongSteps) {
    const Fluid fl = water(20);
    FlowSettings st;
    st.energy = true;
    st.gravity = {0, -9.81, 0};
    auto s = make_solver(fv(rect(2, 1, 20, 10)), fl, {}, st);
    std::fill(s.temperature.begin(), s.temperature.end(), 20.0);
    s.heat_source.assign(s.mesh.n_cells, 1e4);
    for (const Residuals& r : s.advance(5, true, 50, 1000.0)) EXPECT_TRUE(s.step_converged(r)) << r.display();
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        EXPECT_LT(norm(s.velocity[c]), 1e-6);
        EXPECT_NEAR(s.temperature[c], 20.0 + 1e4 * 5000 / (1000.0 * 4000), 1e-5);
    }
}

TEST(Buoyancy, UniformWarmBoxIsConvergedAtRest) {
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 0.01;
    fl.conductivity = 0.1;
    fl.expansion = 1e-3;
    fl.reference_temperature = 0;
    FlowSettings st;
    st.energy = true;
    st.gravity = {0, -9.81, 0};
    st.max_iter = 1000;
    auto s = make_solver(fv(rect(1, 1, 16, 16)), fl, {{"bottom", wall_at(1)}, {"top", wall_at(1)}}, st);
    std::fill(s.temperature.begin(), s.temperature.end(), 1.0);
    const Residuals last = s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged) << last.display();
    EXPECT_LT(last.iteration, st.max_iter);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        EXPECT_LT(norm(s.velocity[c]), 1e-6);
        EXPECT_NEAR(s.pressure_gradient[c][1], 9.81e-3, 1e-5);
    }
}

struct ConvectionCase {
    const char* name;
    double ra;
    unsigned n;
    double grading;  // node packing towards the walls (0: uniform)
    double nusselt;
};

class NaturalConvection : public ::testing::TestWithParam<ConvectionCase> {};

TEST_P(NaturalConvection, MeanNusselt) {
    const auto& c = GetParam();
    const double pr = 0.71;
    Fluid fl;
    fl.density = 1;
    fl.viscosity = std::sqrt(pr / c.ra);  // g beta dT L^3 = 1
    fl.specific_heat = 1;
    fl.conductivity = fl.viscosity / pr;
    fl.expansion = 1;
    fl.reference_temperature = 0.5;
    FlowSettings st;
    st.energy = true;
    st.gravity = {0, -1, 0};
    st.tol = 1e-6;
    auto mesh = MixedMesh::from(qor_mesh::rectangle_graded(1, 1, c.n, c.n, CellType::Quad4, c.grading));
    auto s = make_solver(fv(mesh), fl, {{"left", wall_at(1)}, {"right", wall_at(0)}}, st);
    s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged);
    const double nu_hot = *s.patch_heat_flow("left") / fl.conductivity;
    const double nu_cold = -*s.patch_heat_flow("right") / fl.conductivity;
    EXPECT_NEAR(nu_hot / c.nusselt, 1.0, 0.02);
    EXPECT_NEAR(nu_cold / nu_hot, 1.0, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(DeVahlDavis, NaturalConvection,
                         ::testing::Values(ConvectionCase{"ra1e3", 1e3, 24, 0.0, 1.118},
                                           ConvectionCase{"ra1e4", 1e4, 40, 0.0, 2.243},
                                           ConvectionCase{"ra1e5", 1e5, 40, 1.0, 4.519},
                                           ConvectionCase{"ra1e6", 1e6, 48, 1.5, 8.800}),
                         [](const auto& info) { return info.param.name; });

// A relaxed energy step inside a time step (buoyant runs relax it by alpha_t) relaxes against the
// time term: each step cuts the largest error from the step's solution by at least 1 - alpha,
// however large the diffusion number (about 1 on 10 cells, 64 on 80: steel, 0.1 m, dt 7.8 s).
class RelaxedTimeStep : public ::testing::TestWithParam<unsigned> {};

TEST_P(RelaxedTimeStep, CutsTheErrorByOneMinusAlpha) {
    Fluid fl;
    fl.density = 7800;
    fl.viscosity = 1e-3;
    fl.conductivity = 50;
    fl.specific_heat = 500;
    FlowSettings st;
    st.energy = true;
    auto start = [&] {
        auto s = make_solver(fv(rect(0.1, 0.01, GetParam(), 1)), fl, {{"left", wall_at(100)}}, st);
        s.time_scheme = TimeScheme{true, 1.0, 1.0, 0.0, 7.8};
        s.temperature_old = s.temperature_old2 = s.temperature;
        return s;
    };
    auto exact = start();
    for (int i = 0; i < 3; ++i) exact.energy_step_relaxed(1.0);
    auto s = start();
    auto error = [&] {
        double e = 0;
        for (std::size_t c = 0; c < s.temperature.size(); ++c)
            e = std::max(e, std::fabs(s.temperature[c] - exact.temperature[c]));
        return e;
    };
    double before = error();
    ASSERT_GT(before, 10.0);
    for (int i = 0; i < 4; ++i) {
        s.energy_step_relaxed(0.9);
        const double after = error();
        EXPECT_LE(after, 0.1 * before + 1e-9) << "step " << i;
        before = after;
    }
}

INSTANTIATE_TEST_SUITE_P(Slab, RelaxedTimeStep, ::testing::Values(10u, 80u));

namespace {

// Water through an lx x ly channel with the inlet (at in_t) on the left and the outlet on the
// right, the rest adiabatic walls unless given.
FvSolver channel(unsigned nx, unsigned ny, double lx, double ly, double u_in, double in_t, double gravity,
                 std::map<std::string, PatchBc> more = {}) {
    const Fluid fl = water(300, gravity != 0 ? 2e-4 : 0.0);
    FlowSettings st;
    st.energy = true;
    st.gravity = {0, gravity, 0};
    more["left"].kind = Inlet{Vec3{u_in, 0, 0}};
    more["left"].thermal = FixedTemperature{in_t};
    more["right"].kind = Outlet{0.0};
    auto s = make_solver(fv(rect(lx, ly, nx, ny)), fl, more, st);
    std::fill(s.temperature.begin(), s.temperature.end(), 300.0);
    return s;
}

}  // namespace

// Water drawn in through the outlet (the inlet takes it out), cooled in the column beside the
// outlet's cells: fluid comes into those cells at their own temperature, so nothing can warm
// them above the 300 K everything starts and enters at. Linear upwind's face values sent out
// less than the cell held, and the cells warmed steadily (0.28 K in 100 s; the steady energy
// equation went to 369 K without converging).
TEST(HeatBounds, BackflowAtAnOutletMakesNoHeat) {
    auto s = channel(20, 4, 1, 0.2, -0.01, 300, 0);
    s.heat_source.assign(s.mesh.n_cells, 0.0);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const double x = s.mesh.cell_centres[c][0];
        if (x > 0.9 && x < 0.95) s.heat_source[c] = -4e4;
    }
    for (int k = 0; k < 10; ++k) {
        for (const Residuals& r : s.advance(10, true, 50, 1.0)) ASSERT_TRUE(s.step_converged(r)) << r.display();
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
            ASSERT_LT(s.temperature[c], 300.01) << "cell " << c << " at t = " << s.time;
            if (s.mesh.cell_centres[c][0] > 0.95) {
                ASSERT_LE(s.temperature[c], 300.0) << "cell " << c;
            }
        }
    }
}

// A buoyant channel heated from below in short steps: a cell beside the 320 K wall and the
// outlet took backflow and heated itself past every boundary temperature (323 K by 70 s, 328 K
// by 200 s, when the mean was 315.9 K: the inlet and the wall can bring it to about 310 K).
TEST(HeatBounds, BuoyantChannelHeatedFromBelowStaysWithinItsBoundaries) {
    PatchBc hot;
    hot.thermal = FixedTemperature{320};
    auto s = channel(60, 30, 2, 1, 0.01, 310, -9.81, {{"bottom", hot}});
    for (int k = 0; k < 150; ++k) {
        s.advance(1, true, 50, 0.5);
        ASSERT_LE(*std::max_element(s.temperature.begin(), s.temperature.end()), 320.0) << "t = " << s.time;
    }
}

// A lid-driven cavity heated from below, its adiabatic lid moving along itself, drawn upright
// and turned by 30 degrees: the same flow, so the same temperatures to within the tolerance.
// Turned, the lid's mass fluxes are zero only to rounding, about half of them below zero: its
// cells were taken for cells with backflow and their faces lost linear upwind (0.0076 apart,
// against 0.00026 with linear upwind kept).
TEST(HeatBounds, AMovingWallTakesNoBackflow) {
    auto cavity = [](double angle) {
        MixedMesh mm = rect(1, 1, 16, 16);
        const double c = std::cos(angle), sn = std::sin(angle);
        for (auto& p : mm.nodes) p = {c * p[0] - sn * p[1], sn * p[0] + c * p[1], p[2]};
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 0.01;
        fl.conductivity = 0.01;
        fl.specific_heat = 1;
        FlowSettings st;
        st.energy = true;
        st.max_iter = 400;
        PatchBc lid;
        lid.kind = Wall{Vec3{c, sn, 0}};
        auto s = make_solver(fv(mm), fl,
                             {{"top", lid}, {"bottom", wall_at(1)}, {"left", wall_at(0)}}, st);
        s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged);
        return s.temperature;
    };
    const std::vector<double> upright = cavity(0), turned = cavity(M_PI / 6);
    double most = 0;
    for (std::size_t c = 0; c < upright.size(); ++c) most = std::max(most, std::fabs(upright[c] - turned[c]));
    EXPECT_LT(most, 1e-3);
}

// The buoyant channel heated from below with an inlet given no temperature: its inflow comes
// at the inlet cells' own values, as an outlet's backflow does. With linear upwind's face
// values kept there, those cells cooled without bound (296.5 K by 75 s, 288 K by 200 s, with
// nothing below 300 K anywhere); with the upwind value they stay within about 1 K.
TEST(HeatBounds, AnInletOfNoTemperatureMakesNoCold) {
    const Fluid fl = water(300);
    FlowSettings st;
    st.energy = true;
    st.gravity = {0, -9.81, 0};
    PatchBc in, out;
    in.kind = Inlet{Vec3{0.01, 0, 0}};
    out.kind = Outlet{0.0};
    auto s = make_solver(fv(rect(2, 1, 60, 30)), fl, {{"left", in}, {"right", out}, {"bottom", wall_at(320)}}, st);
    std::fill(s.temperature.begin(), s.temperature.end(), 300.0);
    for (int k = 0; k < 150; ++k) {
        s.advance(1, true, 50, 0.5);
        ASSERT_GE(*std::min_element(s.temperature.begin(), s.temperature.end()), 298.5) << "t = " << s.time;
    }
}
