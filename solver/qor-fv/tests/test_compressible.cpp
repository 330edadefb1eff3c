#include "fv_fixtures.hpp"

#include "qor_fv/compressible/compressible_solver.hpp"

#include <cmath>
#include <limits>
#include <random>

using namespace fvtest;
using namespace qor_fv::compressible;

namespace {

CompressibleSolver build(FvMesh m, std::map<std::string, CompressibleBc> bcs, PrimitiveState init, Gas gas = {}) {
    auto r = CompressibleSolver::build(std::move(m), gas, std::move(bcs), init);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e;
        throw std::runtime_error(*e);
    }
    return std::move(std::get<CompressibleSolver>(r));
}

std::array<double, 5> physical_flux(double g, const PrimitiveState& w, const Vec3& n) {
    double q = w[1] * n[0] + w[2] * n[1] + w[3] * n[2];
    double e = w[4] / (g - 1) + 0.5 * w[0] * (w[1] * w[1] + w[2] * w[2] + w[3] * w[3]);
    return {w[0] * q, w[0] * w[1] * q + w[4] * n[0], w[0] * w[2] * q + w[4] * n[1], w[0] * w[3] * q + w[4] * n[2],
            (e + w[4]) * q};
}

MixedMesh jiggle(MixedMesh m, double a, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-a, a);
    for (auto& p : m.nodes) {
        bool inner = p[0] > 1e-9 && p[0] < 1 - 1e-9 && p[1] > 1e-9 && p[1] < 1 - 1e-9;
        if (m.dim == 3) inner = inner && p[2] > 1e-9 && p[2] < 1 - 1e-9;
        if (inner)
            for (unsigned k = 0; k < m.dim; ++k) p[k] += u(gen);
    }
    return m;
}

}  // namespace

TEST(Hllc, PressureFluxConsistencyAndSupersonicBranches) {
    auto f = hllc(1.4, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}, {1, 0, 0});
    EXPECT_EQ(f, (std::array<double, 5>{0, 1, 0, 0, 0}));
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-3, 3), pos(0.1, 4);
    for (int i = 0; i < 200; ++i) {
        PrimitiveState w{pos(gen), u(gen), u(gen), u(gen), pos(gen)};
        Vec3 n{u(gen), u(gen), u(gen)};
        n = (1.0 / norm(n)) * n;
        auto h = hllc(1.4, w, w, n), p = physical_flux(1.4, w, n);
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(h[k], p[k], 1e-12 * (1 + std::fabs(p[k])));
    }
    // Supersonic to the right: exactly the left flux; to the left: the right flux.
    PrimitiveState l{1, 5, 0, 0, 1}, r{0.5, 4, 0.3, 0, 0.8};
    EXPECT_EQ(hllc(1.4, l, r, {1, 0, 0}), physical_flux(1.4, l, {1, 0, 0}));
    PrimitiveState l2{1, -5, 0, 0, 1}, r2{0.5, -4, 0.3, 0, 0.8};
    EXPECT_EQ(hllc(1.4, l2, r2, {1, 0, 0}), physical_flux(1.4, r2, {1, 0, 0}));
}

struct BuildError {
    const char* name;
    Gas gas;
    PrimitiveState init;
    std::map<std::string, CompressibleBc> bcs;
    std::string error;
};

class CompressibleErrors : public ::testing::TestWithParam<BuildError> {};

TEST_P(CompressibleErrors, Text) {
    auto r = CompressibleSolver::build(fv(rect(1, 1, 2, 2)), GetParam().gas, GetParam().bcs, GetParam().init);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), GetParam().error);
}

const std::string kGasError = "gas: gamma must exceed 1, R and the Prandtl number must be positive";
const std::string kInitError = "the initial density and pressure must be positive";

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressibleErrors,
    ::testing::Values(BuildError{"gamma", {1.0, 287, 0, 0.7}, {1, 0, 0, 0, 1}, {}, kGasError},
                      BuildError{"r", {1.4, 0, 0, 0.7}, {1, 0, 0, 0, 1}, {}, kGasError},
                      BuildError{"prandtl", {1.4, 287, 0, 0}, {1, 0, 0, 0, 1}, {}, kGasError},
                      BuildError{"viscosity", {1.4, 287, -1, 0.7}, {1, 0, 0, 0, 1}, {}, kGasError},
                      BuildError{"gas_wins", {1.0, 287, 0, 0.7}, {0, 0, 0, 0, -1}, {}, kGasError},
                      BuildError{"density", {}, {0, 0, 0, 0, 1}, {}, kInitError},
                      BuildError{"pressure", {}, {1, 0, 0, 0, -1}, {}, kInitError},
                      BuildError{"patch", {}, {1, 0, 0, 0, 1}, {{"outflow", Extrapolate{}}},
                                 "boundary condition for unknown patch 'outflow' (patches: [\"bottom\", \"left\", "
                                 "\"right\", \"top\"])"}),
    [](const auto& info) { return info.param.name; });

