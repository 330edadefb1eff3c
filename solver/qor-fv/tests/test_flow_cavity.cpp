// Lid-driven cavity against Ghia, Ghia and Shin (1982).
//
// The 128 x 128 case of the reference runs in bench/bench_flow.py; here the
// same set-up on coarser grids keeps the suite quick: Re 100 on 32 x 32 and
// Re 1000 on 64 x 64, whose centreline extrema lie within 2 % of the
// reference values.
#include "fv_fixtures.hpp"

#include "cavity.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

using namespace fvtest;
using namespace qor_fv::solver;

struct CavityCase {
    const char* name;
    unsigned n;
    double re;
    double u_min, v_max, v_min;
};

class CavityGhia : public ::testing::TestWithParam<CavityCase> {};

TEST_P(CavityGhia, CentrelineExtrema) {
    const auto& c = GetParam();
    auto s = cavity::solver(c.n, c.re);
    s.solve_steady_monitored([](const Residuals&) { return true; });
    ASSERT_TRUE(s.converged);
    cavity::Extrema e = cavity::extrema(s, c.n);
    EXPECT_NEAR(e.u_min / c.u_min, 1.0, 0.02);
    EXPECT_NEAR(e.v_max / c.v_max, 1.0, 0.02);
    EXPECT_NEAR(e.v_min / c.v_min, 1.0, 0.02);
    // The closed cavity keeps its pressure level at zero mean.
    double mean = 0;
    for (double p : s.pressure) mean += p;
    EXPECT_NEAR(mean / s.mesh.n_cells, 0.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Ghia, CavityGhia,
                         ::testing::Values(CavityCase{"re100", 32, 100, -0.21090, 0.17527, -0.24533},
                                           CavityCase{"re1000", 64, 1000, -0.38289, 0.37095, -0.51550}),
                         [](const auto& info) { return info.param.name; });

// The momentum balance, the residual against the equations' own terms, does not depend on the
// scales: a lid the mesh cannot resolve (Re 1e14 on 16 x 16 cells) leaves a flow at rest whose
// momentum residual against rho u_lid^2 is 1e-13 and whose balance is 1; the cavity at Re 100
// ends below the tolerance in both.
TEST(CavityBalance, RestIsOneWhateverTheReynoldsNumberConvergedIsSmall) {
    auto still = cavity::solver(16, 1e14);
    Residuals first = still.iterate();
    EXPECT_LT(first.momentum, 1e-10);
    EXPECT_DOUBLE_EQ(first.momentum_balance, 1.0);
    auto s = cavity::solver(32, 100);
    Residuals last = s.solve_steady_monitored([](const Residuals&) { return true; });
    ASSERT_TRUE(s.converged);
    EXPECT_LT(last.momentum, s.settings.tol);
    EXPECT_LT(last.momentum_balance, kBalanceTolerance * s.settings.tol);
    EXPECT_GT(last.momentum_balance, 0.0);
}

// A flow that nothing drives decays to rest while every term of its equations shrinks with it:
// its balance stays near 1, so the run went on for its 5000 iterations and said "not
// converged" with residuals of 1e-149. At rest it is converged on the reference scale alone; a
// lid the mesh cannot resolve still holds the run back.
struct StillCase {
    const char* name;
    std::map<std::string, PatchBc> bcs;
    bool converges;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class StartedMoving : public ::testing::TestWithParam<StillCase> {};

TEST_P(StartedMoving, ConvergesWhereNothingDrivesTheFlow) {
    const auto& c = GetParam();
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(1, 1, 16, 16, qor_mesh::CellType::Quad4)), {});
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 0.01;
    FlowSettings st;
    st.max_iter = 400;
    auto built = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), fl, c.bcs, st);
    ASSERT_TRUE(std::holds_alternative<FvSolver>(built));
    FvSolver s = std::move(std::get<FvSolver>(built));
    for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) {
        const Vec3& x = s.mesh.cell_centres[i];
        s.velocity[i] = {std::sin(M_PI * x[0]) * std::cos(M_PI * x[1]), -std::cos(M_PI * x[0]) * std::sin(M_PI * x[1]), 0};
    }
    s.interpolate_fluxes();
    const Residuals last = s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_EQ(s.converged, c.converges) << last.display();
    if (c.converges) {
        EXPECT_LT(last.iteration, st.max_iter);
        double most = 0;
        for (const Vec3& u : s.velocity) most = std::max({most, std::fabs(u[0]), std::fabs(u[1])});
        EXPECT_LT(most, 1e-4);  // from 1 m/s
    }
}

