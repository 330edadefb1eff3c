// Surface pairing and the staged frictional solve: the grid candidate search
// against testing every box, the pairing's refusals, and the reuse of the
// factorisation while the closed and prescribed sets stay.
#include "analysis_fixtures.hpp"
#include "qor_mech/contact/staged_contact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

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

// Two bodies of one cell type with curved contact faces: a lower block
// 2 x 2 x 1 (2 x 1 in 2D) whose top bulges, and a smaller, differently meshed
// upper block whose domed bottom sits `gap` above it at the centre and hangs
// over the lower block's edge at x = 2. Every node (mid nodes too) is mapped,
// so quadratic facets are curved. Facet sets "low.top" and "up.bottom".
qor_mesh::Mesh curved_bodies(qor_mesh::CellType type, unsigned dim, double gap) {
    const bool solid = dim == 3;
    auto low = solid ? qor_mesh::cuboid(2.0, 2.0, 1.0, 6, 6, 2, type) : qor_mesh::rectangle(2.0, 1.0, 9, 2, type);
    auto up = solid ? qor_mesh::cuboid(1.2, 1.2, 0.5, 5, 4, 2, type) : qor_mesh::rectangle(1.2, 0.5, 5, 2, type);
    const unsigned v = solid ? 2 : 1;  // the vertical axis
    auto r2 = [&](const qor_mesh::Point& x, double cx) {
        return (x[0] - cx) * (x[0] - cx) + (solid ? (x[1] - 1.0) * (x[1] - 1.0) : 0.0);
    };
    for (auto& x : low.nodes) x[v] *= 1.1 - 0.05 * r2(x, 1.0);
    for (auto& x : up.nodes) {
        x[0] += 0.9;
        if (solid) x[1] += 0.4;
        x[v] = 1.1 + gap + x[v] + (1.0 - x[v] / 0.5) * 0.04 * r2(x, 1.5);
    }
    qor_mesh::Mesh m = low;
    m.facet_sets.clear();
    const auto offset = static_cast<std::uint32_t>(low.nodes.size());
    m.nodes.insert(m.nodes.end(), up.nodes.begin(), up.nodes.end());
    for (auto c : up.cells) {
        for (auto& n : c) n += offset;
        m.cells.push_back(c);
    }
    m.facet_sets["low.top"] = low.facet_sets.at(solid ? "front" : "top");
    auto ub = up.facet_sets.at(solid ? "back" : "bottom");
    for (auto& f : ub.facets)
        for (auto& n : f) n += offset;
    m.facet_sets["up.bottom"] = ub;
    return m;
}

void expect_same_pairings(const PairingResult& a, const PairingResult& b) {
    ASSERT_EQ(a.pairings.size(), b.pairings.size());
    EXPECT_EQ(a.mean_master_size, b.mean_master_size);
    for (std::size_t i = 0; i < a.pairings.size(); ++i) {
        const Pairing &p = a.pairings[i], &q = b.pairings[i];
        EXPECT_EQ(p.node, q.node);
        EXPECT_EQ(p.entries, q.entries) << "node " << p.node;
        EXPECT_EQ(p.normal, q.normal) << "node " << p.node;
        EXPECT_EQ(p.t1, q.t1);
        EXPECT_EQ(p.t2, q.t2);
        EXPECT_EQ(p.gap0, q.gap0) << "node " << p.node;
        EXPECT_EQ(p.area, q.area) << "node " << p.node;
        EXPECT_EQ(p.size, q.size);
        EXPECT_EQ(p.penalty, q.penalty);
    }
}

struct Surfaces {
    qor_mesh::CellType type;
    unsigned dim;
    double gap, search;
};

class PrunedPairing : public ::testing::TestWithParam<Surfaces> {};

// The pruned search at any worker count gives the exhaustive search's pairings
// bit for bit: the same facet for every point, so the same weights, gaps and
// normals. The upper body reaches beyond the search distance and over the
// lower body's edge, so some points find no facet.
TEST_P(PrunedPairing, GivesTheExhaustiveSearchAtAnyWorkerCount) {
    const auto [type, dim, gap, search] = GetParam();
    const qor_mesh::Mesh mesh = curved_bodies(type, dim, gap);
    const ElasticityProblem problem(mesh, Material{1000.0, 0.3, 1.0, dim == 3 ? Model::Solid3D : Model::PlaneStrain});
    const std::vector<ContactPair> pairs{{"up.bottom", "low.top", 0.2}};
    const ContactOptions options{.search = search};
    const auto exhaustive = std::get<PairingResult>(pair_surfaces(problem, pairs, options, {.exhaustive = true, .threads = 1}));
    std::set<std::uint32_t> slave_nodes;
    for (const auto& f : mesh.facet_sets.at("up.bottom").facets) slave_nodes.insert(f.begin(), f.end());
    EXPECT_GT(exhaustive.pairings.size(), 4u);
    if (gap < 0.0) {
        EXPECT_LT(exhaustive.pairings.size(), slave_nodes.size());
    }
    bool open = false, closed = false;
    for (const auto& p : exhaustive.pairings) (p.gap0 > 0.0 ? open : closed) = true;
    EXPECT_TRUE(open && (closed || gap > 0.0));
    for (unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
        SCOPED_TRACE(threads);
        expect_same_pairings(std::get<PairingResult>(pair_surfaces(problem, pairs, options, {.threads = threads})),
                             exhaustive);
    }
}

