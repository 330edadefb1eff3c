// Beam and shell elements of frame structures: axes, stiffness entries,
// fallbacks, reference angles and the refusals.
#include "ply_fixtures.hpp"
#include "qor_mech/structural/frame_elements.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qor_mech;
using namespace qor_mech::structural;

namespace {

// iy and iz differ so that a mix-up of the bending planes changes the results. A ky of 0 leaves
// shear deformation out.
Beam beam(Vec3 up = {0, 0, 1}, double ky = 0.0) {
    Beam b;
    b.n1 = 0;
    b.n2 = 1;
    b.area = 0.005;
    b.iy = 1e-6;
    b.iz = 4e-6;
    b.j = 3e-6;
    b.ky = b.kz = ky;
    b.e = 210e9;
    b.nu = 0.3;
    b.up = up;
    return b;
}

void expect_vec(const Vec3& a, const Vec3& b) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-15) << i;
}

std::vector<Vec3> kRect{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};

}  // namespace

struct AxesCase {
    Vec3 end, up, ey, ez;
};

class BeamAxes : public ::testing::TestWithParam<AxesCase> {};

TEST_P(BeamAxes, FollowUpOrFallBack) {
    const AxesCase& c = GetParam();
    const std::vector<Vec3> xyz{{0, 0, 0}, c.end};
    const auto f = std::get<Beam::Frame>(beam(c.up).frame(xyz));
    expect_vec(f.axes[1], c.ey);
    expect_vec(f.axes[2], c.ez);
}

