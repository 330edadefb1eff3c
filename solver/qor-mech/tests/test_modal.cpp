// Modal analysis: Euler-Bernoulli frequencies of a clamped hex8 cantilever,
// mass normalisation and order of the modes, and the refusals.
#include "analysis_fixtures.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/subspace_iteration.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/dynamics/buckling_analysis.hpp"
#include "qor_mech/dynamics/modal_analysis.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mesh/structured.hpp"
#include "dynamics/eigen_solve.hpp"
#include "dynamics/rigid_motions.hpp"
#include "solid/mass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace qor_mech;
using namespace qor_mech::dynamics;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

constexpr double kE = 210e9, kRho = 7800.0;

// Cantilever along x, L = 1, section 0.02 (y) x 0.04 (z), clamped at x = 0.
struct Cantilever {
    static constexpr double kL = 1.0, kHy = 0.02, kHz = 0.04;
    qor_mesh::Mesh mesh = qor_mesh::cuboid(kL, kHy, kHz, 25, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem problem{mesh, Material{kE, 0.0, 1.0, Model::Solid3D}};
    Cantilever() {
        for (unsigned c = 0; c < 3; ++c) fix(problem, [](const auto& x) { return near(x[0], 0); }, c);
    }
    // Euler-Bernoulli: omega = (beta L)^2 sqrt(E I / (rho A L^4)), I of bending across h.
    static double omega(double beta_l, double h, double b) {
        const double i = b * h * h * h / 12.0, a = b * h;
        return beta_l * beta_l * std::sqrt(kE * i / (kRho * a * kL * kL * kL * kL));
    }
};

// A small plate (2D types) or block of cells of `type` whose nodes are moved off the grid.
qor_mesh::Mesh off_grid(qor_mesh::CellType type) {
    qor_mesh::Mesh mesh = qor_mesh::cell_dim(type) == 2 ? qor_mesh::rectangle(2.0, 1.0, 6, 3, type)
                                                         : qor_mesh::cuboid(2.0, 1.0, 1.0, 4, 2, 2, type);
    for (std::size_t i = 0; i < mesh.nodes.size(); ++i)
        for (unsigned k = 0; k < mesh.dim; ++k) mesh.nodes[i][k] += 0.02 * std::sin(3.0 * double(i) + k);
    return mesh;
}

// Whether two assembled matrices hold one pattern and the same bits in every entry.
::testing::AssertionResult same_bits(const qor_linalg::CsrMatrix& a, const qor_linalg::CsrMatrix& b) {
    if (a.row_ptr != b.row_ptr || a.col_idx != b.col_idx || a.values.size() != b.values.size())
        return ::testing::AssertionFailure() << "the patterns differ";
    for (std::size_t e = 0; e < a.values.size(); ++e)
        if (std::bit_cast<std::uint64_t>(a.values[e]) != std::bit_cast<std::uint64_t>(b.values[e]))
            return ::testing::AssertionFailure() << "entry " << e << ": " << a.values[e] << " against " << b.values[e];
    return ::testing::AssertionSuccess();
}

qor_linalg::CsrMatrix mass_matrix(const ElasticityProblem& p, double rho) {
    const auto& mesh = p.mesh();
    return assemble(p, false, [&](std::size_t c) { return solid::mass(mesh.cell_type, coords(mesh, c), mesh.dim, rho, 1.0); });
}

TEST(ModalAnalysis, CantileverBendingFrequenciesMatchBeamTheory) {
    Cantilever c;
    auto res = modal_analysis(c.problem, 4, kRho);
    ASSERT_TRUE(std::holds_alternative<ModalResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<ModalResult>(res);
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.omega.size(), 4u);
    const double b1 = 1.875104068711961, b2 = 4.694091132974175;
    // modes: first bending across y, first across z, second across y, second across z
    const double expect[4] = {Cantilever::omega(b1, Cantilever::kHy, Cantilever::kHz),
                              Cantilever::omega(b1, Cantilever::kHz, Cantilever::kHy),
                              Cantilever::omega(b2, Cantilever::kHy, Cantilever::kHz),
                              Cantilever::omega(b2, Cantilever::kHz, Cantilever::kHy)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.omega[i], expect[i], 0.02 * expect[i]) << "mode " << i;
    // the first mode moves across y, the second across z
    auto dominant = [&](const std::vector<double>& x) {
        double s[3] = {0, 0, 0};
        for (std::size_t d = 0; d < x.size(); ++d) s[d % 3] += x[d] * x[d];
        return std::max_element(s, s + 3) - s;
    };
    EXPECT_EQ(dominant(r.shapes[0]), 1);
    EXPECT_EQ(dominant(r.shapes[1]), 2);
    EXPECT_EQ(dominant(r.shapes[2]), 1);
}

TEST(ModalAnalysis, ShapesHaveUnitModalMassAndVanishAtFixedDofs) {
    Cantilever c;
    const auto r = std::get<ModalResult>(modal_analysis(c.problem, 4, kRho));
    const auto m = mass_matrix(c.problem, kRho);
    for (std::size_t i = 0; i < r.shapes.size(); ++i) {
        const auto& x = r.shapes[i];
        ASSERT_EQ(x.size(), c.problem.fixed.size());
        const auto mx = m.matvec(x);
        double xmx = 0.0;
        for (std::size_t d = 0; d < x.size(); ++d) xmx += x[d] * mx[d];
        EXPECT_NEAR(xmx, 1.0, 1e-10);
        for (std::size_t d = 0; d < x.size(); ++d)
            if (c.problem.fixed[d]) {
                EXPECT_EQ(x[d], 0.0);
            }
        if (i + 1 < r.omega.size()) {
            EXPECT_LT(r.omega[i], r.omega[i + 1]);
        }
        EXPECT_DOUBLE_EQ(r.frequency_hz[i] * 6.283185307179586, r.omega[i]);
    }
    EXPECT_GT(r.iterations, 0u);
}

TEST(ModalAnalysis, PlaneModelUsesTheThickness) {
    // mass and stiffness both scale with the thickness: the frequencies do not
    auto mesh = qor_mesh::rectangle(1.0, 0.1, 10, 2, qor_mesh::CellType::Quad4);
    std::vector<double> omega;
    for (double t : {0.01, 0.5}) {
        ElasticityProblem p(mesh, Material{kE, 0.3, t, Model::PlaneStress});
        fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(p, [](const auto& x) { return near(x[0], 0); }, 1);
        const auto r = std::get<ModalResult>(modal_analysis(p, 2, kRho));
        omega.push_back(r.omega[0]);
        const auto mx = mass_matrix(p, kRho * t).matvec(r.shapes[0]);
        double xmx = 0.0;
        for (std::size_t d = 0; d < mx.size(); ++d) xmx += r.shapes[0][d] * mx[d];
        EXPECT_NEAR(xmx, 1.0, 1e-10);
    }
    EXPECT_NEAR(omega[0], omega[1], 1e-9 * omega[0]);
}

TEST(ModalAnalysis, SubspaceLargerThanTheFreeDofsStillFindsEveryMode) {
    // 12 free dofs: 5 or 12 modes need a subspace of 12 or more vectors
    auto mesh = qor_mesh::cuboid(1, 1, 1, 1, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    for (unsigned k = 0; k < 3; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    const auto one = std::get<ModalResult>(modal_analysis(p, 1, kRho));
    const auto five = std::get<ModalResult>(modal_analysis(p, 5, kRho));
    const auto all = std::get<ModalResult>(modal_analysis(p, 12, kRho));
    ASSERT_TRUE(one.converged && five.converged && all.converged);
    EXPECT_NEAR(five.omega[0], one.omega[0], 1e-8 * one.omega[0]);
    EXPECT_NEAR(all.omega[0], one.omega[0], 1e-8 * one.omega[0]);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(all.omega[i], five.omega[i], 1e-8 * five.omega[i]);
    for (std::size_t i = 0; i + 1 < all.omega.size(); ++i) EXPECT_LE(all.omega[i], all.omega[i + 1]);
    const auto m = mass_matrix(p, kRho);
    for (const auto& x : all.shapes) {
        const auto mx = m.matvec(x);
        double xmx = 0.0;
        for (std::size_t d = 0; d < x.size(); ++d) xmx += x[d] * mx[d];
        EXPECT_NEAR(xmx, 1.0, 1e-10);
    }
}

struct RefusalCase {
    const char* name;
    unsigned fixed_nodes;  // nodes at x = 0 fixed in all components: 0 or 4
    std::size_t modes;
    const char* message;  // empty: accepted
};

class ModalRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModalRefusals, Table) {
    auto mesh = qor_mesh::cuboid(1, 1, 1, 1, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    const auto& c = GetParam();
    if (c.fixed_nodes > 0)
        for (unsigned k = 0; k < 3; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    auto res = modal_analysis(p, c.modes, kRho);
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(std::holds_alternative<ModalResult>(res)) << std::get<std::string>(res);
        const auto& r = std::get<ModalResult>(res);
        ASSERT_EQ(r.omega.size(), c.modes);
        for (double w : r.omega) EXPECT_TRUE(std::isfinite(w) && w > 0.0);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModalRefusals,
    ::testing::Values(
        RefusalCase{"no_constraints", 0, 2,
                    "modal analysis without constraints would return rigid-body modes; fix at least one set"},
        RefusalCase{"no_constraints_before_mode_count", 0, 100,
                    "modal analysis without constraints would return rigid-body modes; fix at least one set"},
        RefusalCase{"more_modes_than_free_dofs", 4, 13,
                    "cannot compute 13 modes: the model has only 12 free degrees of freedom"},
        RefusalCase{"every_free_dof", 4, 12, ""},
        RefusalCase{"one_mode", 4, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(ModalAnalysis, IterativeSolvesGiveTheDirectFrequencies) {
    // Enough unknowns for the shift-invert solves to run on the elastic multigrid.
    const qor_mesh::Mesh mesh = qor_mesh::cuboid(1.0, 0.05, 0.1, 40, 2, 4, qor_mesh::CellType::Hex8);
    auto run = [&](SolveMethod method) {
        ElasticityProblem p{mesh, Material{kE, 0.3, 1.0, Model::Solid3D}};
        for (unsigned c = 0; c < 3; ++c) fix(p, [](const auto& x) { return near(x[0], 0); }, c);
        p.solver.method = method;
        return std::get<ModalResult>(modal_analysis(p, 3, kRho));
    };
    const ModalResult direct = run(SolveMethod::Direct);
    const ModalResult iterative = run(SolveMethod::Iterative);
    ASSERT_TRUE(iterative.converged);
    ASSERT_EQ(iterative.omega.size(), direct.omega.size());
    for (std::size_t i = 0; i < direct.omega.size(); ++i) EXPECT_NEAR(iterative.omega[i], direct.omega[i], 1e-7 * direct.omega[i]);
}

namespace {

struct ScarceCase {
    const char* name;
    qor_mesh::CellType cell;
    unsigned nx, ny, nz;
};

class ModalScarceMemory : public ::testing::TestWithParam<ScarceCase> {};

}  // namespace

// Auto with too little memory for the guessed factor: the modes by LOBPCG on
// the multigrid, nothing ordered, the reason saying why; the structured hex8
// grid takes the grid count, the tet10 mesh the guess on the graph.
TEST_P(ModalScarceMemory, AutoGoesIterativeOnTheGuessWithTheDirectFrequencies) {
    const ScarceCase& c = GetParam();
    const qor_mesh::Mesh mesh = qor_mesh::cuboid(1.0, 0.05, 0.1, c.nx, c.ny, c.nz, c.cell);
    auto run = [&](SolveMethod method) {
        ElasticityProblem p{mesh, Material{kE, 0.3, 1.0, Model::Solid3D}};
        for (unsigned k = 0; k < 3; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
        p.solver.method = method;
        return std::get<ModalResult>(modal_analysis(p, 3, kRho));
    };
    const ModalResult direct = run(SolveMethod::Direct);
    qor_linalg::set_available_memory_for_tests(std::uint64_t{200000});
    const ModalResult scarce = run(SolveMethod::Auto);
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    EXPECT_EQ(scarce.choice.solver, "iterative");
    EXPECT_EQ(scarce.choice.reason.find("the direct factor would need more than "), 0u) << scarce.choice.reason;
    EXPECT_NE(scarce.choice.reason.find(" MB but only 1 MB of memory are available: solved iteratively; the modes by "
                                        "LOBPCG with the multigrid"),
              std::string::npos)
        << scarce.choice.reason;
    ASSERT_TRUE(scarce.converged);
    ASSERT_EQ(scarce.omega.size(), direct.omega.size());
    for (std::size_t i = 0; i < direct.omega.size(); ++i)
        EXPECT_NEAR(scarce.omega[i], direct.omega[i], 1e-7 * direct.omega[i]);
}

INSTANTIATE_TEST_SUITE_P(Meshes, ModalScarceMemory,
                         ::testing::Values(ScarceCase{"hex8_grid", qor_mesh::CellType::Hex8, 40, 2, 4},
                                           ScarceCase{"tet10", qor_mesh::CellType::Tet10, 20, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stiffness of the eigenvalue and transient analyses, from the workers'
// element kernels, is the assembly of element_stiffness cell by cell bit for
// bit, with and without incompatible modes and the bubble, on a mesh whose
// nodes are moved off the grid (the suite runs at one worker and at many).
namespace {

struct StiffnessCase {
    qor_mesh::CellType type;
    bool incompatible, bubble;
};

class KernelStiffness : public ::testing::TestWithParam<StiffnessCase> {};

TEST_P(KernelStiffness, IsTheElementStiffnessAssemblyBitForBit) {
    const auto [type, incompatible, bubble] = GetParam();
    const bool plane = qor_mesh::cell_dim(type) == 2;
    const qor_mesh::Mesh mesh = off_grid(type);
    ElasticityProblem p(mesh, Material{kE, 0.3, 0.5, plane ? Model::PlaneStress : Model::Solid3D});
    p.incompatible_modes = incompatible;
    p.bubble = bubble;
    for (unsigned c = 0; c < mesh.dim; ++c) fix(p, [](const auto& x) { return near(x[0], 0); }, c);
    const Matrix d = p.d_matrix();
    const double t = p.thickness_factor();
    const auto cell_by_cell = assemble(p, true, [&](std::size_t c) { return element_stiffness(p, c, d, t); });
    const auto k = stiffness(p);
    EXPECT_TRUE(same_bits(k, cell_by_cell));
}

// Every element entry goes where its two dofs meet: the assembly against the sums of the
// element matrices over the cells, taken in cell order (within round-off of the
// assembly's own order), prescribed rows and columns left out and unit diagonals on them.
// Nodes with some of their components held (x on one face, y on another) have free
// columns whose ranks are not their components.
TEST_P(KernelStiffness, PutsEveryElementEntryWhereItsDofsMeet) {
    const auto [type, incompatible, bubble] = GetParam();
    const bool plane = qor_mesh::cell_dim(type) == 2;
    const qor_mesh::Mesh mesh = off_grid(type);
    ElasticityProblem p(mesh, Material{kE, 0.3, 0.5, plane ? Model::PlaneStress : Model::Solid3D});
    p.incompatible_modes = incompatible;
    p.bubble = bubble;
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    fix(p, [](const auto& x) { return near(x[1], 0); }, 1);
    if (!plane) fix(p, [](const auto& x) { return near(x[0], 0); }, 2);
    const Matrix d = p.d_matrix();
    const double t = p.thickness_factor();
    const std::size_t n = p.fixed.size();
    std::vector<std::vector<double>> sum(n, std::vector<double>(n, 0.0));
    for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
        const Matrix ke = element_stiffness(p, c, d, t);
        const std::vector<std::size_t> g = gdofs(mesh, c);
        for (std::size_t i = 0; i < g.size(); ++i)
            for (std::size_t j = 0; j < g.size(); ++j)
                if (!p.fixed[g[i]] && !p.fixed[g[j]]) sum[g[i]][g[j]] += ke[i][j];
    }
    double big = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p.fixed[i]) sum[i][i] = 1.0;
        for (double v : sum[i]) big = std::max(big, std::abs(v));
    }
    const auto k = stiffness(p);
    std::size_t held = 0;
    for (std::size_t i = 0; i < n; ++i) {
        held += p.fixed[i] ? 1 : 0;
        for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(k.get(i, j), sum[i][j], 1e-13 * big) << i << ", " << j;
    }
    EXPECT_GT(held, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cells, KernelStiffness,
                         ::testing::Values(StiffnessCase{qor_mesh::CellType::Hex8, true, false},
                                           StiffnessCase{qor_mesh::CellType::Hex8, false, false},
                                           StiffnessCase{qor_mesh::CellType::Hex8, true, true},
                                           StiffnessCase{qor_mesh::CellType::Tet10, true, false},
                                           StiffnessCase{qor_mesh::CellType::Tet4, true, false},
                                           StiffnessCase{qor_mesh::CellType::Quad4, true, false},
                                           StiffnessCase{qor_mesh::CellType::Quad9, true, false},
                                           StiffnessCase{qor_mesh::CellType::Tri6, false, true}));

}  // namespace

// The mass of the eigenvalue and transient analyses, from the workers' mass
// kernel, is the assembly of solid::mass cell by cell bit for bit, with and
// without the unit diagonal, on a mesh whose nodes are moved off the grid.
namespace {

class KernelMass : public ::testing::TestWithParam<qor_mesh::CellType> {};

TEST_P(KernelMass, IsTheElementMassAssemblyBitForBit) {
    const qor_mesh::CellType type = GetParam();
    const bool plane = qor_mesh::cell_dim(type) == 2;
    const qor_mesh::Mesh mesh = off_grid(type);
    ElasticityProblem p(mesh, Material{kE, 0.3, 0.5, plane ? Model::PlaneStress : Model::Solid3D});
    for (unsigned c = 0; c < mesh.dim; ++c) fix(p, [](const auto& x) { return near(x[0], 0); }, c);
    const double t = p.thickness_factor();
    for (const bool unit : {false, true}) {
        const auto cell_by_cell = assemble(p, unit, [&](std::size_t c) {
            return solid::mass(mesh.cell_type, coords(mesh, c), mesh.dim, kRho, t);
        });
        const auto m = mass(p, kRho, unit);
        EXPECT_TRUE(same_bits(m, cell_by_cell)) << (unit ? "with the unit diagonal" : "without the unit diagonal");
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, KernelMass,
                         ::testing::Values(qor_mesh::CellType::Hex8, qor_mesh::CellType::Tet10,
                                           qor_mesh::CellType::Tet4, qor_mesh::CellType::Quad4,
                                           qor_mesh::CellType::Quad9, qor_mesh::CellType::Tri3,
                                           qor_mesh::CellType::Tri6),
                         [](const auto& info) { return std::string(qor_mesh::name(info.param)); });

}  // namespace

// The transient step's ck K + cm M, from the same kernels, is the cell-by-cell
// combination of element_stiffness and solid::mass bit for bit.
namespace {

class KernelEffectiveStiffness : public ::testing::TestWithParam<StiffnessCase> {};

TEST_P(KernelEffectiveStiffness, IsTheCellByCellCombinationBitForBit) {
    const auto [type, incompatible, bubble] = GetParam();
    const bool plane = qor_mesh::cell_dim(type) == 2;
    const qor_mesh::Mesh mesh = off_grid(type);
    ElasticityProblem p(mesh, Material{kE, 0.3, 0.5, plane ? Model::PlaneStress : Model::Solid3D});
    p.incompatible_modes = incompatible;
    p.bubble = bubble;
    for (unsigned c = 0; c < mesh.dim; ++c) fix(p, [](const auto& x) { return near(x[0], 0); }, c);
    const Matrix d = p.d_matrix();
    const double t = p.thickness_factor(), ck = 1.0 + 2.0 / 1e-4 * 1e-5, cm = 4.0 / 1e-8 + 2.0 / 1e-4 * 0.3;
    const auto cell_by_cell = assemble(p, true, [&](std::size_t c) {
        Matrix ke = element_stiffness(p, c, d, t);
        const Matrix me = solid::mass(mesh.cell_type, coords(mesh, c), mesh.dim, kRho, t);
        for (std::size_t i = 0; i < ke.size(); ++i)
            for (std::size_t j = 0; j < ke.size(); ++j) ke[i][j] = ck * ke[i][j] + cm * me[i][j];
        return ke;
    });
    const auto k = stiffness_and_mass(p, ck, cm, kRho);
    EXPECT_TRUE(same_bits(k, cell_by_cell));
}

INSTANTIATE_TEST_SUITE_P(Cells, KernelEffectiveStiffness,
                         ::testing::Values(StiffnessCase{qor_mesh::CellType::Hex8, true, false},
                                           StiffnessCase{qor_mesh::CellType::Hex8, false, false},
                                           StiffnessCase{qor_mesh::CellType::Hex8, true, true},
                                           StiffnessCase{qor_mesh::CellType::Tet10, true, false},
                                           StiffnessCase{qor_mesh::CellType::Quad4, true, false},
                                           StiffnessCase{qor_mesh::CellType::Tri6, false, true}));

}  // namespace

// Two bars side by side that share no node, the first clamped: the second is held by no
// support, which the part's free motions do not show. The modal run failed with the
// factorisation's "matrix is not positive definite (pivot ...)", and the static solve
// iterated to its limit.
TEST(UnheldBody, EveryAnalysisNamesIt) {
    qor_mesh::Mesh m = qor_mesh::rectangle(4, 1, 4, 1, qor_mesh::CellType::Quad4);
    const std::size_t nn = m.nodes.size(), nc = m.cells.size();
    for (std::size_t i = 0; i < nn; ++i) m.nodes.push_back({m.nodes[i][0], m.nodes[i][1] + 2.0, 0.0});
    for (std::size_t c = 0; c < nc; ++c) {
        auto cell = m.cells[c];
        for (auto& n : cell) n += nn;
        m.cells.push_back(cell);
    }
    ElasticityProblem p(m, Material{200.0, 0.3, 1.0, Model::PlaneStress});
    for (std::size_t i = 0; i < nn; ++i)
        if (m.nodes[i][0] == 0.0) p.fixed[2 * i] = p.fixed[2 * i + 1] = 0.0;
    p.point_loads.push_back({nn - 1, {-1.0, 0.0, 0.0}});
    const std::string held =
        " needs supports that hold the part: 1 of its 2 separate bodies is held by no support (one of them has "
        "its node " + std::to_string(nn) + " at (0, 2)); add a support on each body or join the bodies";
    EXPECT_EQ(std::get<std::string>(p.solve()), "static analysis" + held);
    EXPECT_EQ(std::get<std::string>(modal_analysis(p, 2, 1.0)), "modal analysis" + held);
    EXPECT_EQ(std::get<std::string>(buckling_analysis(p, 2)), "buckling analysis" + held);
    // held on both bodies: solved
    p.fixed[2 * nn] = p.fixed[2 * nn + 1] = p.fixed[2 * (nn + 1) + 1] = 0.0;
    EXPECT_TRUE(std::holds_alternative<qor_mech::ElasticSolution>(p.solve()));
    EXPECT_TRUE(qor_mech::dynamics::unheld_bodies(m, p.fixed).empty());
}

// Matrices of ordinary size are left as they are (their results the same bits as before the
// scaling); the others are brought near 1 by an exponent that is even where asked.
TEST(EigenScaling, ExponentOfAMatrixSize) {
    struct Case {
        double magnitude;
        bool even;
        int exponent;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{1.0, true, 0}, Case{0x1p64, true, 0}, Case{0x1p-64, true, 0}, Case{2.1e11, true, 0},
                          Case{0x1p65, false, -65}, Case{0x1p65, true, -66}, Case{0x1.8p-70, true, 70},
                          Case{0x1p-71, true, 70}, Case{0x1p-71, false, 71}, Case{0.0, true, 0}, Case{inf, true, 0},
                          Case{std::nan(""), true, 0}}) {
        EXPECT_EQ(scale_exponent(c.magnitude, c.even), c.exponent) << c.magnitude;
    }
    EXPECT_FALSE(underflow_sentence("the mass matrix", 0x1p-1022));
    EXPECT_EQ(*underflow_sentence("the mass matrix", 0.0),
              "the mass matrix underflows the range of a double (its largest entry 0)");
}

// The stiffness and the compact mass of one pass are the separate assemblies bit for
// bit: the stiffness as it is, the mass without its stored zeros off the diagonal
// (every row's other entries in their order, its diagonal kept, constrained rows
// empty), with one component held where the others are free, with and without
// incompatible modes and the bubble.
namespace {

qor_linalg::CsrMatrix compacted(const qor_linalg::CsrMatrix& a) {
    qor_linalg::CsrMatrix out;
    out.nrows = a.nrows;
    out.ncols = a.ncols;
    out.row_ptr.assign(1, 0);
    for (std::size_t i = 0; i < a.nrows; ++i) {
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            if (a.values[e] != 0.0 || a.col_idx[e] == i) {
                out.col_idx.push_back(a.col_idx[e]);
                out.values.push_back(a.values[e]);
            }
        out.row_ptr.push_back(out.col_idx.size());
    }
    return out;
}

struct OnePassCase {
    qor_mesh::CellType type;
    bool incompatible, bubble;
};

class OnePassStiffnessAndMass : public ::testing::TestWithParam<OnePassCase> {};

TEST_P(OnePassStiffnessAndMass, IsTheSeparateAssembliesBitForBit) {
    const OnePassCase c = GetParam();
    const bool plane = qor_mesh::cell_dim(c.type) == 2;
    const qor_mesh::Mesh mesh = off_grid(c.type);
    ElasticityProblem p(mesh, Material{kE, 0.3, 0.5, plane ? Model::PlaneStress : Model::Solid3D});
    for (unsigned k = 0; k < mesh.dim; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    fix(p, [](const auto& x) { return near(x[1], 0); }, 1);  // one component of another side
    // nodes inside the part with one component held, and a few with all of them
    for (std::size_t i = 0; i < mesh.nodes.size(); ++i)
        for (unsigned k = 0; k < mesh.dim; ++k)
            if ((i % 5 == 2 && k == 1) || i % 11 == 3) p.fixed[i * mesh.dim + k] = 0.0;
    p.incompatible_modes = c.incompatible;
    p.bubble = c.bubble;
    const StiffnessAndMass km = stiffness_and_compact_mass(p, kRho);
    EXPECT_TRUE(same_bits(km.k, stiffness(p)));
    const auto m = mass(p, kRho, false);
    EXPECT_TRUE(same_bits(km.m, compacted(m)));
    EXPECT_LT(km.m.values.size(), m.values.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cells, OnePassStiffnessAndMass,
    ::testing::Values(OnePassCase{qor_mesh::CellType::Tet10, false, false},
                      OnePassCase{qor_mesh::CellType::Tet10, false, true},
                      OnePassCase{qor_mesh::CellType::Hex8, true, false},
                      OnePassCase{qor_mesh::CellType::Hex8, false, false},
                      OnePassCase{qor_mesh::CellType::Quad4, true, false},
                      OnePassCase{qor_mesh::CellType::Tri6, false, false}),
    [](const auto& info) {
        return std::string(qor_mesh::name(info.param.type)) + (info.param.incompatible ? "_incompatible" : "") +
               (info.param.bubble ? "_bubble" : "");
    });

// A model with enough free dofs for the block Lanczos: the subspace iteration's
// frequencies and shapes (up to sign) on the same matrices, in fewer solves.
TEST(ModalAnalysis, BlockLanczosGivesTheSubspaceIterationsModes) {
    const auto mesh = qor_mesh::cuboid(1.0, 0.1, 0.15, 30, 4, 4, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    for (unsigned k = 0; k < 3; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    const std::size_t free = static_cast<std::size_t>(
        std::count_if(p.fixed.begin(), p.fixed.end(), [](const auto& v) { return !v.has_value(); }));
    ASSERT_GE(free, kLanczosMinFree);
    const std::size_t modes = 10;
    const auto r = std::get<ModalResult>(modal_analysis(p, modes, kRho));
    ASSERT_TRUE(r.converged);
    // the subspace iteration on the factor, as before the Lanczos
    const auto k = stiffness(p);
    const auto m = mass(p, kRho, false);
    auto res = qor_linalg::sparse_chol::SparseCholesky::factor_symbolic(k, qor_linalg::sparse_chol::Symbolic::analyse(k));
    const auto& f = std::get<qor_linalg::sparse_chol::SparseCholesky>(res);
    const std::size_t n = k.nrows;
    const qor_linalg::EigenBlockSolve product = [&](const std::vector<std::vector<double>>& w) {
        std::vector<std::vector<double>> out;
        for (const auto& v : w) out.push_back(m.matvec(v));
        return out;
    };
    const qor_linalg::EigenBlockSolve solve = [&](const std::vector<std::vector<double>>& w) {
        std::vector<std::vector<double>> out;
        for (const auto& v : w) out.push_back(f.solve(v));
        return out;
    };
    const auto si = qor_linalg::subspace_iteration_blocks(n, modes, product, solve, 1e-10, 200);
    ASSERT_TRUE(si.converged);
    // solves: a block per step against the subspace of 2 x modes per iteration
    EXPECT_LT(r.iterations * lanczos_block(modes), si.iterations * 2 * modes);
    for (std::size_t j = 0; j < modes; ++j) {
        const double omega = 1.0 / std::sqrt(si.eigenvalues[j]);
        EXPECT_NEAR(r.omega[j], omega, 1e-9 * omega) << "mode " << j;
        // the reference shape at unit modal mass, its sign that of the result
        std::vector<double> x = si.eigenvectors[j];
        const auto mx = m.matvec(x);
        double xmx = 0.0, dot = 0.0, big = 0.0;
        for (std::size_t d = 0; d < n; ++d) {
            xmx += x[d] * mx[d];
            big = std::max(big, std::abs(r.shapes[j][d]));
        }
        for (double& v : x) v /= std::sqrt(xmx);
        for (std::size_t d = 0; d < n; ++d) dot += x[d] * r.shapes[j][d];
        double diff = 0.0;
        for (std::size_t d = 0; d < n; ++d) diff = std::max(diff, std::abs((dot < 0 ? -x[d] : x[d]) - r.shapes[j][d]));
        EXPECT_LT(diff, 1e-6 * big) << "mode " << j;
    }
}

// A part the supports leave free to move (only x held at one end): the motions come
// first at zero frequency, the Lanczos's modes after them M-orthogonal to them, with
// small residuals.
TEST(ModalAnalysis, BlockLanczosKeepsThePartsFreeMotionsOut) {
    const auto mesh = qor_mesh::cuboid(1.0, 0.1, 0.15, 30, 4, 4, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
    const auto r = std::get<ModalResult>(modal_analysis(p, 8, kRho));
    ASSERT_TRUE(r.converged);
    const std::size_t motions = r.free_motions.size();
    ASSERT_EQ(motions, 3u);  // y, z and the rotation about x
    const auto k = stiffness(p);
    const auto m = mass(p, kRho, false);
    for (std::size_t j = motions; j < r.shapes.size(); ++j) {
        EXPECT_GT(r.omega[j], 0.0);
        if (j > motions) {
            EXPECT_GE(r.omega[j], r.omega[j - 1]);
        }
        const auto kx = k.matvec(r.shapes[j]);
        const auto mx = m.matvec(r.shapes[j]);
        double res = 0.0, scale = 0.0;
        for (std::size_t d = 0; d < kx.size(); ++d) {
            res = std::max(res, std::abs(kx[d] - r.omega[j] * r.omega[j] * mx[d]));
            scale = std::max(scale, std::abs(kx[d]));
        }
        EXPECT_LT(res, 1e-5 * scale) << "mode " << j;
        for (std::size_t i = 0; i < motions; ++i) {
            double c = 0.0;
            for (std::size_t d = 0; d < mx.size(); ++d) c += r.shapes[i][d] * mx[d];
            EXPECT_NEAR(c, 0.0, 1e-9) << "mode " << j << " against motion " << i;
        }
    }
}

// Modes asked by the hundred of a small part (its subspace a large share of its
// free dofs) are its lowest pairs: the first as the iteration finds them, each
// K x = omega^2 M x, mass-normalised and M-orthogonal to the free motions.
struct ManyModesCase {
    const char* name;
    unsigned held;  // components held at x = 0: 3 (clamped) or 1 (three free motions)
    std::size_t motions;
};

class ManyModes : public ::testing::TestWithParam<ManyModesCase> {};

TEST_P(ManyModes, AreTheLowestPairsOfThePart) {
    const ManyModesCase& c = GetParam();
    const auto mesh = qor_mesh::cuboid(1.2, 0.3, 0.3, 12, 3, 3, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    for (unsigned k = 0; k < c.held; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    const std::size_t wanted = 150;
    ASSERT_TRUE(many_modes_for_the_iteration(p.fixed, wanted));
    const auto r = std::get<ModalResult>(modal_analysis(p, wanted, kRho));
    const auto few = std::get<ModalResult>(modal_analysis(p, c.motions + 10, kRho));
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.omega.size(), wanted);
    ASSERT_EQ(r.free_motions.size(), c.motions);
    for (std::size_t j = 0; j < few.omega.size(); ++j) EXPECT_NEAR(r.omega[j], few.omega[j], 1e-8 * few.omega.back());
    const auto k = stiffness(p);
    const auto m = mass(p, kRho, false);
    for (std::size_t j = c.motions; j < r.shapes.size(); ++j) {
        if (j > c.motions) {
            EXPECT_GE(r.omega[j], r.omega[j - 1]);
        }
        const auto kx = k.matvec(r.shapes[j]);
        const auto mx = m.matvec(r.shapes[j]);
        double res = 0.0, scale = 0.0, xmx = 0.0;
        for (std::size_t d = 0; d < kx.size(); ++d) {
            if (!p.fixed[d]) res = std::max(res, std::abs(kx[d] - r.omega[j] * r.omega[j] * mx[d]));
            scale = std::max(scale, std::abs(kx[d]));
            xmx += r.shapes[j][d] * mx[d];
            if (p.fixed[d]) {
                ASSERT_EQ(r.shapes[j][d], 0.0);
            }
        }
        EXPECT_LT(res, 1e-8 * scale) << "mode " << j;
        EXPECT_NEAR(xmx, 1.0, 1e-10) << "mode " << j;
        for (std::size_t i = 0; i < c.motions; ++i) {
            double cm = 0.0;
            for (std::size_t d = 0; d < mx.size(); ++d) cm += r.shapes[i][d] * mx[d];
            EXPECT_NEAR(cm, 0.0, 1e-9) << "mode " << j << " against motion " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ManyModes,
                         ::testing::Values(ManyModesCase{"Clamped", 3, 0}, ManyModesCase{"FreeMotions", 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dense pairs of many modes: named in the run's record as what ran (no use is made
// of the stiffness factor), and refused with a sentence where their two n x n arrays
// would not fit in the memory left (clamped: K's factor; free motions: M's, deflated).
class ManyModesDense : public ::testing::TestWithParam<ManyModesCase> {};

ElasticityProblem many_modes_part(const qor_mesh::Mesh& mesh, unsigned held) {
    ElasticityProblem p(mesh, Material{kE, 0.3, 1.0, Model::Solid3D});
    for (unsigned k = 0; k < held; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    return p;
}

TEST_P(ManyModesDense, RecordTheDensePairs) {
    const auto mesh = qor_mesh::cuboid(1.2, 0.3, 0.3, 12, 3, 3, qor_mesh::CellType::Hex8);
    const ElasticityProblem p = many_modes_part(mesh, GetParam().held);
    const auto r = std::get<ModalResult>(modal_analysis(p, 150, kRho));
    EXPECT_EQ(r.choice.solver, "direct");
    EXPECT_EQ(r.choice.preconditioner, "");
    EXPECT_EQ(r.choice.reason.find("the modes directly by Householder and QL on the free unknowns"), 0u)
        << r.choice.reason;
    EXPECT_EQ(r.choice.reason.find("factor"), std::string::npos) << r.choice.reason;
}

TEST_P(ManyModesDense, AreRefusedWhereTheyDoNotFit) {
    const auto mesh = qor_mesh::cuboid(1.2, 0.3, 0.3, 12, 3, 3, qor_mesh::CellType::Hex8);
    const ElasticityProblem p = many_modes_part(mesh, GetParam().held);
    const std::size_t free = static_cast<std::size_t>(
        std::count_if(p.fixed.begin(), p.fixed.end(), [](const auto& v) { return !v.has_value(); }));
    // the stiffness and mass fit in 4 MB; the two arrays of the free dofs need more
    ASSERT_GT(16 * free * free, std::size_t{4000000});
    qor_linalg::set_available_memory_for_tests(std::uint64_t{4000000});
    std::string refused;
    try {
        (void)modal_analysis(p, 150, kRho);
    } catch (const qor::OutOfMemory& e) {
        refused = e.what();
    }
    qor_linalg::set_available_memory_for_tests(std::nullopt);
    const std::string needed = qor_linalg::megabytes(8 * (2 * free * free + (150 - GetParam().motions) * p.fixed.size()));
    EXPECT_EQ(refused, "the " + std::to_string(150 - GetParam().motions) + " modes computed directly on the " +
                           std::to_string(free) + " free unknowns need about " + needed +
                           " but only 4 MB of memory are available (ask for fewer modes, use a coarser mesh or "
                           "free memory)");
    // the model solves again once the memory is there
    EXPECT_EQ(std::get<ModalResult>(modal_analysis(p, 150, kRho)).omega.size(), 150u);
}

INSTANTIATE_TEST_SUITE_P(Table, ManyModesDense,
                         ::testing::Values(ManyModesCase{"Clamped", 3, 0}, ManyModesCase{"FreeMotions", 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
