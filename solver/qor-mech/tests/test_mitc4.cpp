/*
 * Checks a four-node plate element on single elements, then in an assembled clamped plate, and
 * finally the rotation of matrices and vectors between local and global axes. The single-element
 * tests feed nodal fields with known strains into the element stiffness or the covariant shear
 * matrix. The plate tests assemble that same stiffness, solve for the centre deflection and
 * compare it with plate theory for several thicknesses. Nodal values are ordered w, beta_x, beta_y
 * throughout, so node n starts at index 3 n.
 */
#include "structural/mitc4.hpp"

#include "fe_support.hpp"
#include "structural/frame_rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qor_mech;
using structural::Point2;

// Counterclockwise, and not a parallelogram, so the Jacobian of the map varies over the element.
const std::vector<Point2> kDistorted = {{0.1, -0.05}, {2.2, 0.1}, {1.9, 1.3}, {-0.15, 0.95}};

Matrix plate_d(double e, double nu, double t) {
    const double d = e * t * t * t / (12 * (1 - nu * nu));
    return {{d, nu * d, 0}, {nu * d, d, 0}, {0, 0, d * (1 - nu) / 2}};
}
// Shear stiffness G t with the 5/6 correction factor; it grows only linearly with t, so it
// dominates bending in thin plates, which is where locking would show.
Matrix plate_cs(double e, double nu, double t) {
    const double g = e / (2 * (1 + nu)) * t * 5.0 / 6.0;
    return {{g, 0}, {0, g}};
}

// Returns u^T K u, without the factor 1/2 of strain energy; the expected values must follow the
// same convention.
double energy(const Matrix& k, const std::vector<double>& u) {
    const auto ku = fe_support::matvec(k, u);
    double e = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) e += u[i] * ku[i];
    return e;
}

TEST(Mitc4, RigidMotionsGiveNoForces) {
    const auto k = structural::mitc4_plate_section(kDistorted, plate_d(1.0, 0.3, 0.1), plate_cs(1.0, 0.3, 0.1));
    ASSERT_EQ(k.size(), 12u);
    const double kmax = fe_support::max_abs(k);
    std::vector<double> lift(12, 0.0), tilt_x(12, 0.0), tilt_y(12, 0.0);
    for (int n = 0; n < 4; ++n) {
        lift[3 * n] = 1.0;
        // Shear strain is the gradient of w plus beta, so a slope of 0.7 in x needs beta_x = -0.7
        // to be a strain-free tilt; the y tilt pairs its signs the same way.
        tilt_x[3 * n] = 0.7 * kDistorted[n][0];
        tilt_x[3 * n + 1] = -0.7;
        tilt_y[3 * n] = -0.4 * kDistorted[n][1];
        tilt_y[3 * n + 2] = 0.4;
    }
    for (const auto& u : {lift, tilt_x, tilt_y}) EXPECT_LT(fe_support::max_abs(fe_support::matvec(k, u)), 1e-13 * kmax);
    for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j) EXPECT_NEAR(k[i][j], k[j][i], 1e-15 * kmax);
}

// Constant curvature kxx = 1 on a rectangle: no assumed shear, so the energy
// is D_b[0][0] times the area whatever the shear stiffness.
TEST(Mitc4, ConstantCurvatureHasNoShearStrain) {
    const std::vector<Point2> rect = {{0, 0}, {2, 0}, {2, 1.5}, {0, 1.5}};
    std::vector<double> u(12, 0.0);
    // Between x = 0 and x = 2 the interpolated w has slope -1 while beta_x runs from 0 to 2. Their
    // sum is zero only midway, at the edge midpoints where MITC4 samples the shear, so a plain
    // bilinear element would fail here.
    for (int n = 0; n < 4; ++n) {
        const double x = rect[n][0];
        u[3 * n] = -x * x / 2;
        u[3 * n + 1] = x;
    }
    const Matrix db = plate_d(1.0, 0.3, 0.2);
    for (double g : {1.0, 1e3, 1e9}) {
        const auto k = structural::mitc4_plate_section(rect, db, {{g, 0}, {0, g}});
        // rounding of the cancelling O(g) terms bounds the accuracy
        const double tol = 1e-14 * fe_support::max_abs(k) * 144 * fe_support::max_abs(u) * fe_support::max_abs(u);
        // The area is 2 x 1.5 = 3. Raising g to 1e9 would magnify any leftover shear strain; the
        // 144 in the tolerance counts the 12 x 12 products summed in the energy.
        EXPECT_NEAR(energy(k, u), db[0][0] * 3.0, tol) << g;
    }
    for (const double xi : {-0.5, 0.3})
        for (const double eta : {-1.0, 0.0, 1.0}) {
            const auto e = structural::covariant_shear(xi, eta, rect);
            ASSERT_EQ(e.size(), 2u);
            ASSERT_EQ(e[0].size(), 12u);
        }
}

