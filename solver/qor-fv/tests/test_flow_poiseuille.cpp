// Plane Poiseuille flow between two walls.
#include "fv_fixtures.hpp"

#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

namespace {

constexpr double kL = 2.0, kH = 0.5, kU = 1.0, kMu = 0.05;

}  // namespace

// Between walls at half a cell from the first centres the discrete developed
// profile is (G' / 2 mu) (y (H - y) + h^2 / 4) with G' = 12 mu U / (H^2 + 2 h^2):
// the continuum parabola plus O(h^2), so the pressure drop approaches
// 12 mu U L / H^2 as (h / H)^2. The zero-gradient pressure at the inlet
// disturbs the first cells; the disturbance halves about every two cells, so
// the profile is compared over the downstream half.
TEST(Poiseuille, DevelopedProfilePressureDropAndMassBalance) {
    const unsigned nx = 36, ny = 50;
    const double h = kH / ny, dx = kL / nx;
    const double g = 12 * kMu * kU / (kH * kH + 2 * h * h);
    auto profile = [&](double y) { return g / (2 * kMu) * (y * (kH - y) + h * h / 4); };
    Fluid fl;
    fl.density = 1;
    fl.viscosity = kMu;
    PatchBc in, out;
    in.kind = Inlet{std::function<Vec3(const Vec3&)>([&](const Vec3& x) { return Vec3{profile(x[1]), 0, 0}; })};
    out.kind = Outlet{0.0};
    FlowSettings st;
    st.tol = 1e-10;
    auto s = make_solver(fv(rect(kL, kH, nx, ny)), fl, {{"left", in}, {"right", out}}, st);
    s.solve_steady_monitored([](const Residuals&) { return true; });
    ASSERT_TRUE(s.converged);

    // Cells of the structured rectangle are numbered x fastest.
    const double uc = 1.5 * kU;
    double worst = 0, worst_continuum = 0;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        if (c % nx < nx / 2) continue;
        const Vec3& x = s.mesh.cell_centres[c];
        worst = std::max(worst, std::fabs(s.velocity[c][0] - profile(x[1])));
        worst = std::max(worst, std::fabs(s.velocity[c][1]));
        double exact = 6 * kU * x[1] * (kH - x[1]) / (kH * kH);
        worst_continuum = std::max(worst_continuum, std::fabs(s.velocity[c][0] - exact));
    }
    EXPECT_LT(worst, 1e-6 * uc);
    EXPECT_LT(worst_continuum, 2 * (h / kH) * (h / kH) * uc);

    // Pressure drop over L from the slope of the column means downstream.
    auto column = [&](unsigned i) {
        double p = 0;
        for (unsigned j = 0; j < ny; ++j) p += s.pressure[i + nx * j] / ny;
        return p;
    };
    const unsigned i0 = nx / 2, i1 = nx - 1;
    const double drop = (column(i0) - column(i1)) / ((i1 - i0) * dx) * kL;
    const double theory = 12 * kMu * kU * kL / (kH * kH);
    EXPECT_NEAR(drop / theory, 1.0, 1e-3);

    double total = 0, inflow = 0;
    for (std::uint64_t f = s.mesh.n_internal; f < s.mesh.n_faces(); ++f) {
        total += s.mass_flux[f];
        inflow += std::min(s.mass_flux[f], 0.0);
    }
    EXPECT_NEAR(inflow, -kU * kH, 1e-12);
    EXPECT_LT(std::fabs(total), 1e-9 * kU * kH);
}
