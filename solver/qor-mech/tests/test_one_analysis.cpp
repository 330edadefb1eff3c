// The nonlinear and transient analyses keep one linear system: the pattern is
// ordered and analysed once per analysis, however many load steps, Newton
// corrections or time steps follow.
#include "analysis_fixtures.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_mech/creep/solve_creep.hpp"
#include "qor_mech/dynamics/newmark.hpp"
#include "qor_mech/largedef/large_deformation.hpp"
#include "qor_mech/plasticity/solve_plastic.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace qor_mech;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

// A 3D block pulled along x past yield: u_x = 0 at x = 0, u_y = 0 at y = 0,
// u_z = 0 at z = 0, u_x prescribed at x = 1.
struct Block {
    qor_mesh::Mesh mesh = qor_mesh::cuboid(1.0, 0.5, 0.5, 4, 2, 2, qor_mesh::CellType::Hex8);
    // With the length 1 the end displacement 0.004 is a strain of 0.004, over three times the
    // yield strain 250 / 210e3 = 0.0012 used by plastic() below, so its later load steps need
    // corrections.
    ElasticityProblem problem{mesh, Material{210e3, 0.3, 1.0, Model::Solid3D}};
    Block() {
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(problem, [](const auto& x) { return near(x[1], 0); }, 1);
        fix(problem, [](const auto& x) { return near(x[2], 0); }, 2);
        fix(problem, [](const auto& x) { return near(x[0], 1); }, 0, 0.004);
    }
};

struct Case {
    const char* name;
    SolveMethod method;
    std::size_t analyses;
    // The count it returns proves that the system was solved repeatedly; the number of analyses
    // alone would not show any reuse.
    std::function<std::size_t(const ElasticityProblem&)> run;  // the number of linear solves it made
};

class OneAnalysis : public ::testing::TestWithParam<Case> {};

TEST_P(OneAnalysis, PerPattern) {
    Block b;
    b.problem.solver.method = GetParam().method;
    // The counter is a running total that other tests also raise, so only the difference across
    // this run has a meaning.
    const std::size_t before = qor_linalg::sparse_chol::analyses_made();
    const std::size_t solves = GetParam().run(b.problem);
    // At least four solves must share the analysis. With a single solve, an expected count of one
    // would hold even if each solve analysed the pattern again.
    EXPECT_GE(solves, 4u);
    EXPECT_EQ(qor_linalg::sparse_chol::analyses_made() - before, GetParam().analyses);
}

std::size_t plastic(const ElasticityProblem& p) {
    const std::vector<double> f{0.25, 0.5, 1.0};
    auto r = plasticity::solve_plastic(p, plasticity::PlasticMaterial{210e3, 0.3, 250.0, 1000.0}, f, {}, 1e-9, 30);
    const auto& res = std::get<plasticity::PlasticResult>(r);
    // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and do not
    // compile in a function that returns a count.
    EXPECT_TRUE(res.completed);
    std::size_t n = 0;
    // Load factor 0.25 gives the strain 0.001 and stays elastic; 0.5 and 1.0 go past yield and
    // supply the further iterations.
    for (const auto& s : res.steps) n += s.iterations;  // one predictor and iterations - 1 corrections
    return n;
}

std::size_t creep(const ElasticityProblem& p) {
    // The displacement of the block is held while time advances, so the three time steps provide
    // the repeated solves.
    const std::vector<double> times{1.0, 2.0, 4.0};
    auto r = creep::solve_creep(p, creep::CreepMaterial{210e3, 0.3, 1e-12, 3.0, 0.0}, times, {}, 1e-10, 30);
    const auto& res = std::get<creep::CreepResult>(r);
    EXPECT_TRUE(res.converged);
    std::size_t n = 0;
    for (const auto& s : res.steps) n += s.iterations;
    return n;
}

std::size_t large(const ElasticityProblem& p) {
    auto r = nonlinear::solve_large_deformation(p, std::vector<double>{0.5, 1.0}, {}, 1e-10, 30);
    const auto& res = std::get<nonlinear::NonlinearResult>(r);
    EXPECT_TRUE(res.converged);
    std::size_t n = 0;
    for (const auto& s : res.steps) n += s.iterations;
    return n;
}

std::size_t transient(const ElasticityProblem& p) {
    // No dof is monitored and no snapshot is kept: the run matters only for the linear solves it
    // makes.
    auto r = dynamics::newmark_snapshots(p, 6, [](double) { return 1.0; }, {}, 7.8e-9, 1e-5, 0.0, 0.0, 0);
    EXPECT_TRUE(std::holds_alternative<dynamics::TransientResult>(r));
    return 7;  // the start acceleration and six steps
}

// The iterative rows expect no analysis at all, since no sparse factor is built for them. The Auto
// rows expect one, so they also pin down that Auto takes the direct path for a block this small.
INSTANTIATE_TEST_SUITE_P(Analyses, OneAnalysis,
                         ::testing::Values(Case{"Plastic", SolveMethod::Auto, 1, plastic},
                                           Case{"Creep", SolveMethod::Direct, 1, creep},
                                           Case{"LargeDeformation", SolveMethod::Auto, 1, large},
                                           Case{"Newmark", SolveMethod::Auto, 1, transient},
                                           Case{"PlasticIterative", SolveMethod::Iterative, 0, plastic},
                                           Case{"NewmarkIterative", SolveMethod::Iterative, 0, transient}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Both runs must end at the same displacements although their linear solvers differ, because
// Newton stops on the residual of the same nonlinear equations.
TEST(OneAnalysis, IterativePlasticityOnTheMultigridMatchesTheDirectAnswer) {
    // A block large enough for the corrections to run on the elastic multigrid.
    auto run = [](SolveMethod method) {
        // 12 x 6 x 6 cells have 13 * 7 * 7 = 637 nodes or 1911 dofs, against 135 dofs in Block.
        const qor_mesh::Mesh mesh = qor_mesh::cuboid(1.0, 0.5, 0.5, 12, 6, 6, qor_mesh::CellType::Hex8);
        ElasticityProblem p{mesh, Material{210e3, 0.3, 1.0, Model::Solid3D}};
        fix(p, [](const auto& x) { return near(x[0], 0); }, 0);
        fix(p, [](const auto& x) { return near(x[1], 0); }, 1);
        fix(p, [](const auto& x) { return near(x[2], 0); }, 2);
        fix(p, [](const auto& x) { return near(x[0], 1); }, 0, 0.004);
        p.solver.method = method;
        const std::vector<double> f{0.5, 1.0};
        auto r = plasticity::solve_plastic(p, plasticity::PlasticMaterial{210e3, 0.3, 250.0, 1000.0}, f, {}, 1e-9, 30);
        // The result is returned by value, as the mesh, the problem and the variant all end with
        // the lambda.
        return std::get<plasticity::PlasticResult>(r);
    };
    const auto direct = run(SolveMethod::Direct);
    const auto iterative = run(SolveMethod::Iterative);
    ASSERT_TRUE(direct.completed);
    ASSERT_TRUE(iterative.completed);
    const auto& a = direct.u;
    const auto& b = iterative.u;
    // The sizes are compared with a fatal check because the loop below indexes both vectors by the
    // length of the first.
    ASSERT_EQ(a.size(), b.size());
    // The largest prescribed displacement is 0.004, so 1e-8 is a few millionths of it. ASSERT
    // stops at the first dof that differs instead of listing up to 1911 of them.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], a[i], 1e-8) << i;
}