// Local y follows up, and local z is the beam axis cross local y: a beam along x with up = z gets
// y = (0, 0, 1) and z = (0, -1, 0). When up is zero or parallel to the beam another axis takes its
// place, global y for the beam along z and global z for the one along x.
INSTANTIATE_TEST_SUITE_P(Cases, BeamAxes,
                         ::testing::Values(AxesCase{{1, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, -1, 0}},
                                           AxesCase{{0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
                                           AxesCase{{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
                                           AxesCase{{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}}));

TEST(Beam, ZeroLengthNamesBothNodes) {
    const std::vector<Vec3> xyz{{1, 1, 1}, {1, 1, 1}};
    EXPECT_EQ(std::get<std::string>(beam().frame(xyz)), "beam between nodes 0 and 1 has zero length");
}

TEST(Beam, StiffnessEntriesWithAndWithoutShear) {
    const Beam b = beam();
    // Each node has six freedoms, three translations and then three rotations: entry 1 is the
    // first node's y displacement and entry 5 its rotation about z. With length 2 the divisors are
    // 2^3 = 8 and 2.
    const Matrix k = b.local_stiffness(2.0);
    EXPECT_DOUBLE_EQ(k[1][1], 12 * b.e * b.iz / 8);
    EXPECT_DOUBLE_EQ(k[5][5], 4 * b.e * b.iz / 2);
    const Beam s = beam({0, 0, 1}, 5.0 / 6.0);
    // 2.6 is 2 * (1 + nu). phi, about 0.0075 here, weighs shear against bending flexibility; at
    // phi = 0 the entries return to the forms above.
    const double g = s.e / 2.6, phi = 12 * s.e * s.iz / (s.ky * g * s.area * 4.0);
    const Matrix ks = s.local_stiffness(2.0);
    EXPECT_DOUBLE_EQ(ks[1][1], 12 * s.e * s.iz / ((1 + phi) * 8));
    EXPECT_DOUBLE_EQ(ks[5][11], (2 - phi) * s.e * s.iz / ((1 + phi) * 2));
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) EXPECT_EQ(ks[i][j], ks[j][i]);
    // Rigid translation and rotation about z produce no forces.
    std::vector<double> rigid{0, 1, 0, 0, 0, 0.5, 0, 1 + 0.5 * 2.0, 0, 0, 0, 0.5};
    // Turning by 0.5 about z lifts the far end by 0.5 * 2 = 1 on top of the translation of 1, so
    // its y displacement is 2.
    for (int i = 0; i < 12; ++i) {
        double f = 0;
        for (int j = 0; j < 12; ++j) f += ks[i][j] * rigid[j];
        EXPECT_NEAR(f, 0.0, 1e-6 * ks[1][1]);
    }
}

TEST(Beam, MassSumsToTheMemberMass) {
    Beam b = beam();
    b.density = 7850;
    const Matrix m = b.local_mass(2.0);
    // Indices 2 and 8 are the z displacements of both ends; summing their four entries applies a
    // unit acceleration to the whole beam, which must meet its full mass of 78.5 kg.
    double sum = 0;
    for (int i : {2, 8})
        for (int j : {2, 8}) sum += m[i][j];
    EXPECT_NEAR(sum, 7850 * 0.005 * 2.0, 1e-9);
}

TEST(Shell, FrameOfAFlatRectangle) {
    Shell s;
    s.nodes = {0, 1, 2, 3};
    s.thickness = 0.01;
    s.e = 70e9;
    s.nu = 0.3;
    const auto f = std::get<Shell::Frame>(s.frame(kRect));
    expect_vec(f.axes[0], {1, 0, 0});
    expect_vec(f.axes[2], {0, 0, 1});
    EXPECT_DOUBLE_EQ(f.corners[0][0], -1.0);
    EXPECT_DOUBLE_EQ(f.corners[2][1], 0.5);
    const Matrix k = std::get<Matrix>(s.local_stiffness_in(f));
    // Rotation about the normal gets only a small artificial stiffness, 1e-4 * E * t * area =
    // 1.4e5. Without it a flat shell would offer no resistance in that freedom and could leave the
    // assembled system singular.
    EXPECT_DOUBLE_EQ(k[5][5], 1e-4 * 70e9 * 0.01 * 2.0);
    // Rigid in-plane and out-of-plane translations are free of forces.
    for (int dof : {0, 1, 2}) {
        for (int i = 0; i < 24; ++i) {
            double r = 0;
            for (int c = 0; c < 4; ++c) r += k[i][6 * c + dof];
            EXPECT_NEAR(r, 0.0, 1e-6 * k[0][0]);
        }
    }
}

TEST(Shell, DegenerateOnALine) {
    Shell s;
    s.nodes = {0, 1, 2, 3};
    const std::vector<Vec3> line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    EXPECT_EQ(std::get<std::string>(s.frame(line)), "degenerate shell element on nodes [0, 1, 2, 3]");
}

TEST(Shell, DegenerateWithACollapsedEdge) {
    // Node 4 repeats the position of node 2 under another index, so the second case is caught only
    // if coordinates are compared and not just indices.
    const std::vector<Vec3> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 0}};
    Shell s;
    for (const auto& [nodes, text] :
         {std::pair{std::array<unsigned, 4>{0, 1, 2, 2}, "degenerate shell element on nodes [0, 1, 2, 2]"},
          std::pair{std::array<unsigned, 4>{0, 1, 2, 4}, "degenerate shell element on nodes [0, 1, 2, 4]"},
          std::pair{std::array<unsigned, 4>{0, 0, 2, 3}, "degenerate shell element on nodes [0, 0, 2, 3]"}}) {
        s.nodes = nodes;
        const auto f = s.frame(square);
        ASSERT_TRUE(std::holds_alternative<std::string>(f));
        EXPECT_EQ(std::get<std::string>(f), text);
    }
}

struct AngleCase {
    Vec3 reference;
    double angle;
};

class ReferenceAngle : public ::testing::TestWithParam<AngleCase> {};

TEST_P(ReferenceAngle, TurnsTheProjectedReferenceOntoE1) {
    Shell s;
    std::vector<composite::Ply> plies{{ply_fixtures::carbon(), 1e-3, 0.0}};
    s.layup = std::get<composite::Laminate>(composite::Laminate::create(plies));
    s.reference = GetParam().reference;
    const Axes axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    EXPECT_NEAR(s.reference_angle(axes), GetParam().angle, 1e-12);
}

// The result is minus the angle of the reference measured from e1: (1, 1, 0) lies at +45 and gives
// -45. A reference along the normal has no projection, and the outcome is then the same as for the
// y axis.
INSTANTIATE_TEST_SUITE_P(Cases, ReferenceAngle,
                         ::testing::Values(AngleCase{{1, 0, 0}, 0.0}, AngleCase{{0, 1, 0}, -90.0},
                                           AngleCase{{1, 1, 0}, -45.0}, AngleCase{{0, -1, 0}, 90.0},
                                           AngleCase{{0, 0, 1}, -90.0}));

TEST(Shell, LaminatesMustBeSymmetric) {
    Shell s;
    s.nodes = {0, 1, 2, 3};
    s.thickness = 2e-3;
    const auto f = std::get<Shell::Frame>(s.frame(kRect));
    std::vector<composite::Ply> unsym{{ply_fixtures::carbon(), 1e-3, 0.0}, {ply_fixtures::carbon(), 1e-3, 90.0}};
    s.layup = std::get<composite::Laminate>(composite::Laminate::create(unsym));
    EXPECT_EQ(std::get<std::string>(s.local_stiffness_in(f)),
              "shells take symmetric laminates only (membrane-bending coupling B is not modelled); make the lay-up "
              "symmetric about the mid-plane");
    // 0/90/0 mirrors about its middle ply, so B vanishes; the 0/90 pair above does not mirror.
    std::vector<composite::Ply> sym{unsym[0], unsym[1], unsym[0]};
    s.layup = std::get<composite::Laminate>(composite::Laminate::create(sym));
    EXPECT_TRUE(std::holds_alternative<Matrix>(s.local_stiffness_in(f)));
}
