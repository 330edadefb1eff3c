#include "fv_fixtures.hpp"

#include <algorithm>
#include <cmath>

using namespace fvtest;
using namespace qor_fv::solver;

namespace {

Fluid water_like(double rho = 1.0, double mu = 0.01) {
    Fluid f;
    f.density = rho;
    f.viscosity = mu;
    return f;
}

std::string build_error(FvMesh m, std::map<std::string, PatchBc> bcs) {
    auto r = FvSolver::build(std::move(m), water_like(), std::move(bcs), {});
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

PatchBc inlet(Vec3 u) {
    PatchBc b;
    b.kind.emplace<Inlet>().velocity = u;
    return b;
}
PatchBc outlet(double p) {
    PatchBc b;
    b.kind = Outlet{p};
    return b;
}
PatchBc symmetry() {
    PatchBc b;
    b.kind = Symmetry{};
    return b;
}
PatchBc wall(Vec3 u) {
    PatchBc b;
    b.kind = Wall{u};
    return b;
}

}  // namespace

TEST(FvSolverSetup, EmptyMapGivesStationaryWalls) {
    auto s = make_solver(fv(rect(1, 1, 2, 2)), water_like(), {});
    ASSERT_EQ(s.bcs.size(), 4u);
    for (const auto& b : s.bcs) {
        ASSERT_TRUE(b.is_wall());
        EXPECT_EQ(std::get<Wall>(b.kind).velocity, (Vec3{0, 0, 0}));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(b.thermal));
        EXPECT_EQ(b.turbulence_intensity, 0.05);
        EXPECT_EQ(b.viscosity_ratio, 10.0);
    }
    for (double m : s.mass_flux) EXPECT_EQ(m, 0.0);
}

TEST(FvSolverSetup, UnknownPatchIsRefusedWithTheNames) {
    EXPECT_EQ(build_error(fv(rect(1, 1, 2, 2)), {{"Left", PatchBc{}}}),
              "boundary condition for unknown patch 'Left' (patches: [\"bottom\", \"left\", \"right\", \"top\"])");
}

TEST(FvSolverSetup, FullyPeriodicBoxHasNoPatches) {
    auto s = make_solver(fv(box(1, 1, 1, 2, 2, 2), {{"left", "right"}, {"bottom", "top"}, {"back", "front"}}),
                         water_like(), {});
    EXPECT_TRUE(s.bcs.empty());
    EXPECT_TRUE(s.inlet_velocities.empty());
}

TEST(FvSolverSetup, ConstantInletAndReferenceTemperature) {
    Fluid fl = water_like(2.0);
    fl.reference_temperature = 293.15;
    auto s = make_solver(fv(box(1, 1, 1, 2, 2, 2)), fl, {{"left", inlet({1, 0, 0})}});
    const auto& p = *s.mesh.patch("left");
    for (std::uint64_t f = p.start; f < p.start + p.count; ++f) {
        EXPECT_EQ(s.inlet_velocities[f - s.mesh.n_internal], (Vec3{1, 0, 0}));
        EXPECT_DOUBLE_EQ(s.mass_flux[f], -2.0 * s.mesh.face_areas[f]);
    }
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        EXPECT_EQ(s.temperature[c], 293.15);
        EXPECT_EQ(s.temperature_old[c], 293.15);
        EXPECT_EQ(s.temperature_old2[c], 293.15);
    }
}

TEST(FvSolverBoundary, SymmetrySlipValues) {
    // "bottom" faces of a 2D mesh have S = (0, -|S|, 0).
    auto s = make_solver(fv(rect(2, 2, 1, 1)), water_like(), {{"bottom", symmetry()}});
    s.velocity[0] = {3, 4, 0};
    const std::uint64_t f = s.mesh.patch("bottom")->start, i = f - s.mesh.n_internal;
    auto bc0 = s.velocity_bcs(0), bc1 = s.velocity_bcs(1);
    ASSERT_EQ(bc1[i].kind, FaceBc::Kind::Slip);
    EXPECT_EQ(bc1[i].normal, (Vec3{0, -1, 0}));
    std::vector<double> ux{3}, uy{4};
    EXPECT_EQ(s.boundary_values(ux, bc0)[i], 3.0);
    EXPECT_EQ(s.boundary_values(uy, bc1)[i], 0.0);
}

TEST(FvSolverBoundary, MovingWallAlongItsFacesCarriesNoMass) {
    auto s = make_solver(fv(rect(1, 1, 3, 3)), water_like(), {{"top", wall({1, 0, 0})}});
    const auto& p = *s.mesh.patch("top");
    for (std::uint64_t f = p.start; f < p.start + p.count; ++f) EXPECT_EQ(s.mass_flux[f], 0.0);
}