// With the turbulence model, k decays to its floor in every cell of a fluid at rest: the rows
// the floor holds kept the turbulence residual near 0.5, and the run went on for its 5000
// iterations. At rest, or started as a vortex that decays.
TEST(StartedMoving, TurbulentFlowNothingDrivesConverges) {
    for (bool vortex : {false, true}) {
        auto mesh = qor_fv::mesh::FvMesh::build(
            qor_mesh::MixedMesh::from(qor_mesh::rectangle(1, 1, 16, 16, qor_mesh::CellType::Quad4)), {});
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 0.01;
        FlowSettings st;
        st.max_iter = 1000;
        auto built = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), fl, {}, st);
        ASSERT_TRUE(std::holds_alternative<FvSolver>(built));
        FvSolver s = std::move(std::get<FvSolver>(built));
        for (std::uint64_t i = 0; vortex && i < s.mesh.n_cells; ++i) {
            const Vec3& x = s.mesh.cell_centres[i];
            s.velocity[i] = {std::sin(M_PI * x[0]) * std::cos(M_PI * x[1]), -std::cos(M_PI * x[0]) * std::sin(M_PI * x[1]), 0};
        }
        s.interpolate_fluxes();
        s.enable_sst();
        const Residuals last = s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged) << vortex << " " << last.display();
        EXPECT_LT(last.iteration, st.max_iter) << vortex;
        for (const Vec3& u : s.velocity) EXPECT_LT(std::hypot(u[0], u[1]), 1e-4) << vortex;
    }
}

PatchBc wall_at(double speed) {
    PatchBc b;
    b.kind = Wall{{speed, 0, 0}};
    return b;
}

PatchBc outlet_at(double p) {
    PatchBc b;
    b.kind = Outlet{p};
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Rest, StartedMoving,
    ::testing::Values(StillCase{"closed_box", {}, true},
                      StillCase{"walls_at_rest", {{"top", wall_at(0.0)}}, true},
                      StillCase{"outlets_at_one_pressure", {{"left", outlet_at(2.0)}, {"right", outlet_at(2.0)}}, true},
                      StillCase{"unresolved_lid", {{"top", wall_at(1e14)}}, false}),
    [](const auto& info) { return info.param.name; });

// A fluid at rest under a body force: its pressure holds the force, and every residual is
// round-off. The balance was round-off over round-off (the run went on for its 5000 iterations);
// the force's size now counts in it. Water under its weight diverged from p = 0 (the first
// predictor put the whole force into cells with only their viscous diagonal); a steady run now
// starts at the pressure that holds it where the outlets leave the fluid at rest, and a run
// after others at their pressure with that of the force's change added.
struct TankCase {
    const char* name;
    double density, viscosity;
    Vec3 force;
    std::optional<double> top;  // an outlet's pressure on the top
    std::optional<Vec3> before;  // a force solved first
    std::optional<double> bottom = std::nullopt;  // an outlet's pressure on the bottom
    double warm = 0.0;  // a uniform temperature above the reference, buoyant under g = 9.81
    bool periodic = false;  // left and right a periodic pair, across the force
};

constexpr double kTankExpansion = 2e-4;

