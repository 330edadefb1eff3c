/*
 * Builds the local axes, stiffness and mass of a straight two-node beam. Each node has three
 * displacements and then three rotations, so dofs 0 to 5 belong to n1 and 6 to 11 to n2. frame
 * comes first: it turns down a zero length, by which local_stiffness would divide, and yields the
 * length both matrices take.
 */
#include "qor_mech/structural/frame_elements.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::structural {

namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Assigns rather than adds, so each pair of dofs must be given once, with its full value.
void put_sym(Matrix& k, int i, int j, double v) {
    k[i][j] = v;
    k[j][i] = v;
}

}  // namespace

// The axes become rows, so the result times a global vector gives local components.
Matrix rotation(const Axes& axes) {
    Matrix r = zero_matrix(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = axes[i][j];
    return r;
}

std::variant<Beam::Frame, std::string> Beam::frame(std::span<const Vec3> coords) const {
    const Vec3& a = coords[n1];
    const Vec3& b = coords[n2];
    const Vec3 d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (len2 == 0.0)
        return "beam between nodes " + std::to_string(n1) + " and " + std::to_string(n2) + " has zero length";
    const double len = std::sqrt(len2);
    const Vec3 ex{d[0] / len, d[1] / len, d[2] / len};
    Vec3 u = up;
    // An up vector whose squared length over- or underflows is scaled first: only its
    // direction counts, and ordinary lengths keep their bits.
    const double big = std::max({std::abs(u[0]), std::abs(u[1]), std::abs(u[2])});
    // For a largest component of 1e200 the squares in norm would overflow; after the division it
    // is 1. A zero vector skips this and is replaced below.
    if (big > 0.0 && std::isfinite(big) && (big > 1e100 || big < 1e-100))
        u = {u[0] / big, u[1] / big, u[2] / big};
    // The cross product has length |u| sin(angle), so this finds an up vector within about 1e-6
    // rad of the beam axis. The 1e-300 floor lets a zero up vector pass the strict comparison as
    // well. The substitute is global z, or global y for a beam close to z.
    if (norm(cross(ex, u)) < 1e-6 * std::max(norm(u), 1e-300))
        u = std::abs(ex[2]) < 0.9 ? Vec3{0.0, 0.0, 1.0} : Vec3{0.0, 1.0, 0.0};
    // ez is normal to the beam and to u, which puts ey in their plane on the side of u. A beam
    // along x with up = z gets ey = z and ez = -y.
    Vec3 ez = cross(ex, u);
    const double nz = norm(ez);
    ez = {ez[0] / nz, ez[1] / nz, ez[2] / nz};
    const Vec3 ey = cross(ez, ex);
    return Frame{Axes{ex, ey, ez}, len};
}

Matrix Beam::local_stiffness(double l) const {
    Matrix k = zero_matrix(12, 12);
    const double g = e / (2.0 * (1.0 + nu));
    // Ratio of bending to shear flexibility. A shear factor that is not positive gives 0, which
    // leaves the beam without shear deformation: the rotation terms are then 4 E I / l and 2 E I /
    // l.
    const double phi_y = ky > 0.0 ? 12.0 * e * iz / (ky * g * area * l * l) : 0.0;
    const double phi_z = kz > 0.0 ? 12.0 * e * iy / (kz * g * area * l * l) : 0.0;
    const double ax = e * area / l;
    put_sym(k, 0, 0, ax);
    put_sym(k, 6, 6, ax);
    put_sym(k, 0, 6, -ax);
    const double t = g * j / l;
    put_sym(k, 3, 3, t);
    put_sym(k, 9, 9, t);
    put_sym(k, 3, 9, -t);
    const double f = e * iz / ((1.0 + phi_y) * l * l * l);
    put_sym(k, 1, 1, 12 * f);
    put_sym(k, 7, 7, 12 * f);
    put_sym(k, 1, 7, -12 * f);
    put_sym(k, 1, 5, 6 * l * f);
    put_sym(k, 1, 11, 6 * l * f);
    put_sym(k, 5, 7, -6 * l * f);
    put_sym(k, 7, 11, -6 * l * f);
    put_sym(k, 5, 5, (4 + phi_y) * l * l * f);
    put_sym(k, 11, 11, (4 + phi_y) * l * l * f);
    put_sym(k, 5, 11, (2 - phi_y) * l * l * f);
    // Bending in the x-z plane. The deflection-rotation terms change sign against the x-y plane
    // because a positive rotation about y gives a negative slope dw/dx.
    const double h = e * iy / ((1.0 + phi_z) * l * l * l);
    put_sym(k, 2, 2, 12 * h);
    put_sym(k, 8, 8, 12 * h);
    put_sym(k, 2, 8, -12 * h);
    put_sym(k, 2, 4, -6 * l * h);
    put_sym(k, 2, 10, -6 * l * h);
    put_sym(k, 4, 8, 6 * l * h);
    put_sym(k, 8, 10, 6 * l * h);
    put_sym(k, 4, 4, (4 + phi_z) * l * l * h);
    put_sym(k, 10, 10, (4 + phi_z) * l * l * h);
    put_sym(k, 4, 10, (2 - phi_z) * l * l * h);
    return k;
}

Matrix Beam::local_mass(double l) const {
    Matrix m = zero_matrix(12, 12);
    // Linear shapes give thirds and sixths for stretch and twist: 2/3 + 2/6 = 1 keeps the whole
    // mass. The twisting inertia uses iy + iz, not the torsion constant j.
    const double mt = density * area * l, ip = density * (iy + iz) * l;
    put_sym(m, 0, 0, mt / 3);
    put_sym(m, 6, 6, mt / 3);
    put_sym(m, 0, 6, mt / 6);
    put_sym(m, 3, 3, ip / 3);
    put_sym(m, 9, 9, ip / 3);
    put_sym(m, 3, 9, ip / 6);
    // Coefficients of the cubic bending shapes without shear deformation. The deflection entries
    // 156 + 54 + 54 + 156 = 420 again add up to mt.
    const double c = mt / 420.0;
    put_sym(m, 1, 1, 156 * c);
    put_sym(m, 7, 7, 156 * c);
    put_sym(m, 1, 5, 22 * l * c);
    put_sym(m, 1, 7, 54 * c);
    put_sym(m, 1, 11, -13 * l * c);
    put_sym(m, 5, 5, 4 * l * l * c);
    put_sym(m, 11, 11, 4 * l * l * c);
    put_sym(m, 5, 7, 13 * l * c);
    put_sym(m, 5, 11, -3 * l * l * c);
    put_sym(m, 7, 11, -22 * l * c);
    put_sym(m, 2, 2, 156 * c);
    put_sym(m, 8, 8, 156 * c);
    put_sym(m, 2, 4, -22 * l * c);
    put_sym(m, 2, 8, 54 * c);
    put_sym(m, 2, 10, 13 * l * c);
    put_sym(m, 4, 4, 4 * l * l * c);
    put_sym(m, 10, 10, 4 * l * l * c);
    put_sym(m, 4, 8, -13 * l * c);
    put_sym(m, 4, 10, -3 * l * l * c);
    put_sym(m, 8, 10, 22 * l * c);
    return m;
}

}  // namespace qor_mech::structural
