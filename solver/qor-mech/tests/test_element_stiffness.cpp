/*
 * Checks the stiffness matrices, condensed loads and strains of solid finite elements against
 * exact solutions and against slower reference sums. Parameterised suites build a distorted cell
 * or a small patch, ask the solid routines for K and the internal modes, then feed displacements
 * back through strain with those same modes. Physical properties are compared within tolerances
 * scaled to the largest entry, while alternative kernels for the same numbers are compared bit for
 * bit. Several tests flip the hex8_avx2 switch, which outlives a single kernel call, so they put
 * it back when they are done. Workspaces are reused across cells on purpose, because data left
 * over from an earlier cell would then show up as a difference.
 */
#include "qor_mech/solid/element_stiffness.hpp"

#include "fe_support.hpp"
#include "qor_mech/composite/orthotropic.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "solid/b_matrix.hpp"
#include "solid/b_pattern.hpp"
#include "element/shape.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/solid/internal_modes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace qor_mech;
using fe_support::kCells;
using qor_mesh::CellType;

// The two switches are requests. Where a cell type has no such modes the element must ignore them,
// so a Config with both set is valid for any cell, and the tests work out for themselves which
// modes to expect.
struct Config {
    CellType type;
    bool incompatible;
    bool bubble;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in failure
// messages, so it has to stay in the namespace of Config.
void PrintTo(const Config& c, std::ostream* os) {
    *os << qor_mesh::name(c.type) << (c.incompatible ? " incompatible" : "") << (c.bubble ? " bubble" : "");
}

// Test names must be unique within a suite. The suffixes keep the four combinations apart: no
// switch ends in _Plain, both switches give _Inc_Bubble.
std::string config_name(const ::testing::TestParamInfo<Config>& info) {
    return std::string(qor_mesh::name(info.param.type)) + (info.param.incompatible ? "_Inc" : "") +
           (info.param.bubble ? "_Bubble" : "") +
           (!info.param.incompatible && !info.param.bubble ? "_Plain" : "");
}

// Four configurations for each cell type, with m read as two bits: 0 is plain, 1 is incompatible,
// 2 is bubble and 3 is both. Combinations that a type ignores are included, so that ignoring them
// is tested too.
std::vector<Config> all_configs() {
    std::vector<Config> out;
    for (CellType t : kCells)
        for (int m = 0; m < 4; ++m) out.push_back({t, (m & 1) != 0, (m & 2) != 0});
    return out;
}

// Natural points inside the reference cell, away from the rule points.
std::vector<Vec3> probe_points(CellType t) {
    const unsigned d = qor_mesh::cell_dim(t);
    // Simplices use natural coordinates that are not negative and sum to at most 1, as in 0.6 +
    // 0.15 + 0.1 = 0.85. The other types take points within [-1, 1]. A new simplex type must be
    // added to this list, or its probe points would fall outside the cell.
    const bool simplex = t == CellType::Tri3 || t == CellType::Tri6 || t == CellType::Tet4 || t == CellType::Tet10;
    std::vector<Vec3> pts = simplex ? std::vector<Vec3>{{0.1, 0.2, 0.3}, {0.6, 0.15, 0.1}, {0.25, 0.25, 0.25}}
                                    : std::vector<Vec3>{{0.0, 0.0, 0.0}, {-0.7, 0.4, 0.2}, {0.9, -0.85, -0.6}};
    // Plane cells have no third natural coordinate, so the components from d upwards are cleared:
    // for d = 2 the point (0.1, 0.2, 0.3) becomes (0.1, 0.2, 0).
    for (auto& p : pts)
        for (unsigned c = d; c < 3; ++c) p[c] = 0.0;
    return pts;
}

// A plane thickness other than 1 makes a factor that is left out or applied twice visible in K and
// in the energy. For solids the factor is neutral.
double thickness(CellType t) { return qor_mesh::cell_dim(t) == 2 ? 0.7 : 1.0; }

// The stiffness of a configuration on the given nodes of its cell.
solid::ElementStiffness config_stiffness(const Config& c, const std::vector<Vec3>& nodes,
                                         const solid::ElementLoads& loads = {}) {
    // D is 3 by 3 in the plane (two normal strains and one shear) and 6 by 6 in space, and the
    // size passed next to it has to match.
    const unsigned d = qor_mesh::cell_dim(c.type);
    return solid::stiffness_with_loads(c.type, nodes, d, fe_support::d_matrix(d), d == 2 ? 3 : 6, thickness(c.type),
                                       c.incompatible, c.bubble, loads);
}

class StiffnessConfig : public ::testing::TestWithParam<Config> {};

// A translation or rotation must cause neither nodal forces nor strain. K u is measured against
// max|K| times max|u|, because what remains is rounding that grows with both. The strain is
// measured against max|u| alone.
TEST_P(StiffnessConfig, RigidMotionsInNullSpaceAndStrainFree) {
    const Config c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type);
    const auto es = config_stiffness(c, nodes);
    const double kmax = fe_support::max_abs(es.stiffness);
    // The pointer is null when nothing was condensed, which strain accepts as a plain cell. It
    // points into es, so es has to outlive every use of modes.
    const auto* modes = es.internal ? &*es.internal : nullptr;
    for (const auto& u : fe_support::rigid_modes(nodes, d)) {
        const auto f = fe_support::matvec(es.stiffness, u);
        EXPECT_LT(fe_support::max_abs(f), 1e-13 * kmax * fe_support::max_abs(u));
        for (const auto& p : probe_points(c.type)) {
            const auto s = solid::strain(c.type, nodes, d, u, p, modes);
            EXPECT_LT(fe_support::max_abs(s.strain), 1e-13 * fe_support::max_abs(u));
        }
    }
}

// The strains of several points at once are strain's at each, bit for bit.
TEST_P(StiffnessConfig, StrainsOfSeveralPointsAreStrainAtEach) {
    const Config c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type);
    const auto es = config_stiffness(c, nodes);
    const auto* modes = es.internal ? &*es.internal : nullptr;
    std::vector<double> u(nodes.size() * d);
    // Values repeat with period 7 from -0.02 to 0.04. They follow no linear field, so the strains
    // differ from point to point and a result stored under the wrong point would be noticed.
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = 0.01 * double(i % 7) - 0.02;
    const std::vector<Vec3> points = probe_points(c.type);
    const auto all = solid::strains(c.type, nodes, d, u, points, modes);
    ASSERT_EQ(all.size(), points.size());
    for (std::size_t p = 0; p < points.size(); ++p) {
        EXPECT_EQ(all[p].strain, solid::strain(c.type, nodes, d, u, points[p], modes).strain);
        EXPECT_EQ(all[p].point.det_j, solid::strain(c.type, nodes, d, u, points[p], modes).point.det_j);
    }
}