TEST(FvSolverBoundary, PressureBoundary) {
    // One 2D cell of side 0.2: bottom face d = (0, -0.1, 0); outlet at the right.
    FlowSettings st;
    st.body_force = {0, -10, 0};
    auto r = FvSolver::build(fv(rect(0.2, 0.2, 1, 1)), water_like(), {{"right", outlet(2.0)}}, st);
    auto& s = std::get<FvSolver>(r);
    const std::uint64_t wall_i = s.mesh.patch("bottom")->start - s.mesh.n_internal;
    const std::uint64_t out_i = s.mesh.patch("right")->start - s.mesh.n_internal;
    std::vector<double> p{5.0};
    EXPECT_NEAR(s.pressure_boundary(p, false)[wall_i], 6.0, 1e-14);
    EXPECT_EQ(s.pressure_boundary(p, false)[out_i], 2.0);
    EXPECT_EQ(s.pressure_boundary(p, true)[wall_i], 5.0);
    EXPECT_EQ(s.pressure_boundary(p, true)[out_i], 0.0);
}

TEST(FvSolverBoundary, InterpolatedFluxAndBackflowAtTheOutlet) {
    auto s = make_solver(fv(rect(2, 1, 2, 1)), water_like(), {{"right", outlet(0)}});
    s.velocity = {{1, 0, 0}, {-3, 0, 0}};
    s.interpolate_fluxes();
    EXPECT_DOUBLE_EQ(s.mass_flux[0], -1.0);  // (0.5 * 1 + 0.5 * -3) * |S| = -1
    EXPECT_LT(s.mass_flux[s.mesh.patch("right")->start], 0.0);
    // A face with w = 0.25: the interpolation weights follow face_weights.
    s.mesh.face_weights[0] = 0.25;
    s.velocity = {{1, 0, 0}, {3, 0, 0}};
    s.mesh.face_area_vectors[0] = {2, 0, 0};
    s.interpolate_fluxes();
    EXPECT_DOUBLE_EQ(s.mass_flux[0], 3.0);
}

TEST(FvSolverScales, ReferenceVelocityAndFaceViscosity) {
    FlowSettings st;
    auto s = make_solver(fv(rect(1, 1, 2, 2)), water_like(), {}, st);
    EXPECT_EQ(s.reference_velocity(), 1.0);
    auto t = make_solver(fv(rect(1, 1, 2, 2)), water_like(), {{"left", inlet({2, 0, 0})}, {"right", outlet(0)}});
    EXPECT_EQ(t.reference_velocity(), 2.0);
    t.settings.reference_velocity = 5;
    EXPECT_EQ(t.reference_velocity(), 5.0);
    // Wall slip speed: owner moving with the wall or only normal to it.
    auto w = make_solver(fv(rect(1, 1, 1, 1)), water_like(), {{"top", wall({1, 0, 0})}});
    const std::uint64_t top = w.mesh.patch("top")->start;
    w.velocity[0] = {1, 0, 0};
    EXPECT_EQ(w.wall_slip_speed(top), 0.0);
    w.velocity[0] = {1, 0.5, 0};
    EXPECT_EQ(w.wall_slip_speed(top), 0.0);
    EXPECT_FALSE(w.wall_viscosity(top).has_value());
    // Eddy viscosity reaches outlet faces, not resolved walls.
    t.eddy_viscosity.assign(t.mesh.n_cells, 0.5);
    auto g = t.face_viscosity();
    EXPECT_DOUBLE_EQ(g[t.mesh.patch("right")->start], 0.51);
    EXPECT_DOUBLE_EQ(g[t.mesh.patch("top")->start], 0.01);
    EXPECT_DOUBLE_EQ(g[0], 0.51);
}

TEST(FvSolverResiduals, Display) {
    EXPECT_EQ((Residuals{12, 0.00015, 2, 0}).display(),
              "iter     12  continuity 1.500e-4  momentum 2.000e0  energy 0.000e0");
    EXPECT_EQ((Residuals{7, 0.00015, 1, 0}).display(),
              "iter      7  continuity 1.500e-4  momentum 1.000e0  energy 0.000e0");
}

// Transport assembly -------------------------------------------------------

namespace {

struct Row {
    FvSolver s;
    std::vector<double> gamma, phi, src;
    std::vector<FaceBc> bcs;
};

// A row of n cells of width h in x (2D, unit height), uniform mass flux F.
Row row(unsigned n, double flux, double gamma) {
    Row r{make_solver(fv(rect(n * 1.0, 1.0, n, 1)), water_like(), {}), {}, {}, {}, {}};
    r.gamma.assign(r.s.mesh.n_faces(), gamma);
    for (std::uint64_t f = 0; f < r.s.mesh.n_internal; ++f) r.s.mass_flux[f] = flux;
    r.phi.assign(n, 1.0);
    r.src.assign(n, 0.0);
    // Fixed values at the ends, no flux through the sides.
    r.bcs.assign(r.s.mesh.n_boundary(), FaceBc::fixed_flux(0.0));
    for (const char* end : {"left", "right"}) {
        const auto& p = *r.s.mesh.patch(end);
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f)
            r.bcs[f - r.s.mesh.n_internal] = FaceBc::fixed_value(1.0);
    }
    return r;
}

