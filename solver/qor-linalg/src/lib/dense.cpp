#include "qor_linalg/dense.hpp"

#include "qor_linalg/error.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace qor_linalg {

std::optional<LuFactors> lu_factor(DenseMatrix a, double singular) {
    const std::size_t n = a.size();
    for (const auto& row : a) QOR_CHECK(row.size() == n, "lu_factor: the matrix is not square");
    LuFactors f;
    f.perm.resize(n);
    for (std::size_t i = 0; i < n; ++i) f.perm[i] = i;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = -1.0;
        for (std::size_t r = k; r < n; ++r) {
            const double m = std::abs(a[r][k]);
            // A NaN in the pivot column would spread through every later row.
            if (std::isnan(m)) return std::nullopt;
            if (m >= best) {
                best = m;
                p = r;
            }
        }
        if (best <= singular) return std::nullopt;
        std::swap(a[k], a[p]);
        std::swap(f.perm[k], f.perm[p]);
        const std::vector<double>& rk = a[k];
        for (std::size_t l = k + 1; l < n; ++l) {
            std::vector<double>& rl = a[l];
            const double m = rl[k] / rk[k];
            rl[k] = m;
            for (std::size_t j = k + 1; j < n; ++j) rl[j] = rl[j] - m * rk[j];
        }
    }
    f.lu = std::move(a);
    return f;
}

std::vector<double> lu_solve(const DenseMatrix& lu, std::span<const std::size_t> perm, std::span<const double> b) {
    const std::size_t n = perm.size();
    QOR_CHECK(b.size() >= n && lu.size() == n, "lu_solve: right-hand side shorter than the matrix");
    std::vector<double> y(n);
    for (std::size_t k = 0; k < n; ++k) y[k] = b[perm[k]];
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t k = 0; k < i; ++k) y[i] = y[i] - lu[i][k] * y[k];
    for (std::size_t i = n; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= lu[i][k] * y[k];
        y[i] = s / lu[i][i];
    }
    return y;
}

std::optional<std::vector<double>> dense_solve(DenseMatrix a, std::vector<double> b) {
    const std::size_t n = b.size();
    QOR_CHECK(a.size() >= n, "index out of range: " + std::to_string(a.size()) + " rows for " +
                                 std::to_string(n) + " unknowns");
    for (std::size_t i = 0; i < n; ++i)
        QOR_CHECK(a[i].size() >= n, "index out of range: row " + std::to_string(i) + " has " +
                                        std::to_string(a[i].size()) + " entries for " + std::to_string(n) +
                                        " unknowns");
    a.resize(n);
    for (auto& row : a) row.resize(n);
    // Pivots below 1e-300: at most the next double below it.
    auto f = lu_factor(std::move(a), std::nextafter(1e-300, 0.0));
    if (!f) return std::nullopt;
    return lu_solve(f->lu, f->perm, b);
}

std::optional<DenseMatrix> cholesky(const DenseMatrix& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i)
        QOR_CHECK(a[i].size() > i, "index out of range: row " + std::to_string(i) + " has " +
                                       std::to_string(a[i].size()) + " entries");
    DenseMatrix l(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        double d = a[i][i];
        for (std::size_t j = 0; j < i; ++j) d -= l[i][j] * l[i][j];
        if (d <= 0.0) return std::nullopt;
        const double lii = std::sqrt(d);
        l[i][i] = lii;
        for (std::size_t r = i + 1; r < n; ++r) {
            double s = a[r][i];
            for (std::size_t m = 0; m < i; ++m) s -= l[r][m] * l[i][m];
            l[r][i] = s / lii;
        }
    }
    return l;
}

SymmetricEigen symmetric_eigen(DenseMatrix a) {
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i)
        QOR_CHECK(a[i].size() == n, "lengths must be equal: row " + std::to_string(i) + " has " +
                                        std::to_string(a[i].size()) + " entries in a matrix of " +
                                        std::to_string(n) + " rows");
    // The eigenvectors transposed while rotating (vt[p] is column p), so a
    // rotation updates two contiguous rows.
    DenseMatrix vt(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) vt[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) (i == j ? diag : off) += a[i][j] * a[i][j];
        if (off <= 1e-30 * std::max(diag, 1e-300)) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p][q];
                if (std::abs(apq) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
                const double t =
                    theta == 0.0 ? 1.0 : std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                double* __restrict vp = vt[p].data();
                double* __restrict vq = vt[q].data();
                for (std::size_t k = 0; k < n; ++k) {
                    const double vkp = vp[k], vkq = vq[k];
                    vp[k] = c * vkp - s * vkq;
                    vq[k] = s * vkp + c * vkq;
                }
            }
        }
    }
    SymmetricEigen out;
    out.values.resize(n);
    for (std::size_t j = 0; j < n; ++j) out.values[j] = a[j][j];
    out.vectors.assign(n, std::vector<double>(n));
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j) out.vectors[k][j] = vt[j][k];
    return out;
}

}  // namespace qor_linalg