// Compares K with its transpose without a tolerance, so the two triangles must hold identical
// numbers and not just close ones. It also pins down which switches take effect for which cell and
// how large the internal data then is.
TEST_P(StiffnessConfig, ExactlySymmetricWithInternalModesAsActive) {
    const Config c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type);
    const auto es = config_stiffness(c, nodes);
    const std::size_t n = nodes.size() * d;
    ASSERT_EQ(es.stiffness.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(es.stiffness[i].size(), n);
        for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(es.stiffness[i][j], es.stiffness[j][i]);
    }
    EXPECT_TRUE(es.loads.empty());
    // Incompatible modes exist for Quad4 and Hex8. The bubble exists for these and also for Tri6
    // and Tet10. Any other type must return no internal modes, whatever the switches say.
    const bool inc = c.incompatible && (c.type == CellType::Quad4 || c.type == CellType::Hex8);
    const bool bub = c.bubble && (c.type == CellType::Quad4 || c.type == CellType::Hex8 || c.type == CellType::Tri6 ||
                                  c.type == CellType::Tet10);
    ASSERT_EQ(es.internal.has_value(), inc || bub);
    if (es.internal) {
        // There are d * d incompatible amplitudes and d bubble amplitudes. Quad4 with both has 4 +
        // 2 = 6, Hex8 with both has 9 + 3 = 12, and Tri6 with its bubble has 2. The coupling has
        // one row per amplitude and one column per nodal degree of freedom.
        const std::size_t n_a = (inc ? d * d : 0) + (bub ? d : 0);
        EXPECT_EQ(es.internal->incompatible_modes, inc);
        EXPECT_EQ(es.internal->bubble, bub);
        ASSERT_EQ(es.internal->coupling.rows(), n_a);
        EXPECT_EQ(es.internal->coupling.cols(), n);
        // Without loads the offset is still there at full length and filled with exact zeros, so
        // users of the modes need no special case for an unloaded cell.
        EXPECT_EQ(es.internal->load_offset, std::vector<double>(n_a, 0.0));
    }
}

// Single distorted cell: a linear field gives zero internal amplitudes, the
// exact constant strain everywhere and the energy t V eps.D.eps.
TEST_P(StiffnessConfig, LinearFieldGivesConstantStrain) {
    const Config c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type);
    const auto dm = fe_support::d_matrix(d);
    const double t = thickness(c.type);
    const auto es = solid::stiffness_with_loads(c.type, nodes, d, dm, d == 2 ? 3 : 6, t, c.incompatible, c.bubble);
    const fe_support::LinearField field{d};
    const auto u = field.nodal(nodes);
    const auto eps = field.strain();
    const auto* modes = es.internal ? &*es.internal : nullptr;
    if (modes) {
        // The coupling times u is the part of the amplitudes that the nodal displacements drive.
        // If it did not vanish for a linear field, the modes would add a strain to one that the
        // nodes already represent exactly, and the patch test below would fail.
        for (std::size_t i = 0; i < modes->coupling.rows(); ++i) {
            double a = 0.0;
            for (std::size_t j = 0; j < u.size(); ++j) a += modes->coupling(i, j) * u[j];
            EXPECT_NEAR(a, 0.0, 1e-13);
        }
    }
    // The probe points lie away from the integration points, so the rule points are appended.
    // Constant strain must hold both where stiffness is summed and in between.
    auto points = probe_points(c.type);
    for (const auto& q : element::gauss_cell_rule(c.type)) points.push_back({q[0], q[1], q[2]});
    for (const auto& p : points) {
        const auto s = solid::strain(c.type, nodes, d, u, p, modes);
        ASSERT_EQ(s.strain.size(), eps.size());
        for (std::size_t i = 0; i < eps.size(); ++i) EXPECT_NEAR(s.strain[i], eps[i], 1e-12) << i;
    }
    // The reference energy uses a rule chosen separately from the one behind K. For a plane cell
    // the sum of weight times det J is the area, which is why the thickness t enters later as a
    // factor of its own.
    double volume = 0.0, ede = 0.0;
    for (const auto& q : element::gauss_cell_rule(c.type, 3))
        volume += q[3] * element::eval_cell(c.type, nodes, {q[0], q[1], q[2]}, d).det_j;
    for (std::size_t i = 0; i < eps.size(); ++i)
        for (std::size_t j = 0; j < eps.size(); ++j) ede += eps[i] * dm[i][j] * eps[j];
    const auto ku = fe_support::matvec(es.stiffness, u);
    // This is u.K.u without the usual factor one half. The reference t V eps.D.eps leaves it out
    // as well, so the two agree directly.
    double energy = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) energy += u[i] * ku[i];
    EXPECT_NEAR(energy, t * volume * ede, 1e-12 * t * volume * ede);
}

