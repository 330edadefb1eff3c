/*
 * Computes the stiffness, elastic constants and loaded response of a stack of orthotropic plies by
 * classical lamination theory. create refuses bad plies with a message, and the methods rely on
 * the positive thicknesses and moduli it demands. z places the ply faces about the mid-plane, abd
 * integrates the rotated ply stiffness between them, and the constants, the symmetry test and
 * response all start from abd. response adds thermal_resultants to the applied loads, solves for
 * mid-plane strain and curvature, then recovers stresses and failure ratios ply by ply. Nothing is
 * cached, so each call works from plies_ afresh.
 */
#include "qor_mech/composite/laminate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qor_mech::composite {

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kShearFactor = 0.8333333333333334;

Vec3d mul(const Mat3& q, const Vec3d& v) {
    Vec3d r{};
    for (int i = 0; i < 3; ++i) r[i] = q[i][0] * v[0] + q[i][1] * v[1] + q[i][2] * v[2];
    return r;
}

// The third term is an engineering shear strain, twice the tensor value, to match q_bar. It
// vanishes at 0 degrees; at 45 degrees c * s is 0.5, so it equals alpha1 - alpha2.
Vec3d alpha_bar(const Orthotropic& m, double c, double s) {
    return {m.alpha1 * c * c + m.alpha2 * s * s, m.alpha1 * s * s + m.alpha2 * c * c,
            2.0 * c * s * (m.alpha1 - m.alpha2)};
}

// Rotates a stress from laminate axes into the ply's own axes. The shear entry is a stress, so the
// factor 2 sits on sg[2] and not on the result as in alpha_bar. At 90 degrees {10, 4, 1} becomes
// {4, 10, -1}.
Vec3d to_ply_axes(const Vec3d& sg, double c, double s) {
    return {c * c * sg[0] + s * s * sg[1] + 2.0 * c * s * sg[2], s * s * sg[0] + c * c * sg[1] - 2.0 * c * s * sg[2],
            -c * s * sg[0] + c * s * sg[1] + (c * c - s * s) * sg[2]};
}

// Gaussian elimination with partial pivoting on [A B; B D] x = rhs.
std::optional<std::array<double, 6>> solve6(const LaminateStiffness& k, const std::array<double, 6>& rhs) {
    double m[6][7];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // B fills both off-diagonal blocks, which keeps the 6x6 system symmetric.
            m[i][j] = k.a[i][j];
            m[i][j + 3] = k.b[i][j];
            m[i + 3][j] = k.b[i][j];
            m[i + 3][j + 3] = k.d[i][j];
        }
    for (int i = 0; i < 6; ++i) m[i][6] = rhs[i];
    for (int col = 0; col < 6; ++col) {
        int piv = col;
        for (int r = col + 1; r < 6; ++r)
            if (std::abs(m[r][col]) > std::abs(m[piv][col])) piv = r;
        // Negated so that a NaN pivot is refused along with a vanishing one, before anything is
        // divided by it.
        if (!(std::abs(m[piv][col]) >= 1e-300)) return std::nullopt;
        if (piv != col)
            for (int j = 0; j < 7; ++j) std::swap(m[piv][j], m[col][j]);
        for (int r = col + 1; r < 6; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int j = col; j < 7; ++j) m[r][j] -= f * m[col][j];
        }
    }
    std::array<double, 6> x{};
    for (int i = 5; i >= 0; --i) {
        double s = m[i][6];
        for (int j = i + 1; j < 6; ++j) s -= m[i][j] * x[j];
        x[i] = s / m[i][i];
    }
    return x;
}

}  // namespace

std::variant<Laminate, std::string> Laminate::create(std::vector<Ply> plies) {
    if (plies.empty()) return std::string("a laminate needs at least one ply");
    // Stops at the first bad ply and numbers it from 1, so k = 1 is reported as "ply 2".
    for (std::size_t k = 0; k < plies.size(); ++k) {
        const std::string number = std::to_string(k + 1);
        if (!(std::isfinite(plies[k].thickness) && plies[k].thickness > 0.0))
            return "ply " + number + " needs a positive thickness";
        if (!std::isfinite(plies[k].angle)) return "ply " + number + " angle is not a number";
        if (std::optional<std::string> err = plies[k].material.validate()) return "ply " + number + ": " + *err;
    }
    return Laminate(std::move(plies));
}

double Laminate::thickness() const {
    double h = 0.0;
    for (const Ply& p : plies_) h += p.thickness;
    return h;
}

