/*
 * Solves dense linear systems and symmetric eigenproblems directly on full matrices. dense_solve
 * trims its input, has lu_factor factor it and passes the factors and row order to lu_solve. The
 * other routines stand alone: a Cholesky factorization and two eigenvalue methods, one by Jacobi
 * rotations and one through tridiagonal form on a single contiguous array. A matrix that is found
 * unfit to factor comes back as an empty optional, while wrong sizes go to QOR_CHECK.
 */
#include "qor_linalg/dense.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace qor_linalg {

// Elimination with partial pivoting, in place: the multipliers end up below the diagonal, U on and
// above it, and the ones on L's diagonal are not stored. perm[k] is the original row now in place
// k. {{2, 1}, {4, 6}} swaps its rows, has the multiplier 0.5 and gives {{4, 6}, {0.5, -2}} with
// perm {1, 0}.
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
            // Equality is admitted, so among equal candidates the last row becomes the pivot.
            if (m >= best) {
                best = m;
                p = r;
            }
        }
        if (best <= singular) return std::nullopt;
        // Whole rows change places, so the multipliers already stored left of column k stay with
        // their row.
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

// Puts b in pivot order, then solves with L downwards and U upwards. With the factors of {{2, 1},
// {4, 6}} and b = {4, 16}, y is {16, 4}, then {16, -4}; going up, -4 / -2 = 2 and (16 - 6 * 2) / 4
// = 1, so the result is {1, 2}.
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
    // A larger matrix is cut to its leading n x n part, because lu_factor accepts only a square
    // one.
    a.resize(n);
    for (auto& row : a) row.resize(n);
    // Pivots below 1e-300: at most the next double below it.
    auto f = lu_factor(std::move(a), std::nextafter(1e-300, 0.0));
    if (!f) return std::nullopt;
    return lu_solve(f->lu, f->perm, b);
}

