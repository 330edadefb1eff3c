// Steady flow past a sphere at Re 20 on a coarse Gmsh tetrahedral tunnel mesh
// (tests/data/fv/sphere_tunnel.msh: 2872 cells, slip sides). Without limited
// gradients in the skewness and non-orthogonal corrections the run diverges
// near iteration 340 on this mesh; with them it converges, and the drag
// coefficient agrees with the correlation Cd = 24/Re (1 + 0.1935 Re^0.6305).
// Linear upwind on these cells needs its gradient limited past a margin: unlimited, a
// coarse cell before the outlet settles at 2.7 times the free stream.
#include "fv_fixtures.hpp"

#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/text_file.hpp"

#include <algorithm>
#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

namespace {

std::string data_dir() {
    const char* dir = std::getenv("QOR_TEST_DATA");
    return std::string(dir ? dir : "tests/data") + "/fv/";
}

}  // namespace

TEST(SphereTunnel, ConvergesToTheDragOfTheCorrelation) {
    MixedMesh mm = qor_mesh::parse_gmsh_mixed(qor_mesh::read_text_file(data_dir() + "sphere_tunnel.msh"));
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 0.05;  // unit diameter and speed: Re 20
    FlowSettings st;
    st.tol = 1e-6;
    st.max_iter = 600;
    std::map<std::string, PatchBc> bcs;
    bcs["inlet"].kind = Inlet{Vec3{1, 0, 0}};
    bcs["outlet"].kind = Outlet{0.0};
    bcs["sides"].kind = Symmetry{};
    bcs["body"].kind = Wall{};
    auto s = make_solver(fv(mm), fl, bcs, st);
    s.velocity.assign(s.mesh.n_cells, Vec3{1, 0, 0});
    s.interpolate_fluxes();
    Residuals r = s.solve_steady_monitored([](const Residuals&) { return true; });
    ASSERT_TRUE(s.converged) << "continuity " << r.continuity << " momentum " << r.momentum << " at iteration "
                             << r.iteration;
    // The frontal area is the body's projection on the plane normal to the flow.
    const auto* body = s.mesh.patch("body");
    double frontal = 0;
    for (std::uint64_t f = body->start; f < body->start + body->count; ++f)
        frontal += 0.5 * std::fabs(s.mesh.face_area_vectors[f][0]);
    auto force = *s.patch_force("body");
    const double cd = (force.pressure[0] + force.viscous[0]) / (0.5 * frontal);
    const double re = 20, correlation = 24 / re * (1 + 0.1935 * std::pow(re, 0.6305));
    EXPECT_NEAR(cd / correlation, 1.0, 0.02) << "Cd " << cd;
    EXPECT_NEAR(force.pressure[1] + force.viscous[1], 0.0, 0.05 * (force.pressure[0] + force.viscous[0]));
    // No cell runs much faster than the flow round the body (unlimited linear upwind
    // reads 2.7 times the free stream in a coarse cell before the outlet).
    double fastest = 0;
    for (const Vec3& u : s.velocity) fastest = std::max(fastest, norm(u));
    EXPECT_LT(fastest, 1.2);
}
