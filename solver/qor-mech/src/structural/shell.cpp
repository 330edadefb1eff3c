/*
 * Builds the stiffness and mass of a four-node shell, treated as flat, from a membrane part, a
 * MITC4 plate part and a small stiffness about the normal. frame comes first: its axes and
 * in-plane corners feed the other methods. Each node has three displacements and then three
 * rotations, so node p starts at index 6p. Degenerate geometry, unsymmetric laminates and errors
 * of the membrane kernel come back as text in the variant.
 */
#include "qor_linalg/error.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mech/structural/frame_elements.hpp"
#include "structural/mitc4.hpp"

#include <cmath>

namespace qor_mech::structural {

namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// The 5/6 shear correction of a homogeneous rectangular section. Only the shell without a layup
// uses it; a laminate's shear stiffness is taken as it comes.
constexpr double kShearFactor = 0.8333333333333334;

}  // namespace

std::variant<Shell::Frame, std::string> Shell::frame(std::span<const Vec3> coords) const {
    const Vec3 &x1 = coords[nodes[0]], &x2 = coords[nodes[1]], &x3 = coords[nodes[2]], &x4 = coords[nodes[3]];
    Vec3 a{}, b{}, c{};
    for (int i = 0; i < 3; ++i) {
        // Twice the vector between the midpoints of opposite edges, a across and b up. A unit
        // square in x-y gives a = (2,0,0), b = (0,2,0) and n = (0,0,4), hence the global axes. For
        // a warped quad n is the normal of a mean plane.
        a[i] = (x2[i] + x3[i]) - (x1[i] + x4[i]);
        b[i] = (x3[i] + x4[i]) - (x1[i] + x2[i]);
        c[i] = (x1[i] + x2[i] + x3[i] + x4[i]) / 4.0;
    }
    const Vec3 n = cross(a, b);
    // A corner that coincides with its neighbour (a triangle given as a quad) leaves the
    // element's shear interpolation without an edge: the stiffness turns NaN.
    bool collapsed = false;
    for (int k = 0; k < 4; ++k) {
        const Vec3 &p = coords[nodes[k]], &q = coords[nodes[(k + 1) % 4]];
        collapsed = collapsed || (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]);
    }
    // A zero n also catches corners that all lie on one line. Past this point the divisions by ln
    // and la are defined.
    if (collapsed || dot(n, n) == 0.0 || dot(a, a) == 0.0)
        return "degenerate shell element on nodes [" + std::to_string(nodes[0]) + ", " + std::to_string(nodes[1]) +
               ", " + std::to_string(nodes[2]) + ", " + std::to_string(nodes[3]) + "]";
    const double ln = norm(n), la = norm(a);
    const Vec3 e3{n[0] / ln, n[1] / ln, n[2] / ln};
    const Vec3 e1{a[0] / la, a[1] / la, a[2] / la};
    // a is normal to n, so e3 and e1 are perpendicular unit vectors and e2 needs no scaling.
    const Vec3 e2 = cross(e3, e1);
    Frame f{};
    f.axes = {e1, e2, e3};
    f.centre = c;
    for (int k = 0; k < 4; ++k) {
        const Vec3& x = coords[nodes[k]];
        const Vec3 d{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
        // The component along e3 is dropped, so a warped element is computed as its projection.
        f.corners[k] = {dot(d, e1), dot(d, e2)};
    }
    return f;
}

// Degrees to rotate the lay-up by, found from the reference direction projected into the shell
// plane. Without a layup the material has no direction and the angle is 0.
double Shell::reference_angle(const Axes& axes) const {
    if (!layup) return 0.0;
    const Vec3& e3 = axes[2];
    auto project = [&](const Vec3& r) {
        const double s = dot(r, e3);
        return Vec3{r[0] - s * e3[0], r[1] - s * e3[1], r[2] - s * e3[2]};
    };
    Vec3 rp = project(reference);
    // A reference almost normal to the shell leaves no usable projection, so global y takes its
    // place. The floor makes a zero reference go the same way.
    if (norm(rp) < 1e-6 * std::max(norm(reference), 1e-300)) rp = project(Vec3{0.0, 1.0, 0.0});
    // The angle from e1 to the projected reference, negated and turned into degrees: a projection
    // along e2 gives -90.
    return -std::atan2(dot(rp, axes[1]), dot(rp, axes[0])) * 57.29577951308232;
}

