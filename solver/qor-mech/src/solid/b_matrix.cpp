/*
 * Builds the strain-displacement matrix B of an element at one point and adds weighted products
 * A^T D C to an element matrix. With B as both A and C and the material matrix as D, atdc adds
 * that point's share of the stiffness, with f as its weight. Because atdc adds to out, the caller
 * sets its starting values before the first point.
 */
#include "solid/b_matrix.hpp"

#include "qor_linalg/error.hpp"

#include <algorithm>

namespace qor_mech::solid {

Matrix b_matrix(std::span<const Vec3> gradients, unsigned dim) {
    const std::size_t n = gradients.size();
    if (dim == 2) {
        Matrix b = zero_matrix(3, 2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const double gx = gradients[i][0], gy = gradients[i][1];
            b[0][2 * i] = gx;
            b[1][2 * i + 1] = gy;
            // A shear row takes both cross gradients in full, as engineering shear is du/dy +
            // dv/dx without a half.
            b[2][2 * i] = gy;
            b[2][2 * i + 1] = gx;
        }
        return b;
    }
    Matrix b = zero_matrix(6, 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double gx = gradients[i][0], gy = gradients[i][1], gz = gradients[i][2];
        const std::size_t c = 3 * i;
        b[0][c] = gx;
        b[1][c + 1] = gy;
        b[2][c + 2] = gz;
        // For node 2, c is 6, so the yz row gets gz in column 7 and gy in column 8.
        b[3][c + 1] = gz;
        b[3][c + 2] = gy;
        b[4][c] = gz;
        b[4][c + 2] = gx;
        b[5][c] = gy;
        b[5][c + 1] = gx;
    }
    return b;
}

void atdc(const Matrix& a, const Matrix& d, const Matrix& c, double f, Matrix& out) {
    QOR_CHECK(!a.empty() && !c.empty(), "atdc: A and C must be non-empty");
    const std::size_t rows = a.size();  // strain components
    // D may be larger than the strain vector; only its leading rows x rows block is read.
    QOR_CHECK(c.size() == rows && d.size() >= rows, "atdc: A, D and C disagree in their strain rows");
    const std::size_t na = a[0].size(), nc = c[0].size();
    QOR_CHECK(out.size() == na, "atdc: output rows must match the columns of A");

    // DC = D C over the strain rows of A.
    std::vector<double> dc(rows * nc, 0.0);
    for (std::size_t k = 0; k < rows; ++k) {
        QOR_CHECK(d[k].size() >= rows, "atdc: D row shorter than the strain vector");
        for (std::size_t s = 0; s < rows; ++s) {
            const double dks = d[k][s];
            // A skipped zero also keeps an infinite or NaN entry of C in that row out of the
            // product.
            if (dks == 0.0) continue;
            const auto& cs = c[s];
            for (std::size_t j = 0; j < nc; ++j) dc[k * nc + j] += dks * cs[j];
        }
    }
    std::vector<double> sum(nc);
    for (std::size_t i = 0; i < na; ++i) {
        auto& row = out[i];
        QOR_CHECK(row.size() == nc, "atdc: output columns must match the columns of C");
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t k = 0; k < rows; ++k) {
            const double aki = a[k][i];
            const double* dck = &dc[k * nc];
            for (std::size_t j = 0; j < nc; ++j) sum[j] += aki * dck[j];
        }
        for (std::size_t j = 0; j < nc; ++j) row[j] += f * sum[j];
    }
}

}  // namespace qor_mech::solid