TEST(CompressibleSetup, DefaultsConversionsAndGhosts) {
    auto s = build(fv(rect(1, 1, 2, 2)), {}, {1, 10, 0, 0, 100});
    for (const auto& c : s.conditions) EXPECT_TRUE(std::holds_alternative<SlipWall>(c));
    EXPECT_DOUBLE_EQ(s.state[0][4], 300.0);
    for (double p : s.pressure()) EXPECT_NEAR(p, 100.0, 1e-12);
    Gas viscous;
    viscous.viscosity = 1.8e-5;
    auto v = build(fv(rect(1, 1, 2, 2)), {}, {1, 0, 0, 0, 1}, viscous);
    for (const auto& c : v.conditions) EXPECT_TRUE(std::holds_alternative<Wall>(c));

    const std::uint64_t right = s.mesh.patch("right")->start;  // normal (1, 0, 0)
    auto g = s.ghost(right, {1, 3, 4, 0, 2});
    EXPECT_EQ(g, (PrimitiveState{1, -3, 4, 0, 2}));
    // Wall at 300 K with 700 K inside: the ghost temperature is 30 K.
    auto w = build(fv(rect(1, 1, 2, 2)), {{"right", Wall{{0, 0, 0}, 300.0}}}, {1, 0, 0, 0, 1});
    PrimitiveState in{1, 0, 0, 0, 700 * 287.05};
    auto gw = w.ghost(right, in);
    EXPECT_NEAR(gw[4] / (gw[0] * 287.05), 30.0, 1e-10);
    // Farfield equal to the interior at subsonic speed returns the free stream.
    PrimitiveState inf{1.2, 50, 10, 0, 1e5};
    auto ff = build(fv(rect(1, 1, 2, 2)), {{"right", Farfield{inf}}}, inf);
    auto gf = ff.ghost(right, inf);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(gf[k], inf[k], 1e-9 * (1 + std::fabs(inf[k])));
    // Outlet: supersonic outflow keeps the interior; inflow still gets the pressure.
    auto o = build(fv(rect(1, 1, 2, 2)), {{"right", Outlet{5e4}}}, inf);
    const double c = std::sqrt(1.4 * 1e5 / 1.2);
    PrimitiveState fast{1.2, 1.2 * c, 0, 0, 1e5};
    EXPECT_EQ(o.ghost(right, fast), fast);
    EXPECT_EQ(o.ghost(right, {1.2, -5, 0, 0, 1e5})[4], 5e4);
    // Mach at rest and the temperature of standard air.
    auto a = build(fv(rect(1, 1, 1, 1)), {}, {1.225, 0, 0, 0, 101325});
    EXPECT_EQ(a.mach()[0], 0.0);
    EXPECT_NEAR(a.temperature()[0], 288.15, 0.01);
}

TEST(CompressibleResidual, LocalTimeStepOfACellAtRest) {
    const double c = 340.0, rho = 1.0, p = c * c * rho / 1.4;
    auto s = build(fv(rect(1, 1, 1, 1)), {}, {rho, 0, 0, 0, p});
    auto [r, dt] = s.residual(s.state);
    EXPECT_NEAR(dt[0], 0.8 / (4 * 340), 1e-15);
}