// A uniform initial strain equal to the strain of a linear field u0: the
// element load vector is K u0, and u0 with the load offset recovers e0.
TEST_P(StiffnessConfig, UniformInitialStrainLoadsEqualStiffnessTimesFreeExpansion) {
    const Config c = GetParam();
    const unsigned d = qor_mesh::cell_dim(c.type);
    const auto nodes = fe_support::distorted_cell(c.type);
    const fe_support::LinearField field{d};
    const auto e0 = field.strain();
    solid::ElementLoads loads;
    // The function returns the same strain at every point and holds e0 by reference, so e0 must
    // stay alive until the stiffness call below has returned.
    loads.initial_strain = [&](const element::EvalPoint&) { return e0; };
    const auto es = config_stiffness(c, nodes, loads);
    const auto u0 = field.nodal(nodes);
    const auto ku = fe_support::matvec(es.stiffness, u0);
    ASSERT_EQ(es.loads.size(), u0.size());
    const double scale = fe_support::max_abs(ku);
    for (std::size_t i = 0; i < ku.size(); ++i) EXPECT_NEAR(es.loads[i], ku[i], 1e-12 * scale) << i;
    const auto* modes = es.internal ? &*es.internal : nullptr;
    for (const auto& p : probe_points(c.type)) {
        // The result is the total strain, with the initial strain not subtracted. A cell that has
        // expanded freely by u0 therefore shows e0 here and not zero.
        const auto s = solid::strain(c.type, nodes, d, u0, p, modes);
        for (std::size_t i = 0; i < e0.size(); ++i) EXPECT_NEAR(s.strain[i], e0[i], 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(AllCells, StiffnessConfig, ::testing::ValuesIn(all_configs()), config_name);

// Small distorted patches: the boundary nodes follow a linear field, the
// interior nodes are solved for; the interior must follow the field and every
// cell must show the constant strain.
class PatchTest : public ::testing::TestWithParam<Config> {};

// Assembles K over the patch, prescribes the linear field on the boundary nodes and solves for the
// interior ones. This goes beyond the single-cell tests: neighbouring distorted cells must also
// balance each other at the nodes they share.
TEST_P(PatchTest, LinearFieldReproducedExactly) {
    const Config c = GetParam();
    const auto patch = fe_support::make_patch(c.type, 3);
    const unsigned d = patch.dim;
    const auto dm = fe_support::d_matrix(d);
    const std::size_t n_dof = patch.nodes.size() * d;
    const double t = thickness(c.type);
    Matrix k = zero_matrix(n_dof, n_dof);
    std::vector<solid::ElementStiffness> cells;
    for (std::size_t e = 0; e < patch.cells.size(); ++e) {
        cells.push_back(solid::stiffness_with_loads(c.type, patch.cell_nodes(e), d, dm, d == 2 ? 3 : 6, t,
                                                    c.incompatible, c.bubble));
        // Local degree of freedom a * d + i of a cell goes to cn[a] * d + i of the patch. In the
        // plane, component 1 of patch node 5 is row 5 * 2 + 1 = 11. Contributions are added, since
        // cells share nodes.
        const auto& cn = patch.cells[e];
        for (std::size_t a = 0; a < cn.size(); ++a)
            for (std::size_t b = 0; b < cn.size(); ++b)
                for (unsigned i = 0; i < d; ++i)
                    for (unsigned j = 0; j < d; ++j)
                        k[cn[a] * d + i][cn[b] * d + j] += cells.back().stiffness[a * d + i][b * d + j];
    }
    const fe_support::LinearField field{d};
    const auto exact = field.nodal(patch.nodes);
    std::vector<std::size_t> free;
    for (std::size_t n = 0; n < patch.nodes.size(); ++n)
        if (!patch.boundary[n])
            for (unsigned i = 0; i < d; ++i) free.push_back(n * d + i);
    // With no interior node the solution would simply be the prescribed values, and the test would
    // pass without having solved anything.
    ASSERT_FALSE(free.empty());
    std::vector<double> u(n_dof, 0.0);
    for (std::size_t n = 0; n < patch.nodes.size(); ++n)
        if (patch.boundary[n])
            for (unsigned i = 0; i < d; ++i) u[n * d + i] = exact[n * d + i];
    Matrix kff = zero_matrix(free.size(), free.size());
    std::vector<double> rhs(free.size(), 0.0);
    // Moves the known boundary displacements to the right-hand side: rhs = -K_fb u_b. The inner
    // sum runs over all columns, which is correct because the free entries of u are still zero
    // here. The solution must therefore be written back after this loop.
    for (std::size_t a = 0; a < free.size(); ++a) {
        for (std::size_t b = 0; b < free.size(); ++b) kff[a][b] = k[free[a]][free[b]];
        for (std::size_t j = 0; j < n_dof; ++j) rhs[a] -= k[free[a]][j] * u[j];
    }
    const auto x = qor_linalg::dense_solve(kff, rhs).value();
    for (std::size_t a = 0; a < free.size(); ++a) u[free[a]] = x[a];
    for (std::size_t i = 0; i < n_dof; ++i) EXPECT_NEAR(u[i], exact[i], 1e-12) << "dof " << i;
    const auto eps = field.strain();
    for (std::size_t e = 0; e < patch.cells.size(); ++e) {
        // Gathers the cell's displacements in the order of its own node list, the order in which
        // its stiffness and coupling are laid out.
        std::vector<double> ue;
        for (std::size_t n : patch.cells[e])
            for (unsigned i = 0; i < d; ++i) ue.push_back(u[n * d + i]);
        const auto* modes = cells[e].internal ? &*cells[e].internal : nullptr;
        for (const auto& p : probe_points(c.type)) {
            const auto s = solid::strain(c.type, patch.cell_nodes(e), d, ue, p, modes);
            for (std::size_t i = 0; i < eps.size(); ++i) EXPECT_NEAR(s.strain[i], eps[i], 1e-12);
        }
    }
}

// Lists just the combinations that change the element: four for Quad4 and Hex8, two for Tri6 and
// Tet10 (plain and bubble), one for any other type. Switches without effect would repeat the same
// patch solve.
std::vector<Config> patch_configs() {
    std::vector<Config> out;
    for (CellType t : kCells) {
        out.push_back({t, false, false});
        if (t == CellType::Quad4 || t == CellType::Hex8) {
            out.push_back({t, true, false});
            out.push_back({t, true, true});
        }
        if (t == CellType::Quad4 || t == CellType::Hex8 || t == CellType::Tri6 || t == CellType::Tet10)
            out.push_back({t, false, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllCells, PatchTest, ::testing::ValuesIn(patch_configs()), config_name);

// The plain path against B^T D B formed with b_matrix and atdc.
class PlainPath : public ::testing::TestWithParam<CellType> {};

TEST_P(PlainPath, MatchesDenseTripleProduct) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const auto nodes = fe_support::distorted_cell(t);
    Matrix dm = fe_support::d_matrix(d);
    // The index of the coupled shear is 2 in the plane and 4 in space. Both mirrored entries get
    // the same value, because D has to stay symmetric for K to be symmetric.
    dm[0][d == 2 ? 2 : 4] = dm[d == 2 ? 2 : 4][0] = 0.05;  // a full, anisotropic D
    const auto es = solid::stiffness_with_loads(t, nodes, d, dm, dm.size(), 0.9, false, false);
    Matrix ref = zero_matrix(nodes.size() * d, nodes.size() * d);
    // The factor of each point is the rule weight times det J times the thickness 0.9, the same
    // thickness as in the call above. atdc adds to ref, so ref has to start at zero.
    for (const auto& q : element::gauss_cell_rule(t)) {
        const auto ep = element::eval_cell(t, nodes, {q[0], q[1], q[2]}, d);
        const auto b = solid::b_matrix(ep.shape_gradients, d);
        solid::atdc(b, dm, b, q[3] * ep.det_j * 0.9, ref);
    }
    const double scale = fe_support::max_abs(ref);
    for (std::size_t i = 0; i < ref.size(); ++i)
        for (std::size_t j = 0; j < ref.size(); ++j) EXPECT_NEAR(es.stiffness[i][j], ref[i][j], 1e-14 * scale);
}

INSTANTIATE_TEST_SUITE_P(Cells, PlainPath, ::testing::ValuesIn(kCells), fe_support::TypeName());

// A plain cell's strain is b_matrix times u summed over B's columns in
// ascending order, bit for bit (each component's own terms, none of
// another's), with entries of u of both signs, zeros and widely apart sizes,
// and with an infinite or NaN entry (B's zeros make every component NaN).
TEST_P(PlainPath, StrainIsBTimesUBitForBit) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const auto nodes = fe_support::distorted_cell(t);
    std::vector<double> finite(nodes.size() * d);
    // Gives entry 1 the value -1.37 * 2^-23, entry 2 the value 1.74 * 2^-16 and entry 3 zero. The
    // exponents run from -30 to 26, so rounding depends on the order of the additions and a sum
    // taken in another order is likely to differ in its last bits.
    for (std::size_t i = 0; i < finite.size(); ++i)
        finite[i] = i % 5 == 3 ? 0.0 : (i % 2 == 0 ? 1.0 : -1.0) * std::ldexp(1.0 + 0.37 * double(i), int(i % 9) * 7 - 30);
    std::vector<double> infinite = finite, nan = finite;
    // The infinity sits in the second component of the first node and the NaN in the first
    // component of the second node. An implementation that skips the structural zeros of B would
    // miss that 0 times infinity is NaN, and would differ here.
    infinite[1] = std::numeric_limits<double>::infinity();
    nan[d] = std::numeric_limits<double>::quiet_NaN();
    for (const auto& u : {finite, infinite, nan}) {
        for (const auto& p : probe_points(t)) {
            const auto ep = element::eval_cell(t, nodes, p, d);
            const auto b = solid::b_matrix(ep.shape_gradients, d);
            std::vector<double> want(b.size());
            for (std::size_t i = 0; i < b.size(); ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < u.size(); ++j) s += b[i][j] * u[j];
                want[i] = s;
            }
            const auto got = solid::strain(t, nodes, d, u, p).strain;
            ASSERT_EQ(got.size(), want.size());
            // The bits are compared because == would not do: a NaN is unequal to itself, and 0.0
            // equals -0.0.
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << "component " << i;
        }
    }
}

// PointStrains gives strain's numbers bit for bit at every node of the cell,
// its buffers reused from another cell before, for finite, infinite and NaN
// displacements; and strain's errors for a cell of too few nodes and a cell
// turned inside out.
TEST_P(PlainPath, PointStrainsAreStrainsBitForBit) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const std::vector<Vec3> xis = element::node_natural_coords(t);
    // The object is built for a cell type and a fixed list of natural points. Afterwards at()
    // takes an index into that list, while nodes and displacements may change from call to call.
    const solid::PointStrains ps(t, xis);
    ASSERT_EQ(ps.size(), xis.size());
    std::vector<Vec3> gradients;
    std::vector<double> eps;
    // The undistorted cell comes between two distorted ones, and the displacements are scaled by 1
    // + amount as well. No two passes share data, so values left in gradients or eps from the pass
    // before cannot match by chance of equal input.
    for (double amount : {0.15, 0.0, 0.08}) {
        const auto nodes = fe_support::distorted_cell(t, amount);
        std::vector<double> u(nodes.size() * d);
        for (std::size_t i = 0; i < u.size(); ++i)
            u[i] = (i % 3 == 0 ? -1.0 : 1.0) * std::ldexp(1.0 + 0.29 * double(i), int(i % 7) * 5 - 20) * (1.0 + amount);
        std::vector<double> infinite = u, nan = u;
        infinite[2] = -std::numeric_limits<double>::infinity();
        nan[0] = std::numeric_limits<double>::quiet_NaN();
        for (const auto& uu : {u, infinite, nan})
            for (std::size_t p = 0; p < xis.size(); ++p) {
                const auto want = solid::strain(t, nodes, d, uu, xis[p]).strain;
                ps.at(nodes, d, uu, p, gradients, eps);
                ASSERT_EQ(eps.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(eps[i]), std::bit_cast<std::uint64_t>(want[i]))
                        << "node " << p << ", component " << i << ", distortion " << amount;
            }
    }
    // Turns a call into the text of its exception, or "no error" if it returns, so that two calls
    // can be compared by how they fail.
    const auto message = [&](auto&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    auto nodes = fe_support::distorted_cell(t);
    const std::vector<double> u(nodes.size() * d, 1e-3);
    // Two ways to break the cell: the last node is dropped, or x is negated, which mirrors the
    // cell and makes det J negative. The displacements keep the length of the complete cell in
    // both cases.
    const std::vector<Vec3> short_cell(nodes.begin(), nodes.end() - 1);
    std::vector<Vec3> turned = nodes;
    for (auto& x : turned) x[0] = -x[0];
    for (const auto& cell : {short_cell, turned}) {
        const std::string want = message([&] { solid::strain(t, cell, d, u, xis[0]); });
        // Makes sure the reference really fails. Otherwise two calls that both succeed would give
        // equal texts and pass the comparison below.
        EXPECT_NE(want, "no error");
        EXPECT_EQ(message([&] { ps.at(cell, d, u, 0, gradients, eps); }), want);
    }
}

// The workspace kernel gives stiffness_with_loads' numbers bit for bit, also
// when its workspace has served another cell before, with a D whose entries
// all differ (a strain row taken for another shows), portable and for AVX2.
TEST_P(PlainPath, WorkspaceKernelIsBitForBitTheSame) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    Matrix dm = fe_support::d_matrix(d);
    dm[0][d == 2 ? 2 : 4] = dm[d == 2 ? 2 : 4][0] = 0.05;
    Matrix full = fe_support::d_matrix(d);
    // The off-diagonal term is 0.002 (1 + r)(1 + c), for example 0.012 at r = 1, c = 2. It is
    // unchanged when r and c are swapped, so D stays symmetric while its rows become different
    // from each other.
    for (std::size_t r = 0; r < full.size(); ++r)
        for (std::size_t c = 0; c < full.size(); ++c)
            full[r][c] += r == c ? 0.01 * double(r) : 0.002 * double(1 + r + c + r * c);
    // Called without an argument, hex8_avx2 reads the switch; with one, it sets it. The starting
    // value is kept to decide whether the AVX2 pass can run and to restore it at the end.
    const bool had_avx2 = solid::hex8_avx2();
    for (const bool avx2 : {true, false}) {
        if (avx2 && !had_avx2) continue;
        solid::hex8_avx2(avx2);
        // The workspace and k live through six cells, two matrices D times three distortions, so
        // from the second cell on the kernel starts from used buffers.
        solid::KernelWork work;
        SmallMatrix k;
        for (const Matrix& dd : {dm, full})
            for (double amount : {0.0, 0.08, 0.15}) {
                const auto nodes = fe_support::distorted_cell(t, amount);
                // The reference is computed under the same switch setting as the kernel. This test
                // thus compares the two entry points with each other; whether AVX2 and portable
                // code agree is checked in the tests of the solid kernels.
                const auto es = solid::stiffness_with_loads(t, nodes, d, dd, dd.size(), 0.9, false, false);
                solid::stiffness_into(t, nodes, d, dd, dd.size(), 0.9, work, k);
                ASSERT_EQ(k.rows(), es.stiffness.size());
                for (std::size_t i = 0; i < k.rows(); ++i)
                    for (std::size_t j = 0; j < k.cols(); ++j)
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(k(i, j)), std::bit_cast<std::uint64_t>(es.stiffness[i][j]))
                            << "entry " << i << ", " << j << " of a cell distorted by " << amount
                            << (avx2 ? " (AVX2)" : " (portable)");
            }
    }
    solid::hex8_avx2(had_avx2);
}

// The incompatible-mode kernel against the condensation summed point by
// point (K_uu, K_ua, K_aa from B, G and D at every rule point, K_aa solved
// for each column of K_au), on distorted cells with an anisotropic D; and the
// same numbers bit for bit from a workspace that served other cells before.
class CondensedKernel : public ::testing::TestWithParam<CellType> {};

TEST_P(CondensedKernel, EqualsThePointByPointCondensation) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    Matrix coupled = fe_support::d_matrix(d);
    coupled[0][d == 2 ? 2 : 4] = coupled[d == 2 ? 2 : 4][0] = 0.05;
    // Every entry of D distinct: a strain row taken for another shows.
    Matrix full = fe_support::d_matrix(d);
    for (std::size_t r = 0; r < full.size(); ++r)
        for (std::size_t c = 0; c < full.size(); ++c)
            full[r][c] += r == c ? 0.01 * double(r) : 0.002 * double(1 + r + c + r * c);
    // Serves all six combinations of D and distortion, in contrast to the workspace named fresh,
    // which is created anew for each of them.
    solid::CondensedWork reused;
    for (const Matrix& dm : {coupled, full})
    for (double amount : {0.0, 0.08, 0.15}) {
        const auto nodes = fe_support::distorted_cell(t, amount);
        const std::size_t n = nodes.size() * d, n_a = d * d;
        Matrix kuu = zero_matrix(n, n), kua = zero_matrix(n, n_a), kaa = zero_matrix(n_a, n_a);
        // internal_matrix needs the geometry at the cell centre in addition to the current point,
        // so it is evaluated once before the loop over the rule.
        const auto ep0 = element::eval_cell(t, nodes, {0.0, 0.0, 0.0}, d);
        for (const auto& q : element::gauss_cell_rule(t)) {
            const Vec3 xi{q[0], q[1], q[2]};
            const auto ep = element::eval_cell(t, nodes, xi, d);
            const double f = q[3] * ep.det_j * 0.9;
            const Matrix b = solid::b_matrix(ep.shape_gradients, d);
            const Matrix g = solid::internal_matrix(t, ep, &ep0, xi, d, true, false).g;
            // Builds the blocks of the uncondensed system, with sizes n by n, n by n_a and n_a by
            // n_a. For Hex8 that is n = 24 displacements and n_a = 9 amplitudes. K_au is not
            // formed, being the transpose of K_ua.
            solid::atdc(b, dm, b, f, kuu);
            solid::atdc(b, dm, g, f, kua);
            solid::atdc(g, dm, g, f, kaa);
        }
        Matrix coupling = zero_matrix(n_a, n);
        for (std::size_t j = 0; j < n; ++j) {
            // Row j of K_ua is column j of K_au, so it can serve as the right-hand side directly.
            // The solutions form coupling = K_aa^-1 K_au.
            const auto x = qor_linalg::dense_solve(kaa, kua[j]);
            ASSERT_TRUE(x.has_value());
            for (std::size_t i = 0; i < n_a; ++i) coupling[i][j] = (*x)[i];
        }
        const double scale = fe_support::max_abs(kuu);
        solid::CondensedWork fresh;
        SmallMatrix k, k_fresh;
        solid::InternalModes modes, modes_fresh;
        solid::condensed_into(t, nodes, d, dm, dm.size(), 0.9, reused, k, &modes);
        solid::condensed_into(t, nodes, d, dm, dm.size(), 0.9, fresh, k_fresh, &modes_fresh);
        // A matrix of the right size kept from an earlier cell: every entry is written anew.
        SmallMatrix stale(n, n, std::numeric_limits<double>::quiet_NaN());
        // The null pointer asks for the stiffness without the modes, which must not change its
        // bits. Any entry of stale that was only added to, or left out, would stay NaN and fail
        // the comparison below.
        solid::condensed_into(t, nodes, d, dm, dm.size(), 0.9, fresh, stale, nullptr);
        ASSERT_EQ(k.rows(), n);
        ASSERT_EQ(modes.coupling.rows(), n_a);
        ASSERT_EQ(modes.coupling.cols(), n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // Eliminating the amplitudes leaves K = K_uu - K_ua K_aa^-1 K_au. This reference
                // sums in a different order from the kernel, hence the tolerance; symmetry and the
                // reuse of workspaces are held to exact equality.
                double cond = kuu[i][j];
                for (std::size_t a = 0; a < n_a; ++a) cond -= kua[i][a] * coupling[a][j];
                EXPECT_NEAR(k(i, j), cond, 1e-13 * scale) << i << ", " << j << " distorted by " << amount;
                EXPECT_EQ(k(i, j), k(j, i));
                ASSERT_EQ(std::bit_cast<std::uint64_t>(k(i, j)), std::bit_cast<std::uint64_t>(k_fresh(i, j)));
                ASSERT_EQ(std::bit_cast<std::uint64_t>(stale(i, j)), std::bit_cast<std::uint64_t>(k_fresh(i, j)));
            }
        const double cscale = fe_support::max_abs(coupling);
        for (std::size_t i = 0; i < n_a; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                EXPECT_NEAR(modes.coupling(i, j), coupling[i][j], 1e-12 * cscale) << i << ", " << j;
                ASSERT_EQ(modes.coupling(i, j), modes_fresh.coupling(i, j));
            }
        EXPECT_EQ(modes.load_offset, std::vector<double>(n_a, 0.0));
        EXPECT_TRUE(modes.incompatible_modes);
        EXPECT_FALSE(modes.bubble);
    }
}