Assembled run(const Row& r, double alpha = 1.0, Scheme scheme = Scheme::Upwind,
              std::vector<double>* limiter = nullptr, double limiter_relaxation = 1.0) {
    AssemblyInput in;
    in.phi = &r.phi;
    in.old = in.old2 = &r.phi;  // read in time steps only
    in.gamma = r.gamma.data();
    in.bcs = &r.bcs;
    in.source = r.src.data();
    in.alpha = alpha;
    in.scheme = scheme;
    in.limiter = limiter;
    in.limiter_relaxation = limiter_relaxation;
    return r.s.assemble(in);
}

}  // namespace

TEST(Transport, UniformFieldHasZeroResidualAndNeedsNoSolve) {
    Row r = row(4, 0.0, 0.25);  // exact binary fractions: the sums cancel exactly
    Assembled a = run(r);
    EXPECT_EQ(a.residual, 0.0);
    std::vector<double> x = r.phi;
    FvSolver::solve_transport(a.a, a.b, x, 1e-8);
    EXPECT_EQ(x, r.phi);
}

TEST(Transport, UpwindRowCoefficients) {
    const double F = 2.0, D = 0.5;
    Row r = row(5, F, D);  // faces of unit area, unit spacing: D = Gamma
    Assembled a = run(r);
    // Cell 2 is interior; internal faces are matched in cell order: west neighbour 1, east 3.
    EXPECT_DOUBLE_EQ(a.a.get(2, 2), F + 2 * D);
    EXPECT_DOUBLE_EQ(a.a.get(2, 1), -(D + F));
    EXPECT_DOUBLE_EQ(a.a.get(2, 3), -D);
    EXPECT_DOUBLE_EQ(a.neighbour_sum[2], F + 2 * D);
}

TEST(Transport, RelaxationDoublesTheDiagonal) {
    Row r = row(4, 1.0, 0.2);
    for (std::size_t c = 0; c < r.phi.size(); ++c) r.phi[c] = 1.0 + c;
    Assembled full = run(r), half = run(r, 0.5);
    for (std::size_t c = 0; c < r.phi.size(); ++c) {
        EXPECT_DOUBLE_EQ(half.relaxed_diagonal[c], 2 * full.relaxed_diagonal[c]);
        EXPECT_NEAR(half.b[c], full.b[c] + full.relaxed_diagonal[c] * r.phi[c], 1e-12);
    }
}

TEST(Transport, LinearUpwindIsExactForLinearFields) {
    // With phi linear the deferred correction makes the face value the linear
    // field: the residual of a linear convection-only field with matching
    // boundary values and the source F * (phi_f differences) is zero.
    Row r = row(6, 1.0, 0.0);
    for (std::size_t c = 0; c < r.phi.size(); ++c) r.phi[c] = 2.0 * r.s.mesh.cell_centres[c][0] + 1;
    for (std::uint64_t f = r.s.mesh.n_internal; f < r.s.mesh.n_faces(); ++f)
        r.bcs[f - r.s.mesh.n_internal] = FaceBc::fixed_value(2.0 * r.s.mesh.face_centres[f][0] + 1);
    Assembled a = run(r, 1.0, Scheme::LinearUpwind);
    // Interior cell c: convective balance F (phi_e - phi_w) with phi at faces = 2 x_f + 1.
    for (std::size_t c = 1; c + 1 < r.phi.size(); ++c) {
        double y = a.a.get(c, c) * r.phi[c] + a.a.get(c, c - 1) * r.phi[c - 1] + a.a.get(c, c + 1) * r.phi[c + 1];
        EXPECT_NEAR(y - a.b[c], 2.0, 1e-12);  // F (phi_e - phi_w) = 1 * 2 * 1
    }
}