// The first-order residual of every cell is the sum over its faces of hllc(owner, neighbour) or,
// at a boundary face, hllc(cell, ghost) times the area, out of the owner and into the
// neighbour: on slip walls (taken in closed form) of a distorted 2D and 3D mesh with a flow
// crossing them, and on the other conditions.
TEST(CompressibleResidual, FirstOrderFacesAreTheHllcFluxesOfTheirStates) {
    const PrimitiveState inf{1.1, 120, -70, 30, 9e4};
    std::vector<std::pair<MixedMesh, std::map<std::string, CompressibleBc>>> cases = {
        {jiggle(rect(1, 1, 5, 4, CellType::Quad4), 0.04, 7), {}},
        {jiggle(rect(1, 1, 4, 4, CellType::Tri3), 0.04, 8),
         {{"left", Farfield{inf}}, {"right", Outlet{8e4}}, {"top", Wall{{5, 0, 0}, 300.0}}}},
        {jiggle(box(1, 1, 1, 3, 3, 2, CellType::Hex8), 0.05, 9), {{"front", Extrapolate{}}, {"back", Inlet{{60, 0, 0}, 310}}}},
    };
    for (auto& [mm, bcs] : cases) {
        auto s = build(fv(mm), bcs, inf);
        s.second_order = false;
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> vel(-150, 150), pos(0.8, 1.3);
        for (auto& u : s.state) u = s.to_conservative({pos(gen), vel(gen), vel(gen), vel(gen), 1e5 * pos(gen)});
        const auto w = s.primitives();
        const auto& m = s.mesh;
        std::vector<ConservativeState> expected(m.n_cells, ConservativeState{0, 0, 0, 0, 0});
        for (std::uint64_t f = 0; f < m.n_faces(); ++f) {
            const Vec3 n = (1.0 / m.face_areas[f]) * m.face_area_vectors[f];
            const PrimitiveState& wl = w[m.owner[f]];
            PrimitiveState wr = f < m.n_internal ? w[m.neighbour[f]] : s.ghost(f, wl);
            // A no-slip wall's Riemann problem has the face state's density on both sides.
            if (f >= m.n_internal && std::holds_alternative<Wall>(s.conditions[m.patch_index_of_face(f)])) wr[0] = wl[0];
            const auto flux = hllc(1.4, wl, wr, n);
            for (int k = 0; k < 5; ++k) {
                expected[m.owner[f]][k] += flux[k] * m.face_areas[f];
                if (f < m.n_internal) expected[m.neighbour[f]][k] -= flux[k] * m.face_areas[f];
            }
        }
        auto [r, dt] = s.residual(s.state);
        for (std::uint64_t c = 0; c < m.n_cells; ++c)
            for (int k = 0; k < 5; ++k) EXPECT_NEAR(r[c][k], expected[c][k], 1e-10 * 1e5) << c << " " << k;
    }
}

// The internal faces go four or two at a time through vector lanes (AVX2 where the processor
// has it), the rest one at a time: every path gives the bits of `hllc`, so a first-order
// residual is, to the bit, the sum over each cell's faces in their order of `hllc` of the states
// times the area (no slip wall: those take a closed form).
TEST(CompressibleResidual, EveryFacePathHasTheBitsOfHllc) {
    const PrimitiveState inf{1.1, 120, -70, 30, 9e4};
    for (auto mm : {jiggle(rect(1, 1, 7, 5, CellType::Quad4), 0.04, 3), jiggle(rect(1, 1, 5, 3, CellType::Tri3), 0.04, 4),
                    jiggle(box(1, 1, 1, 3, 2, 3, CellType::Hex8), 0.05, 5)}) {
        FvMesh m0 = fv(mm);
        std::map<std::string, CompressibleBc> bcs;
        const CompressibleBc kinds[] = {Extrapolate{}, Farfield{inf}, Outlet{8e4}, Inlet{{60, 0, 0}, 310}};
        for (std::size_t i = 0; i < m0.patches.size(); ++i) bcs[m0.patches[i].name] = kinds[i % 4];
        auto s = build(std::move(m0), bcs, inf);
        s.second_order = false;
        std::mt19937 gen(17);
        std::uniform_real_distribution<double> vel(-150, 150), pos(0.8, 1.3);
        for (auto& u : s.state) u = s.to_conservative({pos(gen), vel(gen), vel(gen), vel(gen), 1e5 * pos(gen)});
        const auto w = s.primitives();
        const auto& m = s.mesh;
        auto [r, dt] = s.residual(s.state);
        for (std::uint64_t c = 0; c < m.n_cells; ++c) {
            ConservativeState expected{0, 0, 0, 0, 0};
            for (std::uint64_t f : m.cell_faces[c]) {
                const Vec3 n = (1.0 / m.face_areas[f]) * m.face_area_vectors[f];
                const PrimitiveState& wl = w[m.owner[f]];
                const auto flux = hllc(1.4, wl, f < m.n_internal ? w[m.neighbour[f]] : s.ghost(f, wl), n);
                for (int k = 0; k < 5; ++k) {
                    if (m.owner[f] == c) expected[k] += flux[k] * m.face_areas[f];
                    if (f < m.n_internal && m.neighbour[f] == c) expected[k] -= flux[k] * m.face_areas[f];
                }
            }
            for (int k = 0; k < 5; ++k) EXPECT_EQ(r[c][k], expected[k]) << c << " " << k;
        }
    }
}

