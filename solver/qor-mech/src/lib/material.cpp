/*
 * Turns a material law and a temperature change into the stiffness matrix D, the free thermal
 * strain and the six stress components. Constitutive forwards to the isotropic Material or works
 * from a ply turned by an angle, so both kinds answer the same calls. D is built first and handed
 * back to stress_full, which subtracts the thermal strain before multiplying, so D and the strain
 * must belong to the same model. Plane models use three strains (xx, yy, xy), while stresses come
 * back in six slots with xy last.
 */
#include "qor_mech/material.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qor_mech {

Matrix Material::d_matrix() const {
    const double e = youngs_modulus, nu = poisson_ratio;
    switch (model) {
        case Model::PlaneStress: {
            const double a = e / (1.0 - nu * nu);
            return {{a, nu * a, 0.0}, {nu * a, a, 0.0}, {0.0, 0.0, (1.0 - nu) * a * 0.5}};
        }
        case Model::PlaneStrain: {
            // Divides by 1 - 2 nu, so nu = 0.5 has no finite stiffness here, unlike in plane
            // stress. With e = 1 and nu = 0.25, a is 1.6 and the entries are 1.2 (diagonal), 0.4
            // (coupling) and 0.4 (shear), the same as in the 3D matrix.
            const double a = e / ((1.0 - 2.0 * nu) * (1.0 + nu));
            return {{(1.0 - nu) * a, nu * a, 0.0}, {nu * a, (1.0 - nu) * a, 0.0}, {0.0, 0.0, (1.0 - 2.0 * nu) * a * 0.5}};
        }
        case Model::Solid3D: {
            const double lambda = e * nu / ((1.0 - 2.0 * nu) * (1.0 + nu));
            const double mu = e / (2.0 * (1.0 + nu));
            Matrix d(6, std::vector<double>(6, 0.0));
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) d[i][j] = lambda;
                // Added on top of the lambda that the inner loop has just written, so it must
                // follow that loop.
                d[i][i] += 2.0 * mu;
                d[i + 3][i + 3] = mu;
            }
            return d;
        }
    }
    return {};
}

std::vector<double> Material::thermal_strain(double alpha, double dt) const {
    const double e = alpha * dt;
    switch (model) {
        case Model::PlaneStress: return {e, e, 0.0};
        // The restrained zz expansion pushes back into the plane through Poisson's ratio. The
        // factor 1 + nu carries this, so that D times (strain - e0) gives the right xx and yy
        // stresses without a zz row.
        case Model::PlaneStrain: return {(1.0 + poisson_ratio) * e, (1.0 + poisson_ratio) * e, 0.0};
        case Model::Solid3D: return {e, e, e, 0.0, 0.0, 0.0};
    }
    return {};
}

namespace {

// s_i = sum_j D[i][j] (strain_j - e0_j) over the shortest of the three, from -0.0.
std::vector<double> d_times(const Matrix& d, const std::vector<double>& strain, const std::vector<double>& e0) {
    std::vector<double> s(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        const std::size_t n = std::min({d[i].size(), strain.size(), e0.size()});
        // -0.0 is the neutral start of a sum: adding -0.0 to it keeps the sign, which a start of
        // 0.0 would lose.
        double v = -0.0;
        for (std::size_t j = 0; j < n; ++j) v += d[i][j] * (strain[j] - e0[j]);
        s[i] = v;
    }
    return s;
}

bool non_zero(double x) { return x != 0.0; }  // NaN counts as non-zero

}  // namespace

std::array<double, 6> Material::stress_full(const Matrix& d, const std::vector<double>& strain,
                                            double alpha, double dt) const {
    QOR_CHECK(d.size() >= (model == Model::Solid3D ? 6u : 3u), "D has too few rows for the model");
    // The zeros take the strain's length because d_times stops at the shortest input; an empty e0
    // would drop every term.
    std::vector<double> e0 = (non_zero(alpha) && non_zero(dt)) ? thermal_strain(alpha, dt)
                                                               : std::vector<double>(strain.size(), 0.0);
    std::vector<double> s = d_times(d, strain, e0);
    switch (model) {
        case Model::PlaneStress: return {s[0], s[1], 0.0, 0.0, 0.0, s[2]};
        case Model::PlaneStrain:
            // zz strain is zero but its stress is not: it follows from the two in-plane stresses,
            // less the blocked thermal expansion.
            return {s[0], s[1], poisson_ratio * (s[0] + s[1]) - dt * alpha * youngs_modulus, 0.0, 0.0, s[2]};
        case Model::Solid3D: return {s[0], s[1], s[2], s[3], s[4], s[5]};
    }
    return {};
}

