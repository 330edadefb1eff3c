// Frictionless contact with a rigid plane: a block pressed on the plane y = 0
// (force balance, one analysis of the pattern for all solves), an empty
// surface and the refusals.
#include "analysis_fixtures.hpp"
#include "qor_mech/contact/rigid_plane.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace qor_mech;
using namespace qor_mech::contact;
using analysis_fixtures::fix;
using analysis_fixtures::near;

namespace {

constexpr std::array<double, 3> kOrigin{0.0, 0.0, 0.0}, kUp{0.0, 1.0, 0.0};

// 2 x 1 plane-stress block, x held at x = 0, a downward point load on the
// middle top node; the bottom nodes rest on the plane y = 0.
struct Block {
    // The mesh must be declared before the problem, which is initialised from it. The 0.25 spacing
    // puts a node exactly at x = 1, y = 1, where the load goes.
    qor_mesh::Mesh mesh = qor_mesh::rectangle(2.0, 1.0, 8, 4, qor_mesh::CellType::Quad4);
    ElasticityProblem problem{mesh, Material{1000.0, 0.25, 1.0, Model::PlaneStress}};
    Block() {
        // Only component 0 is fixed, so vertical support has to come from contact alone.
        fix(problem, [](const auto& x) { return near(x[0], 0); }, 0);
        const auto top = analysis_fixtures::nodes_where(mesh, [](const auto& x) {
            return near(x[0], 1.0) && near(x[1], 1.0);
        });
        problem.point_loads.push_back(PointLoad{top.at(0), Vec3{0.0, -5.0, 0.0}});
    }
};

TEST(RigidPlane, ForcesBalanceTheLoadOnOneAnalysis) {
    Block b;
    // std::get throws if the solver returned its error string instead of a result, which fails the
    // test.
    auto r = std::get<ContactResult>(solve_rigid_plane_contact(b.problem, "bottom", kOrigin, kUp, 1e4, 1e-10, 50));
    EXPECT_GT(r.augmentations, 2u);
    EXPECT_LE(r.max_penetration, 1e-10);
    // Contact is the only vertical support, so the nodal forces must add up to the applied 5. The
    // bound is 1e-9 relative to that load.
    EXPECT_NEAR(std::accumulate(r.forces.begin(), r.forces.end(), 0.0), 5.0, 5e-9);
    // Contact can push but not pull, so a negative force would mean a node is being held down on
    // the plane.
    for (double f : r.forces) EXPECT_GE(f, 0.0);
    // Every solve refactors the values; the ordering and analysis are made once.
    EXPECT_EQ(r.analyses, 1u);
    EXPECT_EQ(r.factorisations, r.solves);
    EXPECT_GE(r.solves, r.augmentations);
}

TEST(RigidPlane, EmptySurfaceIsOneLinearSolve) {
    Block b;
    // The set is added after the problem was built, and the solve must still find it by name.
    b.mesh.node_sets["none"] = {};
    // With no contact nodes nothing else stops vertical rigid motion, so the bottom is fixed in y
    // to keep the stiffness matrix non-singular.
    fix(b.problem, [](const auto& x) { return near(x[1], 0); }, 1);
    // A tolerance of zero is accepted here, and the penetration of an empty surface meets it
    // exactly.
    auto r = std::get<ContactResult>(solve_rigid_plane_contact(b.problem, "none", kOrigin, kUp, 100.0, 0.0, 50));
    EXPECT_EQ(r.augmentations, 1u);
    EXPECT_EQ(r.solves, 1u);
    EXPECT_TRUE(r.forces.empty());
    EXPECT_EQ(r.max_penetration, 0.0);
}

// One row of the refusal table. The defaulted fields come last, so a row spells out the point,
// penalty or tolerance only when that is the input under test.
struct Refusal {
    const char* surface;
    std::array<double, 3> normal;
    bool thermal;
    const char* message;
    std::array<double, 3> point = kOrigin;
    double penalty = 100.0, tol = 1e-9;
};

class RigidPlaneRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(RigidPlaneRefusals, Table) {
    Block b;
    // set_temperature returns something that tests false on success. The assertion stops the test
    // if the thermal setup itself is refused.
    if (GetParam().thermal) {
        ASSERT_FALSE(b.problem.set_temperature(std::vector<double>(b.mesh.nodes.size(), 1.0), 1e-5));
    }
    auto r = solve_rigid_plane_contact(b.problem, GetParam().surface, GetParam().point, GetParam().normal,
                                       GetParam().penalty, GetParam().tol, 50);
    // This has to be an ASSERT, since the std::get below would throw on a successful result.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), GetParam().message);
}

// Each row spoils one input and leaves the others valid, so the message identifies the check that
// fired. The normal {0, 0, 1} has unit length but no component in the plane of the 2D mesh, so it
// counts as zero. The NaN rows matter because NaN compares false with everything and would slip
// past a plain "<= 0" test. Zero is refused as a penalty but not as a tolerance, so the tolerance
// rows use -1 and infinity.
INSTANTIATE_TEST_SUITE_P(
    RigidPlane, RigidPlaneRefusals,
    ::testing::Values(
        Refusal{"bottom", kUp, true,
                "thermal strain is available in linear static and buckling analyses, not in contact analysis"},
        Refusal{"nowhere", kUp, false, "no set 'nowhere'"},
        Refusal{"bottom", {0.0, 0.0, 1.0}, false, "the contact plane normal must be non-zero and finite"},
        Refusal{"bottom", {NAN, 1.0, 0.0}, false, "the contact plane normal must be non-zero and finite"},
        Refusal{"bottom", kUp, false, "the point of the contact plane must be finite", {0.0, NAN, 0.0}},
        Refusal{"bottom", kUp, false, "the contact penalty must be positive and finite, not 0", kOrigin, 0.0},
        Refusal{"bottom", kUp, false, "the contact penalty must be positive and finite, not -1", kOrigin, -1.0},
        Refusal{"bottom", kUp, false, "the contact penalty must be positive and finite, not NaN", kOrigin, NAN},
        Refusal{"bottom", kUp, false, "the contact tolerance must be zero or positive and finite, not -1", kOrigin,
                100.0, -1.0},
        Refusal{"bottom", kUp, false, "the contact tolerance must be zero or positive and finite, not inf", kOrigin,
                100.0, INFINITY}));

}  // namespace