// The cell and face kernels built for AVX2 and those of the baseline processor step a flow with
// shocks, limited faces, slip and no-slip walls to the same bits (inviscid and viscous, 2D and
// 3D).
class Avx2Kernels : public ::testing::TestWithParam<std::tuple<bool, double>> {};
TEST_P(Avx2Kernels, GiveTheBitsOfTheBaselineBuild) {
    if (!avx2_kernels()) GTEST_SKIP() << "no AVX2 on this processor";
    const auto [three_d, viscosity] = GetParam();
    auto run = [&, three_d = three_d, viscosity = viscosity](bool avx2) {
        avx2_kernels(avx2);
        MixedMesh mm = three_d ? jiggle(box(1, 1, 1, 6, 5, 4, CellType::Hex8), 0.03, 2)
                               : jiggle(rect(1, 1, 13, 11, CellType::Quad4), 0.03, 2);
        Gas gas;
        gas.gas_constant = 1.0;
        gas.viscosity = viscosity;
        auto s = build(fv(mm), {{"left", Extrapolate{}}, {"right", Outlet{0.2}}}, {1, 0, 0, 0, 1}, gas);
        const auto& m = s.mesh;
        for (std::uint64_t c = 0; c < m.n_cells; ++c) {
            const Vec3& x = m.cell_centres[c];
            const bool high = x[0] < 0.4 + 0.2 * x[1];
            s.state[c] = s.to_conservative(high ? PrimitiveState{1, 0.3, 0.1, three_d ? 0.2 : 0.0, 1}
                                                : PrimitiveState{0.125, 0, -0.2, 0, 0.1});
        }
        auto steps = s.advance_to(0.05, [](double) { return true; });
        EXPECT_TRUE(std::holds_alternative<std::uint64_t>(steps));
        s.rk3(std::nullopt);  // a local step too
        return s.state;
    };
    const auto wide = run(true), plain = run(false);
    avx2_kernels(true);
    ASSERT_EQ(wide.size(), plain.size());
    for (std::size_t c = 0; c < wide.size(); ++c)
        for (int k = 0; k < 5; ++k) ASSERT_EQ(wide[c][k], plain[c][k]) << c << " " << k;
}
INSTANTIATE_TEST_SUITE_P(Meshes, Avx2Kernels,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0.0, 1e-3)));

// A time-accurate step takes the least local time step of its start state (or the time left)
// from its own first residual: the same states, to the bit, as rk3 with that step found by a
// separate residual, here over a tube of several chunks of cells, inviscid and viscous (each
// step of advance_to after the first starts from the primitive, ghost and temperature states
// that the previous one left).
class GlobalStep : public ::testing::TestWithParam<double> {};

TEST_P(GlobalStep, IsTheLeastLocalStepOfTheStartState) {
    Gas gas;
    gas.viscosity = GetParam();
    auto a = build(fv(rect(1, 0.1, 300, 2)), {{"left", Extrapolate{}}, {"right", Extrapolate{}}}, {1, 0, 0, 0, 1},
                   gas);
    for (std::uint64_t c = 0; c < a.mesh.n_cells; ++c)
        if (a.mesh.cell_centres[c][0] > 0.4) a.state[c] = a.to_conservative({0.125, 0.3, 0.1, 0, 0.1});
    auto b = a;
    const double t_end = 0.005;  // about eight steps, the last one cut short
    auto steps = a.advance_to(t_end, [](double) { return true; });
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(steps));
    for (std::uint64_t i = 0; i < std::get<std::uint64_t>(steps); ++i) {
        double dt = std::numeric_limits<double>::max();
        for (double d : b.residual(b.state).second) dt = std::min(dt, d);
        dt = std::min(dt, t_end - b.time);
        b.rk3(dt);
        b.time += dt;
    }
    EXPECT_GT(std::get<std::uint64_t>(steps), 3u);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.time, t_end);
    EXPECT_TRUE(a.state == b.state);
}

INSTANTIATE_TEST_SUITE_P(Viscosity, GlobalStep, ::testing::Values(0.0, 1e-3));

