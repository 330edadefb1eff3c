#include "qor_mech/solid/dense_lu.hpp"

#include "qor_linalg/error.hpp"

#include <cmath>
#include <utility>

namespace qor_mech::solid {

DenseLu DenseLu::factor(Matrix a) {
    const std::size_t n = a.size();
    for (const auto& row : a) QOR_CHECK(row.size() == n, "DenseLu::factor: matrix is not square");
    double m = 0.0;
    for (const auto& row : a)
        for (double v : row)
            if (std::abs(v) > m) m = std::abs(v);  // false for NaN: ignored
    DenseLu f;
    f.perm.resize(n);
    for (std::size_t i = 0; i < n; ++i) f.perm[i] = i;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::abs(a[i][k]) >= std::abs(a[p][k])) p = i;
        if (std::abs(a[p][k]) <= 1e-14 * m) throw qor::UserError("singular internal-mode matrix");
        std::swap(a[k], a[p]);
        std::swap(f.perm[k], f.perm[p]);
        const auto& rk = a[k];
        for (std::size_t i = k + 1; i < n; ++i) {
            auto& ri = a[i];
            ri[k] = ri[k] / rk[k];
            const double l = ri[k];
            for (std::size_t j = k + 1; j < n; ++j) ri[j] -= rk[j] * l;
        }
    }
    f.lu = std::move(a);
    return f;
}

std::vector<double> DenseLu::solve(std::vector<double> b) const {
    const std::size_t n = perm.size();
    QOR_CHECK(b.size() >= n, "DenseLu::solve: right-hand side shorter than the matrix");
    std::vector<double> y(n);
    for (std::size_t k = 0; k < n; ++k) y[k] = b[perm[k]];
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t k = 0; k < i; ++k) y[i] -= lu[i][k] * y[k];
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t k = i + 1; k < n; ++k) y[i] -= lu[i][k] * y[k];
        y[i] /= lu[i][i];
    }
    return y;
}

}  // namespace qor_mech::solid