// The solid kernels of hex8 and tet10 (K from the gradient products summed
// over the points, by fused multiply-adds) against B^T D B summed point by
// point with b_matrix and atdc, within 1e-12 of K's largest entry, for each
// kind of D that reaches them: isotropic, an orthotropic solid turned about
// z (every shear coupled), and an elastic-plastic tangent D - (D n)(D n)^T /
// (n D n + H) (full). K is exactly symmetric; the AVX2 build gives the
// portable bits; a cell with a thermal load keeps the bits of K without.
struct SolidKernelCase {
    // The material text selects the branch in solid_d and also becomes part of the test name, so
    // it may contain only characters that are allowed there.
    CellType type;
    const char* material;
};

// Any name other than the first two yields the elastic-plastic tangent, so a misspelt material
// would quietly test that one.
Matrix solid_d(const std::string& material) {
    if (material == "isotropic") return fe_support::d_matrix(3, 210000.0, 0.3);
    if (material == "orthotropic") {
        composite::Orthotropic o;
        o.E1 = 140000.0, o.E2 = 10000.0, o.E3 = 9000.0;
        o.nu12 = 0.3, o.nu13 = 0.28, o.nu23 = 0.45;
        o.G12 = 5000.0, o.G13 = 4800.0, o.G23 = 3500.0;
        // The angle is no multiple of a right angle. At such a multiple the terms between in-plane
        // normal strains and shear would vanish and the kernel would not be tested on them.
        const composite::Mat6 c = o.c_bar(30.0);
        Matrix d = zero_matrix(6, 6);
        for (std::size_t r = 0; r < 6; ++r)
            for (std::size_t s = 0; s < 6; ++s) d[r][s] = c[r][s];
        return d;
    }
    Matrix d = fe_support::d_matrix(3, 210000.0, 0.3);
    // The normal entries sum to 0.6 - 0.2 - 0.4 = 0, so the flow keeps the volume, as in metal
    // plasticity.
    const double n[6] = {0.6, -0.2, -0.4, 0.3, 0.5, -0.25};  // a flow direction, engineering shears
    double dn[6] = {}, ndn = 0.0;
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t s = 0; s < 6; ++s) dn[r] += d[r][s] * n[s];
        ndn += n[r] * dn[r];
    }
    // A positive h keeps the tangent positive definite. Along n the remaining stiffness is ndn -
    // ndn^2 / (ndn + h) = ndn h / (ndn + h), which would drop to zero for h = 0.
    const double h = 2000.0;
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t s = 0; s < 6; ++s) d[r][s] -= dn[r] * dn[s] / (ndn + h);
    return d;
}