// The check after each step reports the first failing cell in cell order, also when the cells
// that fail lie in several chunks of the step's loops.
TEST(CompressibleStepping, PositivityLossReportsTheFirstFailingCell) {
    // Streams leaving each other at Mach 200 around x = 0.3 and x = 0.8.
    auto s = build(fv(rect(1, 0.01, 1000, 1)), {{"left", Extrapolate{}}, {"right", Extrapolate{}}}, {1, 0, 0, 0, 1});
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const double x = s.mesh.cell_centres[c][0];
        const double u = (x < 0.3 || (x > 0.55 && x < 0.8)) ? -20.0 : 20.0;
        s.state[c] = s.to_conservative({1, u, 0, 0, 0.01});
    }
    s.cfl = 2.0;
    auto r = s.advance_to(1.0, [](double) { return true; });
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    ASSERT_TRUE(s.check().has_value());
    EXPECT_EQ(std::get<std::string>(r), *s.check());
}

// A 2D flow is the 3D flow on one layer of hexahedra with zero-gradient front and back faces
// (steps of the same length): with a z velocity that varies along x (w limited and
// reconstructed like u and v) and without one (w left out of the 2D loops).
class Extruded : public ::testing::TestWithParam<double> {};

TEST_P(Extruded, TwoDimensionalStepsAreThoseOfOneLayerOfHexahedra) {
    const double amplitude = GetParam();
    const std::map<std::string, CompressibleBc> ends{{"left", Extrapolate{}}, {"right", Extrapolate{}}};
    auto flat = build(fv(rect(1, 0.3, 40, 3)), ends, {1, 0, 0, 0, 1});
    auto bcs = ends;
    bcs["front"] = Extrapolate{};
    bcs["back"] = Extrapolate{};
    auto layer = build(fv(box(1, 0.3, 0.05, 40, 3, 1, CellType::Hex8)), bcs, {1, 0, 0, 0, 1});
    // The limiter's threshold scales with (h / L)^3, h and L the cell's and the domain's size
    // in the mesh's dimension: the same threshold in both.
    layer.limiter_k = flat.limiter_k * std::sqrt(1.0 / 120) / std::cbrt(1.0 / 120);
    auto start = [&](CompressibleSolver& s) {
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
            const Vec3& x = s.mesh.cell_centres[c];
            const bool left = x[0] < 0.5;
            s.state[c] = s.to_conservative({left ? 1.0 : 0.125, 0.2 * x[1], 0.1 * x[0],
                                            amplitude * std::sin(6 * x[0]), left ? 1.0 : 0.1});
        }
    };
    start(flat);
    start(layer);
    for (int i = 0; i < 20; ++i) {
        flat.rk3(2e-3);
        layer.rk3(2e-3);
    }
    ASSERT_EQ(flat.mesh.n_cells, layer.mesh.n_cells);
    const auto a = flat.primitives(), b = layer.primitives();
    for (std::uint64_t c = 0; c < flat.mesh.n_cells; ++c) {
        std::uint64_t d = 0;
        while (std::fabs(layer.mesh.cell_centres[d][0] - flat.mesh.cell_centres[c][0]) > 1e-9 ||
               std::fabs(layer.mesh.cell_centres[d][1] - flat.mesh.cell_centres[c][1]) > 1e-9)
            ++d;
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(a[c][k], b[d][k], 1e-11) << c << " " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(ZVelocity, Extruded, ::testing::Values(0.0, 0.7),
                         [](const auto& info) { return info.param == 0 ? "none" : "varying"; });

class FreeStream : public ::testing::TestWithParam<bool> {};

TEST_P(FreeStream, IsPreservedOnDistortedAndMixedMeshes) {
    const PrimitiveState inf{1.2, 150, -40, 0, 1e5};
    std::vector<MixedMesh> meshes = {jiggle(rect(1, 1, 8, 8, CellType::Quad4), 0.03, 1),
                                     jiggle(rect(1, 1, 8, 8, CellType::Tri3), 0.03, 2),
                                     jiggle(box(1, 1, 1, 3, 3, 3, CellType::Tet4), 0.04, 3)};
    // A mixed 2D mesh: the right half of a quad mesh split into triangles.
    MixedMesh mixed = rect(1, 1, 6, 6, CellType::Quad4);
    std::vector<qor_mesh::TypedCell> cells;
    for (auto& c : mixed.cells) {
        if (mixed.nodes[c.nodes[0]][0] < 0.49) {
            cells.push_back(c);
        } else {
            cells.push_back({CellType::Tri3, {c.nodes[0], c.nodes[1], c.nodes[2]}});
            cells.push_back({CellType::Tri3, {c.nodes[0], c.nodes[2], c.nodes[3]}});
        }
    }
    mixed.cells = cells;
    meshes.push_back(jiggle(mixed, 0.03, 4));
    for (auto& mm : meshes) {
        FvMesh m = fv(mm);
        std::map<std::string, CompressibleBc> bcs;
        for (const auto& p : m.patches) bcs[p.name] = SupersonicInlet{inf};
        auto s = build(std::move(m), bcs, inf);
        s.second_order = GetParam();
        auto [r, dt] = s.residual(s.state);
        for (const auto& rc : r)
            for (int k = 0; k < 5; ++k) EXPECT_NEAR(rc[k], 0.0, 1e-9 * 1e5);
        EXPECT_NEAR(s.rk3(std::nullopt), 0.0, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, FreeStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "second" : "first"; });

TEST(CompressibleViscous, CouetteFlowHasNoMomentumResidual) {
    // Walls at y = 0 (rest) and y = 1 (speed 10) at the gas temperature, periodic in x.
    Gas gas;
    gas.viscosity = 0.01;
    const double t0 = 300, p0 = 1e5, rho0 = p0 / (287.05 * t0);
    FvMesh m = fv(rect(2, 1, 6, 5), {{"left", "right"}});
    auto s = build(std::move(m), {{"bottom", Wall{{0, 0, 0}, t0}}, {"top", Wall{{10, 0, 0}, t0}}},
                   {rho0, 0, 0, 0, p0}, gas);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
        s.state[c] = s.to_conservative({rho0, 10 * s.mesh.cell_centres[c][1], 0, 0, p0});
    for (bool order : {false, true}) {
        s.second_order = order;
        auto [r, dt] = s.residual(s.state);
        for (const auto& rc : r)
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(rc[k], 0.0, 1e-9);
    }
}

// A closed box of walls at fixed temperatures keeps its mass in time: the gas cools towards the
// walls, 100 K below it, the lid drives it, and no mass crosses a wall.
TEST(CompressibleViscous, WallsAtAFixedTemperatureLetNoMassThrough) {
    Gas gas;
    gas.viscosity = 0.05;
    const double t0 = 300, p0 = 1e5, rho0 = p0 / (287.05 * t0);
    for (bool order : {false, true}) {
        auto s = build(fv(jiggle(rect(1, 1, 12, 12, CellType::Quad4), 0.03, 5)),
                       {{"left", Wall{{0, 0, 0}, 200.0}},
                        {"right", Wall{{0, 0, 0}, 200.0}},
                        {"bottom", Wall{{0, 0, 0}, 250.0}},
                        {"top", Wall{{50, 0, 0}, 200.0}}},
                       {rho0, 0, 0, 0, p0}, gas);
        s.second_order = order;
        auto mass = [&] {
            double m = 0;
            for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) m += s.state[c][0] * s.mesh.cell_volumes[c];
            return m;
        };
        const double m0 = mass();
        auto steps = s.advance_to(0.005, [](double) { return true; });
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(steps));
        double t_mean = 0;
        for (double t : s.temperature()) t_mean += t / static_cast<double>(s.mesh.n_cells);
        EXPECT_LT(t_mean, 298.0);  // the walls took heat
        EXPECT_NEAR(mass() / m0, 1.0, 1e-12) << (order ? "second" : "first") << " order";
    }
}