// Finds L with L L^T = a column by column, reading only the lower triangle of a: {{4, 2}, {2, 5}}
// gives {{2, 0}, {1, 2}}. An empty matrix yields an empty factor, not nullopt.
std::optional<DenseMatrix> cholesky(const DenseMatrix& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i)
        QOR_CHECK(a[i].size() > i, "index out of range: row " + std::to_string(i) + " has " +
                                       std::to_string(a[i].size()) + " entries");
    DenseMatrix l(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        qor::poll_interrupt();
        double d = a[i][i];
        for (std::size_t j = 0; j < i; ++j) d -= l[i][j] * l[i][j];
        // A matrix that is not positive definite shows here, before the root and the division;
        // block_lanczos takes this as a sign of dependent columns.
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

// Cyclic Jacobi: sweeps of rotations, each aimed at one off-diagonal pair. The values come out in
// diagonal order, not sorted, so a caller has to order them; vectors[k][j] is component k of the
// eigenvector for values[j].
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
        // These are sums of squares, so 1e-30 stands for a ratio of 1e-15 in size. If 100 sweeps
        // do not reach it, the last state is returned.
        if (off <= 1e-30 * std::max(diag, 1e-300)) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            qor::poll_interrupt();
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p][q];
                // Dividing by an entry this small could overflow theta.
                if (std::abs(apq) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
                // The smaller root of t^2 + 2 theta t - 1 = 0, the tangent of an angle of at most
                // 45 degrees that zeroes a[p][q]. For {{2, 1}, {1, 2}} theta is 0 and t is 1, and
                // the diagonal becomes 1 and 3.
                const double t =
                    theta == 0.0 ? 1.0 : std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                // Columns p and q first, then the same rows of the result: it takes both to keep a
                // symmetric and its eigenvalues unchanged.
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

// Returns the eigenvalues in ascending order and overwrites a with the eigenvectors, the one for
// value j in a[j * n] to a[j * n + n - 1]. Of the input only the entries a[j * n + i] with i >= j
// are used.
std::vector<double> symmetric_eigen_ql(std::vector<double>& a, std::size_t n) {
    QOR_CHECK(a.size() == n * n, "symmetric_eigen_ql: the array holds " + std::to_string(a.size()) +
                                     " values for " + std::to_string(n) + " rows");
    std::vector<double> d(n), e(n);
    if (n == 0) return d;
    // v(i, j): row i, column j; a column is contiguous.
    auto v = [&](std::size_t i, std::size_t j) -> double& { return a[j * n + i]; };
    // Householder reduction (the lower triangle), the transformations accumulated.
    for (std::size_t j = 0; j < n; ++j) d[j] = v(n - 1, j);
    // d[0] to d[i - 1] hold row i left of the diagonal; a pass reduces it to one entry beside the
    // diagonal and loads row i - 1. For {3, 4} scale is 7, g is -5/7 and e[i] is -5.
    for (std::size_t i = n - 1; i > 0; --i) {
        qor::poll_interrupt();
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k) scale += std::abs(d[k]);
        // Nothing to reduce: h stays 0, and by that the accumulation below knows to skip this row.
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
                v(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            // With the sign opposite to f, f - g adds magnitudes instead of cancelling digits.
            if (f > 0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                // Keeps the reflection vector in column i above the diagonal, where the
                // accumulation reads it back.
                v(j, i) = f;
                g = e[j] + v(j, j) * f;
                const double* col = &a[j * n];
                // The product of the matrix and d from the lower triangle alone: each entry counts
                // once in its own row, in e[k], and once for its mirror image, in g.
                for (std::size_t k = j + 1; k < i; ++k) {
                    g += col[k] * d[k];
                    e[k] += col[k] * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                double* col = &a[j * n];
                for (std::size_t k = j; k < i; ++k) col[k] -= (f * e[k] + g * d[k]);
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        qor::poll_interrupt();
        // The tridiagonal matrix's diagonal is parked in the last row, which the loops over k <= i
        // do not reach, because v(i, i) has to become 1. It is collected into d afterwards.
        v(n - 1, i) = v(i, i);
        v(i, i) = 1.0;
        const double h = d[i + 1];
        double* next = &a[(i + 1) * n];
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k) d[k] = next[k] / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double* col = &a[j * n];
                double g = 0.0;
                for (std::size_t k = 0; k <= i; ++k) g += next[k] * col[k];
                for (std::size_t k = 0; k <= i; ++k) col[k] -= g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k) next[k] = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = v(n - 1, j);
        v(n - 1, j) = 0.0;
    }
    v(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
    // Implicit QL on the tridiagonal matrix (d, e), its rotations applied to the columns.
    for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = 0x1p-52;
    for (std::size_t l = 0; l < n; ++l) {
        // The largest size met so far decides when an off-diagonal entry counts as zero.
        tst1 = std::max(tst1, std::abs(d[l]) + std::abs(e[l]));
        std::size_t m = l;
        while (m < n - 1 && !(std::abs(e[m]) <= eps * tst1)) ++m;
        if (m > l) {
            for (int step = 0; step < 60; ++step) {
                qor::poll_interrupt();
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::hypot(p, 1.0);
                // r takes the sign of p, so p + r cannot cancel to zero.
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                // d[l] and d[l + 1] are already shifted; the rest of the diagonal follows, and f
                // sums the shifts to be added back to each finished d[l].
                for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                // Rotates from the end of the block up to l. c2, c3 and s2 trail behind c and s
                // because the closing formula for e[l] needs the earlier rotations too.
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = std::hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    double* __restrict ci = &a[i * n];
                    double* __restrict cn = &a[(i + 1) * n];
                    for (std::size_t k = 0; k < n; ++k) {
                        const double hk = cn[k];
                        cn[k] = s * ci[k] + c * hk;
                        ci[k] = c * ci[k] - s * hk;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                // Negated so that a NaN ends the steps as well.
                if (!(std::abs(e[l]) > eps * tst1)) break;
            }
        }
        d[l] += f;
        e[l] = 0.0;
    }
    // Ascending, the columns with their values (a stable selection sort of n swaps).
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::size_t k = i;
        for (std::size_t j = i + 1; j < n; ++j)
            if (d[j] < d[k]) k = j;
        if (k != i) {
            std::swap(d[i], d[k]);
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(i * n),
                             a.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
                             a.begin() + static_cast<std::ptrdiff_t>(k * n));
        }
    }
    return d;
}

}  // namespace qor_linalg