class SolidKernels : public ::testing::TestWithParam<SolidKernelCase> {};

TEST_P(SolidKernels, GradientSumsAreThePointByPointTripleProduct) {
    const CellType t = GetParam().type;
    const Matrix dm = solid_d(GetParam().material);
    const std::size_t n = qor_mesh::nodes_per_cell(t) * 3;
    const bool had_avx2 = solid::hex8_avx2();
    for (double amount : {0.0, 0.08, 0.15}) {
        const auto nodes = fe_support::distorted_cell(t, amount);
        Matrix ref = zero_matrix(n, n);
        for (const auto& q : element::gauss_cell_rule(t)) {
            const auto ep = element::eval_cell(t, nodes, {q[0], q[1], q[2]}, 3);
            solid::atdc(solid::b_matrix(ep.shape_gradients, 3), dm, solid::b_matrix(ep.shape_gradients, 3),
                        q[3] * ep.det_j * 0.9, ref);
        }
        const double scale = fe_support::max_abs(ref);
        std::vector<std::vector<std::uint64_t>> bits;
        // The portable pass comes first and is not skipped, so bits[0] holds the portable result.
        // bits[1] exists only where AVX2 is available.
        for (const bool avx2 : {false, true}) {
            if (avx2 && !had_avx2) continue;
            solid::hex8_avx2(avx2);
            solid::KernelWork work;
            SmallMatrix k;
            solid::stiffness_into(t, nodes, 3, dm, dm.size(), 0.9, work, k);
            ASSERT_EQ(k.rows(), n);
            std::vector<std::uint64_t> b(n * n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    EXPECT_NEAR(k(i, j), ref[i][j], 1e-12 * scale) << i << ", " << j << " distorted by " << amount;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(k(i, j)), std::bit_cast<std::uint64_t>(k(j, i)));
                    b[i * n + j] = std::bit_cast<std::uint64_t>(k(i, j));
                }
            bits.push_back(std::move(b));
        }
        // The switch is restored before the call with loads below. That result may come from
        // either build, and comparing it with bits[0] relies on both giving the same bits.
        solid::hex8_avx2(had_avx2);
        if (bits.size() == 2) {
            EXPECT_EQ(bits[0], bits[1]) << "AVX2 and portable, distorted by " << amount;
        }
        // A thermal strain adds loads, and leaves K as it is.
        solid::ElementLoads loads;
        // The strain varies with x and y, so the loads depend on evaluating it at the right
        // positions instead of once per cell.
        loads.initial_strain = [](const element::EvalPoint& ep) {
            return std::vector<double>{1e-4 * ep.position[0], -2e-5, 3e-5, 0.0, 1e-5 * ep.position[1], 0.0};
        };
        const auto es = solid::stiffness_with_loads(t, nodes, 3, dm, dm.size(), 0.9, false, false, loads);
        ASSERT_EQ(es.loads.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(es.stiffness[i][j]), bits[0][i * n + j]) << i << ", " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Materials, SolidKernels,
                         ::testing::Values(SolidKernelCase{CellType::Hex8, "isotropic"},
                                           SolidKernelCase{CellType::Hex8, "orthotropic"},
                                           SolidKernelCase{CellType::Hex8, "tangent"},
                                           SolidKernelCase{CellType::Tet10, "isotropic"},
                                           SolidKernelCase{CellType::Tet10, "orthotropic"},
                                           SolidKernelCase{CellType::Tet10, "tangent"}),
                         [](const ::testing::TestParamInfo<SolidKernelCase>& i) {
                             return std::string(qor_mesh::name(i.param.type)) + "_" + i.param.material;
                         });