TEST(CompressibleStepping, PositivityMessageAndTimeLimits) {
    auto s = build(fv(rect(1, 0.5, 2, 2)), {}, {1, 0, 0, 0, 1});
    s.time = 0.00125;
    s.state[2][4] = -1;  // cell 2 centred at (0.25, 0.375, 0)
    ASSERT_TRUE(s.check().has_value());
    EXPECT_EQ(*s.check(), "the solution lost positivity at t = 1.2500e-3 near [0.25, 0.375, 0.0] (lower the Courant number)");
    auto t = build(fv(rect(1, 1, 4, 4)), {}, {1, 0, 0, 0, 1});
    EXPECT_EQ(std::get<std::uint64_t>(t.advance_to(0.0, [](double) { return true; })), 0u);
    EXPECT_EQ(std::get<std::uint64_t>(t.advance_to(-1.0, [](double) { return true; })), 0u);
    EXPECT_EQ(std::get<std::uint64_t>(t.advance_to(1e-6, [](double) { return true; })), 1u);
    EXPECT_EQ(t.time, 1e-6);
    EXPECT_EQ(std::get<std::uint64_t>(t.advance_to(10.0, [](double) { return false; })), 1u);
    const double before = t.time;
    t.steady_iteration();
    EXPECT_EQ(t.time, before);
    // Pressure force of one face of area 0.1 along y under 100000 Pa.
    auto f = build(fv(rect(0.1, 1, 1, 1)), {}, {1, 0, 0, 0, 1e5});
    auto top = *f.patch_force("top");
    EXPECT_NEAR(top[1], 1e4, 1e-9);
    EXPECT_FALSE(f.patch_force("none").has_value());
}