// The fluid of `c`, buoyant when it is warm.
void warm_up(const TankCase& c, Fluid& fl, FlowSettings& st) {
    if (c.warm == 0) return;
    fl.conductivity = 0.6;
    fl.specific_heat = 4000;
    fl.expansion = kTankExpansion;
    st.energy = true;
    st.gravity = {0, -9.81, 0};
}

// The force the pressure holds: the body force and the buoyancy of the warm fluid.
Vec3 held(const TankCase& c) {
    return {c.force[0], c.force[1] + c.density * kTankExpansion * c.warm * 9.81, c.force[2]};
}

void PrintTo(const TankCase& c, std::ostream* os) { *os << c.name; }

class Hydrostatic : public ::testing::TestWithParam<TankCase> {};

TEST_P(Hydrostatic, ConvergesWithThePressureHoldingTheForce) {
    const auto& c = GetParam();
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(2, 1, 20, 10, qor_mesh::CellType::Quad4)),
        c.periodic ? std::vector<std::pair<std::string, std::string>>{{"left", "right"}}
                   : std::vector<std::pair<std::string, std::string>>{});
    Fluid fl;
    fl.density = c.density;
    fl.viscosity = c.viscosity;
    FlowSettings st;
    st.max_iter = 1000;
    warm_up(c, fl, st);
    std::map<std::string, PatchBc> bcs;
    if (c.top) {
        bcs["top"].kind = Outlet{*c.top};
    }
    if (c.bottom) bcs["bottom"].kind = Outlet{*c.bottom};
    auto built = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), fl, bcs, st);
    ASSERT_TRUE(std::holds_alternative<FvSolver>(built));
    FvSolver s = std::move(std::get<FvSolver>(built));
    std::fill(s.temperature.begin(), s.temperature.end(), c.warm);
    if (c.before) {
        s.settings.body_force = *c.before;
        s.solve_steady_monitored([](const Residuals&) { return true; });
    }
    s.settings.body_force = c.force;
    const Residuals last = s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged) << last.display();
    const Vec3 f = held(c);
    const double scale = std::max({std::fabs(f[0]), std::fabs(f[1]), 1.0});
    for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) {
        EXPECT_NEAR(s.pressure_gradient[i][0], f[0], 1e-5 * scale);
        EXPECT_NEAR(s.pressure_gradient[i][1], f[1], 1e-5 * scale);
        EXPECT_LT(std::hypot(s.velocity[i][0], s.velocity[i][1]), 1e-5);
    }
}

