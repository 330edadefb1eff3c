// Fully developed turbulent channel with k-omega SST and wall functions,
// driven through periodic ends by a body force, against Dean's correlation
// C_f = 0.073 Re_m^(-1/4) at the bulk Reynolds number reached.
#include "fv_fixtures.hpp"

#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

struct ChannelCase {
    const char* name;
    double nu;         // m^2/s with H = 1, U_m about 1
    double force;      // body force per unit volume, about 2 tau_w / H
    unsigned ny;       // first centres in the log layer
};

class TurbulentChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(TurbulentChannel, FrictionAgainstDean) {
    const auto& c = GetParam();
    Fluid fl;
    fl.density = 1;
    fl.viscosity = c.nu;
    FlowSettings st;
    st.body_force = {c.force, 0, 0};
    st.wall_functions = true;
    st.reference_velocity = 1;
    st.tol = 1e-6;
    st.max_iter = 3000;
    auto s = make_solver(fv(rect(0.5, 1, 2, c.ny), {{"left", "right"}}), fl, {}, st);
    s.velocity.assign(s.mesh.n_cells, Vec3{1, 0, 0});
    s.interpolate_fluxes();
    s.enable_sst();
    s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged);
    double q = 0, area = 0;
    for (std::uint64_t i = 0; i < s.mesh.n_cells; ++i) q += s.velocity[i][0] * s.mesh.cell_volumes[i], area += s.mesh.cell_volumes[i];
    const double um = q / area;
    const double re = um * 1.0 / c.nu;
    // Wall shear from the force balance and from the wall patches.
    const double tau_balance = c.force * 1.0 / 2;
    auto fb = *s.patch_force("bottom");
    const double tau_wall = fb.viscous[0] / 0.5;  // the force of the fluid on the wall, along the flow
    const double cf = tau_wall / (0.5 * um * um);
    const double dean = 0.073 * std::pow(re, -0.25);
    EXPECT_NEAR(cf / dean, 1.0, 0.10);
    EXPECT_NEAR(tau_wall / tau_balance, 1.0, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Dean, TurbulentChannel,
                         ::testing::Values(ChannelCase{"re1e4", 1e-4, 0.0073, 12},
                                           ChannelCase{"re1e5", 1e-5, 0.0041, 40}),
                         [](const auto& info) { return info.param.name; });