// Exact solution of the Riemann problem (ideal gas), for the Sod tube.
namespace {

struct Exact {
    double gamma, rl, ul, pl, rr, ur, pr, p_star, u_star;

    double fk(double p, double rk, double pk, double& df) const {
        const double ck = std::sqrt(gamma * pk / rk);
        if (p > pk) {
            const double a = 2 / ((gamma + 1) * rk), b = (gamma - 1) / (gamma + 1) * pk;
            const double s = std::sqrt(a / (p + b));
            df = s * (1 - (p - pk) / (2 * (b + p)));
            return (p - pk) * s;
        }
        df = 1 / (rk * ck) * std::pow(p / pk, -(gamma + 1) / (2 * gamma));
        return 2 * ck / (gamma - 1) * (std::pow(p / pk, (gamma - 1) / (2 * gamma)) - 1);
    }

    void solve() {
        double p = 0.5 * (pl + pr);
        for (int i = 0; i < 100; ++i) {
            double dl, dr;
            double f = fk(p, rl, pl, dl) + fk(p, rr, pr, dr) + ur - ul;
            double np = std::max(p - f / (dl + dr), 1e-12);
            if (std::fabs(np - p) < 1e-14 * p) {
                p = np;
                break;
            }
            p = np;
        }
        double dl, dr;
        p_star = p;
        u_star = 0.5 * (ul + ur) + 0.5 * (fk(p, rr, pr, dr) - fk(p, rl, pl, dl));
    }

    // Density at x / t = s (left rarefaction and right shock, as in Sod).
    double density(double s) const {
        const double g = gamma, cl = std::sqrt(g * pl / rl);
        const double c_star_l = cl * std::pow(p_star / pl, (g - 1) / (2 * g));
        if (s < ul - cl) return rl;
        if (s < u_star - c_star_l) {
            return rl * std::pow(2 / (g + 1) + (g - 1) / ((g + 1) * cl) * (ul - s), 2 / (g - 1));
        }
        if (s < u_star) return rl * std::pow(p_star / pl, 1 / g);
        const double r_star = rr * ((p_star / pr + (g - 1) / (g + 1)) / ((g - 1) / (g + 1) * p_star / pr + 1));
        const double shock = shock_speed();
        return s < shock ? r_star : rr;
    }

    double shock_speed() const {
        const double g = gamma, cr = std::sqrt(g * pr / rr);
        return ur + cr * std::sqrt((g + 1) / (2 * g) * p_star / pr + (g - 1) / (2 * g));
    }
};

double sod_l1(unsigned n, Exact& ex) {
    FvMesh m = fv(rect(1, 0.1, n, 1));
    auto s = build(std::move(m), {}, {1, 0, 0, 0, 1});
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
        s.state[c] = s.mesh.cell_centres[c][0] < 0.5 ? s.to_conservative({1, 0, 0, 0, 1})
                                                     : s.to_conservative({0.125, 0, 0, 0, 0.1});
    auto r = s.advance_to(0.2, [](double) { return true; });
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(r));
    EXPECT_DOUBLE_EQ(s.time, 0.2);
    double err = 0;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        double x = s.mesh.cell_centres[c][0];
        err += std::fabs(s.state[c][0] - ex.density((x - 0.5) / 0.2)) / n;
    }
    return err;
}

}  // namespace

TEST(Sod, AgainstTheExactRiemannSolution) {
    Exact ex{1.4, 1, 0, 1, 0.125, 0, 0.1, 0, 0};
    ex.solve();
    EXPECT_NEAR(ex.p_star, 0.30313, 5e-5);
    EXPECT_NEAR(ex.u_star, 0.92745, 5e-5);
    EXPECT_NEAR(0.5 + 0.2 * ex.shock_speed(), 0.8504, 5e-4);
    EXPECT_NEAR(0.5 + 0.2 * ex.u_star, 0.6855, 5e-4);
    const double e1 = sod_l1(100, ex), e2 = sod_l1(200, ex), e3 = sod_l1(400, ex);
    EXPECT_LT(e1, 0.02);
    // The error falls under refinement; the contact discontinuity, which a
    // limited scheme smears over a width growing slower than h, keeps the
    // observed order of the L1 error a little below one.
    EXPECT_GT(std::log2(e1 / e2), 0.8);
    EXPECT_GT(std::log2(e2 / e3), 0.75);
}