// Fluxes that do not conserve mass (as from rest): a steady assembly's diagonal is the one of the
// conservative form less the cell's net outflow, so that it never falls below the neighbour sum;
// the rest of the system is the same. A time step keeps the conservative form (a0 = 0 here: no
// time term).
TEST(Transport, SteadyDiagonalTakesOffTheNetOutflow) {
    Row r = row(5, 0.0, 0.25);
    const std::uint64_t ni = r.s.mesh.n_internal;
    for (std::uint64_t f = 0; f < ni; ++f) r.s.mass_flux[f] = 0.5 * double(f) - 0.75;  // -0.75 .. 0.75
    const std::uint64_t left = r.s.mesh.patch("left")->start, right = r.s.mesh.patch("right")->start;
    r.s.mass_flux[left] = -2.0;  // inflow through a fixed value
    r.s.mass_flux[right] = 0.5;  // outflow
    r.bcs[right - ni] = FaceBc::zero_gradient();
    for (std::size_t c = 0; c < r.phi.size(); ++c) r.phi[c] = 1.0 + 0.5 * double(c);
    for (Scheme scheme : {Scheme::Upwind, Scheme::LinearUpwind}) {
        r.s.time_scheme = {};
        Assembled steady = run(r, 0.8, scheme);
        r.s.time_scheme = {true, 0.0, 0.0, 0.0, 1.0};
        Assembled conservative = run(r, 1.0, scheme);
        for (std::size_t c = 0; c < r.phi.size(); ++c) {
            double outflow = 0;
            for (std::uint64_t f = 0; f < r.s.mesh.n_faces(); ++f) {
                if (r.s.mesh.owner[f] == c) outflow += r.s.mass_flux[f];
                if (f < ni && r.s.mesh.neighbour[f] == c) outflow -= r.s.mass_flux[f];
            }
            const double a_p = conservative.a.get(c, c) - outflow;
            EXPECT_GE(a_p, steady.neighbour_sum[c]);
            EXPECT_NEAR(steady.relaxed_diagonal[c], a_p / 0.8, 1e-14) << c;
            EXPECT_NEAR(steady.b[c], conservative.b[c] + (a_p / 0.8 - a_p) * r.phi[c], 1e-13) << c;
            EXPECT_EQ(steady.neighbour_sum[c], conservative.neighbour_sum[c]);
            for (std::size_t d = 0; d < r.phi.size(); ++d)
                if (d != c) { EXPECT_EQ(steady.a.get(c, d), conservative.a.get(c, d)); }
        }
    }
}

TEST(Transport, ZeroGradientInflowAndSlipFaces) {
    Row r = row(1, 0.0, 1.0);
    const std::uint64_t ni = r.s.mesh.n_internal;
    const std::uint64_t right = r.s.mesh.patch("right")->start, top = r.s.mesh.patch("top")->start;
    r.s.mass_flux[right] = -0.5;
    r.phi = {3.0};
    r.bcs.assign(r.s.mesh.n_boundary(), FaceBc::fixed_flux(0.0));
    r.bcs[right - ni] = FaceBc::zero_gradient();
    // Steady: the inflow -F phi_P on the right-hand side and -F on the diagonal (the bounded form);
    // in a time step (here without a time term) on the right-hand side only.
    Assembled a = run(r);
    EXPECT_EQ(a.a.get(0, 0), 0.5);
    EXPECT_EQ(a.b[0], 1.5);
    r.s.time_scheme = {true, 0.0, 0.0, 0.0, 1.0};
    Assembled t = run(r);
    EXPECT_EQ(t.a.get(0, 0), 0.0);
    EXPECT_EQ(t.b[0], 1.5);
    r.s.time_scheme = {};
    // Slip on the top face (n = (0, 1, 0)): nothing in component 0, D on the diagonal in component 1.
    r.s.mass_flux[right] = 0.0;
    r.bcs[right - ni] = FaceBc::fixed_flux(0.0);
    r.bcs[top - ni] = FaceBc::slip({0, 1, 0}, 0);
    Assembled a0 = run(r);
    EXPECT_EQ(a0.a.get(0, 0), 0.0);
    r.bcs[top - ni] = FaceBc::slip({0, 1, 0}, 1);
    Assembled a1 = run(r);
    EXPECT_DOUBLE_EQ(a1.a.get(0, 0), 2.0);  // Gamma |S|^2 / (S.d) = 1 * 1 / 0.5
    EXPECT_EQ(a1.b[0], 0.0);
}

// Outer iteration ----------------------------------------------------------

TEST(OuterIteration, ClosedCavityKeepsZeroMeanPressure) {
    std::map<std::string, PatchBc> bcs{{"top", wall({1, 0, 0})}};
    auto s = make_solver(fv(rect(1, 1, 8, 8)), water_like(1, 0.1), bcs);
    for (int i = 0; i < 5; ++i) {
        s.iterate();
        double mean = 0;
        for (double p : s.pressure) mean += p;
        EXPECT_NEAR(mean / s.mesh.n_cells, 0.0, 1e-14);
    }
    EXPECT_EQ(s.history.size(), 5u);
    EXPECT_EQ(s.history.back().iteration, 5u);
}

TEST(OuterIteration, SimpleAndSimplecCoefficients) {
    std::map<std::string, PatchBc> bcs{{"top", wall({1, 0, 0})}};
    FlowSettings st;
    st.algorithm = Algorithm::Simple;
    auto a = make_solver(fv(rect(1, 1, 6, 6)), water_like(1, 0.1), bcs, st);
    a.iterate();
    EXPECT_EQ(a.correction_d, a.momentum_d);
    st.algorithm = Algorithm::Simplec;
    auto b = make_solver(fv(rect(1, 1, 6, 6)), water_like(1, 0.1), bcs, st);
    b.iterate();
    for (std::uint64_t c = 0; c < b.mesh.n_cells; ++c) EXPECT_GE(b.correction_d[c], b.momentum_d[c]);
}