TEST(Mitc4, CovariantShearOfAKnownField) {
    // w = x + 2 y, beta = 0 on the distorted quad: e_xi = w_xi = x_xi + 2 y_xi
    std::vector<double> u(12, 0.0);
    // A linear w is reproduced exactly by the bilinear shape functions, and its xi derivative is
    // linear in eta, so interpolating between edge midpoints adds no error even on this distorted
    // shape.
    for (int n = 0; n < 4; ++n) u[3 * n] = kDistorted[n][0] + 2 * kDistorted[n][1];
    const double xi = 0.3, eta = -0.6;
    const auto e = structural::covariant_shear(xi, eta, kDistorted);
    double x_xi = 0, y_xi = 0, x_eta = 0, y_eta = 0;
    const double c[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    // Derivatives of N = (1 + c0 xi)(1 + c1 eta) / 4. At eta = -0.6 the bottom nodes weigh -0.4
    // and 0.4 and the top ones 0.1 and -0.1, so x_xi = 0.84 + 0.205 = 1.045.
    for (int n = 0; n < 4; ++n) {
        x_xi += c[n][0] * (1 + c[n][1] * eta) / 4 * kDistorted[n][0];
        y_xi += c[n][0] * (1 + c[n][1] * eta) / 4 * kDistorted[n][1];
        x_eta += c[n][1] * (1 + c[n][0] * xi) / 4 * kDistorted[n][0];
        y_eta += c[n][1] * (1 + c[n][0] * xi) / 4 * kDistorted[n][1];
    }
    double exi = 0, eeta = 0;
    for (int j = 0; j < 12; ++j) {
        exi += e[0][j] * u[j];
        eeta += e[1][j] * u[j];
    }
    EXPECT_NEAR(exi, x_xi + 2 * y_xi, 1e-14);
    EXPECT_NEAR(eeta, x_eta + 2 * y_eta, 1e-14);
    // beta_x = 1 alone: e_xi = x_xi, e_eta = x_eta
    std::vector<double> b(12, 0.0);
    for (int n = 0; n < 4; ++n) b[3 * n + 1] = 1.0;
    exi = eeta = 0;
    for (int j = 0; j < 12; ++j) {
        exi += e[0][j] * b[j];
        eeta += e[1][j] * b[j];
    }
    EXPECT_NEAR(exi, x_xi, 1e-15);
    EXPECT_NEAR(eeta, x_eta, 1e-15);
}

TEST(Mitc4, NodeSenseDoesNotMatter) {
    const Matrix db = plate_d(1.0, 0.3, 0.1), cs = plate_cs(1.0, 0.3, 0.1);
    const auto k = structural::mitc4_plate_section(kDistorted, db, cs);
    // Keeps node 0 and reverses the circuit, which makes the Jacobian determinant negative; the
    // stiffness must not change sign with it.
    const int order[4] = {0, 3, 2, 1};
    std::vector<Point2> cw;
    for (int n : order) cw.push_back(kDistorted[n]);
    const auto kc = structural::mitc4_plate_section(cw, db, cs);
    // Only the node blocks are permuted, since the dofs refer to global axes: rows 3 to 5 of kc (a
    // = 1) match rows 9 to 11 of k.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(kc[3 * a + i][3 * b + j], k[3 * order[a] + i][3 * order[b] + j], 1e-14 * fe_support::max_abs(k));
}

// Clamped square plate of span a under uniform pressure q on an n x n mesh,
// dofs (w, beta_x, beta_y) per node; returns the centre deflection w D / (q a^4).
double clamped_plate_centre(double t_over_a, unsigned n, double distortion) {
    // n must be even so that a node lies at the centre. The values of e, q and a drop out of the
    // scaled result, leaving t / a, nu and the mesh to decide it.
    const double a = 1.0, e = 1.0e6, nu = 0.3, q = 1.0, t = t_over_a * a;
    const Matrix db = plate_d(e, nu, t), cs = plate_cs(e, nu, t);
    const unsigned side = n + 1;
    std::vector<Point2> x(side * side);
    for (unsigned j = 0; j < side; ++j)
        for (unsigned i = 0; i < side; ++i) {
            Point2 p = {a * i / n, a * j / n};
            // Edge nodes stay put to keep the outline square, and the centre node stays put
            // because the deflection is read there.
            const bool edge = i == 0 || j == 0 || i == n || j == n;
            const bool centre = 2 * i == n && 2 * j == n;
            if (!edge && !centre) {
                p[0] += distortion * a / n * fe_support::wobble(j * side + i, 1);
                p[1] += distortion * a / n * fe_support::wobble(j * side + i, 2);
            }
            x[j * side + i] = p;
        }
    const std::size_t n_dof = 3 * x.size();
    Matrix k = zero_matrix(n_dof, n_dof);
    std::vector<double> f(n_dof, 0.0);
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            // Counterclockwise corners, in the same order as the signs in cr: with n = 12 the
            // first cell has nodes 0, 1, 14, 13.
            const unsigned nd[4] = {j * side + i, j * side + i + 1, (j + 1) * side + i + 1, (j + 1) * side + i};
            const std::vector<Point2> en = {x[nd[0]], x[nd[1]], x[nd[2]], x[nd[3]]};
            const auto ke = structural::mitc4_plate_section(en, db, cs);
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c)
                    for (int u = 0; u < 3; ++u)
                        for (int v = 0; v < 3; ++v) k[3 * nd[r] + u][3 * nd[c] + v] += ke[3 * r + u][3 * c + v];
            }
            // consistent load int N_r q dA by the 2 x 2 rule
            const double g = 1 / std::sqrt(3.0);
            const double cr[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (double xi : {-g, g})
                for (double eta : {-g, g}) {
                    double xx = 0, xy = 0, yx = 0, yy = 0;
                    for (int r = 0; r < 4; ++r) {
                        const double dxi = cr[r][0] * (1 + cr[r][1] * eta) / 4, deta = cr[r][1] * (1 + cr[r][0] * xi) / 4;
                        xx += dxi * en[r][0];
                        yx += dxi * en[r][1];
                        xy += deta * en[r][0];
                        yy += deta * en[r][1];
                    }
                    // Area scale of the map, with Gauss weights of 1. For an undistorted cell of
                    // side h it is h^2 / 4, and the four points together give each corner q h^2 /
                    // 4. Only w receives load.
                    const double det = xx * yy - xy * yx;
                    for (int r = 0; r < 4; ++r)
                        f[3 * nd[r]] += q * det * (1 + cr[r][0] * xi) * (1 + cr[r][1] * eta) / 4;
                }
        }
    // Clamping removes w and both rotations at every boundary node, leaving the 3 (n - 1)^2
    // interior dofs: 363 for n = 12.
    std::vector<std::size_t> free;
    for (unsigned j = 1; j < n; ++j)
        for (unsigned i = 1; i < n; ++i)
            for (int c = 0; c < 3; ++c) free.push_back(3 * (j * side + i) + c);
    Matrix kff = zero_matrix(free.size(), free.size());
    std::vector<double> ff(free.size());
    for (std::size_t r = 0; r < free.size(); ++r) {
        ff[r] = f[free[r]];
        for (std::size_t c = 0; c < free.size(); ++c) kff[r][c] = k[free[r]][free[c]];
    }
    const auto u = qor_linalg::dense_solve(kff, ff).value();
    // This is a global dof number, while u is indexed by position in free, so the loop below has
    // to look it up. For n = 12, dof 252 sits at position 180.
    const std::size_t centre = 3 * ((n / 2) * side + n / 2);
    double w = 0.0;
    for (std::size_t r = 0; r < free.size(); ++r)
        if (free[r] == centre) w = u[r];
    return w * db[0][0] / (q * a * a * a * a);
}