// Time steps of 1000 s: the time term is no larger than the viscous diagonal, and water under
// its weight diverged from p = 0, or after its weight was set, changed or taken off between
// runs, as the steady run did; they now start from the pressure that holds the force's change.
TEST_P(Hydrostatic, LongTimeStepsStayAtRestWithThePressureHoldingTheForce) {
    const auto& c = GetParam();
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(2, 1, 20, 10, qor_mesh::CellType::Quad4)),
        c.periodic ? std::vector<std::pair<std::string, std::string>>{{"left", "right"}}
                   : std::vector<std::pair<std::string, std::string>>{});
    Fluid fl;
    fl.density = c.density;
    fl.viscosity = c.viscosity;
    FlowSettings st;
    warm_up(c, fl, st);
    std::map<std::string, PatchBc> bcs;
    if (c.top) bcs["top"].kind = Outlet{*c.top};
    if (c.bottom) bcs["bottom"].kind = Outlet{*c.bottom};
    auto built = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), fl, bcs, st);
    ASSERT_TRUE(std::holds_alternative<FvSolver>(built));
    FvSolver s = std::move(std::get<FvSolver>(built));
    std::fill(s.temperature.begin(), s.temperature.end(), c.warm);
    if (c.before) {
        s.settings.body_force = *c.before;
        s.advance(2, true, 20, 1000.0);
    }
    s.settings.body_force = c.force;
    for (const Residuals& r : s.advance(3, true, 20, 1000.0)) EXPECT_TRUE(s.step_converged(r)) << r.display();
    const Vec3 f = held(c);
    const double scale = std::max({std::fabs(f[0]), std::fabs(f[1]), 1.0});
    for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) {
        EXPECT_NEAR(s.pressure_gradient[i][0], f[0], 1e-5 * scale);
        EXPECT_NEAR(s.pressure_gradient[i][1], f[1], 1e-5 * scale);
        EXPECT_LT(std::hypot(s.velocity[i][0], s.velocity[i][1]), 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tanks, Hydrostatic,
    ::testing::Values(TankCase{"closed", 1, 0.1, {1, -2, 0}, std::nullopt, std::nullopt},
                      TankCase{"water", 1000, 1e-3, {0, -9810, 0}, std::nullopt, std::nullopt},
                      TankCase{"water_open", 1000, 1e-3, {0, -9810, 0}, 1e5, std::nullopt},
                      TankCase{"after_another_force", 1, 0.1, {0, -9.81, 0}, std::nullopt, Vec3{1, 0, 0}},
                      TankCase{"open_after_another_force", 1, 0.1, {0, -9.81, 0}, 0.0, Vec3{0, -1, 0}},
                      // water, its weight set, changed or taken off after a first run
                      TankCase{"water_open_after_none", 1000, 1e-3, {0, -9810, 0}, 0.0, Vec3{0, 0, 0}},
                      TankCase{"water_open_doubled", 1000, 1e-3, {0, -19620, 0}, 0.0, Vec3{0, -9810, 0}},
                      TankCase{"water_taken_off", 1000, 1e-3, {0, 0, 0}, std::nullopt, Vec3{0, -9810, 0}},
                      // open at the top and the bottom, the outlets' pressures holding the weight
                      // (the run diverged to 1e5 m/s)
                      TankCase{"water_column", 1000, 1e-3, {0, -9810, 0}, 1e5, std::nullopt, 1e5 + 9810},
                      // water 60 K above its reference temperature: its buoyancy, with its weight
                      // or without, open at the top or not (diverged at iteration 11)
                      TankCase{"warm_water", 1000, 1e-3, {0, 0, 0}, std::nullopt, std::nullopt, std::nullopt, 60},
                      TankCase{"warm_water_weighed", 1000, 1e-3, {0, -9810, 0}, std::nullopt, std::nullopt,
                               std::nullopt, 60},
                      TankCase{"warm_water_open", 1000, 1e-3, {0, 0, 0}, 1e5, std::nullopt, std::nullopt, 60},
                      // periodic across the force: p = f . x is periodic (8e7 m/s in three steps)
                      TankCase{"water_periodic", 1000, 1e-3, {0, -9810, 0}, std::nullopt, std::nullopt, std::nullopt,
                               0, true},
                      TankCase{"water_open_periodic", 1000, 1e-3, {0, -9810, 0}, 1e5, std::nullopt, std::nullopt, 0,
                               true},
                      TankCase{"warm_water_periodic", 1000, 1e-3, {0, 0, 0}, std::nullopt, std::nullopt, std::nullopt,
                               60, true}),
    [](const auto& info) { return info.param.name; });

// A channel through its periodic ends, driven along them, flows in long steps as without its
// weight or the buoyancy of its warmth across them: the pressure holds that part alone. It was not
// held with a periodic pair, and the steps diverged (2.6e5 m/s in five steps of 1000 s).
TEST(PeriodicChannel, AForceAcrossThePeriodicEndsDrivesNothing) {
    struct Across {
        const char* name;
        double weight, warm;
    };
    auto run = [](const Across& a) {
        Fluid fl;
        fl.density = 1000;
        fl.viscosity = 1;
        FlowSettings st;
        st.body_force = {1, a.weight, 0};
        if (a.warm != 0) {
            fl.conductivity = 0.6;
            fl.specific_heat = 4000;
            fl.expansion = 2e-4;
            st.energy = true;
            st.gravity = {0, -9.81, 0};
        }
        auto s = make_solver(fv(rect(2, 1, 20, 10), {{"left", "right"}}), fl, {}, st);
        std::fill(s.temperature.begin(), s.temperature.end(), a.warm);
        s.advance(5, true, 50, 1000.0);
        return s;
    };
    const FvSolver plain = run({"plain", 0, 0});
    double size = 0;
    for (const Vec3& u : plain.velocity) size = std::max(size, norm(u));
    ASSERT_GT(size, 0.1);  // Poiseuille's 0.125 m/s
    for (const Across& a : {Across{"under its weight", -9810, 0}, Across{"warm", 0, 60}}) {
        const FvSolver s = run(a);
        double most = 0;
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) most = std::max(most, norm(s.velocity[c] - plain.velocity[c]));
        EXPECT_LE(most, 1e-6 * size) << a.name;
    }
}