std::vector<double> Laminate::z() const {
    std::vector<double> z(plies_.size() + 1);
    // There is one more face than there are plies. Thicknesses 1, 2, 1 give h = 4 and faces -2,
    // -1, 1, 2.
    z[0] = -thickness() / 2.0;
    for (std::size_t k = 0; k < plies_.size(); ++k) z[k + 1] = z[k] + plies_[k].thickness;
    return z;
}

LaminateStiffness Laminate::abd() const {
    LaminateStiffness s;
    const std::vector<double> z = this->z();
    for (std::size_t k = 0; k < plies_.size(); ++k) {
        const Ply& p = plies_[k];
        const Mat3 q = p.material.q_bar(p.angle);
        const double z0 = z[k], z1 = z[k + 1];
        // Integrals of 1, z and z^2 across the ply, the weights for A, B and D. A ply from z = 1
        // to z = 2 gives 1, 1.5 and 7/3; one centred on the mid-plane has d2 = 0 and adds nothing
        // to B.
        const double d1 = z1 - z0, d2 = (z1 * z1 - z0 * z0) / 2.0, d3 = (z1 * z1 * z1 - z0 * z0 * z0) / 3.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                s.a[i][j] += q[i][j] * d1;
                s.b[i][j] += q[i][j] * d2;
                s.d[i][j] += q[i][j] * d3;
            }
        const double t = p.angle * kDeg, c = std::cos(t), sn = std::sin(t);
        const double g13 = p.material.G13, g23 = p.material.G23;
        // Shear index 1 follows G13 at 0 degrees and index 0 follows G23; at 90 degrees they trade
        // places. The off-diagonal term vanishes when the two moduli are equal.
        s.shear[1][1] += kShearFactor * (c * c * g13 + sn * sn * g23) * d1;
        const double off = kShearFactor * c * sn * (g13 - g23) * d1;
        s.shear[0][1] += off;
        s.shear[1][0] += off;
        s.shear[0][0] += kShearFactor * (sn * sn * g13 + c * c * g23) * d1;
    }
    s.thickness = z.back() - z.front();
    return s;
}

std::variant<EngineeringConstants, std::string> Laminate::engineering_constants() const {
    const LaminateStiffness s = abd();
    // Beyond moduli of about 2^+-256 the cofactors' products leave the doubles (plies of 2^600
    // times the usual moduli gave no constants, a "singular A matrix"): A is inverted divided by
    // 2^k, k the exponent of its largest entry, and the inverse scaled back, exactly.
    double most = 0.0;
    for (const auto& row : s.a)
        for (double v : row) most = std::max(most, std::abs(v));
    int k = 0;
    // frexp picks k so that the largest entry divided by 2^k lies in [0.5, 1). A largest entry of
    // zero or infinity leaves k at 0 and is caught by the finite check on the inverse.
    if (std::isfinite(most) && most > 0.0 && (most > 0x1p256 || most < 0x1p-256)) std::frexp(most, &k);
    Mat3 a = s.a;
    if (k != 0)
        for (auto& row : a)
            for (double& v : row) v = std::ldexp(v, -k);
    const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    Mat3 inv{};
    inv[0][0] = c00 / det;
    inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    inv[1][0] = c01 / det;
    inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    inv[2][0] = c02 / det;
    inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    // Inverting A / 2^k gives 2^k times the inverse of A, so the same -k is applied a second time,
    // not +k.
    if (k != 0)
        for (auto& row : inv)
            for (double& v : row) v = std::ldexp(v, -k);
    // A zero determinant surfaces here, as infinite or NaN entries.
    for (const auto& row : inv)
        for (double v : row)
            if (!std::isfinite(v)) return std::string("singular A matrix");
    const double h = s.thickness;
    // Only A enters, so these constants hold with the curvature kept at zero. For a single ply at
    // 0 degrees they reduce to E1, E2, G12 and nu12.
    return EngineeringConstants{1.0 / (h * inv[0][0]), 1.0 / (h * inv[1][1]), 1.0 / (h * inv[2][2]),
                                -inv[0][1] / inv[0][0]};
}

// Judges symmetry by B and not by the ply list, so plies that differ only in expansion or strength
// do not count against it. B carries one more length unit than A, hence the thickness in the
// bound. The negated test makes a NaN in B return false.
bool Laminate::is_symmetric(double tol) const {
    const LaminateStiffness s = abd();
    double a_max = 0.0;
    for (const auto& row : s.a)
        for (double v : row) a_max = std::max(a_max, std::abs(v));
    for (const auto& row : s.b)
        for (double v : row)
            if (!(std::abs(v) <= tol * s.thickness * a_max)) return false;
    return true;
}