// Thin-plate (Kirchhoff) centre deflection of the clamped square plate.
constexpr double kThinClamped = 0.00126532;

struct PlateCase {
    double t_over_a;
    double distortion;  // interior nodes moved by up to this fraction of the element size
    double expected;    // centre deflection over the thin-plate value
};

// GoogleTest finds this by argument-dependent lookup to describe a failing case, so it must stay
// in the namespace of PlateCase.
void PrintTo(const PlateCase& c, std::ostream* os) {
    *os << "t/a " << c.t_over_a << " distortion " << c.distortion;
}

class ClampedPlate : public ::testing::TestWithParam<PlateCase> {};

// No shear locking: from t/a = 1/100 to 1/1000 the deflection stays at the
// thin-plate value; at t/a = 1/10 it exceeds it by the shear deformation of
// Reissner-Mindlin theory (centre deflection 0.1500 q a^4 / (100 D)).
TEST_P(ClampedPlate, CentreDeflectionFollowsPlateTheory) {
    const auto c = GetParam();
    const double ratio = clamped_plate_centre(c.t_over_a, 12, c.distortion) / kThinClamped;
    EXPECT_NEAR(ratio, c.expected, 0.02 * c.expected);
}

// For t/a = 0.1 the expected ratio is 0.0015 / 0.00126532, about 1.185, so the 2 percent tolerance
// clearly separates it from the thin-plate value 1.
INSTANTIATE_TEST_SUITE_P(Thickness, ClampedPlate,
                         ::testing::Values(PlateCase{0.1, 0.0, 0.1500 / 0.126532}, PlateCase{0.01, 0.0, 1.0},
                                           PlateCase{0.001, 0.0, 1.0}, PlateCase{0.1, 0.2, 0.1500 / 0.126532},
                                           PlateCase{0.01, 0.2, 1.0}, PlateCase{0.001, 0.2, 1.0}));