// A steady channel driven along its periodic ends stops as close to its answer with its weight
// across them as without: the weight the pressure holds lies in the y rows alone, and counted
// in full in the momentum balance's size it hid the x rows' residual (at tol 1e-6 the weighed
// channel stopped 1.4e-3 short of the answer, against 2.5e-5 without the weight).
TEST(PeriodicChannel, SteadyStopsUnderAForceAcrossAsWithout) {
    auto run = [](double weight, double tol) {
        Fluid fl;
        fl.density = 1000;
        fl.viscosity = 1;
        FlowSettings st;
        st.body_force = {1, weight, 0};
        st.tol = tol;
        st.max_iter = 20000;
        auto s = make_solver(fv(rect(1, 1, 10, 40), {{"left", "right"}}), fl, {}, st);
        s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged) << weight << " " << tol;
        return s;
    };
    const FvSolver exact = run(0, 1e-11);
    double size = 0;
    for (const Vec3& u : exact.velocity) size = std::max(size, norm(u));
    ASSERT_GT(size, 0.12);  // Poiseuille's 0.125 m/s
    auto off = [&](const FvSolver& s) {
        double most = 0;
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) most = std::max(most, norm(s.velocity[c] - exact.velocity[c]));
        return most / size;
    };
    for (double tol : {1e-6, 1e-8}) {
        const double plain = off(run(0, tol));
        EXPECT_LE(plain, 30 * tol);
        EXPECT_LE(off(run(-9810, tol)), 2 * plain) << tol;
    }
}