INSTANTIATE_TEST_SUITE_P(StagedContact, PrunedPairing,
                         ::testing::Values(Surfaces{qor_mesh::CellType::Tet10, 3, -0.02, 0.03},
                                           Surfaces{qor_mesh::CellType::Tet10, 3, 0.15, 0.2},
                                           Surfaces{qor_mesh::CellType::Tet4, 3, -0.02, 0.03},
                                           Surfaces{qor_mesh::CellType::Tet4, 3, 0.15, 0.2},
                                           Surfaces{qor_mesh::CellType::Hex8, 3, -0.02, 0.03},
                                           Surfaces{qor_mesh::CellType::Hex8, 3, 0.15, 0.2},
                                           Surfaces{qor_mesh::CellType::Tri6, 2, -0.02, 0.03},
                                           Surfaces{qor_mesh::CellType::Quad9, 2, 0.15, 0.2}));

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

// With no load the frictional increment's residual is zero before any Newton step: the blocks
// at rest are the answer (the run said "not converged"; without friction it said converged).
TEST(StagedContact, NoLoadIsConvergedAtRestWithAndWithoutFriction) {
    Blocks b(6);
    for (double mu : {0.0, 0.3}) {
        auto r = std::get<DeformableContactResult>(solve_deformable_contact_staged(
            b.problem, {{"up.bottom", "low.top", mu}}, ContactOptions{}, {b.stage(0.0, 0.0, 1), b.stage(0.0, 0.0, 2)}));
        EXPECT_TRUE(r.converged) << mu;
        for (double v : r.u) EXPECT_EQ(v, 0.0);
        for (const auto& p : r.points) EXPECT_EQ(p.normal_force, 0.0);
    }
}

// A stage that takes the load off, and one that puts it back: the unloaded increment's forces
// are round-off, against which its residual never fell below the tolerance (40 augmentations
// and "not converged", with friction and without). It is judged against the forces the run
// carried before; the stages around it keep their answers.
TEST(StagedContact, LoadTakenOffAndPutBackIsConverged) {
    Blocks b(6);
    for (double mu : {0.0, 0.3}) {
        const std::vector<ContactPair> pairs{{"up.bottom", "low.top", mu}};
        auto solve = [&](std::vector<LoadStage> stages) {
            return std::get<DeformableContactResult>(
                solve_deformable_contact_staged(b.problem, pairs, ContactOptions{}, stages));
        };
        const auto off = solve({b.stage(0.0, -10.0, 1), b.stage(0.0, 0.0, 1)});
        EXPECT_TRUE(off.converged) << mu;
        EXPECT_LT(off.augmentations, 10u) << mu;
        double total = 0.0;
        for (const auto& p : off.points) total += p.normal_force;
        EXPECT_LT(std::fabs(total), 1e-10 * 10.0) << mu;
        // Held by friction the upper block is back where it started; without, it floats free.
        if (mu > 0) {
            for (double v : off.u) EXPECT_LT(std::fabs(v), 1e-12);
        }
        const auto once = solve({b.stage(0.0, -10.0, 1)});
        const auto back = solve({b.stage(0.0, -10.0, 1), b.stage(0.0, 0.0, 1), b.stage(0.0, -10.0, 1)});
        EXPECT_TRUE(back.converged) << mu;
        ASSERT_EQ(back.u.size(), once.u.size());
        // the lower block (its 9 x 5 nodes first), clamped, takes the same deformation
        for (std::size_t d = 0; d < 2 * 9 * 5; ++d) EXPECT_NEAR(back.u[d], once.u[d], 1e-9) << mu << " dof " << d;
    }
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

// A kept factor gets the steps a new one took and half as many again, never
// fewer than 20 (two blocks sheared in 2D need up to 20 on kept factors) nor
// more than one restart cycle.
TEST(StagedContact, KeptFactorStepsFollowTheLastNewFactor) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 20}, {8, 20}, {13, 20}, {14, 21},
                                                         {26, 39}, {27, 40}, {80, 40}};
    for (auto [fresh, kept] : cases) EXPECT_EQ(kept_factor_steps(fresh), kept) << fresh;
}

// Pressed, then sheared in three increments while sticking: the kept factors
// converge within the budget: no more factors or steps than without one.
TEST(StagedContact, ShearedBlocksKeepTheirFactors) {
    Blocks b(6);
    const std::vector<ContactPair> pairs{{"up.bottom", "low.top", 0.3}};
    auto r = std::get<DeformableContactResult>(solve_deformable_contact_staged(
        b.problem, pairs, ContactOptions{}, {b.stage(0.0, -10.0, 1), b.stage(2.0, -10.0, 3)}));
    EXPECT_TRUE(r.converged);
    EXPECT_LE(r.factorisations, 2u);
    EXPECT_LE(r.krylov_steps, 60u);
}