// The slip walls of a one-row tube carry no wave into the cells: the tube of square cells takes
// the steps of one whose walls are too short to matter (cells 100 times taller than wide).
TEST(Sod, OneRowTubeTakesTheStepsOfTheOneDimensionalProblem) {
    auto steps = [](double height) {
        auto s = build(fv(rect(1, height, 100, 1)), {}, {1, 0, 0, 0, 1});
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
            s.state[c] = s.mesh.cell_centres[c][0] < 0.5 ? s.to_conservative({1, 0, 0, 0, 1})
                                                         : s.to_conservative({0.125, 0, 0, 0, 0.1});
        auto r = s.advance_to(0.2, [](double) { return true; });
        return static_cast<double>(std::get<std::uint64_t>(r));
    };
    const double square = steps(0.01), one_d = steps(1.0);
    EXPECT_NEAR(square / one_d, 1.0, 0.02) << square << " steps against " << one_d;
}

// Mach 2 over a 10 degree wedge: steady with local time steps against the
// oblique-shock relations (shock angle 39.31 degrees, p2/p1 1.7066, M2 1.6405).
TEST(ObliqueShock, MachTwoOverATenDegreeWedge) {
    const unsigned nx = 60, ny = 40;
    const double x0 = 0.25, slope = std::tan(10 * M_PI / 180);
    MixedMesh mm = rect(1.5, 1, nx, ny);
    for (auto& p : mm.nodes) {
        double yb = p[0] > x0 ? (p[0] - x0) * slope : 0.0;
        p[1] = yb + p[1] * (1 - yb);
    }
    const PrimitiveState inf{1.4, 2, 0, 0, 1};  // c = 1
    auto s = build(fv(mm), {{"left", SupersonicInlet{inf}}, {"top", SupersonicInlet{inf}}, {"right", Extrapolate{}}},
                   inf);
    double r0 = 0, r = 0;
    for (int i = 0; i < 3000; ++i) {
        r = std::get<double>(s.steady_iteration());
        if (i == 0) r0 = r;
        if (i > 10 && r < 1e-6 * r0) break;
    }
    EXPECT_LT(r, 1e-4 * r0);
    auto p = s.pressure();
    auto mach = s.mach();
    double p2 = 0, m2 = 0, count = 0;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const Vec3& x = s.mesh.cell_centres[c];
        double yb = (x[0] - x0) * slope;
        if (x[0] > 0.7 && x[0] < 1.1 && x[1] < yb + 0.08) p2 += p[c], m2 += mach[c], count += 1;
    }
    p2 /= count, m2 /= count;
    EXPECT_NEAR(p2 / 1.0, 1.7066, 0.02 * 1.7066);
    EXPECT_NEAR(m2, 1.6405, 0.02 * 1.6405);
    // Shock position on the line y = 0.4: where the pressure crosses (p1 + p2) / 2.
    const double mid = 0.5 * (1 + 1.7066), yline = 0.4;
    double xs = 0, ys = 0;
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const auto& face_cells = s.mesh.cell_faces[c];
        const Vec3& x = s.mesh.cell_centres[c];
        if (std::fabs(x[1] - yline) > 0.6 / ny || x[0] < x0) continue;
        for (auto f : face_cells) {
            if (f >= s.mesh.n_internal) continue;
            std::uint64_t o = s.mesh.owner[f] == c ? s.mesh.neighbour[f] : s.mesh.owner[f];
            const Vec3& y = s.mesh.cell_centres[o];
            if (y[0] <= x[0] + 1e-9 || std::fabs(y[1] - x[1]) > 0.3 / ny) continue;
            if (p[c] < mid && p[o] >= mid) {
                double t = (mid - p[c]) / (p[o] - p[c]);
                xs = x[0] + t * (y[0] - x[0]);
                ys = x[1] + t * (y[1] - x[1]);
            }
        }
    }
    ASSERT_GT(xs, x0);
    double beta = std::atan(ys / (xs - x0)) * 180 / M_PI;
    EXPECT_NEAR(beta, 39.31, 0.02 * 39.31);
}