// An outlet's pressure level drives nothing: water at rest open at the top, a channel from an
// inlet into an outlet, and a channel between two outlets 0.1 Pa apart are solved as at 0 Pa,
// steady and in steps, with the outlets at 1 Pa or 1e5 Pa. From p = 0 the first corrections'
// jump to the outlets' pressure drove the fluid: the open box diverged at iteration 11 (59 at
// 1 Pa), the channel into 1 Pa ran at 6 m/s for its inlet's 0.01 m/s, and between outlets at
// 1e5 + 0.1 and 1e5 Pa 17794 kg/s went through for 0.034. Open under a tilted weight, the fluid
// flows out of the top as at 0 Pa (at 1e5 Pa, 2e6 m/s after five steps). A channel periodic
// across its span ran at 868 m/s into 1e5 Pa.
TEST(OutletPressure, ALevelDrivesNothing) {
    struct Setup {
        const char* name;
        double lx, ly;
        unsigned nx, ny;
        double viscosity;
        bool settles;  // steady, and each step converges
        bool spanwise = false;  // a box periodic between front and back
    };
    const Setup setups[] = {{"open box", 1, 1, 20, 20, 1e-3, true},
                            {"inlet to outlet", 1, 1, 20, 20, 1e-3, true},
                            {"between outlets", 2, 0.2, 40, 8, 1.0, true},
                            {"open under a tilted weight", 1, 1, 20, 20, 1.0, false},
                            {"inlet to outlet, periodic across", 1, 0.2, 20, 6, 1e-2, true, true}};
    auto run = [](const Setup& u, double level, bool steps) {
        Fluid fl;
        fl.density = 1000;
        fl.viscosity = u.viscosity;
        FlowSettings st;
        st.max_iter = 1000;
        std::map<std::string, PatchBc> bcs;
        if (!u.settles) {
            bcs["top"].kind = Outlet{level};
            st.body_force = {-300, -9810, 0};
        } else if (u.name == std::string("open box")) {
            bcs["top"].kind = Outlet{level};
        } else if (u.name == std::string("inlet to outlet") || u.spanwise) {
            bcs["left"].kind = Inlet{Vec3{0.01, 0, 0}};
            bcs["right"].kind = Outlet{level};
        } else {
            bcs["left"].kind = Outlet{level + 0.1};
            bcs["right"].kind = Outlet{level};
        }
        auto s = make_solver(u.spanwise ? fv(box(u.lx, u.ly, 0.2, u.nx, u.ny, 4), {{"front", "back"}})
                                        : fv(rect(u.lx, u.ly, u.nx, u.ny)),
                             fl, bcs, st);
        if (steps) {
            for (const Residuals& r : s.advance(3, true, 50, 1.0)) {
                if (u.settles) {
                    EXPECT_TRUE(s.step_converged(r)) << u.name << " at " << level << ": " << r.display();
                }
            }
        } else {
            s.solve_steady_monitored([](const Residuals&) { return true; });
            EXPECT_TRUE(s.converged) << u.name << " at " << level;
        }
        return s;
    };
    for (const Setup& u : setups) {
        for (bool steps : {false, true}) {
            if (!steps && !u.settles) continue;
            const FvSolver at0 = run(u, 0.0, steps);
            for (double level : {1.0, 1e5}) {
                const FvSolver s = run(u, level, steps);
                double most = 0, size = 0;
                for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
                    most = std::max(most, norm(s.velocity[c] - at0.velocity[c]));
                    size = std::max(size, norm(at0.velocity[c]));
                }
                EXPECT_LE(most, 1e-6 * size + 1e-12) << u.name << " at " << level << (steps ? ", in steps" : "");
            }
        }
    }
}

// Creeping flow into an outlet converges as at 0 Pa whatever the outlet's level, steady and in
// steps. The stored pressure's spacing at the level times a face's area bounded the momentum
// residual: into 101325 Pa the run went on for all its iterations at 5e-3 against 1e-6 (into
// 100 Pa at 7e-6), and each step of 1e-4 s ended at its outer limit at 3e-3. The monitor reads
// the pressure at the level set, and the outlet keeps its value.
TEST(OutletPressure, CreepingFlowConvergesAtAnyLevel) {
    auto run = [](double level, bool steps) {
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 1;
        FlowSettings st;
        st.max_iter = 1000;
        std::map<std::string, PatchBc> bcs;
        bcs["left"].kind = Inlet{Vec3{1e-4, 0, 0}};
        bcs["right"].kind = Outlet{level};
        auto s = make_solver(fv(rect(2, 0.2, 40, 8)), fl, bcs, st);
        if (steps) {
            for (const Residuals& r : s.advance(3, true, 50, 1e-4))
                EXPECT_TRUE(s.step_converged(r)) << level << ": " << r.display();
            return s;
        }
        double lowest = std::numeric_limits<double>::infinity();
        s.solve_steady_monitored([&](const Residuals&) {
            for (double p : s.pressure) lowest = std::min(lowest, p);
            return true;
        });
        EXPECT_GT(lowest, level - 1.0) << level;
        EXPECT_TRUE(s.converged) << level;
        return s;
    };
    for (bool steps : {false, true}) {
        const FvSolver at0 = run(0.0, steps);
        for (double level : {100.0, 101325.0, 1e6}) {
            const FvSolver s = run(level, steps);
            EXPECT_LE(s.history.size(), at0.history.size() + 5) << level << " " << steps;
            EXPECT_EQ(std::get<Outlet>(s.bcs[s.mesh.patch("right") - s.mesh.patches.data()].kind).pressure, level);
            double most = 0, size = 0, off = 0, range = 0;
            for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
                most = std::max(most, norm(s.velocity[c] - at0.velocity[c]));
                size = std::max(size, norm(at0.velocity[c]));
                off = std::max(off, std::fabs((s.pressure[c] - level) - at0.pressure[c]));
                range = std::max(range, std::fabs(at0.pressure[c]));
            }
            EXPECT_LE(most, 1e-8 * size) << level << " " << steps;
            EXPECT_LE(off, 1e-6 * range) << level << " " << steps;
        }
    }
}