namespace {

Matrix plane_strain_block(const composite::Mat6& cb) {
    // Rows/columns xx, yy, xy of the 3D stiffness (zz restrained, no condensation).
    const int idx[3] = {0, 1, 5};
    Matrix m(3, std::vector<double>(3));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = cb[idx[i]][idx[j]];
    return m;
}

template <std::size_t N>
Matrix to_matrix(const std::array<std::array<double, N>, N>& a) {
    Matrix d(N, std::vector<double>(N));
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) d[i][j] = a[i][j];
    return d;
}

}  // namespace

Matrix Constitutive::d_matrix() const {
    if (kind == Kind::Isotropic) return material.d_matrix();
    switch (ortho_model) {
        case Model::PlaneStress: return to_matrix(ply.q_bar(angle));
        case Model::PlaneStrain: return plane_strain_block(ply.c_bar(angle));
        case Model::Solid3D: return to_matrix(ply.c_bar(angle));
    }
    return {};
}

std::vector<double> Constitutive::eps0(double dt) const {
    if (kind == Kind::Isotropic) return material.thermal_strain(alpha, dt);
    switch (ortho_model) {
        case Model::PlaneStress: {
            const double th = angle * (std::numbers::pi / 180.0);
            const double c = std::cos(th), s = std::sin(th);
            // The angle is in degrees. At 45 both normal strains are the mean of alpha1 and alpha2
            // times dt, and the shear, an engineering strain (hence the 2), is their difference
            // times dt.
            return {dt * (ply.alpha1 * c * c + ply.alpha2 * s * s), dt * (ply.alpha1 * s * s + ply.alpha2 * c * c),
                    dt * 2.0 * s * c * (ply.alpha1 - ply.alpha2)};
        }
        case Model::PlaneStrain: {
            auto ab = ply.alpha_3d(angle);
            auto cb = ply.c_bar(angle);
            Matrix m = plane_strain_block(cb);
            // Stress that the blocked zz expansion causes in the plane. Solving with the in-plane
            // block turns it into an equivalent strain y, added to the in-plane expansion below;
            // for an isotropic stiffness y would be nu * alpha, which gives the 1 + nu of
            // Material::thermal_strain.
            std::vector<double> rhs = {ab[2] * cb[0][2], ab[2] * cb[1][2], ab[2] * cb[5][2]};
            auto y = qor_linalg::dense_solve(std::move(m), std::move(rhs));
            QOR_CHECK(y.has_value(), "plane-strain stiffness");
            return {dt * (ab[0] + (*y)[0]), dt * (ab[1] + (*y)[1]), dt * (ab[5] + (*y)[2])};
        }
        case Model::Solid3D: {
            auto ab = ply.alpha_3d(angle);
            return {dt * ab[0], dt * ab[1], dt * ab[2], dt * ab[3], dt * ab[4], dt * ab[5]};
        }
    }
    return {};
}

std::array<double, 6> Constitutive::stress_full(const Matrix& d, const std::vector<double>& strain,
                                                double dt) const {
    if (kind == Kind::Isotropic) return material.stress_full(d, strain, alpha, dt);
    std::vector<double> e0 = non_zero(dt) ? eps0(dt) : std::vector<double>(strain.size(), 0.0);
    std::vector<double> s = d_times(d, strain, e0);
    switch (ortho_model) {
        case Model::PlaneStress: return {s[0], s[1], 0.0, 0.0, 0.0, s[2]};
        case Model::Solid3D: return {s[0], s[1], s[2], s[3], s[4], s[5]};
        case Model::PlaneStrain: {
            QOR_CHECK(strain.size() >= 3, "plane-strain stress needs three strain values");
            auto ab = ply.alpha_3d(angle);
            auto cb = ply.c_bar(angle);
            // The zz row of the 3D stiffness times the elastic strain, with zero total zz strain.
            // It subtracts the ply's own expansions, not e0, which already has the zz effect
            // folded in and would count it twice.
            const double szz = cb[2][0] * (strain[0] - ab[0] * dt) + cb[2][1] * (strain[1] - ab[1] * dt) +
                               cb[2][5] * (strain[2] - ab[5] * dt) - cb[2][2] * ab[2] * dt;
            return {s[0], s[1], szz, 0.0, 0.0, s[2]};
        }
    }
    return {};
}

}  // namespace qor_mech
