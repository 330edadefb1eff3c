// Linear buckling: an axially compressed clamped-free column against
// pi^2 E I / (4 L^2), thermal pre-stress, shape scaling and the refusals.
#include "analysis_fixtures.hpp"
#include "qor_mech/dynamics/buckling_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace qor_mech;
using namespace qor_mech::dynamics;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

constexpr double kE = 210e9;

// Column along x, L = 1, section 0.02 (y) x 0.04 (z), clamped at x = 0,
// total axial end load `force` on x = L (negative: compression).
struct Column {
    static constexpr double kL = 1.0, kHy = 0.02, kHz = 0.04;
    qor_mesh::Mesh mesh = qor_mesh::cuboid(kL, kHy, kHz, 20, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem problem{mesh, Material{kE, 0.0, 1.0, Model::Solid3D}};
    explicit Column(double force) {
        for (unsigned c = 0; c < 3; ++c) fix(problem, [](const auto& x) { return near(x[0], 0); }, c);
        if (force != 0.0) {
            const double s = force / (kHy * kHz);
            problem.tractions.push_back(Traction{"right", [s](const Vec3&) { return Vec3{s, 0.0, 0.0}; }});
        }
    }
    static double weak_inertia() { return kHz * kHy * kHy * kHy / 12.0; }
};

TEST(BucklingAnalysis, ClampedFreeColumnMatchesEuler) {
    Column c(-1000.0);
    auto res = buckling_analysis(c.problem, 3);
    ASSERT_TRUE(std::holds_alternative<BucklingResult>(res)) << std::get<std::string>(res);
    const auto& r = std::get<BucklingResult>(res);
    ASSERT_TRUE(r.converged);
    ASSERT_FALSE(r.load_factors.empty());
    const double expect = M_PI * M_PI * kE * Column::weak_inertia() / (4.0 * Column::kL * Column::kL) / 1000.0;
    EXPECT_NEAR(r.load_factors[0], expect, 0.02 * expect);
    for (std::size_t i = 0; i + 1 < r.load_factors.size(); ++i) EXPECT_LE(r.load_factors[i], r.load_factors[i + 1]);
    for (const auto& x : r.shapes) {
        double big = 0.0;
        for (double v : x) big = std::max(big, std::abs(v));
        EXPECT_EQ(big, 1.0);
        for (std::size_t d = 0; d < x.size(); ++d)
            if (c.problem.fixed[d]) {
                EXPECT_EQ(x[d], 0.0);
            }
    }
    // the first shape bends across the thin direction y
    double sy = 0.0, sz = 0.0;
    for (std::size_t d = 0; d < r.shapes[0].size(); d += 3) {
        sy += r.shapes[0][d + 1] * r.shapes[0][d + 1];
        sz += r.shapes[0][d + 2] * r.shapes[0][d + 2];
    }
    EXPECT_GT(sy, 100.0 * sz);
}

// Load factors asked by the dozen of a small column (the iteration's subspace a large
// share of its 240 free dofs) come densely: the lowest as the iteration finds them.
TEST(BucklingAnalysis, ManyFactorsOfASmallColumnAreItsLowest) {
    Column c(-1000.0);
    const auto few = std::get<BucklingResult>(buckling_analysis(c.problem, 3));
    const auto many = std::get<BucklingResult>(buckling_analysis(c.problem, 60));
    ASSERT_TRUE(many.converged);
    ASSERT_GE(many.load_factors.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(many.load_factors[i], few.load_factors[i], 1e-9 * few.load_factors[i]);
    for (std::size_t i = 0; i + 1 < many.load_factors.size(); ++i) {
        EXPECT_GT(many.load_factors[i], 0.0);
        EXPECT_LE(many.load_factors[i], many.load_factors[i + 1]);
    }
    for (const auto& x : many.shapes) {
        double big = 0.0;
        for (double v : x) big = std::max(big, std::abs(v));
        EXPECT_EQ(big, 1.0);
    }
}

// The record of many factors names the stiffness factor of the reference solve and the
// dense pairs that gave the factors.
TEST(BucklingAnalysis, ManyFactorsRecordTheDensePairs) {
    Column c(-1000.0);
    c.problem.solver.method = SolveMethod::Direct;
    const auto many = std::get<BucklingResult>(buckling_analysis(c.problem, 60));
    EXPECT_EQ(many.choice.solver, "direct");
    EXPECT_EQ(many.choice.reason, "the method is \"direct\"; the modes directly by Householder and QL on the free "
                                  "unknowns (30 modes or more, at most 6000 free unknowns and the iteration's working "
                                  "set a quarter of them or more)");
}

TEST(BucklingAnalysis, TemperatureChangeEntersThroughThePreStress) {
    // Heated column held axially at both ends (x = L slides laterally, keeps
    // its section plane): sigma = -E alpha dT, critical force pi^2 E I / L^2.
    Column c(0.0);
    fix(c.problem, [](const auto& x) { return near(x[0], Column::kL); }, 0);
    auto cold = buckling_analysis(c.problem, 2);
    ASSERT_TRUE(std::holds_alternative<std::string>(cold));
    EXPECT_EQ(std::get<std::string>(cold), "no positive buckling load factor: the reference load produces no compression");
    const double alpha = 1e-5, dt = 10.0;
    ASSERT_FALSE(c.problem.set_temperature(std::vector<double>(c.mesh.nodes.size(), dt), alpha).has_value());
    auto res = buckling_analysis(c.problem, 2);
    ASSERT_TRUE(std::holds_alternative<BucklingResult>(res)) << std::get<std::string>(res);
    const double force = kE * alpha * dt * Column::kHy * Column::kHz;
    const double expect = M_PI * M_PI * kE * Column::weak_inertia() / (Column::kL * Column::kL) / force;
    EXPECT_NEAR(std::get<BucklingResult>(res).load_factors[0], expect, 0.02 * expect);
}

struct RefusalCase {
    const char* name;
    double force;
    bool constrained;
    std::size_t modes;
    const char* message;
};

class BucklingRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BucklingRefusals, Table) {
    const auto& c = GetParam();
    auto mesh = qor_mesh::cuboid(1, 0.1, 0.1, 2, 1, 1, qor_mesh::CellType::Hex8);
    ElasticityProblem p(mesh, Material{kE, 0.0, 1.0, Model::Solid3D});  // nu = 0: uniform axial stress
    if (c.constrained)
        for (unsigned k = 0; k < 3; ++k) fix(p, [](const auto& x) { return near(x[0], 0); }, k);
    const double s = c.force / 0.01;
    p.tractions.push_back(Traction{"right", [s](const Vec3&) { return Vec3{s, 0.0, 0.0}; }});
    auto res = buckling_analysis(p, c.modes);
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(std::holds_alternative<BucklingResult>(res)) << std::get<std::string>(res);
        for (double f : std::get<BucklingResult>(res).load_factors) EXPECT_GT(f, 0.0);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BucklingRefusals,
    ::testing::Values(
        RefusalCase{"tension", 1000.0, true, 2,
                    "no positive buckling load factor: the reference load produces no compression"},
        RefusalCase{"compression", -1000.0, true, 2, ""},
        RefusalCase{"no_constraints", -1000.0, false, 2, "no displacement constraints: the stiffness matrix is singular"},
        RefusalCase{"more_modes_than_free_dofs", -1000.0, true, 25,
                    "cannot compute 25 modes: the model has only 24 free degrees of freedom"},
        RefusalCase{"every_free_dof", -1000.0, true, 24, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