TEST(OuterIteration, MonitorStopsAtOnceAndConvergenceWaitsForIterationFour) {
    std::map<std::string, PatchBc> bcs{{"left", inlet({1, 0, 0})}, {"right", outlet(0)},
                                       {"bottom", symmetry()}, {"top", symmetry()}};
    auto s = make_solver(fv(rect(4, 1, 8, 2)), water_like(1, 0.1), bcs);
    int calls = 0;
    Residuals r = s.solve_steady_monitored([&](const Residuals&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.history.size(), 1u);
    EXPECT_EQ(r.iteration, 1u);
    EXPECT_FALSE(s.converged);
    // Uniform flow between symmetry planes, started from itself, is exact from the first iteration.
    s.velocity.assign(s.mesh.n_cells, Vec3{1, 0, 0});
    s.pressure.assign(s.mesh.n_cells, 0.0);
    s.interpolate_fluxes();
    r = s.solve_steady_monitored([](const Residuals&) { return true; });
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(r.iteration, 4u);
}

TEST(OuterIteration, CorrectorsFollowTheNonOrthogonality) {
    MixedMesh mm = rect(2, 1, 4, 2);
    for (auto& p : mm.nodes) p[0] += p[1] * std::tan(25 * M_PI / 180);
    auto s = make_solver(fv(mm), water_like(1, 0.1), {{"left", inlet({1, 0, 0})}, {"right", outlet(0)}});
    EXPECT_NEAR(s.max_non_orthogonality, 25.0, 1e-9);
    // Two pressure solves versus one: the flux correction c_f differs.
    s.iterate();
    auto with = s.mass_flux;
    auto t = make_solver(fv(mm), water_like(1, 0.1), {{"left", inlet({1, 0, 0})}, {"right", outlet(0)}});
    t.settings.non_orthogonal_correctors = 0;
    t.iterate();
    double diff = 0;
    for (std::size_t f = 0; f < with.size(); ++f) diff = std::max(diff, std::fabs(with[f] - t.mass_flux[f]));
    EXPECT_GT(diff, 1e-8);
}

TEST(Transport, DiffusionLimiterIsKeptAndRelaxedBetweenAssemblies) {
    // Sheared cells (non-orthogonal faces) and a rough field, so that the limiter acts.
    MixedMesh mm = rect(3, 1, 6, 2);
    for (auto& p : mm.nodes) p[0] += p[1] * std::tan(35 * M_PI / 180);
    Row r{make_solver(fv(mm), water_like(), {}), {}, {}, {}, {}};
    const auto& m = r.s.mesh;
    r.gamma.assign(m.n_faces(), 0.3);
    r.src.assign(m.n_cells, 0.0);
    r.bcs.assign(m.n_boundary(), FaceBc::fixed_value(0.0));
    for (std::uint64_t c = 0; c < m.n_cells; ++c) r.phi.push_back(c % 3 == 0 ? 1.0 : -0.5 * c);
    const std::vector<double> bv = r.s.boundary_values(r.phi, r.bcs);
    const std::vector<double> psi = m.gradient_limiter(r.phi, bv, m.gradient(r.phi, bv));
    ASSERT_LT(*std::min_element(psi.begin(), psi.end()), 0.5);

    auto assemble_with = [&](std::vector<double>* limiter, double relaxation) {
        return run(r, 1.0, Scheme::Upwind, limiter, relaxation);
    };
    Assembled fresh = assemble_with(nullptr, 1.0);
    std::vector<double> state;  // empty: receives the factors
    Assembled first = assemble_with(&state, 0.25);
    EXPECT_EQ(state, psi);
    EXPECT_EQ(first.b, fresh.b);
    state.assign(m.n_cells, 1.0);  // filled: moves a quarter of the way
    Assembled moved = assemble_with(&state, 0.25);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) EXPECT_NEAR(state[c], 1.0 + 0.25 * (psi[c] - 1.0), 1e-15);
    EXPECT_NE(moved.b, fresh.b);
}

// The velocity components of one outer iteration share the phi-independent part of their
// assembly: a component assembled from a share filled by another gives the same system, bit
// for bit, as one assembled on its own. Skewed, non-orthogonal triangles with an inlet, an
// outlet, a top that is a symmetry plane (slip faces, whose diagonal differs per component)
// or a moving wall (the components' matrices are equal), and a wall; every scheme, steady and
// in a time step. Given the first component's system, a component whose matrix equals it
// stores none, and one whose matrix differs stores the bits of an assembly on its own.
class SharedAssembly : public ::testing::TestWithParam<std::tuple<Scheme, bool, bool>> {};

