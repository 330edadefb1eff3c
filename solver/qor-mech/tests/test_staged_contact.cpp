// Surface pairing and the staged frictional solve: the grid candidate search
// against testing every box, the pairing's refusals, and the reuse of the
// factorisation while the closed and prescribed sets stay.
#include "analysis_fixtures.hpp"
#include "qor_mech/contact/staged_contact.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qor_mech;
using namespace qor_mech::friction;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

TEST(ContactCandidates, GridGivesTheBruteForceListsOnRandomBoxes) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> pos(0.0, 10.0), len(0.0, 0.8);
    auto boxes = [&](std::size_t n, bool flat) {
        std::vector<std::array<Vec3, 2>> out(n);
        for (auto& b : out)
            for (int i = 0; i < 3; ++i) {
                b[0][i] = flat && i == 2 ? 0.0 : pos(gen);
                b[1][i] = b[0][i] + (flat && i == 2 ? 0.0 : len(gen));
            }
        return out;
    };
    for (bool flat : {false, true}) {
        const auto masters = boxes(400, flat), slaves = boxes(300, flat);
        const auto grid = box_candidates(masters, slaves, false);
        EXPECT_EQ(grid, box_candidates(masters, slaves, true));
        std::size_t found = 0;
        for (const auto& l : grid) found += l.size();
        EXPECT_GT(found, 0u);
    }
}

// Two plane-stress blocks, the upper one (2 x 0.5, nu x 3 cells) resting on
// the lower one (2 x 1, 8 x 4 cells), whose bottom is clamped; facet sets
// "low.top" and "up.bottom". gap: the distance between them.
qor_mesh::Mesh two_blocks(unsigned nu, double gap = 0.0) {
    auto low = qor_mesh::rectangle(2.0, 1.0, 8, 4, qor_mesh::CellType::Quad4);
    auto up = qor_mesh::rectangle(2.0, 0.5, nu, 3, qor_mesh::CellType::Quad4);
    qor_mesh::Mesh m = low;
    m.facet_sets.clear();
    m.node_sets.clear();
    const auto offset = static_cast<std::uint32_t>(low.nodes.size());
    for (auto x : up.nodes) m.nodes.push_back({x[0], x[1] + 1.0 + gap, 0.0});
    for (auto c : up.cells) {
        for (auto& n : c) n += offset;
        m.cells.push_back(c);
    }
    m.facet_sets["low.top"] = low.facet_sets.at("top");
    m.facet_sets["low.bottom"] = low.facet_sets.at("bottom");
    auto ub = up.facet_sets.at("bottom");
    for (auto& f : ub.facets)
        for (auto& n : f) n += offset;
    m.facet_sets["up.bottom"] = ub;
    auto ut = up.facet_sets.at("top");
    for (auto& f : ut.facets)
        for (auto& n : f) n += offset;
    m.facet_sets["up.top"] = ut;
    m.node_sets["empty"] = {};
    return m;
}

struct Blocks {
    qor_mesh::Mesh mesh;
    ElasticityProblem problem;
    explicit Blocks(unsigned nu, double gap = 0.0)
        : mesh(two_blocks(nu, gap)), problem(mesh, Material{1000.0, 0.3, 1.0, Model::PlaneStress}) {
        fix(problem, [](const auto& x) { return near(x[1], 0.0); }, 0);
        fix(problem, [](const auto& x) { return near(x[1], 0.0); }, 1);
    }
    // Downward force fy and sideways fx spread over the upper top nodes.
    LoadStage stage(double fx, double fy, std::size_t increments) const {
        LoadStage s{std::vector<double>(mesh.nodes.size() * 2, 0.0), problem.fixed, increments};
        const auto top = analysis_fixtures::nodes_where(mesh, [](const auto& x) { return x[1] > 1.4; });
        for (auto n : top) {
            s.load[n * 2] += fx / static_cast<double>(top.size());
            s.load[n * 2 + 1] += fy / static_cast<double>(top.size());
        }
        return s;
    }
};

TEST(StagedContact, StickingBlockRefactorsOnlyWhenTheClosedSetChanges) {
    Blocks b(6);
    const std::vector<ContactPair> pairs{{"up.bottom", "low.top", 0.3}};
    auto r = std::get<DeformableContactResult>(solve_deformable_contact_staged(
        b.problem, pairs, ContactOptions{}, {b.stage(0.0, -10.0, 1), b.stage(0.5, -10.0, 2)}));
    EXPECT_TRUE(r.converged);
    for (const auto& p : r.points) EXPECT_EQ(p.status, ContactStatus::Stick);
    EXPECT_EQ(r.analyses, 1u);
    // All pairings start and stay closed under one prescribed set: one factor.
    EXPECT_EQ(r.factorisations, 1u);
    EXPECT_GT(r.iterations, 1u);
}