TEST(Hex8Kernels, Avx2BuildsGiveThePortableBits) {
    if (!solid::hex8_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const CellType t = CellType::Hex8;
    Matrix dm = fe_support::d_matrix(3);
    dm[0][4] = dm[4][0] = 0.05;
    // Collects the results of one run: the condensed and the plain stiffness, the modes, and the
    // nine amplitudes of a Hex8. alpha gets its size here, before condensed_amplitudes writes to
    // it.
    struct Out {
        SmallMatrix k, plain;
        solid::InternalModes modes;
        std::vector<double> alpha = std::vector<double>(9);
    };
    auto run = [&](bool avx2, double amount) {
        solid::hex8_avx2(avx2);
        const auto nodes = fe_support::distorted_cell(t, amount);
        std::vector<double> u(24);
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::sin(0.7 * double(i) + amount);
        solid::CondensedWork w;
        Out o;
        solid::condensed_into(t, nodes, 3, dm, dm.size(), 0.9, w, o.k, &o.modes);
        // Runs after condensed_into, with the same cell, D and thickness and with the workspace
        // that call has filled. Keep this order and these arguments together.
        solid::condensed_amplitudes(t, nodes, 3, dm, dm.size(), 0.9, w, u, o.alpha);
        solid::KernelWork plain;
        solid::stiffness_into(t, nodes, 3, dm, dm.size(), 0.9, plain, o.plain);
        return o;
    };
    // Integer copies of the bits let EXPECT_EQ compare whole arrays while still telling 0.0 from
    // -0.0.
    auto bits = [](const double* v, std::size_t n) {
        std::vector<std::uint64_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::bit_cast<std::uint64_t>(v[i]);
        return b;
    };
    for (double amount : {0.0, 0.08, 0.15}) {
        const Out a = run(true, amount), p = run(false, amount);
        EXPECT_EQ(bits(a.k.data(), 24 * 24), bits(p.k.data(), 24 * 24)) << amount;
        EXPECT_EQ(bits(a.plain.data(), 24 * 24), bits(p.plain.data(), 24 * 24)) << amount;
        EXPECT_EQ(bits(a.modes.coupling.data(), 9 * 24), bits(p.modes.coupling.data(), 9 * 24)) << amount;
        EXPECT_EQ(bits(a.alpha.data(), 9), bits(p.alpha.data(), 9)) << amount;
    }
    // The last run left the switch off. Setting it to true restores the earlier state, since the
    // test is skipped at the top when the switch is off.
    solid::hex8_avx2(true);
}

// The hex8 and tet10 maps four points at a time, portable and for AVX2,
// against the point-by-point map: the same bits; false where a det J is not
// positive. The tet10 rule (27 points) is padded to 28 by its last point.
TEST(Hex8Kernels, PointsMappedTogetherGiveThePointByPointBits) {
    using Map = bool (*)(std::size_t, const double*, const Vec3*, Vec3*, double*);
    using Lanes = void (*)(const std::vector<std::vector<Vec3>>&, std::vector<double>&);
    struct Case {
        CellType t;
        Lanes lanes;
        std::vector<Map> maps;
        std::size_t fold;              // the node swapped with node 0 to fold the cell
        std::vector<double> amounts;   // distortions that leave every det J positive
    };
    // Hex8 is also tested at distortion 0.3. Tet10 stops at 0.15, as every listed amount has to
    // keep det J positive for the ASSERT_TRUE below. Folding swaps node 0 with node 6 for Hex8 and
    // with node 1 for Tet10.
    std::vector<Case> cases{
        {CellType::Hex8, solid::pattern::natural_lanes, {solid::pattern::map_points_hex8}, 6, {0.0, 0.08, 0.15, 0.3}},
        {CellType::Tet10, solid::pattern::natural_lanes_tet10, {solid::pattern::map_points_tet10}, 1, {0.0, 0.08, 0.15}}};
#if defined(__x86_64__)
    // Two guards are needed: the preprocessor one because the AVX2 functions are named just for
    // x86-64 builds, and this one because the processor running the test may lack the
    // instructions.
    if (solid::hex8_avx2()) {
        cases[0].maps.push_back(solid::pattern::map_points_hex8_avx2);
        cases[1].maps.push_back(solid::pattern::map_points_tet10_avx2);
    }
#endif
    for (const Case& c : cases) {
        const CellType t = c.t;
        const std::size_t nn = qor_mesh::nodes_per_cell(t);
        const auto rule = element::gauss_cell_rule(t);
        // Rounds up to whole groups of four: 27 points give (27 + 3) / 4 * 4 = 28, and 8 points
        // stay 8. The gradient and determinant arrays need the padded length, because the map
        // writes the padding as well.
        const std::size_t padded = (rule.size() + 3) / 4 * 4;
        std::vector<std::vector<Vec3>> nat;
        for (const auto& q : rule) nat.push_back(element::shape(t, {q[0], q[1], q[2]}).derivatives);
        std::vector<double> lanes;
        c.lanes(nat, lanes);
        ASSERT_EQ(lanes.size(), padded * nn * 3);
        for (Map map : c.maps)
            for (double amount : c.amounts) {
                auto nodes = fe_support::distorted_cell(t, amount);
                // A cell a thousand times smaller and shifted from the origin loses digits when
                // coordinates are combined. Even a small change in the order of operations then
                // tends to show in the bits.
                for (auto& x : nodes) x = {x[0] * 1e-3 + 7.0, x[1] * 1e-3 - 3.0, x[2] * 1e-3 + 0.1};  // far from 0
                std::vector<Vec3> grads(padded * nn);
                std::vector<double> det(padded);
                ASSERT_TRUE(map(padded, lanes.data(), nodes.data(), grads.data(), det.data())) << qor_mesh::name(t) << " " << amount;
                // Runs over the true rule points, leaving out the padding, which has no point of
                // its own in the rule.
                for (std::size_t p = 0; p < rule.size(); ++p) {
                    std::array<Vec3, 3> inv{};
                    std::vector<Vec3> g(nn);
                    const double dj = element::map_gradients(t, nodes, nat[p], 3, inv, g);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(det[p]), std::bit_cast<std::uint64_t>(dj)) << amount;
                    for (unsigned a = 0; a < nn; ++a)
                        for (unsigned k = 0; k < 3; ++k)
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(grads[p * nn + a][k]),
                                      std::bit_cast<std::uint64_t>(g[a][k]))
                                << qor_mesh::name(t) << " " << amount << " point " << p << " node " << a;
                }
                // This spoils nodes, so it has to come after the comparisons. The next distortion
                // starts from a new cell.
                std::swap(nodes[0], nodes[c.fold]);  // folded: some det J not positive
                EXPECT_FALSE(map(padded, lanes.data(), nodes.data(), grads.data(), det.data())) << qor_mesh::name(t);
            }
    }
}