TEST_P(SharedAssembly, GivesTheSystemOfAnAssemblyOnItsOwn) {
    const auto [scheme, transient, slip] = GetParam();
    MixedMesh mm = rect(2, 1, 10, 6, CellType::Tri3);
    for (auto& p : mm.nodes)
        if (p[0] > 1e-9 && p[0] < 2 - 1e-9 && p[1] > 1e-9 && p[1] < 1 - 1e-9)
            p[0] += 0.03 * std::sin(17 * p[1]), p[1] += 0.02 * std::cos(13 * p[0]);
    FvSolver s = make_solver(fv(mm), water_like(),
                             {{"left", inlet({1, 0.2, 0})}, {"right", outlet(0)},
                              {"top", slip ? symmetry() : wall({0.5, 0, 0})}});
    const auto& m = s.mesh;
    ASSERT_TRUE(s.pattern().non_orthogonal && s.pattern().skewed);
    s.velocity_old.resize(m.n_cells);
    s.velocity_old2.resize(m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) {
        const Vec3& x = m.cell_centres[c];
        s.velocity[c] = {std::sin(3 * x[0]) + x[1], 0.5 * std::cos(4 * x[1]) - x[0] * x[1], 0};
        s.velocity_old[c] = 0.9 * s.velocity[c];
        s.velocity_old2[c] = 0.8 * s.velocity[c];
    }
    s.interpolate_fluxes();
    for (std::uint64_t f = 0; f < m.n_internal; ++f) s.mass_flux[f] += 0.01 * std::sin(double(f));
    if (transient) s.time_scheme = TimeScheme{true, 1.5, 2.0, -0.5, 0.01};
    const std::vector<double> gamma = s.face_viscosity();

    struct Component {
        std::vector<double> phi, old, old2, source, limiter;
        std::vector<FaceBc> bcs;
    };
    auto component = [&](unsigned k) {
        Component c;
        for (std::uint64_t i = 0; i < m.n_cells; ++i) {
            c.phi.push_back(s.velocity[i][k]);
            c.old.push_back(s.velocity_old[i][k]);
            c.old2.push_back(s.velocity_old2[i][k]);
            c.source.push_back(0.1 * (k + 1) * m.cell_volumes[i]);
            c.limiter.push_back(0.5 + 0.05 * (i % 7));
        }
        c.bcs = s.velocity_bcs(k);
        return c;
    };
    auto assemble = [&](Component& c, AssemblyShare* share, const Assembled* like = nullptr) {
        AssemblyInput in;
        in.phi = &c.phi;
        in.old = &c.old;
        in.old2 = &c.old2;
        in.gamma = gamma.data();
        in.bcs = &c.bcs;
        in.source = c.source.data();
        in.alpha = 0.7;
        in.scheme = scheme;
        in.limiter = &c.limiter;
        in.limiter_relaxation = 0.2;
        in.share = share;
        in.like = like;
        return s.assemble(in);
    };
    Component u = component(0), v = component(1), v_alone = component(1);
    AssemblyShare share;
    Assembled au = assemble(u, &share);
    ASSERT_TRUE(share.filled);
    Assembled av = assemble(v, &share);
    Assembled alone = assemble(v_alone, nullptr);
    EXPECT_EQ(av.a.values, alone.a.values);
    EXPECT_EQ(av.b, alone.b);
    EXPECT_EQ(av.relaxed_diagonal, alone.relaxed_diagonal);
    EXPECT_EQ(av.neighbour_sum, alone.neighbour_sum);
    EXPECT_EQ(av.residual, alone.residual);
    EXPECT_EQ(v.limiter, v_alone.limiter);
    // The slip faces make the two components' diagonals differ.
    EXPECT_EQ(slip, au.relaxed_diagonal != av.relaxed_diagonal);
    Component v_like = component(1);
    Assembled av_like = assemble(v_like, &share, &au);
    EXPECT_EQ(av_like.same_matrix, !slip);
    EXPECT_EQ(av_like.a.values, slip ? alone.a.values : std::vector<double>{});
    if (!slip) {
        EXPECT_EQ(au.a.values, alone.a.values);
    }
    EXPECT_EQ(av_like.b, alone.b);
    EXPECT_EQ(av_like.relaxed_diagonal, alone.relaxed_diagonal);
    EXPECT_EQ(av_like.neighbour_sum, alone.neighbour_sum);
    EXPECT_EQ(av_like.residual, alone.residual);
    Component u_alone = component(0);
    Assembled first_alone = assemble(u_alone, nullptr);
    EXPECT_EQ(au.a.values, first_alone.a.values);
    EXPECT_EQ(au.b, first_alone.b);
    EXPECT_EQ(au.residual, first_alone.residual);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SharedAssembly,
                         ::testing::Combine(::testing::Values(Scheme::Upwind, Scheme::Central, Scheme::LinearUpwind),
                                            ::testing::Bool(), ::testing::Bool()));