// The automatic choice factorises whenever the factor fits in memory: a
// default direct budget the factor exceeds (as a 52.6k-unknown contact
// exceeded 40M entries) no longer sends every solve to the iterative form;
// a budget the caller set, or the iterative method, still does.
struct Budget {
    SolveMethod method;
    std::uint64_t direct_entries;
    bool given;
    bool factorised;
};

class StagedContactSolver : public ::testing::TestWithParam<Budget> {};

TEST_P(StagedContactSolver, FactorisesUnlessTheCallerSaysOtherwise) {
    Blocks b(6);
    b.problem.solver.method = GetParam().method;
    b.problem.solver.direct_entries = GetParam().direct_entries;
    b.problem.solver.direct_entries_given = GetParam().given;
    const std::vector<ContactPair> pairs{{"up.bottom", "low.top", 0.3}};
    auto r = std::get<DeformableContactResult>(solve_deformable_contact_staged(
        b.problem, pairs, ContactOptions{}, {b.stage(0.0, -10.0, 1), b.stage(0.5, -10.0, 2)}));
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.factorisations > 0, GetParam().factorised);
    for (const auto& p : r.points) EXPECT_EQ(p.status, ContactStatus::Stick);
}

INSTANTIATE_TEST_SUITE_P(Budgets, StagedContactSolver,
                         ::testing::Values(Budget{SolveMethod::Auto, 40000000, false, true},
                                           Budget{SolveMethod::Auto, 1, false, true},
                                           Budget{SolveMethod::Auto, 1, true, false},
                                           Budget{SolveMethod::Iterative, 40000000, false, false}));

TEST(StagedContact, ZeroAugmentationsSolveNothing) {
    Blocks b(6);
    auto r = std::get<DeformableContactResult>(solve_deformable_contact_staged(
        b.problem, {{"up.bottom", "low.top", 0.0}}, ContactOptions{.max_augmentations = 0},
        {b.stage(0.0, -10.0, 1)}));
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.factorisations, 0u);
    for (double v : r.u) EXPECT_EQ(v, 0.0);
}

struct Refusal {
    std::vector<ContactPair> pairs;
    ContactOptions options;
    double gap;
    const char* message;
};

class StagedContactRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(StagedContactRefusals, Table) {
    Blocks b(3, GetParam().gap);
    auto r = solve_deformable_contact_staged(b.problem, GetParam().pairs, GetParam().options, {b.stage(0, -1, 1)});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), GetParam().message);
}

const std::vector<ContactPair> kPair{{"up.bottom", "low.top", 0.3}};

INSTANTIATE_TEST_SUITE_P(
    StagedContact, StagedContactRefusals,
    ::testing::Values(
        Refusal{{}, {}, 0.0, "no contact pairs"},
        Refusal{kPair, {.penalty = 0.0}, 0.0, "contact options: steps, penalty and tolerance must be positive"},
        Refusal{kPair, {.tol = NAN}, 0.0, "contact options: steps, penalty and tolerance must be positive"},
        Refusal{kPair, {.search = 0.0}, 0.0, "the contact search distance must be positive"},
        Refusal{{{"up.bottom", "low.top", -0.1}}, {}, 0.0, "the friction coefficient must be zero or positive"},
        Refusal{{{"up.bottom", "low.top", NAN}}, {}, 0.0, "the friction coefficient must be zero or positive"},
        Refusal{{{"up.bottom", "nope", 0.0}}, {}, 0.0, "no facet set named 'nope'"},
        Refusal{{{"nope", "nada", 0.0}}, {}, 0.0, "no facet set named 'nada'"},
        Refusal{{{"up.bottom", "low.top", 0.0}}, {.search = 0.01}, 0.1,
                "no part of a slave surface lies over its master surface: check the contact sets and the search "
                "distance"}));

TEST(StagedContact, MinusZeroFrictionIsFrictionless) {
    Blocks b(3);
    auto r = solve_deformable_contact_staged(b.problem, {{"up.bottom", "low.top", -0.0}}, {}, {b.stage(0, -1, 1)});
    ASSERT_TRUE(std::holds_alternative<DeformableContactResult>(r));
    for (const auto& p : std::get<DeformableContactResult>(r).points) EXPECT_EQ(p.status, ContactStatus::Slip);
}

TEST(StagedContact, AdjustToTouchClosesSmallGaps) {
    Blocks b(3, 0.3);
    auto open = std::get<PairingResult>(pair_surfaces(b.problem, kPair, ContactOptions{.search = 0.5}));
    for (const auto& p : open.pairings) EXPECT_NEAR(p.gap0, 0.3, 1e-12);
    auto touch = std::get<PairingResult>(
        pair_surfaces(b.problem, kPair, ContactOptions{.search = 0.5, .adjust_to_touch = 0.5}));
    for (const auto& p : touch.pairings) EXPECT_EQ(p.gap0, 0.0);
}

}  // namespace