// Loads equivalent to a temperature change dt that is uniform through the stack: forces in the
// first three entries, moments in the last three. In a mirrored stack the d2 terms cancel and the
// moments vanish.
std::array<double, 6> Laminate::thermal_resultants(double dt) const {
    std::array<double, 6> r{};
    const std::vector<double> z = this->z();
    for (std::size_t k = 0; k < plies_.size(); ++k) {
        const Ply& p = plies_[k];
        const double t = p.angle * kDeg;
        const Vec3d ab = alpha_bar(p.material, std::cos(t), std::sin(t));
        const Vec3d qa = mul(p.material.q_bar(p.angle), ab);
        const double d1 = z[k + 1] - z[k], d2 = (z[k + 1] * z[k + 1] - z[k] * z[k]) / 2.0;
        for (int i = 0; i < 3; ++i) {
            r[i] += qa[i] * dt * d1;
            r[i + 3] += qa[i] * dt * d2;
        }
    }
    return r;
}

std::variant<LaminateResponse, std::string> Laminate::response(const Vec3d& n, const Vec3d& m, double dt) const {
    const LaminateStiffness k = abd();
    const std::array<double, 6> th = thermal_resultants(dt);
    std::array<double, 6> total{}, mech{};
    for (int i = 0; i < 3; ++i) {
        total[i] = n[i] + th[i];
        total[i + 3] = m[i] + th[i + 3];
        mech[i] = n[i];
        mech[i + 3] = m[i];
    }
    // The first solve gives the actual strains; the second leaves the thermal loads out, so that
    // the mechanical share of each stress can be separated later.
    const auto x = solve6(k, total);
    const auto xm = solve6(k, mech);
    if (!x || !xm) return std::string("laminate stiffness matrix is singular");

    LaminateResponse out;
    out.eps0 = {(*x)[0], (*x)[1], (*x)[2]};
    out.kappa = {(*x)[3], (*x)[4], (*x)[5]};
    const std::vector<double> z = this->z();
    bool held = false;
    // Inside this loop k is the ply index and hides the stiffness k above. r.index counts from 0,
    // unlike the messages of create.
    for (std::size_t k = 0; k < plies_.size(); ++k) {
        const Ply& p = plies_[k];
        const Mat3 q = p.material.q_bar(p.angle);
        const double t = p.angle * kDeg, c = std::cos(t), s = std::sin(t);
        const Vec3d ab = alpha_bar(p.material, c, s);
        PlyResult r;
        r.index = static_cast<unsigned>(k);
        r.z = {z[k], z[k + 1]};
        for (int face = 0; face < 2; ++face) {
            const double zf = r.z[face];
            Vec3d strain{}, strain_m{}, free_strain{};
            for (int i = 0; i < 3; ++i) {
                strain[i] = (*x)[i] + zf * (*x)[i + 3];
                strain_m[i] = (*xm)[i] + zf * (*xm)[i + 3];
                // Free expansion causes no stress, so it is taken off before multiplying by q.
                // Strain is continuous from ply to ply, but stress can jump where two plies meet.
                free_strain[i] = strain[i] - ab[i] * dt;
            }
            r.strain[face] = strain;
            r.stress[face] = mul(q, free_strain);
            r.stress_12[face] = to_ply_axes(r.stress[face], c, s);
            if (p.material.strengths) {
                const Stress12 mech12 = to_ply_axes(mul(q, strain_m), c, s);
                const Stress12& tot = r.stress_12[face];
                // What remains after the mechanical stress is removed is the part caused by dt.
                const Stress12 fixed{tot[0] - mech12[0], tot[1] - mech12[1], tot[2] - mech12[2]};
                const PlyFailure f = failure(*p.material.strengths, tot, fixed, mech12);
                r.failure[face] = f;
                const double ratio = f.ratio_tsai_wu;
                // Keeps the smallest ratio over the faces that have strengths. A NaN gives way to
                // the next face's ratio and never replaces a number: NaN, 3, 2 ends at 2.
                if (!held) {
                    out.first_ply_failure = ratio;
                    held = true;
                } else if (ratio < *out.first_ply_failure || std::isnan(*out.first_ply_failure)) {
                    out.first_ply_failure = ratio;
                }
            }
        }
        out.plies.push_back(r);
    }
    return out;
}

// Describes the same stack in axes turned by the given degrees: a ply at 45 turned by 30 reads 15.
// Order, thicknesses and materials stay as they were.
Laminate Laminate::rotated(double by) const {
    std::vector<Ply> plies = plies_;
    for (Ply& p : plies) p.angle -= by;
    return Laminate(std::move(plies));
}

}  // namespace qor_mech::composite