// The pressure gradients of an outer iteration: Green-Gauss with the pattern's skew vectors
// gives the bits of the vectors computed in place. On a mesh without skewed faces the
// correction by the least-squares gradient, which the iteration then leaves out, changes the
// gradient by rounding at most (no bit where the face centres lie exactly between the cell
// centres).
TEST(OuterIteration, GreenGaussGradientsOfThePattern) {
    struct Case {
        const char* name;
        MixedMesh mesh;
        bool skewed, exact;
    };
    MixedMesh jiggled_tris = rect(2, 1, 10, 6, CellType::Tri3);
    for (auto& p : jiggled_tris.nodes)
        if (p[0] > 1e-9 && p[0] < 2 - 1e-9 && p[1] > 1e-9 && p[1] < 1 - 1e-9)
            p[0] += 0.03 * std::sin(17 * p[1]), p[1] += 0.02 * std::cos(13 * p[0]);
    const Case cases[] = {{"jiggled triangles", jiggled_tris, true, false},
                          {"quads of 1/8", rect(2, 1, 16, 8), false, true},
                          {"quads of 1/6 x 1/5", rect(2, 1, 12, 5), false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FvSolver s = make_solver(fv(k.mesh), water_like(), {});
        const auto& m = s.mesh;
        ASSERT_EQ(s.pattern().skewed, k.skewed);
        std::vector<double> p(m.n_cells);
        for (std::uint64_t c = 0; c < m.n_cells; ++c)
            p[c] = std::sin(3 * m.cell_centres[c][0]) * std::cos(2 * m.cell_centres[c][1]);
        const std::vector<double> pb = s.pressure_boundary(p, false);
        const qor_fv::mesh::Gradient ls = m.gradient(p, pb);
        const qor_fv::mesh::Gradient in_place = m.gauss_gradient(p, pb, &ls);
        std::vector<Vec3> skew(m.n_internal);
        for (std::uint64_t f = 0; f < m.n_internal; ++f) skew[f] = s.skew_offset(f);
        EXPECT_EQ(m.gauss_gradient(p, pb, &ls, &skew), in_place);
        const qor_fv::mesh::Gradient plain = m.gauss_gradient(p, pb, nullptr);
        if (k.exact) {
            EXPECT_EQ(plain, in_place);
        }
        double worst = 0;
        for (std::uint64_t c = 0; c < m.n_cells; ++c)
            for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(plain[c][j] - in_place[c][j]));
        if (k.skewed) {
            EXPECT_GT(worst, 1e-6);
        } else {
            EXPECT_LT(worst, 1e-12);
        }
    }
}