// Half the cross product of the diagonals. For a unit square these are (1,1) and (-1,1), giving
// 0.5 * 2 = 1. The absolute value makes the corner sense irrelevant.
double Shell::area(const Frame& f) {
    const auto& c = f.corners;
    const double d1x = c[2][0] - c[0][0], d1y = c[2][1] - c[0][1];
    const double d2x = c[3][0] - c[1][0], d2y = c[3][1] - c[1][1];
    return 0.5 * std::abs(d1x * d2y - d1y * d2x);
}

std::variant<Matrix, std::string> Shell::local_stiffness_in(const Frame& f) const {
    Matrix a = zero_matrix(3, 3), d = zero_matrix(3, 3), s = zero_matrix(2, 2);
    double kd = 0.0;
    // The plane-stress matrix times t for the membrane and times t^3/12 for bending.
    if (!layup) {
        const double t = thickness, c = e / (1.0 - nu * nu);
        const double m[3][3] = {{1, nu, 0}, {nu, 1, 0}, {0, 0, (1 - nu) / 2}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                a[i][j] = c * t * m[i][j];
                d[i][j] = c * t * t * t / 12.0 * m[i][j];
            }
        s[0][0] = s[1][1] = kShearFactor * e / (2.0 * (1.0 + nu)) * t;
        kd = e * t;
    } else {
        const composite::Laminate lam = layup->rotated(reference_angle(f.axes));
        if (!lam.is_symmetric(1e-9))
            return std::string(
                "shells take symmetric laminates only (membrane-bending coupling B is not modelled); make the "
                "lay-up symmetric about the mid-plane");
        const composite::LaminateStiffness st = lam.abd();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                a[i][j] = st.a[i][j];
                d[i][j] = st.d[i][j];
            }
        // The indices run backwards because the plate section takes shear in the order xz, yz:
        // shear[1][1] goes to s[0][0].
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) s[i][j] = st.shear[1 - i][1 - j];
        kd = std::max(st.a[0][0], st.a[1][1]);
    }

    Matrix k = zero_matrix(24, 24);
    std::array<Vec3, 4> nodes3{};
    std::array<Point2, 4> nodes2{};
    for (int c = 0; c < 4; ++c) {
        nodes3[c] = {f.corners[c][0], f.corners[c][1], 0.0};
        nodes2[c] = {f.corners[c][0], f.corners[c][1]};
    }
    try {
        // The thickness passed is 1.0 because a already contains it; the real one would count
        // twice.
        const solid::ElementStiffness km =
            solid::stiffness_with_loads(qor_mesh::CellType::Quad4, nodes3, 2, a, 3, 1.0, true, false);
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q)
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j) k[6 * p + i][6 * q + j] += km.stiffness[2 * p + i][2 * q + j];
    } catch (const qor::UserError& err) {
        return std::string(err.what());
    }
    const Matrix plate = mitc4_plate_section(nodes2, d, s);
    // Places the plate dofs (w, beta_x, beta_y) among the shell's. A point at height z moves by z
    // theta_y along x and -z theta_x along y, so beta_x is dof 4 and beta_y is dof 3 with its sign
    // reversed. The beta_y-beta_x terms therefore change sign, while the beta_y-beta_y terms do
    // not.
    constexpr int kUnknown[3] = {2, 4, 3};
    constexpr double kSign[3] = {1.0, 1.0, -1.0};
    for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    k[6 * p + kUnknown[i]][6 * q + kUnknown[j]] += kSign[i] * kSign[j] * plate[3 * p + i][3 * q + j];
    // Neither part above resists rotation about the normal, so dof 5 would have an empty row and
    // column. The factor 1e-4 keeps this added stiffness small beside the membrane, whatever the
    // material and size.
    const double drill = 1e-4 * kd * area(f);
    for (int p = 0; p < 4; ++p) k[6 * p + 5][6 * p + 5] += drill;
    return k;
}

// Lumped: a quarter of the mass goes to each node's displacements, and thickness^2/12 of that to
// its rotations, the one about the normal included. density and thickness are read from the shell
// itself even when a layup is set.
Matrix Shell::local_mass(const Frame& f) const {
    Matrix m = zero_matrix(24, 24);
    const double mc = density * thickness * area(f) / 4.0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 6; ++i) m[6 * p + i][6 * p + i] = i < 3 ? mc : mc * thickness * thickness / 12.0;
    return m;
}

}  // namespace qor_mech::structural