namespace {

// Iterations of creeping flow into an outlet at `level` (2 x 0.2, 40 x 8, inlet 1e-4 m/s): a
// steady solve again after a converged one, three time steps (one a call, as the scripts take
// them; with `forced` six, the force along the channel changed before each run), then a steady
// solve after them.
struct RunsAfterRuns {
    std::size_t again = 0, after_steps = 0;
    std::uint64_t unconverged = 0;
};

RunsAfterRuns runs_after_runs(double level, bool forced) {
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1;
    std::map<std::string, PatchBc> bcs;
    bcs["left"].kind = Inlet{Vec3{1e-4, 0, 0}};
    bcs["right"].kind = Outlet{level};
    auto s = make_solver(fv(rect(2, 0.2, 40, 8)), fl, bcs);
    auto steady = [&] {
        const std::size_t before = s.history.size();
        s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged) << level;
        return s.history.size() - before;
    };
    auto steps = [&] {
        std::uint64_t unconverged = 0;
        for (int step = 0; step < 3; ++step)
            for (const Residuals& r : s.advance(1, true, 30, 0.1)) unconverged += !s.step_converged(r);
        return unconverged;
    };
    RunsAfterRuns n;
    steady();
    if (forced) s.settings.body_force = Vec3{1e-3, 0, 0};
    n.again = steady();
    n.unconverged = steps();
    if (forced) {
        s.settings.body_force = Vec3{2e-3, 0, 0};
        n.unconverged += steps();
    }
    n.after_steps = steady();
    return n;
}

void expect_runs_after_runs_as_at_zero(bool forced) {
    const RunsAfterRuns at0 = runs_after_runs(0.0, forced);
    EXPECT_EQ(at0.unconverged, 0u);
    for (double level : {101325.0, 1e6}) {
        const RunsAfterRuns n = runs_after_runs(level, forced);
        EXPECT_LE(n.again, at0.again + 1) << level;
        EXPECT_EQ(n.unconverged, 0u) << level;
        EXPECT_LE(n.after_steps, at0.after_steps + 2) << level;
    }
}

}  // namespace

// A run after a converged one into an outlet at a level goes on as at 0 Pa: the hold took the
// level off the pressure stored at the level again, and rounded it to its spacing there. Creeping
// flow into 101325 Pa ran 36 iterations more in a second steady solve (1 at 0 Pa), every time
// step after it ended unconverged, and a steady solve after them took 68 iterations for 1.
TEST(OutletPressure, ARunAfterAConvergedOneGoesOnAsAtZero) { expect_runs_after_runs_as_at_zero(false); }

// A force changed between runs into an outlet at a level goes on as at 0 Pa: the start added
// the force's pressure to the pressure stored at the level and rounded it to its spacing there.
// Creeping flow into 101325 Pa, its force along the channel set after a converged solve, ran 36
// iterations for 1; changed again between time steps, every step after it ended unconverged and
// a steady solve after them took 63 iterations for 1.
TEST(OutletPressure, AForceChangedBetweenRunsGoesOnAsAtZero) { expect_runs_after_runs_as_at_zero(true); }

