// Frame structures: static solution, element loads, reactions, automatic
// constraints, modes and shell results.
#include "qor_mech/structural/structure.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qor_mech;
using namespace qor_mech::structural;

namespace {

Beam member(unsigned a, unsigned b) {
    Beam m;
    m.n1 = a;
    m.n2 = b;
    m.area = 0.005;
    m.iy = 1e-6;
    m.iz = 4e-6;
    m.j = 3e-6;
    m.e = 210e9;
    m.nu = 0.3;
    return m;
}

// Freedoms are numbered 6 * node + d, with d = 0 to 2 for translations and 3 to 5 for rotations;
// the value stored is the prescribed displacement, here zero.
void clamp(Structure& s, unsigned node) {
    for (int d = 0; d < 6; ++d) s.fixed[6 * node + d] = 0.0;
}

}  // namespace

TEST(FrameStructure, CantileverTipLoad) {
    Structure s({{0, 0, 0}, {2, 0, 0}});
    s.beams.push_back(member(0, 1));
    clamp(s, 0);
    const double p = 1000.0, l = 2.0, ei = 210e9 * 4e-6;
    s.loads[6 + 2] = -p;
    const auto sol = std::get<StructSolution>(s.solve());
    // With E I = 8.4e5 the tip sinks by 8000 / 2.52e6, about 3.17 mm. The slope comes out positive
    // because a beam tilting downwards along x turns positively about y.
    EXPECT_NEAR(sol.u[6 + 2], -p * l * l * l / (3 * ei), 1e-15);
    EXPECT_NEAR(sol.u[6 + 4], p * l * l / (2 * ei), 1e-15);
    EXPECT_NEAR(sol.reactions[2], p, 1e-9);
    EXPECT_NEAR(sol.reactions[4], -p * l, 1e-9);
    // These are section forces, not nodal ones: the shear keeps its sign from one end to the
    // other, and the bending moment goes from -2000 at the clamp to 0 at the loaded tip.
    const BeamForces expected{0, -p, 0, 0, 0, -p * l, 0, -p, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(sol.beam_forces[0][i], expected[i], 1e-8) << i;
}

TEST(FrameStructure, UnusedNodeIsConstrainedButNotASupport) {
    Structure s({{0, 0, 0}, {1, 0, 0}, {5, 5, 5}});
    s.beams.push_back(member(0, 1));
    // Index 12 is the x direction of node 2, which no element touches. The solver holds such a
    // node still and its load has no effect, but that automatic constraint must not hide the
    // absence of real supports.
    s.loads[12] = 100.0;
    EXPECT_EQ(std::get<std::string>(s.solve()), "no supports: the structure can move as a rigid body");
    clamp(s, 0);
    const auto sol = std::get<StructSolution>(s.solve());
    for (int d = 0; d < 6; ++d) {
        EXPECT_EQ(sol.u[12 + d], 0.0);
        EXPECT_EQ(sol.reactions[12 + d], 0.0);
    }
}

TEST(FrameStructure, PrescribedValueShowsUpAndBalances) {
    Structure s({{0, 0, 0}, {1, 0, 0}});
    s.beams.push_back(member(0, 1));
    clamp(s, 0);
    s.fixed[6] = 0.001;
    const auto sol = std::get<StructSolution>(s.solve());
    EXPECT_EQ(sol.u[6], 0.001);
    EXPECT_NEAR(sol.reactions[6], 210e9 * 0.005 * 0.001, 1e-3);
    EXPECT_NEAR(sol.reactions[0], -sol.reactions[6], 1e-3);
}

TEST(FrameStructure, ShellCornerLoadsOfPressureAndWeight) {
    Structure s({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    Shell sh;
    sh.nodes = {0, 1, 2, 3};
    sh.thickness = 0.01;
    sh.e = 70e9;
    sh.nu = 0.3;
    sh.density = 2700;
    sh.pressure = 100;
    s.shells.push_back(sh);
    s.gravity = {0, 0, -10};
    for (unsigned n = 0; n < 4; ++n) clamp(s, n);
    const auto sol = std::get<StructSolution>(s.solve());
    for (unsigned n = 0; n < 4; ++n) {
        // Weight is 2700 * 0.01 * 10 = 270 N downwards and the pressure pushes 100 N along the +z
        // normal; the remaining 170 N splits into 42.5 N per corner.
        EXPECT_NEAR(sol.reactions[6 * n + 2], 42.5, 1e-9);
        EXPECT_NEAR(sol.reactions[6 * n + 0], 0.0, 1e-12);
    }
}

TEST(FrameStructure, SimplySupportedModesAreOrderedAndMassNormalised) {
    const int n = 10;
    std::vector<Vec3> xyz;
    for (int i = 0; i <= n; ++i) xyz.push_back({i * 0.2, 0, 0});
    Structure s(xyz);
    for (int i = 0; i < n; ++i) {
        Beam b = member(i, i + 1);
        b.density = 7850;
        s.beams.push_back(b);
    }
    // The first end also holds the rotation about x, without which the beam could spin freely; the
    // bending rotations stay free at both ends, as the closed-form frequency assumes.
    for (int d : {0, 1, 2, 3}) s.fixed[d] = 0.0;
    for (int d : {1, 2}) s.fixed[6 * n + d] = 0.0;
    const auto m = std::get<StructModes>(s.modal(3));
    ASSERT_EQ(m.frequency_hz.size(), 3u);
    EXPECT_TRUE(m.converged);
    EXPECT_LE(m.frequency_hz[0], m.frequency_hz[1]);
    EXPECT_LE(m.frequency_hz[1], m.frequency_hz[2]);
    // First mode about iy (weaker plane): pi^2 / (2 pi L^2) sqrt(E I / (rho A)).
    const double f1 = M_PI / (2 * 4.0) * std::sqrt(210e9 * 1e-6 / (7850 * 0.005));
    EXPECT_NEAR(m.frequency_hz[0] / f1, 1.0, 1e-3);
}

TEST(FrameStructure, ShellResultsOfStretchAndBending) {
    Structure s({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    Shell sh;
    sh.nodes = {0, 1, 2, 3};
    sh.thickness = 0.01;
    sh.e = 70e9;
    sh.nu = 0.3;
    s.shells.push_back(sh);
    std::vector<double> u(24, 0.0);
    for (int k = 0; k < 4; ++k) u[6 * k] = 1e-3 * s.coords[k][0];
    auto r = std::get<std::vector<ShellResult>>(s.shell_results(u))[0];
    // Nothing moves in y, so sideways contraction is blocked: c is E / (1 - nu^2), the first force
    // is about 7.7e5 N/m and the second is nu times that.
    const double c = 70e9 / (1 - 0.09);
    EXPECT_NEAR(r.n[0], c * 0.01 * 1e-3, 1e-3);
    EXPECT_NEAR(r.n[1], 0.3 * c * 0.01 * 1e-3, 1e-3);
    EXPECT_NEAR(r.vm_top, r.vm_bottom, 1e-6);
    std::fill(u.begin(), u.end(), 0.0);
    for (int k = 0; k < 4; ++k) u[6 * k + 4] = 0.01 * s.coords[k][0];
    r = std::get<std::vector<ShellResult>>(s.shell_results(u))[0];
    const double mx = 70e9 * 1e-6 / (12 * 0.91) * 0.01;
    EXPECT_NEAR(r.m[0], mx, 1e-9 * mx);
    EXPECT_NEAR(r.m[1], 0.3 * mx, 1e-9 * mx);
    std::fill(u.begin(), u.end(), 0.0);
    for (int k = 0; k < 4; ++k) u[6 * k + 3] = 0.01 * s.coords[k][1];
    r = std::get<std::vector<ShellResult>>(s.shell_results(u))[0];
    // Through the thickness v = -z * theta_x, so a rotation about x that grows with y gives a
    // negative y curvature, unlike theta_y growing along x.
    EXPECT_NEAR(r.m[1], -mx, 1e-9 * mx);
}

TEST(FrameStructure, ShellInTheYZPlaneReportsInElementAxes) {
    Structure s({{0, 0, 0}, {0, 2, 0}, {0, 2, 1}, {0, 0, 1}});
    Shell sh;
    sh.nodes = {0, 1, 2, 3};
    sh.thickness = 0.01;
    sh.e = 70e9;
    sh.nu = 0.3;
    s.shells.push_back(sh);
    std::vector<double> u(24, 0.0);
    for (int k = 0; k < 4; ++k) u[6 * k + 1] = 1e-3 * s.coords[k][1];
    const auto r = std::get<std::vector<ShellResult>>(s.shell_results(u))[0];
    // The first element axis runs along the edge from node 0 to node 1, global y here, so a
    // stretch in y must show up in entry 0.
    EXPECT_NEAR(r.n[0], 70e9 / 0.91 * 0.01 * 1e-3, 1e-3);
}