// The outer iteration keeps its buffers between calls (a copy starts without them): a copy made
// mid-run continues with its original's bits, on a closed cavity, an open channel of skewed
// triangles and a cavity with solid cells.
TEST(OuterIteration, CopyMadeMidRunContinuesWithTheOriginalsBits) {
    struct Case {
        const char* name;
        MixedMesh mesh;
        std::map<std::string, PatchBc> bcs;
        std::vector<std::uint64_t> solid;
    };
    const Case cases[] = {
        {"cavity", rect(1, 1, 8, 8), {{"top", wall({1, 0, 0})}}, {}},
        {"channel", rect(3, 1, 9, 4, CellType::Tri3), {{"left", inlet({1, 0, 0})}, {"right", outlet(0)}}, {}},
        {"cavity with solids", rect(1, 1, 8, 8), {{"top", wall({1, 0, 0})}}, {0, 1, 8, 9}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto s = make_solver(fv(k.mesh), water_like(1, 0.02), k.bcs);
        if (!k.solid.empty()) {
            ASSERT_FALSE(s.set_solid(k.solid, {1.0, 1.0, 1.0}).has_value());
        }
        for (int i = 0; i < 3; ++i) s.iterate();
        FvSolver copy = s;
        for (int i = 0; i < 3; ++i) {
            const Residuals a = s.iterate(), b = copy.iterate();
            EXPECT_EQ(a.continuity, b.continuity);
            EXPECT_EQ(a.momentum, b.momentum);
        }
        EXPECT_EQ(copy.velocity, s.velocity);
        EXPECT_EQ(copy.pressure, s.pressure);
        EXPECT_EQ(copy.mass_flux, s.mass_flux);
        EXPECT_GT(s.history.back().momentum, 0.0);
    }
}

// The outer iterations of a time step take the velocity limiters' new factors whole: a step
// ends on the limiters of its own flow, and a change of them does not set the pace of its
// iterations (relaxed, it decays by a fifth per iteration). Skewed, non-orthogonal triangles
// with an inlet and an outlet, starting from rest.
TEST(OuterIteration, TimeStepEndsOnTheLimitersOfItsOwnFlow) {
    MixedMesh mm = rect(2, 1, 10, 6, CellType::Tri3);
    for (auto& p : mm.nodes)
        if (p[0] > 1e-9 && p[0] < 2 - 1e-9 && p[1] > 1e-9 && p[1] < 1 - 1e-9)
            p[0] += 0.03 * std::sin(17 * p[1]), p[1] += 0.02 * std::cos(13 * p[0]);
    FvSolver s = make_solver(fv(mm), water_like(), {{"left", inlet({1, 0.2, 0})}, {"right", outlet(0)}});
    ASSERT_TRUE(s.pattern().non_orthogonal && s.pattern().skewed);
    s.settings.tol = 1e-9;
    std::vector<std::size_t> outer;
    for (int step = 0; step < 4; ++step) {
        const std::size_t before = s.history.size();
        const Residuals r = s.advance(1, true, 200, 0.05).back();
        ASSERT_TRUE(s.step_converged(r)) << "step " << step;
        outer.push_back(s.history.size() - before);
    }
    for (std::size_t i = 1; i < outer.size(); ++i) EXPECT_LE(outer[i], 30u) << "step " << i;
    const auto& m = s.mesh;
    double lowest = 1, off = 0;
    for (unsigned k = 0; k < m.dim; ++k) {
        std::vector<double> phi(m.n_cells), psi;
        for (std::uint64_t c = 0; c < m.n_cells; ++c) phi[c] = s.velocity[c][k];
        qor_fv::mesh::Gradient g;
        m.gradient_with_limiters(phi, s.boundary_values(phi, s.velocity_bcs(k)), g, 0.0, &psi, nullptr);
        for (std::uint64_t c = 0; c < m.n_cells; ++c) {
            lowest = std::min(lowest, psi[c]);
            off = std::max(off, std::fabs(s.skew_limiter[c][k] - psi[c]));
        }
    }
    EXPECT_LT(lowest, 0.9);  // limited somewhere
    EXPECT_LT(off, 1e-6);
}

// The transpose part of the viscous stress of a linear velocity field u_i = g_i . x is
// V grad(mu) . dev2(G^T) in every cell, those next to the walls too: zero where the viscosity is
// constant, and where it varies linearly (an eddy viscosity) the exact value.
TEST(ViscousStress, TransposePartOfALinearField) {
    const Vec3 g[3] = {{0.4, -1.1, 0.7}, {0.9, 0.2, -0.5}, {-0.3, 1.3, 0.6}};  // g[i] = grad(u_i)
    const double trace = g[0][0] + g[1][1] + g[2][2];
    for (const Vec3 slope : {Vec3{0, 0, 0}, Vec3{0.3, -0.2, 0.5}}) {
        SCOPED_TRACE(slope[0]);
        FvSolver s = make_solver(fv(box(1.0, 0.8, 0.6, 5, 4, 3)), water_like(1.0, 0.01), {});
        const auto& m = s.mesh;
        const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
        auto mu_at = [&](const Vec3& x) { return 0.01 * (1 + dot(slope, x)); };
        std::vector<double> gamma(nf), component(nc), boundary[3], source[3];
        for (std::uint64_t f = 0; f < nf; ++f) gamma[f] = mu_at(m.face_centres[f]);
        qor_fv::mesh::Gradient grad[3];
        for (std::uint64_t c = 0; c < nc; ++c) {
            s.eddy_viscosity[c] = mu_at(m.cell_centres[c]) - 0.01;
            for (unsigned i = 0; i < 3; ++i) s.velocity[c][i] = dot(g[i], m.cell_centres[c]) + 0.1 * i;
        }
        for (unsigned i = 0; i < 3; ++i) {
            for (std::uint64_t c = 0; c < nc; ++c) component[c] = s.velocity[c][i];
            boundary[i].resize(nf - ni);
            for (std::uint64_t f = ni; f < nf; ++f) boundary[i][f - ni] = dot(g[i], m.face_centres[f]) + 0.1 * i;
            grad[i] = m.gauss_gradient(component, boundary[i], nullptr, nullptr);
            source[i].assign(nc, 1.0);
        }
        Vec3* grads[3] = {grad[0].data(), grad[1].data(), grad[2].data()};
        double* sources[3] = {source[0].data(), source[1].data(), source[2].data()};
        s.viscous_transpose(grads, boundary, gamma.data(), sources);
        const Vec3 grad_mu = 0.01 * slope;
        for (std::uint64_t c = 0; c < nc; ++c)
            for (unsigned j = 0; j < 3; ++j) {
                double expected = 0;
                for (unsigned i = 0; i < 3; ++i) expected += grad_mu[i] * (g[i][j] - (i == j ? 2.0 / 3.0 * trace : 0.0));
                EXPECT_NEAR(source[j][c] - 1.0, expected * m.cell_volumes[c], 1e-15) << "cell " << c << " component " << j;
            }
    }
}