// A folded cell leaves the map four points at a time for the point-by-point
// one, which reports it as stiffness_with_loads does.
TEST(Hex8Kernels, WorkspaceKernelReportsAFoldedTet10) {
    const CellType t = CellType::Tet10;
    auto nodes = fe_support::distorted_cell(t, 0.08);
    std::swap(nodes[0], nodes[1]);
    const Matrix d = fe_support::d_matrix(3);
    std::string expected, got;
    try {
        (void)solid::stiffness_with_loads(t, nodes, 3, d, d.size(), 1.0, false, false);
    } catch (const std::exception& e) {
        expected = e.what();
    }
    solid::KernelWork work;
    SmallMatrix k;
    // A valid cell goes first, so the folded one meets a workspace already set up for this cell
    // type and the error cannot stem from missing preparation.
    solid::stiffness_into(t, fe_support::distorted_cell(t, 0.08), 3, d, d.size(), 1.0, work, k);  // work made ready
    try {
        solid::stiffness_into(t, nodes, 3, d, d.size(), 1.0, work, k);
    } catch (const std::exception& e) {
        got = e.what();
    }
    // If neither call threw, both texts would be empty and equal. This line rules that out.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
}

// With D = 0 the matrix K_aa is zero and cannot be solved. The kernel must report this as a
// UserError with exactly this text; an exception of another type is not caught here and fails the
// test.
TEST_P(CondensedKernel, ZeroStiffnessIsASingularInternalModeMatrix) {
    const CellType t = GetParam();
    const unsigned d = qor_mesh::cell_dim(t);
    const Matrix zero = zero_matrix(d == 2 ? 3 : 6, d == 2 ? 3 : 6);
    solid::CondensedWork work;
    SmallMatrix k;
    solid::InternalModes modes;
    try {
        solid::condensed_into(t, fe_support::distorted_cell(t, 0.08), d, zero, zero.size(), 1.0, work, k, &modes);
        FAIL() << "no error";
    } catch (const qor::UserError& e) {
        EXPECT_STREQ(e.what(), "singular internal-mode matrix");
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, CondensedKernel, ::testing::Values(CellType::Quad4, CellType::Hex8),
                         fe_support::TypeName());

TEST(Stiffness, UnitSquareQuad4Entry) {
    const std::vector<Vec3> sq = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const auto es = solid::stiffness_with_loads(CellType::Quad4, sq, 2, fe_support::d_matrix(2, 1.0, 0.0), 3, 1.0,
                                                false, false);
    EXPECT_NEAR(es.stiffness[0][0], 0.5, 1e-15);  // int (1-y)^2 + (1-x)^2 / 2
    // With E = 1 and nu = 0 the shear modulus is 1/2, and the normal terms do not couple x with y.
    // What remains is 1/2 times the integral of (1-x)(1-y) over the square, 1/2 * 1/4 = 0.125. The
    // entry above is 1/3 + 1/2 * 1/3 = 0.5.
    EXPECT_NEAR(es.stiffness[0][1], 0.125, 1e-15);
}

TEST(Stiffness, SwitchesIgnoredWhereTheyDoNotApply) {
    for (CellType t : {CellType::Tri3, CellType::Tet4, CellType::Quad9}) {
        const unsigned d = qor_mesh::cell_dim(t);
        const auto nodes = fe_support::distorted_cell(t);
        const auto dm = fe_support::d_matrix(d);
        const auto plain = solid::stiffness_with_loads(t, nodes, d, dm, dm.size(), 1.0, false, false);
        const auto both = solid::stiffness_with_loads(t, nodes, d, dm, dm.size(), 1.0, true, true);
        EXPECT_FALSE(both.internal.has_value());
        // Compared exactly: a switch that does not apply must lead to the same arithmetic, not
        // merely to a similar matrix.
        EXPECT_EQ(plain.stiffness, both.stiffness);
    }
    // Tri6 and Tet10 take no incompatible modes: the bubble alone
    const auto nodes = fe_support::distorted_cell(CellType::Tri6);
    const auto es = solid::stiffness_with_loads(CellType::Tri6, nodes, 2, fe_support::d_matrix(2), 3, 1.0, true, true);
    ASSERT_TRUE(es.internal.has_value());
    EXPECT_FALSE(es.internal->incompatible_modes);
    EXPECT_EQ(es.internal->coupling.rows(), 2u);
}

// Plain and condensed paths agree for a parallelogram under a linear field.
TEST(Stiffness, PlainAndCondensedAgreeOnParallelogram) {
    const auto nodes = fe_support::affine_cell(CellType::Quad4);
    const auto dm = fe_support::d_matrix(2);
    const fe_support::LinearField field{2};
    const auto u = field.nodal(nodes);
    const auto plain = solid::stiffness_with_loads(CellType::Quad4, nodes, 2, dm, 3, 1.0, false, false);
    // Each pair sets at least one switch, and Quad4 supports both, so internal has a value and may
    // be dereferenced below without a test.
    for (const auto& [inc, bub] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        const auto cond = solid::stiffness_with_loads(CellType::Quad4, nodes, 2, dm, 3, 1.0, inc, bub);
        for (const Vec3 p : {Vec3{0.3, -0.4, 0}, Vec3{-0.9, 0.8, 0}}) {
            const auto a = solid::strain(CellType::Quad4, nodes, 2, u, p).strain;
            const auto b = solid::strain(CellType::Quad4, nodes, 2, u, p, &*cond.internal).strain;
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-13);
        }
        // condensation only softens: u^T K u never above the plain element's
        std::vector<double> w(u.size());
        // An irregular field sets the internal modes to work. A linear one would give zero
        // amplitudes and equal energies, and the strict comparison below would fail.
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = fe_support::wobble(i, 99);
        const auto kp = fe_support::matvec(plain.stiffness, w), kc = fe_support::matvec(cond.stiffness, w);
        double ep = 0.0, ec = 0.0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            ep += w[i] * kp[i];
            ec += w[i] * kc[i];
        }
        // Condensing minimises the energy over the amplitudes, and zero amplitudes give the plain
        // element. On a parallelogram det J is constant, so the raised bubble rule changes nothing
        // in K_uu and the comparison is not blurred by integration error. The energy stays
        // positive as w is no rigid motion.
        EXPECT_LT(ec, ep);
        EXPECT_GT(ec, 0.0);
    }
}