// A run whose first outlet is at 0 Pa iterates as the bare iterations do, whatever another
// outlet's level: the hold took the first outlet level that was not 0, and a channel into 0 Pa
// beside an outlet at 0.05 Pa came out in other bits than before the hold.
TEST(OutletPressure, AFirstOutletAtZeroHoldsNothing) {
    for (double other : {0.05, -2.0}) {
        auto make = [&] {
            FvMesh m = fv(rect(1, 0.4, 20, 8));
            const bool right_first = m.patch("right") < m.patch("top");
            Fluid fl;
            fl.density = 1000;
            fl.viscosity = 0.01;
            std::map<std::string, PatchBc> bcs;
            bcs["left"].kind = Inlet{Vec3{0.01, 0, 0}};
            bcs["right"].kind = Outlet{right_first ? 0.0 : other};
            bcs["top"].kind = Outlet{right_first ? other : 0.0};
            return make_solver(std::move(m), fl, bcs);
        };
        FvSolver held = make(), bare = make();
        std::uint64_t n = 0;
        held.solve_steady_monitored([&](const Residuals&) { return ++n < 12; });
        bare.hydrostatic_start();
        for (std::uint64_t i = 0; i < n; ++i) bare.iterate();
        ASSERT_EQ(held.history.size(), bare.history.size()) << other;
        bool same = true;
        for (std::uint64_t c = 0; c < held.mesh.n_cells; ++c)
            same = same && held.pressure[c] == bare.pressure[c] && held.velocity[c] == bare.velocity[c];
        EXPECT_TRUE(same) << other;
    }
}

// One layer of cells between a periodic pair is the plane flow: a cell's face with itself
// couples nothing. It stood in the cell's momentum diagonal and neighbour sum, and in the
// pressure correction's diagonal without its off-diagonal part: the slab, from an inlet into an
// outlet under its weight, did not converge and ran 2 to 3 m/s off the plane flow.
TEST(PeriodicSlab, OneLayerFlowsAsThePlane) {
    auto run = [](bool slab) {
        Fluid fl;
        fl.density = 1;
        fl.viscosity = 0.01;
        FlowSettings st;
        st.body_force = {0, -9.81, 0};
        st.tol = 1e-10;
        st.max_iter = 3000;
        std::map<std::string, PatchBc> bcs;
        bcs["left"].kind = Inlet{Vec3{0.05, 0, 0}};
        bcs["right"].kind = Outlet{0.0};
        auto s = make_solver(slab ? fv(box(1, 0.5, 0.1, 20, 10, 1), {{"front", "back"}}) : fv(rect(1, 0.5, 20, 10)),
                             fl, bcs, st);
        s.solve_steady_monitored([](const Residuals&) { return true; });
        EXPECT_TRUE(s.converged) << (slab ? "slab" : "plane");
        return s;
    };
    const FvSolver plane = run(false), slab = run(true);
    ASSERT_EQ(plane.mesh.n_cells, slab.mesh.n_cells);
    double size = 0, most = 0;
    for (std::uint64_t c = 0; c < plane.mesh.n_cells; ++c) {
        // the same cell numbering along x and y (one layer in z)
        ASSERT_NEAR(plane.mesh.cell_centres[c][0], slab.mesh.cell_centres[c][0], 1e-12);
        ASSERT_NEAR(plane.mesh.cell_centres[c][1], slab.mesh.cell_centres[c][1], 1e-12);
        size = std::max(size, norm(plane.velocity[c]));
        most = std::max(most, norm(plane.velocity[c] - slab.velocity[c]));
    }
    ASSERT_GT(size, 1.0);  // the weight drains the fluid through the outlet's lower part
    EXPECT_LE(most, 1e-8 * size);
}
