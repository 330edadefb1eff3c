/*
 * Takes a square matrix from local to global axes and a vector from global to local ones, by
 * applying R to one triple of components at a time. Both keep the size of their input.
 */
#include "structural/frame_rotation.hpp"

#include "qor_linalg/error.hpp"

namespace qor_mech::structural {

namespace {
// The outer size is tested first, so no row is read from a matrix that has fewer than three.
void check_r(const Matrix& r) {
    QOR_CHECK(r.size() == 3 && r[0].size() == 3 && r[1].size() == 3 && r[2].size() == 3,
              "frame rotation: R must be 3 x 3");
}
}  // namespace

Matrix rotate(const Matrix& k, const Matrix& r) {
    check_r(r);
    const std::size_t n = k.size();
    for (const auto& row : k) QOR_CHECK(row.size() == n, "rotate: K must be square");
    Matrix out = zero_matrix(n, n);
    if (n < 3) return out;
    const std::size_t blocks = n / 3;
    // T is block-diagonal, so each entry needs three products rather than n. For n = 7 there are
    // two blocks, and row and column 6 stay zero.
    Matrix kt = zero_matrix(n, n);  // K T
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t c = 0; c < 3; ++c) {
                double s = 0.0;
                for (std::size_t q = 0; q < 3; ++q) s += k[i][3 * b + q] * r[q][c];
                kt[i][3 * b + c] = s;
            }
    for (std::size_t a = 0; a < blocks; ++a)
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t j = 0; j < n; ++j) {
                double s = 0.0;
                // Summing over the row index of R applies its transpose, the left factor of T^T K
                // T.
                for (std::size_t q = 0; q < 3; ++q) s += r[q][c] * kt[3 * a + q][j];
                out[3 * a + c][j] = s;
            }
    return out;
}

std::vector<double> to_local(std::span<const double> v, const Matrix& r) {
    check_r(r);
    const std::size_t n = v.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t b = 0; b < n / 3; ++b)
        for (std::size_t q = 0; q < 3; ++q)
            out[3 * b + q] = r[q][0] * v[3 * b] + r[q][1] * v[3 * b + 1] + r[q][2] * v[3 * b + 2];
    return out;
}

}  // namespace qor_mech::structural