// Incompatible modes soften bending: a Quad4 beam segment in pure bending.
TEST(Stiffness, IncompatibleModesRemoveParasiticShearInBending) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    const auto dm = fe_support::d_matrix(2, 1.0, 0.0);
    // u = x y', v = -x^2/2: pure bending about the mid-line (y' = y - 0.5)
    std::vector<double> u;
    // At the corners x - 1 is 1 or -1, so v is -0.5 at each node and its curvature is lost between
    // them. The first node gets u = (-1)(-0.5) = 0.5.
    for (const auto& x : nodes) {
        u.push_back((x[0] - 1.0) * (x[1] - 0.5));
        u.push_back(-(x[0] - 1.0) * (x[0] - 1.0) / 2.0);
    }
    auto energy = [&](bool inc) {
        const auto es = solid::stiffness_with_loads(CellType::Quad4, nodes, 2, dm, 3, 1.0, inc, false);
        const auto ku = fe_support::matvec(es.stiffness, u);
        double e = 0.0;
        for (std::size_t i = 0; i < u.size(); ++i) e += u[i] * ku[i];
        return e;
    };
    // exact bending energy: int (y')^2 dA = 2 * (1/12) for E = 1
    EXPECT_NEAR(energy(true), 2.0 / 12.0, 1e-12);
    // The plain element keeps a false shear strain of x - 1. Its energy is 1/6 from bending plus
    // 1/2 * 2/3 = 1/3 from shear, 0.5 in total and thus three times the exact value. The bound of
    // 0.25 lies well below that.
    EXPECT_GT(energy(false), 1.5 * 2.0 / 12.0);
}

// Raised rules with the bubble: the initial-strain function sees every point.
TEST(Stiffness, BubbleRulePointCounts) {
    struct Case {
        CellType type;
        bool incompatible, bubble;
        int points;
    };
    // The bubble raises the rule from 4 to 9 points for Quad4, from 8 to 27 for Hex8 and from 27
    // to 125 for Tet10. Incompatible modes alone leave 4 and 8 points.
    for (const Case& c : {Case{CellType::Tri6, false, true, 16}, Case{CellType::Tet10, false, true, 125},
                          Case{CellType::Quad4, false, true, 9}, Case{CellType::Hex8, true, true, 27},
                          Case{CellType::Quad4, true, false, 4}, Case{CellType::Hex8, true, false, 8},
                          Case{CellType::Tet10, false, false, 27}}) {
        const unsigned d = qor_mesh::cell_dim(c.type);
        // The counter relies on one call per rule point. Being atomic, it would stay correct even
        // if the points were evaluated on several threads.
        std::atomic<int> calls{0};
        solid::ElementLoads loads;
        loads.initial_strain = [&](const element::EvalPoint&) {
            ++calls;
            return std::vector<double>(d == 2 ? 3 : 6, 0.0);
        };
        solid::stiffness_with_loads(c.type, fe_support::distorted_cell(c.type), d, fe_support::d_matrix(d),
                                    d == 2 ? 3 : 6, 1.0, c.incompatible, c.bubble, loads);
        EXPECT_EQ(calls.load(), c.points) << qor_mesh::name(c.type);
    }
}

// Body forces load only the bubble dofs; a translation carries no net
// condensed load out of them.
TEST(Stiffness, BodyForceEntersThroughTheBubbleOnly) {
    solid::ElementLoads loads;
    loads.body_force = [](const Vec3& x) { return Vec3{1.0 + x[0], -2.0, 0.5}; };
    const auto quad = fe_support::distorted_cell(CellType::Quad4);
    const auto dm = fe_support::d_matrix(2);
    const auto inc = solid::stiffness_with_loads(CellType::Quad4, quad, 2, dm, 3, 1.0, true, false, loads);
    // A body force produces no element loads without a bubble, even when incompatible modes are
    // present. Callers get an empty vector and not one filled with zeros, so they must not index
    // it unchecked.
    EXPECT_TRUE(inc.loads.empty());
    const auto plain = solid::stiffness_with_loads(CellType::Quad4, quad, 2, dm, 3, 1.0, false, false, loads);
    EXPECT_TRUE(plain.loads.empty());
    const auto hex = fe_support::distorted_cell(CellType::Hex8);
    const auto es = solid::stiffness_with_loads(CellType::Hex8, hex, 3, fe_support::d_matrix(3), 6, 1.0, true, true,
                                                loads);
    ASSERT_EQ(es.loads.size(), 24u);
    ASSERT_TRUE(es.internal.has_value());
    const auto& off = es.internal->load_offset;
    // Nine incompatible amplitudes plus three for the bubble. The offset covers both groups,
    // although the force acts on the bubble.
    ASSERT_EQ(off.size(), 12u);
    EXPECT_GT(fe_support::max_abs(off), 0.0);
    // Sums the loads of the eight nodes in each direction. The condensed load is -K_ua times the
    // offset, and a translation causes no strain, so it gives zero against K_ua. The total force
    // on the nodes must therefore vanish up to rounding.
    for (unsigned c = 0; c < 3; ++c) {
        double s = 0.0;
        for (std::size_t n = 0; n < 8; ++n) s += es.loads[n * 3 + c];
        EXPECT_NEAR(s, 0.0, 1e-12 * fe_support::max_abs(es.loads));
    }
    // the full system [K_uu K_ua; K_au K_aa] [0; alpha] = [f_u; f_a] with u = 0:
    // the recovered strain at u = 0 is G * load_offset, not zero
    const auto s = solid::strain(CellType::Hex8, hex, 3, std::vector<double>(24, 0.0), {0.1, 0.2, 0.3}, &*es.internal);
    EXPECT_GT(fe_support::max_abs(s.strain), 0.0);
}

}  // namespace