TEST(Rotation, IdentityAndRoundTrip) {
    Matrix k = zero_matrix(6, 6);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) k[i][j] = fe_support::wobble(i * 6 + j, 3);
    const Matrix id = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Exact equality is fair here, because products with 0 and 1 and sums with zeros do not round.
    EXPECT_EQ(structural::rotate(k, id), k);
    const double a = 0.7, b = -0.4;
    const Matrix rz = {{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const Matrix rx = {{1, 0, 0}, {0, std::cos(b), std::sin(b)}, {0, -std::sin(b), std::cos(b)}};
    Matrix r = zero_matrix(3, 3), rt = zero_matrix(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int m = 0; m < 3; ++m) r[i][j] += rz[i][m] * rx[m][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rt[i][j] = r[j][i];
    // r is orthogonal, being a product of two rotations, so its transpose undoes it and the second
    // call must restore k up to rounding.
    const auto back = structural::rotate(structural::rotate(k, r), rt);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(back[i][j], k[i][j], 1e-15);
    // T^T K T against the definition on one entry
    const auto g = structural::rotate(k, r);
    // Row 4 is component 1 of the second triple and column 2 is component 2 of the first, so the
    // sum runs over the 3 x 3 block starting at k[3][0].
    double s = 0.0;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) s += r[p][1] * k[3 + p][q] * r[q][2];
    EXPECT_NEAR(g[4][2], s, 1e-15);
    // a vector turned to local and the matrix turned to global agree: (T^T K T) v = T^T K (T v)
    std::vector<double> v = {0.3, -1.2, 0.5, 2.0, 0.1, -0.7};
    const auto tv = structural::to_local(v, r);
    const auto ktv = fe_support::matvec(k, tv);
    const auto gv = fe_support::matvec(g, v);
    for (int i = 0; i < 6; ++i) {
        double tt = 0.0;
        // Applies T^T one triple at a time: i = 4 takes column 1 of r against entries 3 to 5 of
        // ktv.
        for (int p = 0; p < 3; ++p) tt += r[p][i % 3] * ktv[3 * (i / 3) + p];
        EXPECT_NEAR(gv[i], tt, 1e-14);
    }
}

TEST(Rotation, IncompleteTriplesAreZero) {
    const Matrix r = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    EXPECT_EQ(structural::to_local(std::vector<double>{1, 2}, r), (std::vector<double>{0, 0}));
    // The first three entries turn to (2, -1, 3); the fourth begins a triple that is not complete
    // and comes back as zero, not as its input 4.
    EXPECT_EQ(structural::to_local(std::vector<double>{1, 2, 3, 4}, r), (std::vector<double>{2, -1, 3, 0}));
    EXPECT_EQ(structural::rotate({{1, 2}, {3, 4}}, r), (Matrix{{0, 0}, {0, 0}}));
    Matrix k4 = zero_matrix(4, 4);
    // Each entry is at least 1, so zeros in the last row and column of the result cannot be copied
    // from the input.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) k4[i][j] = 1.0 + i + 4.0 * j;
    const auto g = structural::rotate(k4, r);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g[3][i], 0.0);
        EXPECT_EQ(g[i][3], 0.0);
    }
    // Both factors are -1, so the sign cancels and k4[1][1] = 1 + 1 + 4 = 6 arrives unchanged.
    EXPECT_EQ(g[0][0], k4[1][1]);  // local y is global -x
}

}  // namespace
